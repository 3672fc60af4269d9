#pragma once

#include "chat/DesktopChatStore.h"
#include "store/NativeSession.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// Writes the chat document on a thread of its own, so that reading the file back, writing
// several megabytes and waiting for the disk never holds up the window. Writes are done in
// the order they were asked for; each carries the whole document, so a write that has not
// started yet is simply replaced by a newer one, and the newer one answers for both.
class ChatDocumentWriter final {
public:
    struct Job {
        QJsonObject document;
        NativeSession owner;
        QSet<QString> keep; // threads whose entries the size cap must not drop
        quint64 epoch = 0;  // the binding the document belongs to
    };
    struct Result {
        quint64 ticket = 0; // every write asked for up to this one is settled by this result
        quint64 epoch = 0;
        std::optional<QString> error; // the sentence when the write failed
        QJsonObject written;          // the document as written, after the size cap
        QList<DesktopChatStore::Entry> pruned;
    };

    // `ready` runs on `context`'s thread whenever results are waiting to be taken.
    ChatDocumentWriter(DesktopChatStore store, QObject *context, std::function<void()> ready);
    // Finishes every write asked for, then ends the thread.
    ~ChatDocumentWriter();
    ChatDocumentWriter(const ChatDocumentWriter &) = delete;
    ChatDocumentWriter &operator=(const ChatDocumentWriter &) = delete;

    // Queues the document and returns its ticket (rising from 1).
    quint64 enqueue(Job job);
    // Blocks until every write asked for so far is on disk or has failed.
    void drain();
    // The results not taken yet, oldest first.
    QList<Result> take();

private:
    void run();

    DesktopChatStore m_store;
    QObject *m_context; // outlives the writer: its owner ends the thread first
    std::function<void()> m_ready;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::optional<Job> m_waiting;
    quint64 m_waitingTicket = 0;
    quint64 m_lastTicket = 0;
    bool m_running = false;
    bool m_stopping = false;
    QList<Result> m_results;
    std::thread m_thread;
};
