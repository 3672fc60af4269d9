// Suggestion notifications of the chat through the desktop's notification server, on a
// private session bus with a server that records every call and clicks on request: the
// notification carries the chat's title, body and default action, a click opens its
// thread, and dropping the account closes its suggestions but never a task notification.
#include "ChatRig.h"
#include "FakeServiceProactive.h"
#include "NotificationServerProcess.h"
#include "chat/ChatRules.h"
#include "platform/linux/DBusNotifications.h"
#include "store/WalletRules.h"

#include <QDateTime>
#include <QTimeZone>
#include <memory>
#include <optional>

// Each test function gets a new server, backend, chat rig and suggestion source from init, and
// cleanup tears them all down again.
class ChatSuggestionsDBusTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<DBusNotifications> notifications;
    std::unique_ptr<ChatRig> rig;
    std::unique_ptr<FakeProactive> proactive;

    // Counts matches in recording order and returns the id of the zero-based nth Notify with this
    // summary; seen++ compares before incrementing, so nth 1 skips the first match. It returns 0
    // when there are fewer matches, a value the server never hands out without --hang, since its
    // ids start at 1.
    uint idOf(const QString &summary, int nth = 0) const
    {
        int seen = 0;
        for (const QJsonValue &call : server->calls(QStringLiteral("Notify")))
            if (call[QStringLiteral("summary")].toString() == summary && seen++ == nth)
                return uint(call[QStringLiteral("id")].toInteger());
        return 0;
    }
    // True once any CloseNotification call names this id, whether or not the server still had it
    // open.
    bool closed(uint id) const
    {
        for (const QJsonValue &call : server->calls(QStringLiteral("CloseNotification")))
            if (uint(call[QStringLiteral("id")].toInteger()) == id)
                return true;
        return false;
    }

private slots:
    void init()
    {
        if (qEnvironmentVariable("TAVI_TEST_NOTIFICATION_BUS") != QLatin1String("private"))
            QSKIP("needs the private session bus of private-notification-session.sh");
        server = std::make_unique<ServerProcess>();
        QVERIFY(server->start(QStringLiteral("actions,body")));
        notifications = std::make_unique<DBusNotifications>();
        // The backend must have heard the server's answer before the rig sends anything through
        // it.
        std::optional<bool> granted;
        notifications->requestAuthorization([&](bool answer) { granted = answer; });
        QTRY_VERIFY(granted.has_value());
        rig = std::make_unique<ChatRig>();
        proactive = std::make_unique<FakeProactive>(rig->fake);
        // Turns the rig's clock in seconds into UTC milliseconds, so the suggestion source and the
        // rig agree on the time.
        proactive->clock = [this] {
            return QDateTime::fromMSecsSinceEpoch(qint64(rig->now.unixSeconds() * 1000), QTimeZone::utc());
        };
        // Assigned before restart, so the restarted rig has the backend.
        rig->notifications = notifications.get();
        rig->restart();
        // As the application routes clicks: a chat suggestion goes to the chat.
        notifications->onActivated = [this](const QString &, const NotificationUserInfo &info) {
            // Only activations whose user info carries tavi_chat equal to true go to the chat;
            // anything else, such as the task notification, is ignored here.
            if (info.value(QStringLiteral("tavi_chat")) == NotificationValue(true))
                rig->c().openNotification(info);
        };
    }

    // The rig holds a raw pointer to the backend, so it goes first; the server goes last, after
    // the backend that talks to it.
    void cleanup()
    {
        rig.reset();
        proactive.reset();
        notifications.reset();
        server.reset();
    }

    void suggestionOpensItsThreadAndLeavesWithTheAccount()
    {
        bool confirmed = false;
        // Suggestions are only fetched once enabling has been confirmed.
        rig->c().proactive().setEnabled(true, false, 24, *rig->stored, [&](ChatReply reply) {
            QVERIFY2(reply.ok(), qPrintable(reply.error.text));
            confirmed = true;
        });
        QTRY_VERIFY(confirmed);

        // A task notification shares the server.
        std::optional<bool> taskShown;
        // This notification must survive the account being dropped at the end, which separates
        // task notifications from chat ones.
        notifications->add({QStringLiteral("task-0F2E4C6A-1B3D-4E5F-8A7B-9C0D1E2F3A4B"), QStringLiteral("任务有结果"),
                            QStringLiteral("打开进行中的事。"), {}},
                           [&](bool shown) { taskShown = shown; });
        QTRY_VERIFY(taskShown.value_or(false));

        const QString thread = rig->chat.addThread(rig->account, QStringLiteral("建议"));
        proactive->addSuggestion(rig->account, thread, QStringLiteral("bbbbbbbb-0000-4000-8000-000000000001"));
        rig->c().backgroundPoll();
        // Waits for the poll to reach the server, then reads the id the server assigned.
        QTRY_VERIFY(idOf(QStringLiteral("Tavi 有一条新建议")) != 0);
        const uint id = idOf(QStringLiteral("Tavi 有一条新建议"));
        // Picks the recorded Notify whose id matches, or an empty object if none does.
        const QJsonObject notify = [&] {
            for (const QJsonValue &call : server->calls(QStringLiteral("Notify")))
                if (uint(call[QStringLiteral("id")].toInteger()) == id)
                    return call.toObject();
            return QJsonObject();
        }();
        QCOMPARE(notify[QStringLiteral("body")].toString(), QStringLiteral("打开对应账号的对话查看来源与详情。"));
        QCOMPARE(notify[QStringLiteral("actions")].toArray().first().toString(), QStringLiteral("default"));
        const QString digest = WalletRules::hash(ChatRules::scope(*rig->stored));
        // The backend lists the suggestion under an identifier built from the hashed scope of the
        // stored account and a trailing number: 1 here, 2 for the second suggestion below.
        QTRY_VERIFY(notifications->delivered().contains(QStringLiteral("tavi-chat-%1-1").arg(digest)));

        // The server emits ActionInvoked, then NotificationClosed; onActivated routes the click to
        // the chat, which must open the suggestion's thread exactly once.
        server->control(QStringLiteral("Click"), {id, QStringLiteral("default")});
        QTRY_COMPARE(rig->c().currentThread(), thread);
        QCOMPARE(rig->chatOpens, 1);

        // A second suggestion stays on screen until the account is dropped; the task's stays.
        proactive->addSuggestion(rig->account, rig->chat.addThread(rig->account),
                                 QStringLiteral("bbbbbbbb-0000-4000-8000-000000000002"));
        rig->c().backgroundPoll();
        QTRY_VERIFY(idOf(QStringLiteral("Tavi 有一条新建议"), 1) != 0);
        const uint second = idOf(QStringLiteral("Tavi 有一条新建议"), 1);
        QTRY_VERIFY(notifications->delivered().contains(QStringLiteral("tavi-chat-%1-2").arg(digest)));
        // Dropping the account must close only the second suggestion; the first was already closed
        // by the click, and the task notification stays listed as the only delivered one.
        rig->c().invalidate();
        QTRY_VERIFY(closed(second));
        QVERIFY(!closed(idOf(QStringLiteral("任务有结果"))));
        QTRY_COMPARE(notifications->delivered(), QStringList{QStringLiteral("task-0F2E4C6A-1B3D-4E5F-8A7B-9C0D1E2F3A4B")});
    }
};

QTEST_GUILESS_MAIN(ChatSuggestionsDBusTest)
#include "tst_chatsuggestions_dbus.moc"
