// The widgets of action cards and synced mail: what a card offers and hands back, the review
// alert that decides an approval, and the mail menu that shows the service's subjects
// literally.

#include "chatpage/ChatActionCard.h"
#include "chatpage/ChatMailMenu.h"
#include "chatpage/ChatReviewDialog.h"
#include "kit/ActionButton.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace {

QJsonObject proposed()
{
    return QJsonObject{{"action_id", "0f1e2d3c-0000-4000-8000-00000000000a"},
                       {"type", "delegation"},
                       {"status", "proposed"},
                       {"version", 2},
                       {"title", "<b>整理反馈</b>"},
                       {"instruction", "按主题整理 & 汇总"}};
}

QStringList buttonTitles(QWidget *view)
{
    QStringList titles;
    for (ActionButton *button : view->findChildren<ActionButton *>())
        titles << button->title();
    return titles;
}

QStringList labelTexts(QWidget *view)
{
    QStringList texts;
    for (QLabel *label : view->findChildren<QLabel *>())
        texts << (label->textFormat() == Qt::PlainText ? label->text() : QStringLiteral("(rich) ") + label->text());
    return texts;
}

// Clicks `button` of the modal dialog once it is up.
void answerWhenShown(const std::function<QAbstractButton *(ChatReviewDialog *)> &button)
{
    QTimer::singleShot(0, [button] {
        auto *dialog = qobject_cast<ChatReviewDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        if (QAbstractButton *target = button(dialog))
            target->click();
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
    });
}

} // namespace

class ChatActionViewsTest final : public QObject {
    Q_OBJECT

private slots:
    void fullCardOffersItsButtons();
    void earlierProposalIsCompact();
    void connectAndTaskButtons();
    void reviewDialog_data();
    void reviewDialog();
    void reviewShowsOutsideTextLiterally();
    void mailMenuEntries_data();
    void mailMenuEntries();
    void mailMenuHandsBackTheItem();
};

// Both handlers are left unset except approve, so invoking the single button can only reach that
// one; the empty QList starts the count at zero.
void ChatActionViewsTest::fullCardOffersItsButtons()
{
    QList<QJsonObject> approved;
    ChatActionCard::Handlers handlers;
    handlers.approve = [&](const QJsonObject &card) { approved << card; };
    // The second argument true asks for the full face of the card, which for a proposed delegation
    // shows one approve button plus its labels.
    std::unique_ptr<QWidget> view(ChatActionCard::make(ChatActions::face(proposed(), true), handlers));
    // buttonTitles lists every ActionButton, so a one-item list also proves the card adds no
    // second button.
    QCOMPARE(buttonTitles(view.get()), QStringList{QStringLiteral("交给 Tavi")});
    // None of the expected entries carry the "(rich) " prefix, so the title's markup and the
    // instruction's ampersand must both appear as written.
    QCOMPARE(labelTexts(view.get()), QStringList({"<b>整理反馈</b>", "按主题整理 & 汇总", "等待你确认"}));
    auto *approve = view->findChild<ActionButton *>();
    QVERIFY(approve->isPrimary());
    QVERIFY(!approve->hasSymbol());
    // invoke() runs the button's action directly. The handler must then receive the card object
    // unchanged, with version and all, which the next comparison checks against a fresh
    // proposed().
    approve->invoke();
    QCOMPARE(approved, QList<QJsonObject>{proposed()});
}

void ChatActionViewsTest::earlierProposalIsCompact()
{
    // With false the same proposal is shown as an earlier one: no buttons at all, just the title
    // and a note. That holds even with an empty Handlers set.
    std::unique_ptr<QWidget> view(ChatActionCard::make(ChatActions::face(proposed(), false), {}));
    QVERIFY(buttonTitles(view.get()).isEmpty());
    QCOMPARE(labelTexts(view.get()),
             QStringList({"<b>整理反馈</b>", "先前建议 · 以当前对话为准，可继续说出需要调整的内容。"}));
}

// The card's status, not the full or compact face, decides these buttons. not_connected offers the
// mailbox button on a full card, and accepted offers the task button even on a compact one.
void ChatActionViewsTest::connectAndTaskButtons()
{
    int mailboxes = 0;
    int tasks = 0;
    ChatActionCard::Handlers handlers;
    handlers.mailbox = [&] { ++mailboxes; };
    handlers.openTasks = [&] { ++tasks; };
    QJsonObject card = proposed();
    card["status"] = "not_connected";
    std::unique_ptr<QWidget> unconnected(ChatActionCard::make(ChatActions::face(card, true), handlers));
    QCOMPARE(buttonTitles(unconnected.get()), QStringList{QStringLiteral("连接邮箱")});
    unconnected->findChild<ActionButton *>()->invoke();
    QCOMPARE(mailboxes, 1);

    card["status"] = "accepted";
    // The task id is upper case here, and the card still gets its task button.
    card["task_id"] = "0F1E2D3C-0000-4000-8000-000000000001";
    std::unique_ptr<QWidget> accepted(ChatActionCard::make(ChatActions::face(card, false), handlers));
    QCOMPARE(buttonTitles(accepted.get()), QStringList{QStringLiteral("查看任务进度")});
    accepted->findChild<ActionButton *>()->invoke();
    QCOMPARE(tasks, 1);
}

void ChatActionViewsTest::reviewDialog_data()
{
    QTest::addColumn<QString>("accept");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<bool>("result");
    QTest::newRow("accepted") << "确认交给 Tavi" << "accept" << true;
    QTest::newRow("second button") << "确认交给 Tavi" << "cancel" << false;
    QTest::newRow("escape") << "确认交给 Tavi" << "escape" << false;
    // An empty accept text leaves the dialog with no accept button. The row picks cancel, so the
    // closing button is the only way out.
    QTest::newRow("only a closing button") << "" << "cancel" << false;
}

void ChatActionViewsTest::reviewDialog()
{
    QFETCH(QString, accept);
    QFETCH(QString, choice);
    const ChatAlert alert{QStringLiteral("将这件事交给 Tavi？"), QStringLiteral("批准将创建新的真实任务。"),
                          QStringLiteral("把本周的客户反馈整理成一页摘要。"), accept, QStringLiteral("取消")};
    bool sawOnlyClose = false;
    // The chooser first records whether an accept button exists. It then returns the button to
    // click, or null so answerWhenShown presses Escape.
    answerWhenShown([&](ChatReviewDialog *dialog) -> QAbstractButton * {
        sawOnlyClose = !dialog->acceptButton();
        if (choice == "accept")
            return dialog->acceptButton();
        if (choice == "cancel")
            return dialog->cancelButton();
        return nullptr;
    });
    // QTEST compares run()'s return with the result column. Only the accepted row expects true, so
    // cancel and Escape both count as refusal.
    QTEST(ChatReviewDialog::run(alert), "result");
    QCOMPARE(sawOnlyClose, accept.isEmpty());
}

void ChatActionViewsTest::reviewShowsOutsideTextLiterally()
{
    // The markup prefix plus 300 more characters pushes the subject past 200 characters. The
    // message must show the first 200 characters unformatted, followed by a single ellipsis.
    const QString subject = QStringLiteral("<i>报价</i>") + QString(300, QChar(0x4E00));
    const ChatAlert alert{subject, QStringLiteral("以下是外部邮件内容。"), QStringLiteral("来自：<a href='x'>x</a>\n\n正文"),
                          QStringLiteral("引用到草稿"), QStringLiteral("关闭")};
    ChatReviewDialog dialog(alert);
    QCOMPARE(dialog.message()->textFormat(), Qt::PlainText);
    QCOMPARE(dialog.message()->text(), subject.left(200) + QStringLiteral("…"));
    QVERIFY(dialog.detail()->isReadOnly());
    QCOMPARE(dialog.detail()->toPlainText(), alert.detail);
    // The detail box has a fixed size that the test pins exactly.
    QCOMPARE(dialog.detail()->size(), QSize(510, 280));
    QCOMPARE(dialog.acceptButton()->text(), QStringLiteral("引用到草稿"));
}

void ChatActionViewsTest::mailMenuEntries_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("entry");
    QTest::newRow("plain") << "周五评审" << "周五评审";
    // QMenu reads a single & as a mnemonic marker, so the entry doubles it to show the subject's
    // ampersand literally.
    QTest::newRow("ampersand") << "A&B 报价" << "A&&B 报价";
    // Each tab, newline and carriage return becomes one space, and nothing is trimmed. The
    // trailing \r therefore leaves a trailing space.
    QTest::newRow("tab and line breaks") << "报价\t第二版\n附件\r" << "报价 第二版 附件 ";
}

void ChatActionViewsTest::mailMenuEntries()
{
    QFETCH(QString, title);
    QTEST(ChatMailMenu::entryText(title), "entry");
}

void ChatActionViewsTest::mailMenuHandsBackTheItem()
{
    QWidget window;
    window.resize(800, 600);
    QList<ChatMailItem> items{{QStringLiteral("第一封"), QJsonObject{{"source_id", "a"}}, "s", 3},
                              {QStringLiteral("第二封"), QJsonObject{{"source_id", "b"}}, "s", 3}};
    QList<ChatMailItem> picked;
    // The window has not been shown yet, so popup must return no menu. The callback must not fire
    // either, which the size check on picked confirms later.
    QVERIFY(!ChatMailMenu::popup(&window, items, [&](const ChatMailItem &item) { picked << item; }));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // QPointer turns null if the menu is destroyed, so the later close() never touches a deleted
    // object.
    QPointer<QMenu> menu = ChatMailMenu::popup(&window, items, [&](const ChatMailItem &item) { picked << item; });
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 2);
    QCOMPARE(menu->actions().at(1)->text(), QStringLiteral("第二封"));
    // trigger() fires the second action without a mouse. The callback must get that item's row and
    // generation as they were passed in.
    menu->actions().at(1)->trigger();
    QTRY_COMPARE(picked.size(), 1);
    QCOMPARE(picked.first().row.value("source_id").toString(), QStringLiteral("b"));
    QCOMPARE(picked.first().generation, 3);
    menu->close();
}

QTEST_MAIN(ChatActionViewsTest)
#include "tst_chatactionviews.moc"
