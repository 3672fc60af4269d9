#pragma once

#include "platform/GlobalHotKeys.h"

#include <QList>
#include <QObject>
#include <memory>

// The application's system-wide keys: Control+Alt+Space opens an input session,
// Control+Alt+Return a hand-over to the agent, and Escape, only while an input session holds
// it, cancels that session. Every press and release becomes one taviHotKey signal; what the
// presses mean (hold, tap, double press, cancel) is decided by whoever listens.
//
// A QObject only for its signal. One instance lives as long as the application.
class HotKeyController final : public QObject {
    Q_OBJECT
public:
    // The ids that travel with each press and release.
    static constexpr quint32 inputKey = 1;
    static constexpr quint32 agentKey = 2;
    static constexpr quint32 escapeKey = 9;

    // Nothing is installed or registered until registerKeys().
    explicit HotKeyController(std::unique_ptr<GlobalHotKeys> keys, QObject *parent = nullptr);
    // Gives back Escape if held, then the other keys in the order they were taken.
    ~HotKeyController() override;

    // Opens the desktop's keyboard and takes the input and agent combinations. Meant to run
    // once, at launch. The outcome is read from registered(); a combination that was taken
    // stays taken even when the other one failed.
    void registerKeys();

    // Whether both the input and the agent combinations are active.
    bool registered() const { return m_registered; }

    // Why no key could be taken at all, as the desktop reported it; Ready once installed
    // (or before registerKeys() ran).
    GlobalHotKeys::Availability availability() const { return m_availability; }

    // The ids taken by registerKeys(), in the order they were taken.
    QList<quint32> keys() const { return m_keys; }

    // Gives Escape back if it is held and, when `on`, takes it again. Twice true leaves one
    // hold. A failure to take it is silent: Escape then simply keeps reaching the frontmost
    // application.
    void captureEscape(bool on);

    // Whether Escape is held now.
    bool escapeHeld() const { return m_escape; }

signals:
    // One press (`down` true) or release (`down` false) of the key with `id`. Emitted on the
    // main thread, each from its own turn of the event loop, in the order they were typed.
    void taviHotKey(quint32 id, bool down);

private:
    bool take(quint32 id, const GlobalHotKeys::Chord &chord);

    std::unique_ptr<GlobalHotKeys> m_platform;
    bool m_installed = false;
    QList<quint32> m_keys;
    bool m_escape = false;
    bool m_registered = false;
    GlobalHotKeys::Availability m_availability = GlobalHotKeys::Availability::Ready;
};
