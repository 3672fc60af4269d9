/*
 * Rig builds a DesktopChatProactive whose request callback never answers by itself: each call is
 * logged and queued, and answer(), timeOut() or serve() pops the oldest one and runs its
 * completion. serve() routes each call through Service::handle, which keeps one settings record,
 * replays repeated PATCH commands and pages the event feed. Service reads the rig's own clock
 * through a pointer, so consent and expiry times follow whatever the test sets `now` to. restart()
 * destroys the client and drops the queue but keeps the folder, the log and the service, and
 * consent() runs the usual start-then-enable sequence.
 */
#pragma once

// The proactive client over a scripted, in-memory chat service: every request waits in a
// list until the test (or serve()) answers it, so the order of requests, saves and replies
// is the test's to choose. The keychain session, the clock, the data folder and the file
// writer (which can be told to fail) are the test's too.

#include "ChatTesting.h"
#include "chat/ChatRules.h"
#include "chat/DesktopChatProactive.h"
#include "store/QuilFailure.h"
#include "store/DataFiles.h"
#include "store/JsonText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUuid>
#include <QtTest>
#include <memory>

namespace ProactiveTesting {

// The text carries no zone, so it is parsed as local time; setTimeZone keeps that date and time
// and reinterprets them as Shanghai wall-clock time. For example, "2026-03-01T10:00:00" becomes
// 02:00:00 UTC.
inline Timestamp shanghai(const char *local)
{
    QDateTime time = QDateTime::fromString(QString::fromLatin1(local), Qt::ISODate);
    time.setTimeZone(QTimeZone("Asia/Shanghai"));
    // Dividing by 1000.0 keeps the milliseconds as a fraction of a second.
    return Timestamp::fromUnixSeconds(double(time.toMSecsSinceEpoch()) / 1000.0);
}

inline QString isoUtc(Timestamp t)
{
    // Truncates to whole milliseconds and prints in UTC with a trailing Z, the form Service writes
    // into consented_at and expires_at.
    return QDateTime::fromMSecsSinceEpoch(qint64(t.unixSeconds() * 1000), QTimeZone::utc()).toString(Qt::ISODate);
}

inline QString uuidNumber(const char *prefix, int n)
{
    // Pads n with zeros to twelve decimal digits after the fixed middle groups, so
    // uuidNumber("aaaaaaaa", 7) gives "aaaaaaaa-0000-4000-8000-000000000007".
    return QStringLiteral("%1-0000-4000-8000-%2").arg(QLatin1String(prefix)).arg(n, 12, 10, QLatin1Char('0'));
}
inline QString messageId(int n) { return uuidNumber("bbbbbbbb", n); }
inline QString threadId(int n) { return uuidNumber("aaaaaaaa", n); }

// One feed event in the shape Service::page returns. Its thread and its message both take their
// number from `message`, so suggestion(5, 3) points at threadId(3) and messageId(3). The creation
// time is the same for every event, whatever its cursor.
inline QJsonObject suggestion(qint64 cursor, int message, bool unread = true, bool quiet = false)
{
    return {{"cursor", cursor},
            {"thread_id", threadId(message)},
            {"message_id", messageId(message)},
            {"unread", unread},
            {"quiet", quiet},
            {"type", "proactive_suggestion"},
            {"origin", "proactive"},
            {"created_at", "2026-03-01T08:30:00Z"}};
}

// One request as the client made it. The copy kept in the log has an empty completion, so only the
// queued copy can answer it.
struct Call {
    QString path;
    QString method;
    std::optional<QJsonObject> body;
    DesktopChatProactive::Completion completion;
};

// The service's side: one account's settings record with the PATCH rules (a repeated
// command id replays its answer, a stale expected version conflicts) and a feed of events.
struct Service {
    // The record that GET returns as it is and that each fresh PATCH changes, raising "version" by
    // one.
    QJsonObject settings;
    // Each entry is a snapshot of the whole record right after that command, so a replay returns
    // what the command first got, even after later patches.
    QHash<QString, QJsonObject> answered; // command id → reply
    // page() skips by scanning for the first cursor above `after`, which is only correct while the
    // list stays in this order.
    QList<QJsonObject> feed;              // ascending cursors
    QStringList readCommands;             // command ids of read receipts, as they came
    // Set by Rig to its own clock. patch() dereferences it when enabling, so it must be set before
    // any enabling PATCH arrives.
    Timestamp *now = nullptr;

    // The match is exact: the events path must ask for limit=50, and the read route checks only
    // the path, not the method. Anything else gets a not-found failure.
    ChatReply handle(const Call &call)
    {
        if (call.path == QLatin1String("/settings") && call.method == QLatin1String("GET"))
            return ChatReply::success(settings);
        if (call.path == QLatin1String("/settings") && call.method == QLatin1String("PATCH"))
            return patch(*call.body);
        // Static, so each pattern is compiled once for all calls.
        static const QRegularExpression events(QStringLiteral("^/events\\?after=([0-9]+)&limit=50$"));
        if (const auto match = events.match(call.path); match.hasMatch())
            return page(match.captured(1).toLongLong());
        static const QRegularExpression read(QStringLiteral("^/events/([0-9]+)/read$"));
        if (const auto match = read.match(call.path); match.hasMatch()) {
            // Records the command id in arrival order and answers with the cursor from the path,
            // now marked read.
            readCommands.append(call.body->value("command_id").toString());
            return ChatReply::success({{"cursor", match.captured(1).toLongLong()}, {"unread", false}});
        }
        return ChatReply::failure(ChatError::of(DesktopChatError::notFound()));
    }

    // The replay check comes before the version check, so a retried command whose expected version
    // is now stale still gets its first answer instead of a conflict.
    ChatReply patch(const QJsonObject &body)
    {
        const QString command = body.value("command_id").toString();
        if (answered.contains(command))
            return ChatReply::success(answered.value(command));
        // A missing expected_version reads as 0, and 0 never matches a record that starts at
        // version 1.
        if (body.value("expected_version").toInteger() != settings.value("version").toInteger())
            return ChatReply::failure(ChatError::of(DesktopChatError::conflict("version_conflict")));
        const bool enabled = body.value("enabled").toBool();
        // Consent fields are written only on a change from false to true. Enabling a record that
        // is already enabled keeps its consent id, its consent time and its expiry.
        if (enabled && settings.value("enabled") == QJsonValue(false)) {
            settings.insert("consent_id", QUuid::createUuid().toString(QUuid::WithoutBraces));
            settings.insert("consented_at", isoUtc(*now));
            // The expiry is `now` plus 3600 seconds per hour asked for; 24 hours lands 86400
            // seconds later. A missing duration reads as 0, so the expiry equals `now`.
            settings.insert("expires_at", isoUtc(now->addingSeconds(3600.0 * body.value("duration_hours").toInt())));
            settings.insert("timezone", body.value("timezone"));
        }
        settings.insert("enabled", enabled);
        // Copied as sent. In Qt, inserting an undefined value removes the key, so a body without
        // "paused" drops the field from the record.
        settings.insert("paused", body.value("paused"));
        settings.insert("version", settings.value("version").toInteger() + 1);
        answered.insert(command, settings);
        return ChatReply::success(settings);
    }

    // Skips events at or below `after`, then takes at most 50. next_cursor is the last cursor
    // returned, or `after` itself when nothing is returned. For example, with cursors 1 to 60,
    // after=0 gives 1 to 50 with has_more true, and after=50 gives 51 to 60 with has_more false.
    ChatReply page(qint64 after)
    {
        QJsonArray events;
        qint64 last = after;
        qsizetype i = 0;
        while (i < feed.size() && feed[i].value("cursor").toInteger() <= after)
            ++i;
        for (; i < feed.size() && events.size() < 50; ++i) {
            events.append(feed[i]);
            last = feed[i].value("cursor").toInteger();
        }
        return ChatReply::success({{"events", events}, {"next_cursor", last}, {"has_more", i < feed.size()}});
    }
};

class Rig final {
public:
    // The session expires 30 days after the rig's clock. `stored` is the keychain copy the client
    // reads through currentOwner.
    Rig()
    {
        session = ChatTesting::session();
        session.expiresAt = now.addingSeconds(30 * 86400);
        stored = session;
        service.now = &now;
        // The ids are written in lower case, and proactive suggestions start disabled at version
        // 1.
        service.settings = {{"user_id", session.userID.toLower()},
                            {"workspace_id", session.workspaceID.toLower()},
                            {"version", 1},
                            {"enabled", false},
                            {"paused", false},
                            {"scope", "submitted_results"},
                            {"include_mail", false},
                            {"timezone", "Asia/Shanghai"},
                            {"quiet_start", "22:00"},
                            {"quiet_end", "08:00"},
                            {"daily_limit", 3}};
        // Runs last, because the client's callbacks read the session and the service set up above.
        build();
    }

    void build()
    {
        DesktopChatProactive::Setup setup;
        setup.dataDirectory = dir.path();
        // Never calls the completion itself; the request stays in `waiting` until the test answers
        // it.
        setup.request = [this](const QString &path, const QString &method, const std::optional<QJsonObject> &body,
                               const NativeSession &, const QSet<int> &, DesktopChatProactive::Completion completion) {
            Call call{path, method, body, std::move(completion)};
            log.append({call.path, call.method, call.body, {}});
            waiting.append(call);
        };
        // Read on every call, so resetting `stored` during a test looks like a sign-out to the
        // client.
        setup.currentOwner = [this] { return stored; };
        setup.notify = [this](const QJsonObject &candidate) { shown.append(candidate); };
        setup.changed = [this] { ++paints; };
        // A path ending with any suffix in `failing` throws before the write is counted or
        // anything reaches disk. Any other path is counted and written atomically.
        setup.write = [this](const QByteArray &bytes, const QString &path) {
            for (const QString &suffix : std::as_const(failing))
                if (path.endsWith(suffix))
                    throw QuilFailure(QStringLiteral("写入失败（测试）"));
            ++writes;
            DataFiles::writeAtomically(path, bytes);
        };
        setup.clock = [this] { return now; };
        setup.timeZone = [] { return QStringLiteral("Asia/Shanghai"); };
        client = std::make_unique<DesktopChatProactive>(setup);
    }
    void restart()
    {
        // The old client is destroyed first; its queued requests are then dropped, so none of
        // their completions ever runs. The log and the service keep their state.
        client.reset();
        waiting.clear();
        build();
    }

    DesktopChatProactive &c() { return *client; }

    // Answers the oldest waiting request with the given reply.
    void answer(const ChatReply &reply)
    {
        // QVERIFY returns from this function on failure, so an empty queue answers nothing.
        QVERIFY(!waiting.isEmpty());
        // Answers in first-in, first-out order.
        const Call call = waiting.takeFirst();
        call.completion(reply);
    }
    // The service answers every waiting request, and the ones those answers lead to.
    void serve(int limit = 1000)
    {
        // Requests that completions add during the loop are served in the same call. `limit` stops
        // a client that keeps polling, and it is only decremented while requests remain.
        while (!waiting.isEmpty() && limit-- > 0) {
            const Call call = waiting.takeFirst();
            call.completion(service.handle(call));
        }
    }
    // Drops the oldest waiting request: its answer never comes (a time-out from the client's
    // point of view is answered with the connection sentence instead).
    void timeOut()
    {
        // The failure carries the client's connection sentence, as a real time-out would.
        answer(ChatReply::failure(ChatError::message(QStringLiteral("连接未完成，原消息已保留。请先核对原消息，不要重复发送。"))));
    }
    // Searches the log, so requests that were already answered or dropped are found too.
    QList<Call> requests(const QString &method, const QString &pathStart) const
    {
        QList<Call> found;
        for (const Call &call : log)
            if (call.method == method && call.path.startsWith(pathStart))
                found.append(call);
        return found;
    }

    // Consent given on this computer and confirmed, events polled once.
    void consent(qint64 hours = 24)
    {
        // The first serve() answers whatever start() asks for. Then the enable request goes out
        // for `hours` hours, with its reply kept in `completions`, and the second serve() answers
        // it and the requests that follow.
        c().start(session);
        serve();
        c().setEnabled(true, false, hours, session, [this](ChatReply reply) { completions.append(reply); });
        serve();
    }

    // Paths as the client derives them for this session.
    QString statePath() const { return client->statePath(session); }
    QString stopPath() const { return client->stopPath(session); }
    QJsonObject file(const QString &path) const
    {
        QFile f(path);
        // A missing or unreadable file yields an empty object.
        return f.open(QIODevice::ReadOnly) ? JsonText::parseObject(f.readAll()) : QJsonObject();
    }
    // Writes directly, past setup.write, so `failing` does not apply and `writes` does not count
    // this write. It creates the folder first.
    void writeFile(const QString &path, const QByteArray &bytes)
    {
        DataFiles::ensureDirectory(QFileInfo(path).path());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    QTemporaryDir dir;
    // 10:00 on the Shanghai clock, i.e. 02:00 UTC.
    Timestamp now = shanghai("2026-03-01T10:00:00");
    NativeSession session;
    std::optional<NativeSession> stored;
    Service service;
    QList<Call> waiting;
    QList<Call> log;
    QList<QJsonObject> shown;
    QList<ChatReply> completions;
    QStringList failing; // path suffixes whose writes fail
    // Counts only the writes that went through setup.write and were not made to fail.
    int writes = 0;
    int paints = 0;
    std::unique_ptr<DesktopChatProactive> client;
};

}
