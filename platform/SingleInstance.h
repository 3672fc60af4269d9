#pragma once

#include <QString>
#include <QStringList>
#include <functional>

// One running copy of the application per user and data directory. The first launch claims
// the directory and listens; a later launch hands its arguments to that one and ends, so two
// processes never write the same state.json.
class SingleInstance {
public:
    virtual ~SingleInstance();

    enum class Outcome {
        // This process is the one instance; handed-over arguments arrive through onArguments.
        Primary,
        // Another process holds the directory and has taken the arguments: end quietly.
        HandedOver,
        // Another process holds the directory but could not be reached: end with a message.
        Unreachable,
        // The claim itself could not be made (no usable place for it); the process runs
        // unguarded.
        Unguarded,
    };

    // Becomes the one instance, or hands `arguments` (without the program name) to the one
    // that already runs. Blocks for at most a few seconds while handing over.
    virtual Outcome claim(const QStringList &arguments) = 0;

    // Stops listening and gives up the claim. Runs again harmlessly; the destructor runs it.
    virtual void release() = 0;

    // Arguments handed over by a later launch, delivered on the main thread while the event
    // loop runs. Set by the owner after a Primary claim.
    std::function<void(const QStringList &arguments)> onArguments;
};
