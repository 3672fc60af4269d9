#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// The rich reply view's decisions that need no web engine: what a height report from the
// page means, and what happens to a navigation the page asks for.
namespace ChatRichPolicy {

// The only revision the view asks the page to echo in its height reports.
inline constexpr int revision = 1;
// Heights a rendered reply may take, in pixels.
inline constexpr int minimumHeight = 28;
inline constexpr int maximumHeight = 24000;
// The tallest web view, in device pixels, the engine's compositor can draw on every desktop
// we run on (a taller one comes out as a black block): the common texture size limit.
inline constexpr int drawableDeviceHeight = 16384;

// Whether a web view `height` pixels tall on a screen of `pixelRatio` can be drawn.
bool drawable(int height, double pixelRatio);

// A height report "tavi-rich:1:<height>": the height clamped to 28 ... 24000 (rounded up to
// whole pixels), or nothing when the report is not exactly that shape, names another
// revision, or its height is not a finite number of at least 1.
std::optional<int> parseReport(const QString &report);

// How the web engine says a navigation started: by activating a link (which it also says of
// a link a script clicked), or in any other way (the first load, a reload, a script setting
// the location, a form, history).
enum class Navigation { Link, Other };

struct Decision {
    bool allow = false;        // the view may load it
    bool openExternal = false; // the browser opens it
};

// A link never loads in the view; it goes to the browser only when the user really clicked
// or pressed a key on the view just before (`userActed`) and it is a valid web link. Anything
// else may load only when it is exactly the page the view was given (`entry`).
Decision decide(const QUrl &url, Navigation kind, bool userActed, const QUrl &entry);

// Whether the page may fetch `url` at all: only a local file inside `folder` (an absolute,
// clean path: the page's own folder). Remote addresses, other files and other schemes are
// refused, whatever the page or a reply asks for.
bool mayRequest(const QUrl &url, const QString &folder);

}
