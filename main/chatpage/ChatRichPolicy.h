#pragma once

#include <QString>
#include <QUrl>
#include <deque>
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

// How long after a real click or key press on the view a link it activates still counts as
// the user's. The engine reports a link a script clicked exactly like one the user clicked,
// so a link opens only for a real input event before it; a loaded desktop can delay the
// engine's report by seconds, and the page runs only our own sanitised scripts, so the
// window is generous.
inline constexpr qint64 gestureWindowMs = 10000;

// The user's recent clicks and Return presses on the view, each good for one link: two quick
// clicks on two links open both even when the engine reports them only after the second
// click, and a script clicking links after one click opens at most one.
class Gestures {
public:
    // A real click or key press at `now` (milliseconds on a steady clock).
    void note(qint64 now);
    // Whether a link reported at `now` follows a real input event not yet spent; spends it.
    bool take(qint64 now);

private:
    std::deque<qint64> m_times;
};

// Whether the page may fetch `url` at all: only a local file inside `folder` (an absolute,
// clean path: the page's own folder). Remote addresses, other files and other schemes are
// refused, whatever the page or a reply asks for.
bool mayRequest(const QUrl &url, const QString &folder);

}
