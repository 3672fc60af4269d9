#include "HttpsLink.h"

std::optional<QUrl> httpsLink(const QString &text)
{
    if (!text.startsWith(QLatin1String("https:")))
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    // The authority holds an "@" exactly when user info was written, empty ones included.
    if (url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')))
        return std::nullopt;
    return url;
}
