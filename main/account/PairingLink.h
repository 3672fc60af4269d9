#pragma once

#include <QString>

#include <optional>

// The address the browser opens when the user finishes connecting this computer on the Tavi
// web page: tavi-quil://pair?code=<one-time code>. The desktop hands it to us as the raw
// text of a launch argument.
//
// It is read from the raw text on purpose: QUrl lower-cases the scheme and the host, and
// QUrlQuery does not keep "code" (no value) apart from "code=" (an empty value), while both
// matter here. Nothing in this file ever logs the text or the code.
namespace PairingLink {

inline constexpr char scheme[] = "tavi-quil";
inline constexpr char host[] = "pair";

// The one-time code carried by `rawText`, or nothing when the text is not a pairing callback
// that can be acted on. It is a callback when:
//  - the text is a well-formed URI reference (printable ASCII of the URI character set, every
//    "%" followed by two hex digits, the query and the item names and values decoding to
//    UTF-8);
//  - its scheme is exactly "tavi-quil" and its host exactly "pair", letter case included
//    (a user name, a port and a path are allowed and not looked at);
//  - among the query items (split on "&", then on the first "="; names and values
//    percent-decoded, "+" left as it is) exactly one item named "code" has a value. An item
//    written "code" with no "=" has no value and is left out; "code=" has the empty value and
//    counts, so its code is an empty, non-null text.
// The length of the code is not limited here; the code exchange refuses codes it cannot use.
std::optional<QString> code(const QString &rawText);

// True when the scheme and the host are exactly those of the pairing callback, whatever the
// query holds.
bool isPairingLink(const QString &rawText);

// True when a launch argument is an address of our scheme in any letter case ("TAVI-QUIL:..."
// included): the desktop hands such addresses to us, and they go to the pairing callback
// (which may ignore them) rather than being read as an ordinary re-launch.
bool hasLinkScheme(const QString &rawText);

}
