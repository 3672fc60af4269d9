#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP (logout, shutdown, an interrupted terminal) into a call on
// the main thread, so the application ends through its ordinary quit path and stops what it
// runs (a recording gets its last clip closed) instead of dying mid-write.
//
// One watcher at a time per process; destroying it restores the default handlers.
class TerminationSignals final : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(std::function<void(int signalNumber)> onSignal, QObject *parent = nullptr);
    ~TerminationSignals() override;

    bool isInstalled() const { return m_installed; }

private:
    void drain();

    std::function<void(int)> m_onSignal;
    QSocketNotifier *m_notifier = nullptr;
    bool m_installed = false;
};
