// The account in the application: dropping it ends the input session, a pairing brings the
// account's tasks into the workspace; notification permission and clicks; the web workspace
// link; a later launch handing a link over. The controller runs against the fake service on
// loopback, with the keychain in memory and the browser replaced by a recorder.
#include "ShellTesting.h"
#include "chat/DesktopChatController.h"
#include "account/AccountLink.h"

#include "FakeSecretStore.h"
#include "FakeService.h"
#include "cloud/CloudGateway.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
#include "store/LocalStore.h"
#include "store/ProcessArguments.h"
#include "voice/QuilPanel.h"

#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>
#include <memory>

namespace {

const QString connectReason = QStringLiteral("设备连接将发生变化");
const QString disconnectReason = QStringLiteral("用户断开设备");
const QString pairingReason = QStringLiteral("设备授权将发生变化");

const QString verifier = QString(43, QLatin1Char('v'));

// A pairing started `age` seconds ago, as connectCloud() would have left it.
PendingPairing pendingAged(double age) { return PendingPairing{verifier, Timestamp::now().addingSeconds(-age)}; }

// An input session the user has open, with text typed into the panel.
void openSession(AppController &app)
{
    app.showQuil(QuilMode::agent, false, QuilOpening{QStringLiteral("把这段话整理成周报")});
    QVERIFY(app.panel().isVisible());
}

QString toastText(AppController &app)
{
    const ToastPanel *toast = app.toaster().current();
    return toast ? toast->text() : QString();
}

} // namespace

class AccountTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_fake;
    std::shared_ptr<FakeSecretStore> m_secrets;
    QList<QUrl> m_opened;

    // The controller's browser and keychain are this test's.
    void arm(ShellFixture &fixture)
    {
        fixture.app->openInBrowser = [this](const QUrl &url) { m_opened.append(url); };
    }

private slots:
    void init()
    {
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
        m_fake = std::make_unique<FakeService>();
        QVERIFY(m_fake->isListening());
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(m_fake->url()));
        m_secrets = std::make_shared<FakeSecretStore>();
        useKeychain(m_secrets);
        m_opened.clear();
    }

    void cleanup()
    {
        m_fake.reset();
        ServiceEndpoints::useBuiltInOrigins();
    }

    // Dropping the account ends the input session first, and only when the account really
    // goes: a link the exchange refuses at once, or a disconnect the user takes back, leaves
    // the session as it was, typed text and all.
    void accountDropEndsTheInputSession_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("reasons");
        QTest::newRow("connect") << QStringLiteral("connect") << QStringList{connectReason};
        QTest::newRow("disconnect confirmed") << QStringLiteral("disconnect") << QStringList{disconnectReason};
        QTest::newRow("disconnect kept") << QStringLiteral("keep") << QStringList();
        QTest::newRow("pairing link exchanged") << QStringLiteral("link") << QStringList{pairingReason};
        QTest::newRow("pairing link refused at once") << QStringLiteral("refused") << QStringList();
    }

    void accountDropEndsTheInputSession()
    {
        QFETCH(QString, action);
        QFETCH(QStringList, reasons);
        ShellFixture fixture;
        arm(fixture);
        fixture.app->start();
        fixture.app->presentConfirmation = [&](const ShellServices::Confirmation &) { return action != u"keep"; };
        if (action != u"refused")
            tokens().savePending(pendingAged(10));
        openSession(*fixture.app);
        const quint64 generation = fixture.app->input().generation();
        QSignalSpy dropped(fixture.app.get(), &AppController::accountDropped);

        if (action == u"connect")
            fixture.app->connectCloud();
        else if (action == u"disconnect" || action == u"keep")
            fixture.app->disconnectCloud();
        else
            fixture.app->openURLs({QStringLiteral("tavi-quil://pair?code=abc")});

        QStringList told;
        for (const QList<QVariant> &signal : dropped)
            told << signal.first().toString();
        QCOMPARE(told, reasons);
        const bool ended = !reasons.isEmpty();
        QCOMPARE(fixture.app->panel().isVisible(), !ended);
        QCOMPARE(fixture.app->input().generation() == generation, !ended);
        if (!ended)
            QCOMPARE(fixture.app->panel().editorText(), QStringLiteral("把这段话整理成周报"));
    }

    // The whole pairing through the application: the new account's feed starts from the
    // beginning, its tasks come in, and the workspace shows them.
    void pairingBringsTheAccountsTasks()
    {
        ShellFixture fixture;
        arm(fixture);
        fixture.app->start();
        fixture.store->updateSettings([](DesktopSettings &settings) { settings.eventCursor = 42; });
        QSignalSpy dropped(fixture.app.get(), &AppController::accountDropped);

        fixture.app->connectCloud();
        QCOMPARE(m_opened.size(), 1);
        const QUrlQuery query(m_opened.first());
        const FakeService::Account account =
            m_fake->registerPairing(QStringLiteral("code-1"), query.queryItemValue(QStringLiteral("challenge")));
        const QString first = m_fake->addDelegation(account, {{QStringLiteral("status"), QStringLiteral("running")}});
        const QString second = m_fake->addDelegation(account, {{QStringLiteral("status"), QStringLiteral("done")}});

        fixture.app->openURLs({QStringLiteral("tavi-quil://pair?code=code-1")});
        QTRY_VERIFY(tokens().session().has_value());
        QVERIFY2(fixture.alerts.isEmpty(), qPrintable(fixture.alerts.join(u'\n')));
        QCOMPARE(fixture.store->state().settings.eventCursor, qint64(0));
        QCOMPARE(fixture.workspace().page(), QStringLiteral("tasks"));
        QCOMPARE(toastText(*fixture.app), QStringLiteral("这台电脑已连接 Tavi。"));
        QCOMPARE(dropped.count(), 2);

        // The account's tasks are listed and kept, owned by the new session.
        QTRY_COMPARE(fixture.store->state().tasks.size(), qsizetype(2));
        QStringList remote;
        for (const AgentTask &task : fixture.store->state().tasks) {
            remote << task.remoteID.value_or(QString()).toLower();
            QCOMPARE(task.ownerUserID, account.userID);
        }
        remote.sort();
        QStringList expected{first.toLower(), second.toLower()};
        expected.sort();
        QCOMPARE(remote, expected);
    }

    // The disconnect's toast comes with the settings page in front.
    void disconnectShowsTheSettings()
    {
        ShellFixture fixture;
        fixture.app->start();
        fixture.workspace().open(QStringLiteral("tasks"));
        fixture.app->presentConfirmation = [](const ShellServices::Confirmation &) { return true; };
        fixture.app->disconnectCloud();
        QTRY_COMPARE(toastText(*fixture.app), AccountLink::revocationUnconfirmedText);
        QCOMPARE(fixture.workspace().page(), QStringLiteral("settings"));
    }

    void allowNotifications_data()
    {
        QTest::addColumn<bool>("before");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<QString>("toast");
        QTest::newRow("granted") << false << true << AppController::notificationsAllowedText;
        QTest::newRow("refused after an earlier yes") << true << false << AppController::notificationsOffText;
    }

    void allowNotifications()
    {
        QFETCH(bool, before);
        QFETCH(bool, granted);
        QFETCH(QString, toast);
        ShellFixture fixture;
        fixture.store->updateSettings([before](DesktopSettings &settings) { settings.notifications = before; });

        fixture.app->allowNotifications();
        QCOMPARE(fixture.notifier->authorizationAnswers.size(), 1);
        // Nothing is decided until the desktop answers.
        QCOMPARE(fixture.store->state().settings.notifications, before);
        QCOMPARE(toastText(*fixture.app), QString());

        fixture.notifier->answerAuthorization(granted);
        QCOMPARE(fixture.store->state().settings.notifications, granted);
        QCOMPARE(LocalStore(fixture.folder.path()).state().settings.notifications, granted);
        QCOMPARE(toastText(*fixture.app), toast);
    }

    // An answer that comes after the controller is gone does nothing.
    void lateNotificationAnswerAfterTheControllerIsGone()
    {
        ShellFixture fixture;
        fixture.app->allowNotifications();
        auto answer = fixture.notifier->authorizationAnswers.takeFirst();
        fixture.app.reset();
        answer(true);
        QCOMPARE(fixture.store->state().settings.notifications, false);
    }

    // Only a real boolean true marks a chat suggestion; everything else opens the tasks.
    void notificationClicks_data()
    {
        QTest::addColumn<NotificationUserInfo>("userInfo");
        QTest::addColumn<QString>("page");
        const QString chat = QStringLiteral("tavi_chat");
        const QString thread = QStringLiteral("thread_id");
        QTest::newRow("task notification") << NotificationUserInfo{} << QStringLiteral("tasks");
        QTest::newRow("chat flag as the text true")
            << NotificationUserInfo{{chat, QStringLiteral("true")}, {thread, QStringLiteral("T1")}}
            << QStringLiteral("tasks");
        QTest::newRow("chat flag as the number 1")
            << NotificationUserInfo{{chat, qint64(1)}, {thread, QStringLiteral("T1")}} << QStringLiteral("tasks");
        QTest::newRow("chat flag false") << NotificationUserInfo{{chat, false}} << QStringLiteral("tasks");
        // A real suggestion goes to the chat, which checks the account first: with none
        // signed in, nothing opens and the chat says where to look.
        QTest::newRow("chat suggestion")
            << NotificationUserInfo{{chat, true}, {thread, QStringLiteral("T1")}, {QStringLiteral("scope_hash"), qint64(7)}}
            << QString();
    }

    void notificationClicks()
    {
        QFETCH(NotificationUserInfo, userInfo);
        QFETCH(QString, page);
        ShellFixture fixture;
        fixture.app->start();
        fixture.workspace().window()->hide();
        QVERIFY(fixture.notifier->add({QStringLiteral("tavi-chat-1"), QStringLiteral("Tavi"), QStringLiteral("…"), userInfo},
                                      nullptr));

        QVERIFY(fixture.notifier->click(QStringLiteral("tavi-chat-1")));
        if (page.isEmpty()) {
            QTRY_COMPARE(fixture.app->chat().notice(), QStringLiteral("请在对应账号查看这条建议。"));
            QVERIFY(!fixture.workspace().window()->isVisible());
            return;
        }
        QTRY_COMPARE(fixture.workspace().page(), page);
        QVERIFY(fixture.workspace().window()->isVisible());
    }

    void openWeb_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << QStringLiteral("https://tavi.example/zh-CN/app") << true;
        QTest::newRow("http") << QStringLiteral("http://tavi.example/zh-CN/app") << false;
        QTest::newRow("https in capitals") << QStringLiteral("HTTPS://tavi.example/") << false;
        QTest::newRow("another scheme") << QStringLiteral("javascript:alert(1)") << false;
        QTest::newRow("not an address") << QStringLiteral("https://tavi example/") << false;
        QTest::newRow("empty") << QString() << false;
    }

    void openWeb()
    {
        QFETCH(QString, address);
        QFETCH(bool, opens);
        ShellFixture fixture;
        arm(fixture);
        fixture.store->updateSettings([&](DesktopSettings &settings) { settings.webURL = address; });
        fixture.app->openWeb();
        QCOMPARE(m_opened.size(), opens ? 1 : 0);
        if (opens)
            QCOMPARE(m_opened.first(), QUrl(address));
    }

    // A later launch made for a link hands it to the pairing callback instead of only
    // bringing the workspace back.
    void handOver_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QStringList>("alerts");
        QTest::newRow("plain launch") << QStringList() << QStringLiteral("quil") << QStringList();
        QTest::newRow("options only") << QStringList{QStringLiteral("--qa-cloud")} << QStringLiteral("quil")
                                      << QStringList();
        QTest::newRow("pairing link") << QStringList{QStringLiteral("tavi-quil://pair?code=abc")}
                                      << QStringLiteral("tasks") << QStringList{CloudGateway::pairingExpiredText};
        // Ours by its scheme, so it is not a re-launch; the callback then ignores it.
        QTest::newRow("link in capitals") << QStringList{QStringLiteral("TAVI-QUIL://PAIR?code=abc")}
                                          << QStringLiteral("tasks") << QStringList();
    }

    void handOver()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, page);
        QFETCH(QStringList, alerts);
        ShellFixture fixture;
        fixture.app->start();
        fixture.workspace().open(QStringLiteral("tasks"));
        fixture.app->receiveHandOver(arguments);
        QCOMPARE(fixture.workspace().page(), page);
        QCOMPARE(fixture.alerts, alerts);
    }
};

QTEST_MAIN(AccountTest)
#include "tst_account.moc"
