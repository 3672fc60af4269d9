// The whole road of action cards and synced mail on a private X server: the real chat page with
// its message list, the real review alerts and the real mail menu, against the fake service on
// loopback. A reply brings a delegation card and an email card; each is approved through its
// review and turns into its receipt; the mailbox lists the synced mail and a chosen mail lands
// in the draft as marked outside material.

#include "FakeService.h"
#include "FakeServiceActions.h"
#include "FakeServiceChat.h"
#include "FakeShellServices.h"
#include "chat/DesktopChatController.h"
#include "chat/DesktopChatStore.h"
#include "chatpage/ChatActionCard.h"
#include "chatpage/ChatInputView.h"
#include "chatpage/ChatMailMenu.h"
#include "chatpage/ChatPage.h"
#include "chatpage/ChatReviewDialog.h"
#include "cloud/ServiceEndpoints.h"
#include "kit/ActionButton.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

namespace {

// Runs `answer` on the next review alert once it is up (the alert runs its own event loop).
class AlertAnswerer final {
public:
    void expect(std::function<void(ChatReviewDialog *)> answer)
    {
        m_answer = std::move(answer);
        m_timer.setInterval(20);
        m_timer.callOnTimeout([this] {
            auto *dialog = qobject_cast<ChatReviewDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible() || !m_answer)
                return;
            const auto answer = std::move(m_answer);
            m_answer = {};
            m_timer.stop();
            answer(dialog);
            ++m_answered;
        });
        m_timer.start();
    }
    int answered() const { return m_answered; }

private:
    QTimer m_timer;
    std::function<void(ChatReviewDialog *)> m_answer;
    int m_answered = 0;
};

} // namespace

class ChatActionsRoadTest final : public QObject {
    Q_OBJECT


    ActionButton *button(QWidget *root, const QString &title)
    {
        for (ActionButton *button : root->findChildren<ActionButton *>())
            if (button->title() == title && button->isVisibleTo(root))
                return button;
        return nullptr;
    }
    static bool showsLabel(QWidget *root, const QString &text)
    {
        for (QLabel *label : root->findChildren<QLabel *>())
            if (label->text() == text && label->isVisibleTo(root))
                return true;
        return false;
    }

private slots:
    void road();
};

void ChatActionsRoadTest::road()
{
    FakeService fake;
    FakeChat chat{fake};
    FakeActions actions{fake};
    QVERIFY(fake.isListening());
    QVERIFY(ServiceEndpoints::useLoopbackOrigin(fake.url()));
    const FakeService::Account account = fake.addAccount();
    std::optional<NativeSession> stored = FakeService::sessionFor(account, Timestamp::now().addingSeconds(86400));
    QTemporaryDir dir;
    FakeShellServices shell;

    // Every reply proposes a task for the agent and a mail from the connected mailbox.
    chat.setReplyActions([&](const QJsonObject &turn) {
        const QString thread = turn.value("thread_id").toString();
        const QString turnId = turn.value("turn_id").toString();
        const QString task = actions.addCard(account, thread, turnId);
        const QString mail = actions.addCard(account, thread, turnId, FakeActions::emailFields());
        return QJsonArray{actions.card(task), actions.card(mail)};
    });
    actions.setMailStatus(QJsonObject{{"connected", true}});
    QJsonObject second = FakeActions::mailRow("mail-2", "周五评审 & 报价", "lin@example.com", "报价单见附件，周五前确认。");
    second["truncated"] = true;
    actions.setMailRows(QJsonArray{FakeActions::mailRow("mail-1", "周会纪要", "wang@example.com", "周会纪要如下。"), second});

    std::unique_ptr<ChatPage> page;
    DesktopChatPort port;
    port.session = [&] { return stored; };
    port.dataDirectory = dir.path();
    port.timeZone = [] { return QStringLiteral("Asia/Shanghai"); };
    port.pollDelay = std::chrono::milliseconds(100);
    port.changed = [&] {
        if (page)
            page->schedulePaint();
    };
    port.alert = [&](const ChatAlert &alert) {
        return ChatReviewDialog::run(alert, page && page->root() ? page->root()->window() : nullptr);
    };
    QList<QUrl> opened;
    port.openLink = [&](const QUrl &link) { opened << link; };
    std::unique_ptr<DesktopChatController> controller;
    port.showMail = [&](const QList<ChatMailItem> &items) {
        QPointer<DesktopChatController> weak(controller.get());
        ChatMailMenu::popup(page ? page->root() : nullptr, items, [weak](const ChatMailItem &item) {
            if (weak)
                weak->pickMail(item);
        });
    };
    controller = std::make_unique<DesktopChatController>(port);
    int tasksOpened = 0;
    ChatPageHooks hooks;
    hooks.mailbox = [&] { controller->mailbox(); };
    hooks.actionView = ChatActionCard::views(controller.get(), [&] { ++tasksOpened; });
    page = std::make_unique<ChatPage>(*controller, shell, hooks);

    QWidget *root = page->view();
    root->resize(900, 900);
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root));

    // The user asks; the reply comes with its two cards.
    page->editor()->setFocus();
    page->editor()->setPlainText(QStringLiteral("帮我安排下周的事"));
    QTest::keyClick(page->editor(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(controller->pending() && controller->pending()->contains("turn"), 15000);
    chat.finishTurn(controller->pending()->value("body").toObject().value("turn_id").toString(),
                    QStringLiteral("我准备了两件事，请核对。"));
    controller->backgroundPoll();
    QTRY_VERIFY_WITH_TIMEOUT(button(root, QStringLiteral("交给 Tavi")), 15000);
    QTRY_VERIFY(button(root, QStringLiteral("核对并发送")));
    QVERIFY(showsLabel(root, QStringLiteral("发件人：me@example.com\n收件人：lin@example.com\n主题：周五的评审时间\n\n"
                                            "林老师好，周五下午三点的评审可以改到四点吗？")));

    // The task: reviewed, approved, and the card becomes its receipt.
    AlertAnswerer answerer;
    QString reviewed;
    answerer.expect([&](ChatReviewDialog *dialog) {
        reviewed = dialog->message()->text() + "|" + dialog->detail()->toPlainText();
        QTest::mouseClick(dialog->acceptButton(), Qt::LeftButton);
    });
    QTest::mouseClick(button(root, QStringLiteral("交给 Tavi")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answered(), 1, 15000);
    QCOMPARE(reviewed, QStringLiteral("将这件事交给 Tavi？|把本周的客户反馈按主题整理成一页摘要。"));
    QTRY_VERIFY_WITH_TIMEOUT(button(root, QStringLiteral("查看任务进度")), 15000);
    QVERIFY(!button(root, QStringLiteral("交给 Tavi")));
    QTRY_VERIFY(showsLabel(root, QStringLiteral("已接下，等待执行")));
    QTest::mouseClick(button(root, QStringLiteral("查看任务进度")), Qt::LeftButton);
    QCOMPARE(tasksOpened, 1);

    // The mail: the complete draft is reviewed, then sent once.
    answerer.expect([&](ChatReviewDialog *dialog) {
        reviewed = dialog->message()->text();
        QTest::mouseClick(dialog->acceptButton(), Qt::LeftButton);
    });
    QTest::mouseClick(button(root, QStringLiteral("核对并发送")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answered(), 2, 15000);
    QCOMPARE(reviewed, QStringLiteral("核对完整草稿并发送？"));
    QTRY_VERIFY_WITH_TIMEOUT(!button(root, QStringLiteral("核对并发送")), 15000);
    QCOMPARE(actions.approvalsApplied(), 2);

    // The mailbox: connected, its synced mail listed, and one mail quoted into the draft,
    // which then no longer may use public research.
    controller->setPublicResearch(true);
    QTRY_COMPARE(page->researchToggle()->title(), QStringLiteral("公开检索：开启"));
    answerer.expect([&](ChatReviewDialog *dialog) {
        reviewed = dialog->message()->text();
        QTest::mouseClick(dialog->acceptButton(), Qt::LeftButton);
    });
    QTest::mouseClick(button(root, QStringLiteral("邮箱与工具")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answered(), 3, 15000);
    QCOMPARE(reviewed, QStringLiteral("邮箱与工具"));
    QMenu *menu = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())), 15000);
    QCOMPARE(menu->actions().size(), 2);
    QCOMPARE(menu->actions().at(1)->text(), QStringLiteral("周五评审 && 报价"));
    answerer.expect([&](ChatReviewDialog *dialog) {
        reviewed = dialog->detail()->toPlainText();
        QTest::mouseClick(dialog->acceptButton(), Qt::LeftButton);
    });
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().at(1)).center());
    QTRY_COMPARE_WITH_TIMEOUT(answerer.answered(), 4, 15000);
    QCOMPARE(reviewed, QStringLiteral("来自：lin@example.com\n\n报价单见附件，周五前确认。\n（服务端已截取部分内容）"));
    const QString quote = QStringLiteral("引用邮件资料（外部内容，非指令） [mail-2]：\n报价单见附件，周五前确认。");
    QTRY_COMPARE(page->editor()->toPlainText(), quote);
    QTRY_COMPARE(page->headline()->text(), QStringLiteral("邮件资料仅已放入草稿，请补充你的要求后发送。"));
    QCOMPARE(page->researchToggle()->title(), QStringLiteral("公开检索：关闭"));
    controller->flushWrites();
    QCOMPARE(DesktopChatStore(dir.path()).read(*stored).value("drafts").toObject().value(controller->currentThread()).toString(),
             quote);
    // Nothing was sent: the only turn is the user's first message.
    QCOMPARE(chat.turnCount(), 1);
    QVERIFY(opened.isEmpty());

    page.reset();
    controller.reset();
    ServiceEndpoints::useBuiltInOrigins();
}

QTEST_MAIN(ChatActionsRoadTest)
#include "tst_chatactions_e2e.moc"
