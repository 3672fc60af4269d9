// The notification backend against a notification server on a private session bus (see
// private-notification-session.sh), and on a machine without a session bus.
#include "NotificationServerProcess.h"
#include "platform/linux/DBusNotifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <optional>

namespace {

// Builds a request as identifier, title, body and user info, with a default title and body for
// tests that only care about the identifier.
NotificationRequest request(const QString &identifier, const QString &title = QStringLiteral("Tavi 有一件事需要你查看"),
    const QString &body = QStringLiteral("打开进行中的事，查看结果与下一步。"), const NotificationUserInfo &userInfo = {})
{
    return {identifier, title, body, userInfo};
}

} // namespace

// Each test starts its own server and backend through startWith, except the tests for a missing
// server or bus, which build their own backend.
class DBusNotificationsTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<DBusNotifications> notifications;

    // Starts the server and a backend that has heard the server's answer, so it knows
    // what the server reads.
    void startWith(const QString &capabilities, const QStringList &more = {})
    {
        server = std::make_unique<ServerProcess>();
        QVERIFY(server->start(capabilities, more));
        notifications = std::make_unique<DBusNotifications>();
        std::optional<bool> granted;
        notifications->requestAuthorization([&](bool answer) { granted = answer; });
        QTRY_VERIFY(granted.has_value());
        // A server that answered counts as granted; every caller of startWith needs that.
        QVERIFY(*granted);
    }

    // Adds and waits for the server's answer.
    bool addAndWait(const NotificationRequest &what)
    {
        // False in three cases: add refused the request, no answer came within qWaitFor's default
        // timeout, or the server's answer was not shown.
        std::optional<bool> shown;
        if (!notifications->add(what, [&](bool answer) { shown = answer; }))
            return false;
        if (!QTest::qWaitFor([&] { return shown.has_value(); }))
            return false;
        return *shown;
    }

    // The id the server gave the most recent Notify; at least one must already be recorded.
    uint lastNotifyId() const { return uint(server->calls(QStringLiteral("Notify")).last()[QStringLiteral("id")].toInteger()); }

private slots:
    void init()
    {
        // withoutSessionBus is the only test that can run outside the private bus; every other
        // test skips there.
        if (QLatin1String(QTest::currentTestFunction()) != QLatin1String("withoutSessionBus")
            && qEnvironmentVariable("TAVI_TEST_NOTIFICATION_BUS") != QLatin1String("private"))
            QSKIP("needs the private session bus of private-notification-session.sh");
    }

    // The backend goes before the server it talks to.
    void cleanup()
    {
        notifications.reset();
        server.reset();
    }

    // With body-markup among the capabilities the backend escapes the markup characters, so "<b>A
    // & B</b>" is sent as "&lt;b&gt;A &amp; B&lt;/b&gt;"; without it the body is sent unchanged.
    void sendsTitleBodyAndDefaultAction_data()
    {
        QTest::addColumn<QString>("capabilities");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("sentBody");
        QTest::newRow("plain body") << "actions,body-markup" << "打开进行中的事，查看结果与下一步。"
                                    << "打开进行中的事，查看结果与下一步。";
        QTest::newRow("markup characters escaped for a server that reads markup")
            << "actions,body-markup" << "<b>A & B</b>" << "&lt;b&gt;A &amp; B&lt;/b&gt;";
        QTest::newRow("markup characters kept for a server that shows text as is")
            << "actions" << "<b>A & B</b>" << "<b>A & B</b>";
    }

    void sendsTitleBodyAndDefaultAction()
    {
        QFETCH(QString, capabilities);
        QFETCH(QString, body);
        QFETCH(QString, sentBody);
        startWith(capabilities);

        // A marker value that must not leave this process; the check further down searches the
        // recorded calls for it.
        NotificationUserInfo userInfo{{QStringLiteral("thread_id"), QStringLiteral("private-thread")}};
        QVERIFY(addAndWait(request(QStringLiteral("A"), QStringLiteral("Tavi 提醒你跟进"), body, userInfo)));

        const QJsonArray sent = server->calls(QStringLiteral("Notify"));
        QCOMPARE(sent.size(), 1);
        const QJsonObject notify = sent.first().toObject();
        QCOMPARE(notify[QStringLiteral("app_name")].toString(), QStringLiteral("Tavi Quil"));
        // A first notification for an identifier replaces nothing.
        QCOMPARE(notify[QStringLiteral("replaces_id")].toInteger(), 0);
        QCOMPARE(notify[QStringLiteral("summary")].toString(), QStringLiteral("Tavi 提醒你跟进"));
        QCOMPARE(notify[QStringLiteral("body")].toString(), sentBody);
        QCOMPARE(notify[QStringLiteral("actions")].toArray().first().toString(), QStringLiteral("default"));
        // Actions go as key and label pairs, so a size of 2 is the single default action.
        QCOMPARE(notify[QStringLiteral("actions")].toArray().size(), 2);
        // The server may decide when the notification expires.
        QCOMPARE(notify[QStringLiteral("expire_timeout")].toInteger(), -1);
        QVERIFY(notify[QStringLiteral("hints")].toArray().contains(QStringLiteral("suppress-sound")));
        QVERIFY(notify[QStringLiteral("hints")].toArray().contains(QStringLiteral("desktop-entry")));
        // The user info stays in this process.
        QVERIFY(!QJsonDocument(sent).toJson().contains("private-thread"));
        // Delivered lists the identifier only after the server's answer.
        QCOMPARE(notifications->delivered(), QStringList{QStringLiteral("A")});
    }

    void replacesANotificationWithTheSameIdentifier()
    {
        startWith(QStringLiteral("actions,body-markup"));

        // The second addition is made before the server has answered the first.
        std::optional<bool> first, second;
        // Both adds are queued before the event loop runs, so the second starts while the first is
        // still unanswered.
        QVERIFY(notifications->add(request(QStringLiteral("A"), QStringLiteral("first")), [&](bool shown) { first = shown; }));
        QVERIFY(notifications->add(request(QStringLiteral("A"), QStringLiteral("second")), [&](bool shown) { second = shown; }));
        QTRY_VERIFY(second.has_value());
        // Reading first here relies on its answer arriving no later than the second's.
        QVERIFY(*first && *second);
        QVERIFY(addAndWait(request(QStringLiteral("B"))));

        const QJsonArray sent = server->calls(QStringLiteral("Notify"));
        QCOMPARE(sent.size(), 3);
        const qint64 firstId = sent[0][QStringLiteral("id")].toInteger();
        // For the second Notify to carry the first id, it must be sent after the first reply; the
        // server keeps an open id it is asked to replace, so both calls share it.
        QCOMPARE(sent[1][QStringLiteral("replaces_id")].toInteger(), firstId);
        QCOMPARE(sent[1][QStringLiteral("id")].toInteger(), firstId);
        QCOMPARE(sent[1][QStringLiteral("summary")].toString(), QStringLiteral("second"));
        // A different identifier gets a new notification of its own.
        QCOMPARE(sent[2][QStringLiteral("replaces_id")].toInteger(), 0);
        QVERIFY(sent[2][QStringLiteral("id")].toInteger() != firstId);
        // A is listed once despite two additions.
        QCOMPARE(notifications->delivered(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    }

    void closesOnlyWhatItSent()
    {
        startWith(QStringLiteral("actions,body-markup"));
        QVERIFY(addAndWait(request(QStringLiteral("A"))));
        const uint idA = lastNotifyId();
        QVERIFY(addAndWait(request(QStringLiteral("B"))));

        // Only identifiers that were sent lead to a CloseNotification, here the one for A;
        // delivered drops A at once, before the server has received anything.
        notifications->remove({QStringLiteral("A"), QStringLiteral("never-sent")});
        QCOMPARE(notifications->delivered(), QStringList{QStringLiteral("B")});
        QTRY_COMPARE(server->calls(QStringLiteral("CloseNotification")).size(), 1);
        QCOMPARE(server->calls(QStringLiteral("CloseNotification")).first()[QStringLiteral("id")].toInteger(), idA);

        // Once closed, the identifier makes a new notification rather than replacing.
        QVERIFY(addAndWait(request(QStringLiteral("A"))));
        // The backend has forgotten A's old id, so the new A replaces nothing and is listed after
        // B.
        QCOMPARE(server->calls(QStringLiteral("Notify")).last()[QStringLiteral("replaces_id")].toInteger(), 0);
        QCOMPARE(notifications->delivered(), (QStringList{QStringLiteral("B"), QStringLiteral("A")}));
    }

    void forgetsWhatTheUserDismissed()
    {
        startWith(QStringLiteral("actions,body-markup"));
        QVERIFY(addAndWait(request(QStringLiteral("A"))));
        // The server removes the id and emits NotificationClosed with reason 2.
        server->control(QStringLiteral("Dismiss"), {lastNotifyId()});
        QTRY_VERIFY(notifications->delivered().isEmpty());
        notifications->remove({QStringLiteral("A")});
        // After the dismissal the backend no longer knows A, so remove has nothing to close.
        QVERIFY(server->calls(QStringLiteral("CloseNotification")).isEmpty());
    }

    void clickReachesTheCallbackWithTheUserInfo_data()
    {
        QTest::addColumn<QStringList>("serverOptions");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("ours");
        QTest::addColumn<bool>("reaches");
        // Each row names the server options, the action key clicked, whether the clicked id is one
        // the backend sent, and whether the callback must fire.
        QTest::newRow("click on the notification") << QStringList() << "default" << true << true;
        // The server reports the closing before the action; the click must still reach the
        // callback, which needs the identifier and user info even after the closing.
        QTest::newRow("server reports the closing before the click")
            << QStringList{QStringLiteral("--close-first")} << "default" << true << true;
        // Only the default action reaches the callback.
        QTest::newRow("another action") << QStringList() << "other" << true << false;
        // An id the server never gave out: the server emits ActionInvoked for it but no closing,
        // and the backend must ignore it.
        QTest::newRow("someone else's notification") << QStringList() << "default" << false << false;
    }

    void clickReachesTheCallbackWithTheUserInfo()
    {
        QFETCH(QStringList, serverOptions);
        QFETCH(QString, action);
        QFETCH(bool, ours);
        QFETCH(bool, reaches);
        startWith(QStringLiteral("actions,body-markup"), serverOptions);

        struct Click {
            QString identifier;
            NotificationUserInfo userInfo;
        };
        QList<Click> clicks;
        notifications->onActivated = [&](const QString &identifier, const NotificationUserInfo &userInfo) {
            clicks.append({identifier, userInfo});
        };
        // Mixes a bool, strings and a 64-bit integer, all of which must come back equal and with
        // their types.
        const NotificationUserInfo userInfo{
            {QStringLiteral("tavi_chat"), true},
            {QStringLiteral("thread_id"), QStringLiteral("7f6c1c4e-2d1a-4c55-9a43-0b8e6a1d2f10")},
            {QStringLiteral("scope_hash"), QStringLiteral("abc")},
            {QStringLiteral("count"), qint64(3)},
        };
        QVERIFY(addAndWait(request(QStringLiteral("tavi-chat-abc-42"), QStringLiteral("Tavi 有一条新建议"),
            QStringLiteral("打开对应账号的对话查看来源与详情。"), userInfo)));
        QVERIFY(addAndWait(request(QStringLiteral("other"))));
        // The first Notify recorded is the suggestion's, added before "other".
        uint clicked = uint(server->calls(QStringLiteral("Notify")).first()[QStringLiteral("id")].toInteger());
        if (!ours)
            clicked = 999;

        server->control(QStringLiteral("Click"), {clicked, action});
        // The server closes a clicked notification after reporting the click.
        if (ours)
            QTRY_COMPARE(notifications->delivered(), QStringList{QStringLiteral("other")});
        // The server sent its signals before answering the click; one more round trip and
        // the events they became have been handled.
        server->calls();
        QCoreApplication::processEvents();

        // Exactly one callback for the rows that reach it and none for the rest.
        QCOMPARE(clicks.size(), reaches ? 1 : 0);
        if (reaches) {
            QCOMPARE(clicks.first().identifier, QStringLiteral("tavi-chat-abc-42"));
            QCOMPARE(clicks.first().userInfo, userInfo);
            // The bool value stays a bool instead of being converted to another type.
            QVERIFY(std::holds_alternative<bool>(clicks.first().userInfo.value(QStringLiteral("tavi_chat"))));
        }
    }

    void saysSoWhenNoServerAnswers()
    {
        // The bus is there, but nobody owns the server's name.
        DBusNotifications absent;
        // Nobody owns the notifications name here: the authorization request answers false, and
        // add still accepts the request but answers that it was not shown.
        std::optional<bool> granted;
        absent.requestAuthorization([&](bool answer) { granted = answer; });
        std::optional<bool> shown;
        QVERIFY(absent.add(request(QStringLiteral("A")), [&](bool answer) { shown = answer; }));
        QTRY_VERIFY(granted.has_value() && shown.has_value());
        QVERIFY(!*granted);
        QVERIFY(!*shown);
        // A notification that was not shown is never listed.
        QVERIFY(absent.delivered().isEmpty());
    }

    void saysSoWhenTheServerLeaves()
    {
        startWith(QStringLiteral("actions,body-markup"));
        QVERIFY(addAndWait(request(QStringLiteral("A"))));
        // stop also waits for the name to disappear, so what follows meets a bus with no server.
        server->stop();

        std::optional<bool> granted;
        // Asking again after the server left must answer false rather than repeat the earlier
        // grant.
        notifications->requestAuthorization([&](bool answer) { granted = answer; });
        QTRY_VERIFY(granted.has_value());
        QVERIFY(!*granted);
        std::optional<bool> shown;
        // add still accepts the request and answers false through the callback.
        QVERIFY(notifications->add(request(QStringLiteral("B")), [&](bool answer) { shown = answer; }));
        QTRY_VERIFY(shown.has_value());
        QVERIFY(!*shown);
    }

    void aHungServerDelaysOnlyTheNotifications()
    {
        server = std::make_unique<ServerProcess>();
        // With --hang the server records each Notify but never replies.
        QVERIFY(server->start(QStringLiteral("actions,body-markup"), {QStringLiteral("--hang")}));
        DBusNotifications hung(QDBusConnection::sessionBus(), 200);

        QList<bool> answers;
        QVERIFY(hung.add(request(QStringLiteral("A")), [&](bool shown) { answers.append(shown); }));
        QVERIFY(hung.add(request(QStringLiteral("B")), [&](bool shown) { answers.append(shown); }));
        QVERIFY(answers.isEmpty()); // add() came back without waiting for the server
        // Each pending addition ends with a false answer, in the order of the adds.
        QTRY_COMPARE(answers, (QList<bool>{false, false}));
        // Both Notify calls reached the server, so B was sent without waiting for A's missing
        // reply.
        QCOMPARE(server->calls(QStringLiteral("Notify")).size(), 2);
        // Additions that were never answered are not listed as delivered.
        QVERIFY(hung.delivered().isEmpty());
    }

    void withoutSessionBus()
    {
        // Registered on its own with a session bus address that leads nowhere.
        if (QDBusConnection::sessionBus().isConnected())
            QSKIP("a session bus is connected");
        // A backend without a session bus must still answer through the event loop, not from
        // inside the call.
        DBusNotifications none;
        std::optional<bool> granted;
        none.requestAuthorization([&](bool answer) { granted = answer; });
        QVERIFY(!granted.has_value()); // never from inside the call
        QTRY_VERIFY(granted.has_value());
        QVERIFY(!*granted);
        bool answered = false;
        // add refuses the request outright and never calls its callback, even after pending events
        // have been processed.
        QVERIFY(!none.add(request(QStringLiteral("A")), [&](bool) { answered = true; }));
        QCoreApplication::processEvents();
        QVERIFY(!answered);
        QVERIFY(none.delivered().isEmpty());
    }
};

QTEST_GUILESS_MAIN(DBusNotificationsTest)
#include "tst_dbusnotifications.moc"
