#include "DesktopChatStore.h"

#include "chat/ChatRules.h"
#include "store/DataFiles.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/WalletRules.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

DesktopChatStore::DesktopChatStore(const QString &dataDirectory)
    : m_directory(QDir(dataDirectory).filePath(QStringLiteral("Chat")))
{
}

QString DesktopChatStore::documentPath(const NativeSession &owner) const
{
    return QDir(m_directory).filePath(WalletRules::hash(ChatRules::scope(owner)) + QStringLiteral(".json"));
}

QJsonObject DesktopChatStore::newDocument(const QString &scope)
{
    return {{QStringLiteral("scope"), scope},           {QStringLiteral("threads"), QJsonArray()},
            {QStringLiteral("snapshots"), QJsonObject()}, {QStringLiteral("drafts"), QJsonObject()},
            {QStringLiteral("pending"), QJsonObject()},   {QStringLiteral("stops"), QJsonObject()},
            {QStringLiteral("approvals"), QJsonObject()}};
}

QJsonObject DesktopChatStore::read(const NativeSession &owner) const
{
    const QString path = documentPath(owner);
    const QString scope = ChatRules::scope(owner);
    QFile file(path);
    if (!file.exists())
        return newDocument(scope);
    // One byte past the cap is enough to know the file is too large.
    if (!file.open(QIODevice::ReadOnly))
        throw QuilFailure(readSentence);
    const QByteArray bytes = file.read(maxDocumentBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > maxDocumentBytes)
        throw QuilFailure(readSentence);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw QuilFailure(readSentence);
    const QJsonObject object = document.object();
    const QJsonValue stored = object.value(QStringLiteral("scope"));
    if (!stored.isString() || stored.toString() != scope)
        throw QuilFailure(readSentence);
    return object;
}

namespace {

// Drops the largest evictable snapshots until the document fits, or nothing is left to drop.
QByteArray fitted(QJsonObject &document, QByteArray bytes, const QSet<QString> &evictable)
{
    QJsonObject snapshots = document.value(QStringLiteral("snapshots")).toObject();
    QList<QPair<qint64, QString>> candidates;
    for (auto it = snapshots.constBegin(); it != snapshots.constEnd(); ++it)
        if (evictable.contains(it.key()))
            candidates.append({JsonText::writeValue(it.value()).size(), it.key()});
    std::sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &candidate : std::as_const(candidates)) {
        if (bytes.size() <= DesktopChatStore::maxDocumentBytes)
            break;
        snapshots.remove(candidate.second);
        document.insert(QStringLiteral("snapshots"), snapshots);
        bytes = JsonText::write(document);
    }
    return bytes;
}

} // namespace

QJsonObject DesktopChatStore::save(const QJsonObject &document, const NativeSession &owner,
                                   const QSet<QString> &evictable) const
{
    const QJsonValue scope = document.value(QStringLiteral("scope"));
    if (!scope.isString() || scope.toString() != ChatRules::scope(owner))
        throw QuilFailure(QStringLiteral("对话所属账号不一致，未写入。"));
    read(owner);
    QJsonObject written = document;
    QByteArray bytes = JsonText::write(written);
    if (bytes.size() > maxDocumentBytes && !evictable.isEmpty())
        bytes = fitted(written, std::move(bytes), evictable);
    if (bytes.size() > maxDocumentBytes)
        throw QuilFailure(tooLargeSentence);
    DataFiles::ensureDirectory(m_directory);
    DataFiles::writeAtomically(documentPath(owner), bytes, DataFiles::privateFileMode);
    return written;
}

QString DesktopChatStore::fence(const QString &turn, const NativeSession &owner) const
{
    const QString id = ChatRules::uuid(turn);
    return QDir(m_directory).filePath(WalletRules::hash(ChatRules::scope(owner)) + QStringLiteral("-stop-") + id);
}

void DesktopChatStore::stop(const QString &turn, const NativeSession &owner) const
{
    const QString path = fence(turn, owner);
    DataFiles::ensureDirectory(m_directory);
    DataFiles::writeAtomically(path, QByteArray(1, '\x01'), DataFiles::privateFileMode);
}

bool DesktopChatStore::stopped(const QString &turn, const NativeSession &owner) const
{
    QString path;
    try {
        path = fence(turn, owner);
    } catch (const QuilFailure &) {
        return true;
    }
    return QFile::exists(path);
}
