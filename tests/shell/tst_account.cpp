// Connecting this machine to an account through the browser and the pairing link, and
// disconnecting it; notification permission and clicks; the web workspace link. The
// controller runs against the fake service on loopback (which really checks the verifier
// against the challenge), with the keychain in memory and the browser replaced by a recorder.
#include "ShellTesting.h"
#include "account/AccountLink.h"

#include "FakeSecretStore.h"
#include "FakeService.h"
#include "cloud/CloudGateway.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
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
const QString unauthorized = QStringLiteral("设备授权已失效，请重新连接 Tavi。");
const QString signInFirst = QStringLiteral("请先在设置中连接 Tavi 账号。任务仍保存在本机。");
const QString connectedToast = QStringLiteral("这台电脑已连接 Tavi。");
const QString disconnectedToast = QStringLiteral("这台电脑已断开 Tavi。");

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

    // A live account of the fake whose session the keychain holds.
    FakeService::Account pairedAccount()
    {
        const FakeService::Account account = m_fake->addAccount();
        tokens().save(FakeService::sessionFor(account, Timestamp::now().addingSeconds(86400)));
        return account;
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

    // Only a link of our scheme and host with exactly one valued "code" is acted on; every
    // other link leaves the account, the keychain and the screen alone, without a word.
    void pairingLinks_data()
    {
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<bool>("exchanged");
        const auto one = [](const char *link) { return QStringList{QString::fromUtf8(link)}; };
        QTest::newRow("no link") << QStringList() << false;
        QTest::newRow("another scheme") << one("tavi://pair?code=abc") << false;
        QTest::newRow("scheme in capitals") << one("TAVI-QUIL://pair?code=abc") << false;
        QTest::newRow("another host") << one("tavi-quil://pairing?code=abc") << false;
        QTest::newRow("host in capitals") << one("tavi-quil://PAIR?code=abc") << false;
        QTest::newRow("no query") << one("tavi-quil://pair") << false;
        QTest::newRow("no code item") << one("tavi-quil://pair?state=abc") << false;
        QTest::newRow("code without equals sign") << one("tavi-quil://pair?code") << false;
        QTest::newRow("two codes") << one("tavi-quil://pair?code=abc&code=def") << false;
        QTest::newRow("only the first link is read")
            << QStringList{QStringLiteral("https://tavi.example/"), QStringLiteral("tavi-quil://pair?code=abc")}
            << false;
        QTest::newRow("valid") << one("tavi-quil://pair?code=abc") << true;
        QTest::newRow("a valued code beside a bare one") << one("tavi-quil://pair?code&code=abc") << true;
        QTest::newRow("first of two links")
            << QStringList{QStringLiteral("tavi-quil://pair?code=abc"), QStringLiteral("tavi-quil://pair")} << true;
    }

    void pairingLinks()
    {
        QFETCH(QStringList, links);
        QFETCH(bool, exchanged);
        ShellFixture fixture;
        arm(fixture);
        const PendingPairing pending = pendingAged(10);
        tokens().savePending(pending);
        openSession(*fixture.app);
        const quint64 generation = fixture.app->input().generation();
        QSignalSpy dropped(fixture.app.get(), &AppController::accountDropped);

        fixture.app->openURLs(links);

        // A link that is exchanged ends the input session with the rest of the account.
        QCOMPARE(fixture.app->panel().isVisible(), !exchanged);
        QCOMPARE(fixture.app->input().generation() == generation, !exchanged);
        if (!exchanged) {
            QCOMPARE(dropped.count(), 0);
            QVERIFY(fixture.alerts.isEmpty());
            QCOMPARE(tokens().pending(), std::optional(pending));
            // Had the link been sent, its exchange would be on its way before this one.
            fixture.app->openURLs({QStringLiteral("tavi-quil://pair?code=afterwards")});
            QTRY_COMPARE(fixture.alerts.size(), 1);
            const auto sent = m_fake->requestsTo(QStringLiteral("/pairings/exchange"));
            QCOMPARE(sent.size(), 1);
            QVERIFY(sent.first().jsonObject()->value(QStringLiteral("code")) == QStringLiteral("afterwards"));
            return;
        }
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(dropped.first().first().toString(), pairingReason);
        // The fake has no pairing for this code: the service's refusal is shown, no session is
        // stored, and the spent verifier is forgotten.
        QTRY_COMPARE(fixture.alerts, QStringList{unauthorized});
        QCOMPARE(m_fake->requestCount(QStringLiteral("/pairings/exchange")), 1);
        QVERIFY(m_fake->lastRequest().jsonObject()->value(QStringLiteral("code")) == QStringLiteral("abc"));
        QVERIFY(!tokens().session());
        QVERIFY(!tokens().pending());
        QVERIFY(toastText(*fixture.app) != connectedToast);
    }

    // A pairing link can be opened by any web page. When the exchange would refuse it at once,
    // nothing bound to the account is touched: only the expiry alert appears.
    void linksTheExchangeRefusesChangeNothing_data()
    {
        QTest::addColumn<std::optional<double>>("pendingAge");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("sent");
        const QString link = QStringLiteral("tavi-quil://pair?code=abc");
        QTest::newRow("no pairing started here") << std::optional<double>() << link << false;
        QTest::newRow("pairing 900 s old") << std::optional(900.0) << link << false;
        QTest::newRow("pairing 899 s old") << std::optional(899.0) << link << true;
        QTest::newRow("empty code") << std::optional(10.0) << QStringLiteral("tavi-quil://pair?code=") << false;
        QTest::newRow("code of 4,096 characters")
            << std::optional(10.0) << QStringLiteral("tavi-quil://pair?code=") + QString(4096, QLatin1Char('x'))
            << false;
    }

    void linksTheExchangeRefusesChangeNothing()
    {
        QFETCH(std::optional<double>, pendingAge);
        QFETCH(QString, link);
        QFETCH(bool, sent);
        ShellFixture fixture;
        arm(fixture);
        fixture.app->start();
        std::optional<PendingPairing> pending;
        if (pendingAge) {
            pending = pendingAged(*pendingAge);
            tokens().savePending(*pending);
        }
        const auto session = FakeService::sessionFor(m_fake->addAccount(), Timestamp::now().addingSeconds(86400));
        tokens().save(session);
        openSession(*fixture.app);
        const quint64 generation = fixture.app->input().generation();
        QSignalSpy dropped(fixture.app.get(), &AppController::accountDropped);

        fixture.app->openURLs({link});

        if (sent) {
            QCOMPARE(dropped.count(), 1);
            QVERIFY(!fixture.app->panel().isVisible());
            QTRY_COMPARE(fixture.alerts, QStringList{unauthorized});
            return;
        }
        // Refused before anything was sent, with the exchange's own sentence.
        QCOMPARE(fixture.alerts, QStringList{CloudGateway::pairingExpiredText});
        QCOMPARE(dropped.count(), 0);
        // The input session goes on as it was, typed text and all.
        QVERIFY(fixture.app->panel().isVisible());
        QCOMPARE(fixture.app->input().generation(), generation);
        QCOMPARE(fixture.app->panel().editorText(), QStringLiteral("把这段话整理成周报"));
        QCOMPARE(m_fake->requestCount(QStringLiteral("/pairings/exchange")), 0);
        QCOMPARE(tokens().pending(), pending);
        QCOMPARE(tokens().session(), std::optional(session));
    }

    // The whole pairing: connect opens the page with a fresh challenge; the code the page
    // hands back is exchanged with the matching verifier; the account's tasks come in.
    void pairingEndToEnd()
    {
        ShellFixture fixture;
        arm(fixture);
        fixture.app->start();
        fixture.store->updateSettings([](DesktopSettings &settings) { settings.eventCursor = 42; });
        QSignalSpy dropped(fixture.app.get(), &AppController::accountDropped);

        fixture.app->connectCloud();
        QCOMPARE(m_opened.size(), 1);
        const QUrl page = m_opened.first();
        QCOMPARE(page.path(), QStringLiteral("/zh-CN/quil-connect"));
        const QUrlQuery query(page);
        // The installation id is the one on disk, not one drawn anew at the next start.
        const QString installation = query.queryItemValue(QStringLiteral("installation"));
        QCOMPARE(installation, fixture.store->state().settings.installationID);
        QCOMPARE(LocalStore(fixture.folder.path()).state().settings.installationID, installation);
        QVERIFY(tokens().pending());
        QVERIFY(fixture.alerts.isEmpty());

        // The page hands out a code for the challenge it was opened with.
        const FakeService::Account account =
            m_fake->registerPairing(QStringLiteral("code-1"), query.queryItemValue(QStringLiteral("challenge")));
        const QString first = m_fake->addDelegation(account, {{QStringLiteral("status"), QStringLiteral("running")}});
        const QString second = m_fake->addDelegation(account, {{QStringLiteral("status"), QStringLiteral("done")}});

        fixture.app->openURLs({QStringLiteral("tavi-quil://pair?code=code-1")});
        QTRY_VERIFY(tokens().session().has_value());
        QVERIFY2(fixture.alerts.isEmpty(), qPrintable(fixture.alerts.join(u'\n')));
        QVERIFY(m_fake->pairingUsed(QStringLiteral("code-1")));
        QCOMPARE(tokens().session()->accessToken, account.accessToken);
        QCOMPARE(tokens().session()->userID, account.userID);
        QVERIFY(!tokens().pending());
        QCOMPARE(fixture.store->state().settings.eventCursor, qint64(0));
        QCOMPARE(fixture.workspace().page(), QStringLiteral("tasks"));
        QCOMPARE(toastText(*fixture.app), connectedToast);
        QCOMPARE(dropped.count(), 2);
        QCOMPARE(dropped.at(0).first().toString(), connectReason);
        QCOMPARE(dropped.at(1).first().toString(), pairingReason);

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

    // Connecting drops the old account even when the page cannot be opened; the alert says why.
    void connectFailures_data()
    {
        QTest::addColumn<bool>("storeUnreadable");
        QTest::addColumn<bool>("keychainRefuses");
        QTest::newRow("store cannot be saved") << true << false;
        QTest::newRow("pairing cannot be kept") << false << true;
    }

    void connectFailures()
    {
        QFETCH(bool, storeUnreadable);
        QFETCH(bool, keychainRefuses);
        ShellFixture fixture(storeUnreadable ? QByteArray("{not json") : QByteArray());
        arm(fixture);
        m_secrets->failAdd = keychainRefuses;
        m_secrets->failUpdate = keychainRefuses;
        QSignalSpy dropped(fixture.app.get(), &AppController::accountDropped);

        fixture.app->connectCloud();

        QCOMPARE(fixture.alerts.size(), 1);
        if (storeUnreadable)
            QCOMPARE(fixture.alerts.first(), *fixture.store->readError());
        QVERIFY(!fixture.alerts.first().isEmpty());
        QVERIFY(m_opened.isEmpty());
        QVERIFY(!tokens().pending());
        QCOMPARE(dropped.count(), 1);
    }

    void disconnect_data()
    {
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QString>("toast");
        QTest::newRow("confirmed") << true << true << disconnectedToast;
        // The keychain is cleared all the same; the service never heard of it.
        QTest::newRow("confirmed without a session") << true << false << AccountLink::revocationUnconfirmedText;
        QTest::newRow("kept") << false << true << QString();
    }

    void disconnect()
    {
        QFETCH(bool, confirmed);
        QFETCH(bool, paired);
        QFETCH(QString, toast);
        ShellFixture fixture;
        arm(fixture);
        fixture.app->start();
        fixture.workspace().open(QStringLiteral("tasks"));
        QList<ShellServices::Confirmation> asked;
        fixture.app->presentConfirmation = [&](const ShellServices::Confirmation &question) {
            asked << question;
            return confirmed;
        };
        std::optional<NativeSession> session;
        if (paired) {
            pairedAccount();
            session = tokens().session();
        }
        tokens().savePending(pendingAged(10));
        fixture.store->addTask(QStringLiteral("整理本周的会议纪要"), QString(), QStringLiteral("Tavi Quil"));
        const DiskState before = fixture.store->state();
        openSession(*fixture.app);
        QSignalSpy dropped(fixture.app.get(), &AppController::accountDropped);

        fixture.app->disconnectCloud();
        QCOMPARE(fixture.app->panel().isVisible(), !confirmed);

        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().message, QStringLiteral("断开这台电脑与 Tavi？"));
        QCOMPARE(asked.first().informative, QStringLiteral("本机记忆和任务记录会保留。之后不再同步云端结果。"));
        QCOMPARE(asked.first().confirmTitle, QStringLiteral("断开"));
        QCOMPARE(asked.first().backTitle, QStringLiteral("保留连接"));
        if (!confirmed) {
            QCOMPARE(dropped.count(), 0);
            QCOMPARE(tokens().session(), session);
            QVERIFY(tokens().pending());
            QCOMPARE(m_fake->requestCount(QStringLiteral("/session")), 0);
            QCOMPARE(fixture.workspace().page(), QStringLiteral("tasks"));
            return;
        }
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(dropped.first().first().toString(), disconnectReason);
        QTRY_COMPARE(toastText(*fixture.app), toast);
        QCOMPARE(fixture.workspace().page(), QStringLiteral("settings"));
        QVERIFY(!tokens().session());
        QVERIFY(!tokens().pending());
        QCOMPARE(m_fake->requestCount(QStringLiteral("/session")), paired ? 1 : 0);
        // Local memories and tasks stay.
        QCOMPARE(fixture.store->state(), before);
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
        QTest::newRow("chat suggestion")
            << NotificationUserInfo{{chat, true}, {thread, QStringLiteral("T1")}, {QStringLiteral("scope_hash"), qint64(7)}}
            << QStringLiteral("chat");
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
