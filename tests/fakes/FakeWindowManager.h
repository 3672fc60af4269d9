#pragma once

#include "platform/WindowManager.h"

#include <QList>
#include <QSet>
#include <functional>

// Windows of a pretend desktop: the test says which application is in front and which
// processes still run, and sees every activation.
class FakeWindowManager final : public WindowManager {
public:
    bool isAvailable = true;
    std::optional<RunningApplication> front;
    // The topmost application under this program's own windows.
    std::optional<RunningApplication> underneath;
    QList<qint64> askedUnderneath;
    QSet<qint64> runningPids;
    QList<qint64> activated;
    // Runs inside activate(), for a test that changes the desktop as the switch happens.
    std::function<void(const RunningApplication &)> onActivate;

    bool available() override { return isAvailable; }
    std::optional<RunningApplication> frontmost() override { return isAvailable ? front : std::nullopt; }
    std::optional<RunningApplication> frontmostOtherThan(qint64 pid) override
    {
        askedUnderneath.append(pid);
        return isAvailable ? underneath : std::nullopt;
    }
    bool running(const RunningApplication &application) override { return runningPids.contains(application.pid); }
    bool activate(const RunningApplication &application) override
    {
        activated.append(application.pid);
        if (onActivate)
            onActivate(application);
        return isAvailable;
    }
};
