/*
 * Turns the page's height reports into pixel heights, judges whether a height can be drawn, and
 * decides which navigations and file fetches go ahead. All of it is stateless except Gestures, a
 * queue of input times that note() fills and take() spends from the oldest.
 */
#include "chatpage/ChatRichPolicy.h"

#include "chat/ChatPresentation.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <QtMath>
#include <cmath>

namespace ChatRichPolicy {

namespace {

// Strict forms: QString's own number readers accept surrounding blanks, and a report with
// blanks in it is not one the page makes.
const QRegularExpression &integerForm()
{
    static const QRegularExpression form(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    return form;
}

const QRegularExpression &decimalForm()
{
    static const QRegularExpression form(
        QStringLiteral("\\A[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?\\z"));
    return form;
}

QUrl standardised(const QUrl &url)
{
    return url.adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash);
}

}

// SkipEmptyParts makes "tavi-rich::1:40" still give three pieces. Example: "tavi-rich:1:100.2"
// clamps to 100.2, then rounds up to 101, while "tavi-rich:1:5" becomes 28 and "tavi-rich:1:30000"
// becomes 24000.
std::optional<int> parseReport(const QString &report)
{
    const QStringList pieces = report.split(u':', Qt::SkipEmptyParts);
    if (pieces.size() != 3 || pieces.at(0) != QStringLiteral("tavi-rich"))
        return std::nullopt;
    if (!integerForm().match(pieces.at(1)).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong rev = pieces.at(1).toLongLong(&ok, 10);
    if (!ok || rev != revision)
        return std::nullopt;
    if (!decimalForm().match(pieces.at(2)).hasMatch())
        return std::nullopt;
    const double height = pieces.at(2).toDouble(&ok);
    // The lower limit of 1 is checked before clamping, so 0.5 is refused while 1 becomes 28.
    if (!ok || !std::isfinite(height) || height < 1)
        return std::nullopt;
    return int(qCeil(qBound(double(minimumHeight), height, double(maximumHeight))));
}

bool drawable(int height, double pixelRatio)
{
    // A ratio below 1 counts as 1. Example: 8192 at ratio 2 gives exactly 16384 and is drawable,
    // but 9000 at ratio 2 gives 18000 and is not.
    return double(height) * qMax(1.0, pixelRatio) <= double(drawableDeviceHeight);
}

Decision decide(const QUrl &url, Navigation kind, bool userActed, const QUrl &entry)
{
    if (url.isEmpty() || !url.isValid())
        return {};
    if (kind == Navigation::Link)
        return {false, userActed && ChatPresentation::validLink(url)};
    // Both sides are normalised first, so "ChatRich/./index.html" and a trailing slash still match
    // the entry.
    const bool isEntry = url.isLocalFile() && entry.isLocalFile() && standardised(url) == standardised(entry);
    return {isEntry, false};
}

bool mayRequest(const QUrl &url, const QString &folder)
{
    if (folder.isEmpty() || !url.isValid() || !url.isLocalFile() || !url.host().isEmpty())
        return false;
    const QString path = QDir::cleanPath(url.toLocalFile());
    const QString inside = QDir::cleanPath(folder) + u'/';
    // The added slash keeps a sibling such as "ChatRich2" from matching. The size check refuses
    // the folder itself.
    return path.startsWith(inside) && path.size() > inside.size();
}

void Gestures::note(qint64 now)
{
    // Held Return repeats: more unspent events than anyone clicks links in the window are
    // of no use, so the oldest go.
    constexpr std::size_t kept = 32;
    if (m_times.size() >= kept)
        m_times.pop_front();
    m_times.push_back(now);
}

bool Gestures::take(qint64 now)
{
    // Times older than the window, or later than now, are dropped before one is spent. Example:
    // with notes at 100 and 5000, take(12000) drops 100 because it is 11900 old, then spends 5000
    // and returns true.
    while (!m_times.empty() && (now - m_times.front() > gestureWindowMs || m_times.front() > now))
        m_times.pop_front();
    if (m_times.empty())
        return false;
    m_times.pop_front();
    return true;
}

}
