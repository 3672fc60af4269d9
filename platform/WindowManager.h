#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// An application as the window manager sees it: the owner of one top-level window.
struct RunningApplication {
    qint64 pid = 0;
    // When the process started (kernel clock ticks since boot), so a process id reused by a
    // later process is not taken for the same application; 0 when unknown.
    quint64 startTime = 0;
    // The name shown to the user; may be empty.
    QString name;
    // A stable identifier of the application (its window class); may be empty.
    QString identifier;
    // The file name of the program the process runs; may be empty.
    QString executable;
    // The window that was active, the one to bring back to the front.
    quint64 window = 0;
};

// The desktop's windows: which application is in front, whether it still runs, bringing
// one back to the front. Calls are synchronous and bounded.
class WindowManager {
public:
    virtual ~WindowManager();

    // False when there is no window system this backend can reach (no X display, or a
    // Wayland session); every other call then gives nothing or fails.
    virtual bool available() = 0;
    // The application owning the active window; nothing when none can be told.
    virtual std::optional<RunningApplication> frontmost() = 0;
    // The application owning the topmost window the user can see and work in (not
    // minimised, not a panel or the desktop) that does not belong to the given process;
    // nothing when there is none.
    virtual std::optional<RunningApplication> frontmostOtherThan(qint64 pid) = 0;
    // False once the application's process has ended.
    virtual bool running(const RunningApplication &application) = 0;
    // Asks for the application's window to become active; false when the request could not
    // even be sent. Whether it worked is for the caller to look at afterwards.
    virtual bool activate(const RunningApplication &application) = 0;
};
