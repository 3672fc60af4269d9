/*
 * Helpers for the proactive client: a capped read that refuses non-regular or oversized files, a
 * stop-or-pause test on an intent, and lowercase UUIDs without braces.
 */
#include "ProactiveSupport.h"

#include "store/QuilFailure.h"

#include "store/DataFiles.h"

#include <QFileInfo>
#include <QUuid>

namespace ProactiveSupport {

QByteArray readDocument(const QString &path, qint64 cap, const QString &refusal)
{
    if (!DataFiles::isRegularFile(path) || QFileInfo(path).size() > cap)
        throw QuilFailure(refusal);
    return DataFiles::readRegularFile(path, cap);
}

bool isStop(const QJsonValue &intent)
{
    if (!intent.isObject())
        return false;
    const QJsonObject object = intent.toObject();
    // Only JSON booleans match, so a missing key or the string "false" is not a stop.
    return object.value(QStringLiteral("enabled")) == QJsonValue(false)
        || object.value(QStringLiteral("paused")) == QJsonValue(true);
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

}
