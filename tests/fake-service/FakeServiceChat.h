#pragma once

// The chat family of the fake service ("/chat/…" under the API prefix), kept beside the
// service's own routes. Construct one FakeChat on a FakeService: it installs its routes and
// keeps the chat's state.
//
//   GET  /chat/capabilities              → 200 {"chat": true}
//   GET  /chat/threads?limit=N           → 200 {"threads": [rows of this account, newest first]}
//   GET  /chat/threads/{id}[/]           → 200 the thread with its messages; 404 when unknown
//   POST /chat/threads {thread_id,title} → 201 a new thread (version 1); the same id with the
//                                          same title again → 200 the thread; another title → 409
//   POST /chat/threads/{id}/turns        → 202 the turn; the same turn_id with the same body again
//                                          → 202 the same turn; another body → 409
//                                          "turn_id_conflict"; a stale expected_version → 409
//                                          "version_conflict"; a turn still active → 409
//                                          "turn_active"; an unknown thread → 404
//   GET  /chat/turns/{id}[/]             → 200 the turn (advancing it when setAdvanceOnPoll); 404
//   POST /chat/turns/{id}/cancel         → 200 the turn, cancelled while it was active; a
//                                          repeated command_id replays its reply; a stale
//                                          expected_version → 409 "version_conflict"
// Bodies are checked key by key; a wrong one gets 400 {"error":{"code":"invalid_request"}}.
//
// Other answers (404, 409, 402, 422, 503, a stall) go through FakeService::answer() and
// hold(); loseReply() lets the route act and then cuts its reply off.

#include "FakeService.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class FakeChat final {
public:
    explicit FakeChat(FakeService &service);

    // A thread made directly for `owner`; returns its id (lower case).
    QString addThread(const FakeService::Account &owner, const QString &title = QStringLiteral("已有对话"),
                      const QJsonArray &messages = {});
    QJsonObject thread(const QString &id) const;
    QJsonObject turn(const QString &id) const;
    // The bodies posted for a turn id, as they arrived (repeats included).
    QList<QByteArray> turnBodies(const QString &turnId) const;
    int threadCount() const { return int(m_threads.size()); }
    int turnCount() const { return int(m_turns.size()); }
    // Cancel commands applied (repeats of a command_id not counted).
    int cancelsApplied() const { return m_cancelsApplied; }

    // queued → running → done; done adds the assistant's message and frees the thread.
    void advance(const QString &turnId);
    void finishTurn(const QString &turnId, const QString &text = QStringLiteral("好的。"));
    // Every GET of a turn advances it one step before answering.
    void setAdvanceOnPoll(bool on) { m_advanceOnPoll = on; }
    // New turns are answered already done.
    void setFinishOnPost(bool on) { m_finishOnPost = on; }
    // Replies carry every id in upper case (the service may send either).
    void setUpperCaseIds(bool on) { m_upperIds = on; }
    // The next request matching method and pattern is acted on, but its reply is cut off.
    void loseReply(const QByteArray &method, const QString &pattern, int times = 1);
    // The cards each finished reply carries, made from its turn record (action cards).
    void setReplyActions(std::function<QJsonArray(const QJsonObject &turn)> make) { m_replyActions = std::move(make); }
    // Bumps the thread's version (another device wrote to it).
    void touchThread(const QString &id);

private:
    struct Thread {
        QString owner;
        QJsonObject record; // without messages
        QJsonArray messages;
        QString createdTitle;
    };
    struct Turn {
        QString owner;
        QJsonObject record;
        QByteArray body;
        QString text;
    };
    struct Loss {
        QByteArray method;
        QString pattern;
        int times = 1;
    };

    void install(const QByteArray &method, const QString &pattern,
                 std::function<FakeService::Reply(const FakeService::Request &)> handler);
    FakeService::Reply capabilities(const FakeService::Request &request);
    FakeService::Reply listThreads(const FakeService::Request &request);
    FakeService::Reply getThread(const FakeService::Request &request);
    FakeService::Reply createThread(const FakeService::Request &request);
    FakeService::Reply postTurn(const FakeService::Request &request);
    FakeService::Reply getTurn(const FakeService::Request &request);
    FakeService::Reply cancelTurn(const FakeService::Request &request);
    QJsonObject threadReply(const Thread &thread) const;
    QJsonObject turnReply(const Turn &turn) const;
    FakeService::Reply json(int status, const QJsonObject &object) const;
    static QString ownerOf(const FakeService::Request &request);

    FakeService &m_service;
    QHash<QString, Thread> m_threads;
    QList<QString> m_threadOrder;
    QHash<QString, Turn> m_turns;
    QHash<QString, QList<QByteArray>> m_turnBodies;
    QHash<QString, QJsonObject> m_cancels; // command_id → reply
    int m_cancelsApplied = 0;
    QList<Loss> m_losses;
    bool m_advanceOnPoll = false;
    bool m_finishOnPost = false;
    bool m_upperIds = false;
    std::function<QJsonArray(const QJsonObject &turn)> m_replyActions;
};
