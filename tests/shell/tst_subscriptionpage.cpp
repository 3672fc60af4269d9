// The subscription page of the running application: the status menu's "查看订阅" and the
// sidebar ask the fake service over loopback, the card shows what it answered, and dropping
// the account clears it. The keychain is in memory and the browser a recorder.
#include "ShellTesting.h"

#include "LoopbackAccount.h"
#include "billing/DesktopSubscriptionController.h"
#include "cloud/TokenStore.h"
#include "kit/ActionButton.h"
#include "tasks/TasksPage.h"
#include "voice/QuilPanel.h"

#include <QJsonObject>
#include <QtTest>
#include <memory>

using namespace ShellTesting;

namespace {

const QString notConnected = QStringLiteral("连接 Tavi 账号后查看订阅状态。");
const QString loading = QStringLiteral("正在查询订阅状态…");

ActionButton *buttonTitled(QWidget *root, const QString &title)
{
    for (ActionButton *button : root->findChildren<ActionButton *>()) {
        if (button->title() == title && button->isVisible())
            return button;
    }
    return nullptr;
}

QWidget *shownCard(AppController &app)
{
    return childNamed<QWidget>(app.workspace().contentView(), QStringLiteral("subscription-card"));
}

// The card on screen shows this status line.
bool cardShows(AppController &app, const QString &text)
{
    QWidget *card = shownCard(app);
    return card && !labelsWithText(card, text).isEmpty();
}

QJsonObject subscriptionWith(const QString &key, const QJsonValue &value)
{
    QJsonObject object = FakeService::defaultSubscription();
    object.remove(QStringLiteral("access_until"));
    if (value.isUndefined())
        object.remove(key);
    else
        object.insert(key, value);
    return object;
}

} // namespace

class SubscriptionPageTest final : public QObject {
    Q_OBJECT

    LoopbackAccount m_service;
    QList<QUrl> m_opened;

    void arm(ShellFixture &fixture)
    {
        fixture.app->openInBrowser = [this](const QUrl &url) { m_opened << url; };
        fixture.app->presentConfirmation = [](const ShellServices::Confirmation &) { return true; };
        fixture.app->start();
    }

private slots:
    void init()
    {
        m_service.start();
        m_opened.clear();
    }

    void cleanup() { m_service.stop(); }

    // The status menu's entry opens the page and asks; the card shows the line the service's
    // reply makes, or the sentence of its failure, and refresh can be pressed again.
    void menuEntryShowsTheServiceStatus_data()
    {
        QTest::addColumn<QJsonObject>("subscription");
        QTest::addColumn<int>("answerStatus");
        QTest::addColumn<QString>("line");
        const QJsonObject none;
        QTest::newRow("active, no date") << subscriptionWith("status", QStringLiteral("active")) << 0 << "订阅生效中";
        QTest::newRow("inactive") << subscriptionWith("status", QStringLiteral("inactive")) << 0 << "尚未开通";
        QTest::newRow("expired") << subscriptionWith("status", QStringLiteral("expired")) << 0 << "订阅已到期";
        QTest::newRow("legacy") << subscriptionWith("status", QStringLiteral("legacy_access")) << 0
                                << "原有权益仍可使用";
        QTest::newRow("not offered yet") << subscriptionWith("enabled", false) << 0 << "月度订阅暂未开放。";
        QTest::newRow("another plan") << subscriptionWith("plan", QStringLiteral("tavi_yearly")) << 0
                                      << "订阅方案信息暂不可用。";
        QTest::newRow("status in capitals") << subscriptionWith("status", QStringLiteral("ACTIVE")) << 0
                                            << "订阅状态暂不可用。";
        QTest::newRow("route not open") << none << 404 << "订阅状态暂未开放。";
        QTest::newRow("subscription needed") << none << 402 << "当前账号暂不能使用此云端功能。请查看订阅状态。";
    }

    void menuEntryShowsTheServiceStatus()
    {
        QFETCH(QJsonObject, subscription);
        QFETCH(int, answerStatus);
        QFETCH(QString, line);
        if (answerStatus)
            m_service.fake->answer("GET", QStringLiteral("/subscription"), FakeService::Reply::error(answerStatus, QStringLiteral("x")));
        else
            m_service.fake->setSubscription(subscription);
        ShellFixture fixture;
        arm(fixture);
        m_service.paired();

        fixture.app->runMenuAction(TrayAction::subscription);
        QCOMPARE(fixture.app->workspace().page(), QStringLiteral("subscription"));
        settle();
        QVERIFY(cardShows(*fixture.app, loading));
        QVERIFY(!buttonTitled(shownCard(*fixture.app), QStringLiteral("刷新订阅状态"))->isEnabled());

        QTRY_VERIFY(cardShows(*fixture.app, line));
        ActionButton *refresh = buttonTitled(shownCard(*fixture.app), QStringLiteral("刷新订阅状态"));
        QVERIFY(refresh && refresh->isEnabled());
        QVERIFY(m_service.fake->requestCount(QStringLiteral("/subscription"), "GET") >= 1);
    }

    // Without an account the page asks nothing and offers to connect; the billing page of a
    // plain-http test origin is not opened.
    void withoutAnAccountNothingIsAsked()
    {
        ShellFixture fixture;
        arm(fixture);
        fixture.app->runMenuAction(TrayAction::subscription);
        settle();
        QVERIFY(cardShows(*fixture.app, notConnected));
        QCOMPARE(m_service.fake->requestCount(QStringLiteral("/subscription")), 0);

        buttonTitled(shownCard(*fixture.app), QStringLiteral("前往官网管理订阅 ↗"))->invoke();
        QVERIFY(m_opened.isEmpty());
        // The connect button starts pairing in the browser.
        buttonTitled(shownCard(*fixture.app), QStringLiteral("连接 Tavi 账号"))->invoke();
        QCOMPARE(m_opened.size(), 1);
        QVERIFY(tokens().pending());
    }

    // Dropping the account while a request runs clears the card at once, and the request's
    // reply no longer counts (every order of replies is the card's own test).
    void droppingTheAccountClearsTheCard_data()
    {
        QTest::addColumn<bool>("disconnect");
        QTest::newRow("connecting again") << false;
        QTest::newRow("disconnecting") << true;
    }

    void droppingTheAccountClearsTheCard()
    {
        QFETCH(bool, disconnect);
        ShellFixture fixture;
        arm(fixture);
        m_service.paired();
        m_service.fake->hold("GET", QStringLiteral("/subscription"));
        fixture.app->runMenuAction(TrayAction::subscription);
        QTRY_COMPARE(m_service.fake->heldCount(), 1);
        DesktopSubscriptionController &card = fixture.app->subscription();
        QVERIFY(card.loading());

        if (disconnect)
            fixture.app->disconnectCloud();
        else
            fixture.app->connectCloud();
        QVERIFY(!card.loading());
        QVERIFY(!card.owner());
        QCOMPARE(card.status(), QString());
        settle();
        QVERIFY(!cardShows(*fixture.app, loading));
        if (disconnect) {
            // Once the keychain is empty the card offers to connect.
            QTRY_VERIFY(!tokens().session());
            fixture.app->workspace().open(QStringLiteral("subscription"));
            settle();
            QVERIFY(cardShows(*fixture.app, notConnected));
        }

        const qint64 generation = card.generation();
        m_service.fake->releaseHeld();
        QTRY_COMPARE(m_service.fake->heldCount(), 0);
        QCOMPARE(card.status(), QString());
        QCOMPARE(card.generation(), generation);
    }

    // Coming back to the workspace while the page is shown asks the service again.
    void returningToTheWindowAsksAgain()
    {
        ShellFixture fixture;
        arm(fixture);
        m_service.paired();
        fixture.app->runMenuAction(TrayAction::subscription);
        QTRY_VERIFY(!fixture.app->subscription().loading());
        const int asked = m_service.fake->requestCount(QStringLiteral("/subscription"), "GET");
        const PageContribution *page = fixture.app->registry().page(QStringLiteral("subscription"));
        QVERIFY(page && page->activated);
        page->activated();
        QVERIFY(fixture.app->subscription().loading());
        QTRY_COMPARE(m_service.fake->requestCount(QStringLiteral("/subscription"), "GET"), asked + 1);
    }

    // The tasks page's subscription button opens the page and asks, as the menu does.
    void tasksPageButtonAsksToo()
    {
        ShellFixture fixture;
        arm(fixture);
        m_service.paired();
        fixture.app->taskPageActions().openSubscription();
        QCOMPARE(fixture.app->workspace().page(), QStringLiteral("subscription"));
        // The fake's reply carries a date: the line names it after the status.
        DesktopSubscriptionController &card = fixture.app->subscription();
        QTRY_VERIFY(card.status().startsWith(QStringLiteral("订阅生效中 · 有效至 ")));
        QTRY_VERIFY(cardShows(*fixture.app, card.status()));
    }

    // The input panel's "查看订阅" asks the service too, also when the workspace already
    // shows the page: a card left from an earlier answer would otherwise stay as it was.
    void inputPanelButtonAsksEvenOnTheShownPage()
    {
        ShellFixture fixture;
        arm(fixture);
        m_service.paired();
        fixture.app->runMenuAction(TrayAction::subscription);
        QTRY_VERIFY(!fixture.app->subscription().loading());
        const int asked = m_service.fake->requestCount(QStringLiteral("/subscription"), "GET");
        QCOMPARE(fixture.app->workspace().page(), QStringLiteral("subscription"));

        fixture.app->panel().show(QuilMode::input, std::nullopt);
        fixture.app->panel().subscriptionButton()->invoke();
        QCOMPARE(fixture.app->workspace().page(), QStringLiteral("subscription"));
        QVERIFY(fixture.app->subscription().loading());
        QTRY_COMPARE(m_service.fake->requestCount(QStringLiteral("/subscription"), "GET"), asked + 1);
        QTRY_VERIFY(cardShows(*fixture.app, fixture.app->subscription().status()));
    }
};

QTEST_MAIN(SubscriptionPageTest)
#include "tst_subscriptionpage.moc"
