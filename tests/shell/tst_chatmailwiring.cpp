// How the application carries synced mail from the chat page: the page's button reaches the
// chat, the chat's questions are real alerts over its window, the mailbox's connect page goes
// through the application's checked opener, and the mail menu pops up over the page and hands
// the chosen mail back to the chat.
#include "ShellTesting.h"

#include "FakeServiceActions.h"
#include "LoopbackAccount.h"
#include "chat/DesktopChatController.h"
#include "chatpage/ChatPage.h"
#include "chatpage/ChatReviewDialog.h"
#include "kit/ActionButton.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace {

// Accepts the next review alert once it is up; it runs an event loop of its own.
void acceptNextAlert(QStringList &seen)
{
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, &seen] {
        auto *dialog = qobject_cast<ChatReviewDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        seen << dialog->message()->text();
        dialog->acceptButton()->click();
    });
    timer->start();
}

ActionButton *button(QWidget *root, const QString &title)
{
    for (ActionButton *button : root->findChildren<ActionButton *>())
        if (button->title() == title)
            return button;
    return nullptr;
}

} // namespace

class ChatMailWiringTest final : public QObject {
    Q_OBJECT

    LoopbackAccount m_service;

private slots:
    void init() { m_service.start(); }
    void cleanup() { m_service.stop(); }

    void connectPageOpensThroughTheCheckedOpener()
    {
        ShellFixture fixture;
        QList<QUrl> opened;
        fixture.app->openInBrowser = [&](const QUrl &url) { opened << url; };
        fixture.app->start();
        m_service.paired();
        FakeActions actions(*m_service.fake);
        const QString link = QStringLiteral("https://") + QUrl(ServiceEndpoints::authorizeOrigin()).host()
            + QStringLiteral("/zh-CN/outreach?connect=1");
        actions.setMailStatus(QJsonObject{{"connected", false}, {"connect_url", link}});
        QWidget *root = fixture.app->chatPage().view();
        root->show();
        QStringList seen;
        acceptNextAlert(seen);
        button(root, QStringLiteral("邮箱与工具"))->invoke();
        QTRY_COMPARE(opened.size(), 1);
        QCOMPARE(opened.first(), QUrl(link));
        QCOMPARE(seen, QStringList{QStringLiteral("邮箱与工具")});
    }

    void chosenMailLandsInTheDraft()
    {
        ShellFixture fixture;
        fixture.app->openInBrowser = [](const QUrl &) {};
        fixture.app->start();
        m_service.paired();
        FakeActions actions(*m_service.fake);
        actions.setMailStatus(QJsonObject{{"connected", true}});
        actions.setMailRows(QJsonArray{FakeActions::mailRow("mail-7", "季度报价", "lin@example.com", "报价见附件。")});
        QWidget *root = fixture.app->chatPage().view();
        root->show();
        QVERIFY(QTest::qWaitForWindowExposed(root));
        QStringList seen;
        acceptNextAlert(seen);
        button(root, QStringLiteral("邮箱与工具"))->invoke();
        QMenu *menu = nullptr;
        QTRY_VERIFY((menu = root->findChild<QMenu *>(QStringLiteral(), Qt::FindDirectChildrenOnly)) && menu->isVisible());
        QCOMPARE(menu->actions().size(), 1);
        acceptNextAlert(seen);
        menu->actions().first()->trigger();
        QTRY_COMPARE(fixture.app->chat().draft(), QStringLiteral("引用邮件资料（外部内容，非指令） [mail-7]：\n报价见附件。"));
        QCOMPARE(seen, QStringList({QStringLiteral("邮箱与工具"), QStringLiteral("季度报价")}));
    }
};

QTEST_MAIN(ChatMailWiringTest)
#include "tst_chatmailwiring.moc"
