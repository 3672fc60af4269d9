#pragma once

#include "platform/WindowManager.h"

#include <QByteArray>
#include <memory>

// The active window and its application on an X11 display, as the window manager
// publishes them (the EWMH properties), through a connection of our own.
//
// The application is the process named by the window's _NET_WM_PID; its identifier and
// name come from the window class. Without a window manager that names the active window,
// the window with the input focus (or its nearest ancestor that names a process) counts.
// The topmost window of another process is read from the window manager's stacking list,
// or, without a window manager, from the order of the root window's children.
//
// Under Wayland the X server, if any, sees only the few X clients, never the window really
// in front: available() is false there, so nothing is captured and text is only copied.
class XcbWindowManager final : public WindowManager {
public:
    // The display to open; empty means the one DISPLAY names.
    explicit XcbWindowManager(QByteArray display = {});
    ~XcbWindowManager() override;

    XcbWindowManager(const XcbWindowManager &) = delete;
    XcbWindowManager &operator=(const XcbWindowManager &) = delete;

    bool available() override;
    std::optional<RunningApplication> frontmost() override;
    std::optional<RunningApplication> frontmostOtherThan(qint64 pid) override;
    bool running(const RunningApplication &application) override;
    bool activate(const RunningApplication &application) override;

    // When the process started, from /proc (clock ticks since boot); 0 when it is not there.
    static quint64 processStartTime(qint64 pid);

private:
    struct State;
    bool connect();
    std::unique_ptr<State> m;
};
