#include "DateText.h"

#include <QDateTime>
#include <QLocale>

QString workspaceDateText(Timestamp at)
{
    // From the stored double straight to local time; whole milliseconds are plenty for a
    // minute-level text, and flooring keeps a date before 1970 in its own minute.
    const qint64 milliseconds = at.unixMillisecondsFloored();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::LocalTime);
    // A date no calendar year holds comes only from a damaged file: no text beats a wrong one.
    if (!local.isValid() || local.date().year() < 1 || local.date().year() > 9999)
        return QString();
    return QLocale(QLocale::Chinese, QLocale::China).toString(local, QStringLiteral("M月d日 HH:mm"));
}
