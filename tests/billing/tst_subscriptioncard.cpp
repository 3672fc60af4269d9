// The subscription card's controller over a keychain, a clock and a service of the test's
// own: which replies it takes, which it drops and what the card shows meanwhile.
#include "billing/DesktopSubscriptionController.h"
#include "kit/ActionButton.h"

#include <QApplication>
#include <QLabel>
#include <QtTest>
#include <memory>

// Registers the optional session with Qt's meta-type system so it can be a QTest data column and
// be read back with QFETCH.
Q_DECLARE_METATYPE(std::optional<NativeSession>)

namespace {

// A fixed instant that both the rig's clock and every session's expiry are measured from, so
// expiry outcomes do not depend on the real time.
const Timestamp now = Timestamp::fromUnixSeconds(1800000000);

// Brace initialisation follows NativeSession's member order: token, device, user, workspace,
// expiry. lifetime is seconds after `now`; -1 is already expired and 0 expires exactly at `now`.
NativeSession sessionOf(const QString &user, const QString &token, double lifetime = 3600)
{
    return NativeSession{token, QStringLiteral("device-1"), user, QStringLiteral("workspace-1"), now.addingSeconds(lifetime)};
}

// What the card does to the world, and the keychain and service it sees.
struct Rig {
    // Read afresh on every session() call, so a test can change it between a refresh and its reply
    // to simulate the keychain changing meanwhile.
    std::optional<NativeSession> keychain;
    // Every completion the controller handed to request(), in the order asked. Nothing is answered
    // until the test calls answer, so replies can arrive late and in any order.
    QList<std::function<void(Result<QString>)>> requests;
    // Counts calls to the port's changed callback, i.e. how often the card asked to be redrawn.
    int renders = 0;
    int connects = 0;
    // Held by pointer so a test can destroy the controller while completions it issued are still
    // stored in requests.
    std::unique_ptr<DesktopSubscriptionController> card;

    Rig()
    {
        DesktopSubscriptionPort port;
        // These lambdas capture this, so each rig is kept where it was built; the tests keep it as
        // a local.
        port.session = [this] { return keychain; };
        port.clock = [] { return now; };
        port.request = [this](std::function<void(Result<QString>)> completion) { requests << std::move(completion); };
        port.changed = [this] { ++renders; };
        port.connect = [this] { ++connects; };
        // An address that the billing-address test accepts, so the billing button is usable in
        // these cases.
        port.billingAddress = QStringLiteral("https://tavi.example/zh-CN/settings?tab=billing");
        card = std::make_unique<DesktopSubscriptionController>(std::move(port));
    }

    // index counts requests in the order they were made, starting at 0.
    void answer(int index, const Result<QString> &reply) { requests.at(index)(reply); }
};

struct CardView {
    std::unique_ptr<QWidget> root;
    QStringList texts;
    QList<ActionButton *> buttons;

    // Takes ownership of the widget tree view() returns and snapshots label texts and buttons at
    // that moment. After the card changes, the tests build a new CardView to see it.
    explicit CardView(DesktopSubscriptionController &card) : root(card.view())
    {
        for (QLabel *label : root->findChildren<QLabel *>())
            texts << label->text();
        buttons = root->findChildren<ActionButton *>();
    }
    // Looks a button up by visible title and returns nullptr when none matches, so
    // QVERIFY(view.button(...)) checks that a button is present.
    ActionButton *button(const QString &title) const
    {
        for (ActionButton *button : buttons) {
            if (button->title() == title)
                return button;
        }
        return nullptr;
    }
    QStringList titles() const
    {
        QStringList result;
        for (ActionButton *button : buttons)
            result << button->title();
        return result;
    }
};

// Buttons and lines are found by their exact visible text, so these strings must match what the
// controller shows.
const QString billingTitle = QStringLiteral("前往官网管理订阅 ↗");
const QString refreshTitle = QStringLiteral("刷新订阅状态");
const QString connectTitle = QStringLiteral("连接 Tavi 账号");
const QString loadingText = QStringLiteral("正在查询订阅状态…");
const QString notConnected = QStringLiteral("连接 Tavi 账号后查看订阅状态。");

}

class SubscriptionCardTest : public QObject {
    Q_OBJECT

private slots:
    // The plan's lines stand on every card; the status line and the second button follow the
    // keychain.
    void cardShowsThePlanAndTheAccountState()
    {
        Rig rig;
        {
            CardView view(*rig.card);
            // Label order is plan name, price, scope, then the status line; the status line is the
            // entry at index 3 below.
            QCOMPARE(view.texts, (QStringList{QStringLiteral("Tavi 月度订阅"), QStringLiteral("¥35/月"),
                                              QStringLiteral("同一账号适用于网站、PWA、Tavi Quil 和侧栏。"), notConnected}));
            QCOMPARE(view.titles(), (QStringList{billingTitle, connectTitle}));
            QVERIFY(view.button(billingTitle)->isPrimary());
            QVERIFY(!view.button(connectTitle)->isPrimary());
            view.button(connectTitle)->invoke();
            QCOMPARE(rig.connects, 1);
        }
        // Setting the keychain without a refresh is enough: the next view() call shows the
        // connected layout.
        rig.keychain = sessionOf(QStringLiteral("u1"), QStringLiteral("t1"));
        CardView idle(*rig.card);
        // Connected but never asked: an empty status line and an enabled refresh.
        QCOMPARE(idle.texts.at(3), QString());
        QCOMPARE(idle.titles(), (QStringList{billingTitle, refreshTitle}));
        QVERIFY(idle.button(refreshTitle)->isEnabled());
        idle.button(refreshTitle)->invoke();
        // The refresh button issues exactly one request.
        QCOMPARE(rig.requests.size(), 1);
    }

    // Opening the page without a usable session asks nothing and clears the card.
    void refreshWithoutAValidSession_data()
    {
        // The last row shows that a session whose expiry equals the clock's time already counts as
        // unusable.
        QTest::addColumn<std::optional<NativeSession>>("keychain");
        QTest::newRow("no session") << std::optional<NativeSession>();
        QTest::newRow("expired") << std::optional(sessionOf(QStringLiteral("u1"), QStringLiteral("t1"), -1));
        QTest::newRow("expires this instant") << std::optional(sessionOf(QStringLiteral("u1"), QStringLiteral("t1"), 0));
    }

    void refreshWithoutAValidSession()
    {
        QFETCH(std::optional<NativeSession>, keychain);
        Rig rig;
        rig.keychain = keychain;
        rig.card->refresh();
        QVERIFY(rig.requests.isEmpty());
        // Even without a request, the refresh advances the generation to 1 and redraws exactly
        // once.
        QCOMPARE(rig.card->generation(), 1);
        QVERIFY(!rig.card->owner());
        QVERIFY(!rig.card->loading());
        QCOMPARE(rig.card->status(), QString());
        QCOMPARE(rig.renders, 1);
        CardView view(*rig.card);
        QVERIFY(view.texts.contains(notConnected));
        QCOMPARE(view.titles(), (QStringList{billingTitle, connectTitle}));
    }

    // A request for a session, then something happens before its reply arrives.
    void replyIsTakenOnlyForTheSameSession_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QString>("replyText");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("owned");
        // Columns: what happens between request and reply, whether the reply succeeds, its text,
        // the status expected afterwards, and whether the card still has an owner. Only the rows
        // where nothing happens keep the reply.
        QTest::newRow("nothing") << "" << true << "订阅生效中" << "订阅生效中" << true;
        QTest::newRow("failure shown as it is")
            << "" << false << "订阅状态暂不可用。" << "订阅状态暂不可用。" << true;
        QTest::newRow("session expired") << "expire" << true << "订阅生效中" << "" << false;
        QTest::newRow("disconnected") << "remove" << true << "订阅生效中" << "" << false;
        QTest::newRow("another account") << "account" << true << "订阅生效中" << "" << false;
        // Same user with a different token also drops the reply, so the comparison covers the
        // token, not only the account.
        QTest::newRow("same account, new token") << "token" << true << "订阅生效中" << "" << false;
        QTest::newRow("card invalidated") << "invalidate" << true << "订阅生效中" << "" << false;
    }

    void replyIsTakenOnlyForTheSameSession()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, succeeded);
        QFETCH(QString, replyText);
        QFETCH(QString, status);
        QFETCH(bool, owned);
        Rig rig;
        rig.keychain = sessionOf(QStringLiteral("u1"), QStringLiteral("t1"));
        rig.card->refresh();
        QCOMPARE(rig.requests.size(), 1);
        QVERIFY(rig.card->loading());
        QCOMPARE(rig.card->status(), loadingText);

        // Keychain changes only alter what session() returns next; the controller learns of them
        // when the reply arrives.
        if (meanwhile == QLatin1String("expire"))
            rig.keychain = sessionOf(QStringLiteral("u1"), QStringLiteral("t1"), -5);
        else if (meanwhile == QLatin1String("remove"))
            rig.keychain.reset();
        else if (meanwhile == QLatin1String("account"))
            rig.keychain = sessionOf(QStringLiteral("u2"), QStringLiteral("t1"));
        else if (meanwhile == QLatin1String("token"))
            rig.keychain = sessionOf(QStringLiteral("u1"), QStringLiteral("t2"));
        else if (meanwhile == QLatin1String("invalidate"))
            rig.card->invalidate();

        // A failure's text is shown as the status exactly as it came.
        rig.answer(0, succeeded ? Result<QString>::success(replyText) : Result<QString>::failure(replyText));
        QCOMPARE(rig.card->status(), status);
        QVERIFY(!rig.card->loading());
        QCOMPARE(bool(rig.card->owner()), owned);
        CardView view(*rig.card);
        // connected() decides which of the two layouts the view must have.
        if (rig.card->connected()) {
            QVERIFY(view.texts.contains(status));
            QVERIFY(view.button(refreshTitle)->isEnabled());
        } else {
            QVERIFY(view.texts.contains(notConnected));
            QVERIFY(view.button(connectTitle));
        }
        // Written as "not shown, or owned": the reply's text may appear only when the card kept
        // its owner.
        QVERIFY(!view.texts.contains(replyText) || owned);
    }

    // While a request for this very session runs, pressing refresh again does nothing at all.
    void secondRefreshForTheSameSessionDoesNothing()
    {
        Rig rig;
        rig.keychain = sessionOf(QStringLiteral("u1"), QStringLiteral("t1"));
        rig.card->refresh();
        // Records renders and generation after the first refresh, to prove the second refresh
        // changes neither.
        const int renders = rig.renders;
        const qint64 generation = rig.card->generation();
        rig.card->refresh();
        QCOMPARE(rig.requests.size(), 1);
        QCOMPARE(rig.renders, renders);
        QCOMPARE(rig.card->generation(), generation);
        // While loading the card says so and refresh cannot be pressed.
        CardView view(*rig.card);
        QVERIFY(view.texts.contains(loadingText));
        QVERIFY(!view.button(refreshTitle)->isEnabled());
        // Answering ends loading and redraws exactly once more.
        rig.answer(0, Result<QString>::success(QStringLiteral("尚未开通")));
        QCOMPARE(rig.renders, renders + 1);
        // Answered: a refresh asks again.
        rig.card->refresh();
        QCOMPARE(rig.requests.size(), 2);
    }

    // The token is replaced while a request runs: the card asks again, and only the newer
    // reply counts, whichever arrives first.
    void newTokenWhileLoadingAsksAgain_data()
    {
        QTest::addColumn<bool>("olderFirst");
        QTest::newRow("older reply first") << true;
        QTest::newRow("older reply last") << false;
    }

    void newTokenWhileLoadingAsksAgain()
    {
        QFETCH(bool, olderFirst);
        Rig rig;
        rig.keychain = sessionOf(QStringLiteral("u1"), QStringLiteral("t1"));
        rig.card->refresh();
        // The token changes before the first reply arrives. Unlike the same-session case, this
        // second refresh issues a new request.
        rig.keychain = sessionOf(QStringLiteral("u1"), QStringLiteral("t2"));
        rig.card->refresh();
        QCOMPARE(rig.requests.size(), 2);
        // The owner now carries the newer token.
        QCOMPARE(rig.card->owner()->accessToken, QStringLiteral("t2"));
        const auto older = [&] { rig.answer(0, Result<QString>::success(QStringLiteral("订阅已到期"))); };
        const auto newer = [&] { rig.answer(1, Result<QString>::success(QStringLiteral("订阅生效中"))); };
        if (olderFirst) {
            // The older reply arrives first and is dropped: the card is still loading and still
            // shows the loading text.
            older();
            QVERIFY(rig.card->loading());
            QCOMPARE(rig.card->status(), loadingText);
            newer();
        } else {
            newer();
            // The older reply arrives after the newer one has set the status and does not
            // overwrite it.
            older();
        }
        QCOMPARE(rig.card->status(), QStringLiteral("订阅生效中"));
        QVERIFY(!rig.card->loading());
    }

    // A refresh whose request fails before it returns still ends in the status line.
    void synchronousFailureEndsInTheStatusLine()
    {
        DesktopSubscriptionPort port;
        const NativeSession session = sessionOf(QStringLiteral("u1"), QStringLiteral("t1"));
        port.session = [session] { return std::optional(session); };
        port.clock = [] { return now; };
        // The completion runs inside request(), before refresh() returns, so the controller must
        // accept a reply that arrives during its own call.
        port.request = [](std::function<void(Result<QString>)> completion) {
            completion(Result<QString>::failure(QStringLiteral("服务地址无效。")));
        };
        DesktopSubscriptionController card(port);
        card.refresh();
        QCOMPARE(card.status(), QStringLiteral("服务地址无效。"));
        QVERIFY(!card.loading());
    }

    // A reply that comes back after the card is gone is dropped without harm.
    void replyAfterTheCardIsGone()
    {
        Rig rig;
        rig.keychain = sessionOf(QStringLiteral("u1"), QStringLiteral("t1"));
        rig.card->refresh();
        const int renders = rig.renders;
        // Destroys the controller while its completion is still held in requests.
        rig.card.reset();
        rig.answer(0, Result<QString>::success(QStringLiteral("订阅生效中")));
        // The late completion triggers no redraw.
        QCOMPARE(rig.renders, renders);
    }

    // Only a billing address that is, as written, an https address with a host and no user
    // info is ever handed to the browser, and then exactly as checked.
    void billingOpensOnlyACheckedHttpsAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opens");
        // Only the first row is accepted. The other rows vary the scheme, its case, user info,
        // host, or add leading whitespace, and the last row is empty.
        QTest::newRow("https") << "https://tavi.example/zh-CN/settings?tab=billing" << true;
        QTest::newRow("plain http") << "http://tavi.example/zh-CN/settings?tab=billing" << false;
        QTest::newRow("scheme in capitals") << "HTTPS://tavi.example/zh-CN/settings?tab=billing" << false;
        QTest::newRow("user info before another host") << "https://tavi.example@evil.example/" << false;
        QTest::newRow("empty user info") << "https://@tavi.example/" << false;
        QTest::newRow("no host") << "https:///zh-CN/settings" << false;
        QTest::newRow("leading space") << " https://tavi.example/" << false;
        QTest::newRow("empty (no origin)") << "" << false;
    }

    void billingOpensOnlyACheckedHttpsAddress()
    {
        QFETCH(QString, address);
        QFETCH(bool, opens);
        // Runs each address both disconnected and connected; the billing button must behave the
        // same either way.
        for (const bool connected : {false, true}) {
            std::optional<NativeSession> keychain;
            if (connected)
                keychain = sessionOf(QStringLiteral("u1"), QStringLiteral("t1"));
            QList<QUrl> opened;
            DesktopSubscriptionPort port;
            port.session = [keychain] { return keychain; };
            port.clock = [] { return now; };
            // Keeps no completion, so no request is ever answered here.
            port.request = [](std::function<void(Result<QString>)>) {};
            port.openLink = [&opened](const QUrl &url) { opened << url; };
            port.billingAddress = address;
            DesktopSubscriptionController card(port);
            CardView view(card);
            view.button(billingTitle)->invoke();
            QCOMPARE(opened.size(), opens ? 1 : 0);
            if (opens)
                QCOMPARE(opened.first().toString(QUrl::FullyEncoded), address);
        }
    }
};

QTEST_MAIN(SubscriptionCardTest)
#include "tst_subscriptioncard.moc"
