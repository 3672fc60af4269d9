// Connecting this machine to an account through the browser and the pairing link, and
// disconnecting it. The account link runs against the fake service on loopback (which really
// checks the verifier against the challenge), with the keychain in memory, a store in a
// private folder, and a shell, a browser and an account drop that record.
#include "account/AccountLink.h"

#include "FakeSecretStore.h"
#include "FakeService.h"
#include "FakeShellServices.h"
#include "TempStore.h"
#include "TestTokens.h"
#include "cloud/CloudGateway.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
#include "store/ProcessArguments.h"

#include <QUrlQuery>
#include <QtTest>
#include <memory>

namespace {

const QString connectReason = QStringLiteral("设备连接将发生变化");
const QString disconnectReason = QStringLiteral("用户断开设备");
const QString pairingReason = QStringLiteral("设备授权将发生变化");
const QString unauthorized = QStringLiteral("设备授权已失效，请重新连接 Tavi。");

const QString verifier = QString(43, QLatin1Char('v'));

// A pairing started `age` seconds ago, as connectCloud() would have left it.
PendingPairing pendingAged(double age) { return PendingPairing{verifier, Timestamp::now().addingSeconds(-age)}; }

// The link and what it is built over; what it hands back to the application is recorded.
struct LinkRig : TempStore {
    CloudGateway cloud{testTokenStore()};
    FakeShellServices shell;
    AccountLink link{*store, cloud, shell};
    QStringList dropped;
    QList<QUrl> connectPages;
    QList<NativeSession> paired;

    explicit LinkRig(const QByteArray &stateJson = QByteArray()) : TempStore(stateJson)
    {
        link.dropAccount = [this](const QString &reason) { dropped << reason; };
        link.openConnectPage = [this](const QUrl &page) { connectPages << page; };
        link.paired = [this](const NativeSession &session) { paired << session; };
    }
};

} // namespace

class AccountLinkTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_fake;
    std::shared_ptr<FakeSecretStore> m_secrets;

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
    }

    void cleanup()
    {
        m_fake.reset();
        ServiceEndpoints::useBuiltInOrigins();
        useKeychain(nullptr);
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
        LinkRig rig;
        const PendingPairing pending = pendingAged(10);
        tokens().savePending(pending);

        rig.link.openURLs(links);

        if (!exchanged) {
            QVERIFY(rig.dropped.isEmpty());
            QVERIFY(rig.shell.errors.isEmpty());
            QCOMPARE(tokens().pending(), std::optional(pending));
            // Had the link been sent, its exchange would be on its way before this one.
            rig.link.openURLs({QStringLiteral("tavi-quil://pair?code=afterwards")});
            QTRY_COMPARE(rig.shell.errors.size(), 1);
            const auto sent = m_fake->requestsTo(QStringLiteral("/pairings/exchange"));
            QCOMPARE(sent.size(), 1);
            QVERIFY(sent.first().jsonObject()->value(QStringLiteral("code")) == QStringLiteral("afterwards"));
            return;
        }
        // A link that is exchanged drops the account first.
        QCOMPARE(rig.dropped, QStringList{pairingReason});
        // The fake has no pairing for this code: the service's refusal is shown, no session is
        // stored, and the spent verifier is forgotten.
        QTRY_COMPARE(rig.shell.errors, QStringList{unauthorized});
        QCOMPARE(m_fake->requestCount(QStringLiteral("/pairings/exchange")), 1);
        QVERIFY(m_fake->lastRequest().jsonObject()->value(QStringLiteral("code")) == QStringLiteral("abc"));
        QVERIFY(!tokens().session());
        QVERIFY(!tokens().pending());
        QVERIFY(rig.paired.isEmpty());
        QVERIFY(rig.shell.toast() != QStringLiteral("这台电脑已连接 Tavi。"));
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
        LinkRig rig;
        std::optional<PendingPairing> pending;
        if (pendingAge) {
            pending = pendingAged(*pendingAge);
            tokens().savePending(*pending);
        }
        const auto session = FakeService::sessionFor(m_fake->addAccount(), Timestamp::now().addingSeconds(86400));
        tokens().save(session);

        rig.link.openURLs({link});

        if (sent) {
            QCOMPARE(rig.dropped, QStringList{pairingReason});
            QTRY_COMPARE(rig.shell.errors, QStringList{unauthorized});
            return;
        }
        // Refused before anything was sent, with the exchange's own sentence.
        QCOMPARE(rig.shell.errors, QStringList{QStringLiteral("连接请求已过期，请重新从 Tavi Quil 发起连接。")});
        QVERIFY(rig.dropped.isEmpty());
        QCOMPARE(m_fake->requestCount(QStringLiteral("/pairings/exchange")), 0);
        QCOMPARE(tokens().pending(), pending);
        QCOMPARE(tokens().session(), std::optional(session));
    }

    // The whole pairing: connect opens the page with a fresh challenge; the code the page
    // hands back is exchanged with the matching verifier; the new session is handed on and the
    // tasks page comes up.
    void pairingEndToEnd()
    {
        LinkRig rig;

        rig.link.connectCloud();
        QCOMPARE(rig.connectPages.size(), 1);
        const QUrl page = rig.connectPages.first();
        QCOMPARE(page.path(), QStringLiteral("/zh-CN/quil-connect"));
        const QUrlQuery query(page);
        // The installation id is the one on disk, not one drawn anew at the next start.
        const QString installation = query.queryItemValue(QStringLiteral("installation"));
        QCOMPARE(installation, rig.store->state().settings.installationID);
        QCOMPARE(LocalStore(rig.folder.path()).state().settings.installationID, installation);
        QVERIFY(tokens().pending());
        QVERIFY(rig.shell.errors.isEmpty());
        QCOMPARE(rig.dropped, QStringList{connectReason});

        // The page hands out a code for the challenge it was opened with.
        const FakeService::Account account =
            m_fake->registerPairing(QStringLiteral("code-1"), query.queryItemValue(QStringLiteral("challenge")));

        rig.link.openURLs({QStringLiteral("tavi-quil://pair?code=code-1")});
        QTRY_VERIFY(tokens().session().has_value());
        QVERIFY2(rig.shell.errors.isEmpty(), qPrintable(rig.shell.errors.join(u'\n')));
        QVERIFY(m_fake->pairingUsed(QStringLiteral("code-1")));
        QCOMPARE(tokens().session()->accessToken, account.accessToken);
        QCOMPARE(tokens().session()->userID, account.userID);
        QVERIFY(!tokens().pending());
        QCOMPARE(rig.paired, QList<NativeSession>{*tokens().session()});
        QCOMPARE(rig.shell.pages, QStringList{QStringLiteral("tasks")});
        QCOMPARE(rig.shell.toast(), QStringLiteral("这台电脑已连接 Tavi。"));
        QCOMPARE(rig.dropped, (QStringList{connectReason, pairingReason}));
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
        LinkRig rig(storeUnreadable ? QByteArray("{not json") : QByteArray());
        m_secrets->failAdd = keychainRefuses;
        m_secrets->failUpdate = keychainRefuses;

        rig.link.connectCloud();

        QCOMPARE(rig.shell.errors.size(), 1);
        if (storeUnreadable)
            QCOMPARE(rig.shell.errors.first(), *rig.store->readError());
        QVERIFY(!rig.shell.errors.first().isEmpty());
        QVERIFY(rig.connectPages.isEmpty());
        QVERIFY(!tokens().pending());
        QCOMPARE(rig.dropped, QStringList{connectReason});
    }

    void disconnect_data()
    {
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QString>("toast");
        QTest::newRow("confirmed") << true << true << QStringLiteral("这台电脑已断开 Tavi。");
        // The keychain is cleared all the same; the service never heard of it.
        QTest::newRow("confirmed without a session") << true << false << QStringLiteral("本机授权已清除；服务端撤销尚未确认，请稍后在账号中检查。");
        QTest::newRow("kept") << false << true << QString();
    }

    void disconnect()
    {
        QFETCH(bool, confirmed);
        QFETCH(bool, paired);
        QFETCH(QString, toast);
        LinkRig rig;
        rig.shell.confirmAnswer = confirmed;
        std::optional<NativeSession> session;
        if (paired) {
            pairedAccount();
            session = tokens().session();
        }
        tokens().savePending(pendingAged(10));
        rig.store->addTask(QStringLiteral("整理本周的会议纪要"), QString(), QStringLiteral("Tavi Quil"));
        const DiskState before = rig.store->state();

        rig.link.disconnectCloud();

        const QList<ShellServices::Confirmation> &asked = rig.shell.confirmations;
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().message, QStringLiteral("断开这台电脑与 Tavi？"));
        QCOMPARE(asked.first().informative, QStringLiteral("本机记忆和任务记录会保留。之后不再同步云端结果。"));
        QCOMPARE(asked.first().confirmTitle, QStringLiteral("断开"));
        QCOMPARE(asked.first().backTitle, QStringLiteral("保留连接"));
        if (!confirmed) {
            QVERIFY(rig.dropped.isEmpty());
            QCOMPARE(tokens().session(), session);
            QVERIFY(tokens().pending());
            QCOMPARE(m_fake->requestCount(QStringLiteral("/session")), 0);
            QVERIFY(rig.shell.pages.isEmpty());
            QVERIFY(rig.shell.notices.isEmpty());
            return;
        }
        QCOMPARE(rig.dropped, QStringList{disconnectReason});
        QTRY_COMPARE(rig.shell.toast(), toast);
        QCOMPARE(rig.shell.pages, QStringList{QStringLiteral("settings")});
        QVERIFY(!tokens().session());
        QVERIFY(!tokens().pending());
        QCOMPARE(m_fake->requestCount(QStringLiteral("/session")), paired ? 1 : 0);
        // Local memories and tasks stay.
        QCOMPARE(rig.store->state(), before);
    }
};

QTEST_MAIN(AccountLinkTest)
#include "tst_accountlink.moc"
