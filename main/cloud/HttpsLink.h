#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// An address the program may open in the browser or keep as a link: the text, exactly as
// written, is an https URL with a host and without user info. The scheme is compared on the
// raw text, because a URL parser lower-cases it and "HTTPS:" is not the scheme promised. User
// info is refused, even an empty one, because a link such as
// "https://good.example@evil.example/" reads as pointing at good.example while it opens
// evil.example.
std::optional<QUrl> httpsLink(const QString &text);
