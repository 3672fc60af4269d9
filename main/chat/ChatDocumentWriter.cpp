/*
 * Runs one background thread that saves chat documents through the store, one waiting job at a
 * time. enqueue overwrites any job that has not started, so a result's ticket can skip numbers and
 * settles every earlier ticket. run takes the job under the mutex, saves it with the lock
 * released, then appends the result and posts `m_ready` to the context. drain waits on `m_idle`
 * until nothing waits or runs, and take hands over the collected results.
 */
#include "ChatDocumentWriter.h"

#include "store/QuilFailure.h"

#include <QMetaObject>

ChatDocumentWriter::ChatDocumentWriter(DesktopChatStore store, QObject *context, std::function<void()> ready)
    : m_store(std::move(store)), m_context(context), m_ready(std::move(ready))
{
    // Started in the body, after every member exists, because run() takes the mutex at once.
    m_thread = std::thread([this] { run(); });
}

ChatDocumentWriter::~ChatDocumentWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // run returns only when no job waits, so this join also waits for a pending write.
    m_thread.join();
}

quint64 ChatDocumentWriter::enqueue(Job job)
{
    quint64 ticket = 0;
    {
        std::lock_guard lock(m_mutex);
        ticket = ++m_lastTicket;
        // Tickets 3 and 4 enqueued before the thread wakes give one result, with ticket 4.
        m_waiting = std::move(job);
        m_waitingTicket = ticket;
    }
    m_wake.notify_all();
    return ticket;
}

void ChatDocumentWriter::drain()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return !m_waiting && !m_running; });
}

QList<ChatDocumentWriter::Result> ChatDocumentWriter::take()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_results, {});
}

void ChatDocumentWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_waiting || m_stopping; });
        if (!m_waiting)
            return; // stopping, and nothing left to write
        Job job = std::move(*m_waiting);
        m_waiting.reset();
        Result result;
        result.ticket = m_waitingTicket;
        result.epoch = job.epoch;
        m_running = true;
        // Unlocked for the disk work so that enqueue and take do not block on it.
        lock.unlock();

        try {
            result.written = m_store.save(job.document, job.owner, job.keep, &result.pruned);
        } catch (const Failure &failure) {
            result.error = failure.description();
        } catch (const std::exception &) {
            result.error = QStringLiteral("连接或版本核对尚未完成，原内容仍保留。");
        }
        // The document copy is released before the lock is taken again.
        job = {};

        lock.lock();
        m_running = false;
        m_results.append(std::move(result));
        // Waking drain only when no newer job waits matches drain's predicate.
        if (!m_waiting)
            m_idle.notify_all();
        QMetaObject::invokeMethod(m_context, m_ready, Qt::QueuedConnection);
    }
}
