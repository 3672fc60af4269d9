// The chat page over the chat controller and the fake service: what it shows and in which
// order, the composer's keys, drafts saved after typing and before a switch, the message list
// keeping what did not change, reply documents, the research consent and notifications.
#include "PageRig.h"

#include "chat/ChatRules.h"
#include "kit/StackView.h"
#include "store/WalletRules.h"

#include <QFile>
#include <QInputMethodEvent>
#include <QJsonArray>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QUuid>
#include <algorithm>

using Reply = FakeService::Reply;

namespace {

const QString turnsPattern = QStringLiteral("/chat/threads/{id}/turns");

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

QJsonObject message(const QString &role, const QString &text, const QString &id = newId())
{
    return {{"message_id", id}, {"turn_id", newId()}, {"role", role}, {"text", text}};
}

// Titles of the buttons in `views`, left to right (or top to bottom).
QStringList titlesInOrder(QList<ActionButton *> buttons, bool vertical)
{
    std::sort(buttons.begin(), buttons.end(), [vertical](ActionButton *a, ActionButton *b) {
        const QPoint pa = a->mapTo(a->window(), QPoint());
        const QPoint pb = b->mapTo(b->window(), QPoint());
        return vertical ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    QStringList titles;
    for (ActionButton *button : buttons)
        titles << button->title();
    return titles;
}

int top(QWidget *view) { return view->mapTo(view->window(), QPoint()).y(); }

// Types the text key by key, as a keyboard layout that produces these characters would.
void type(QWidget *target, const QString &text)
{
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &release);
    }
}

} // namespace

class ChatPageTest final : public QObject {
    Q_OBJECT

    // Opens a thread of the fake that holds `messages` and waits until the page shows them.
    static QString openThread(PageRig &rig, const QJsonArray &messages)
    {
        const QString thread = rig.chat.addThread(rig.account, QStringLiteral("已有对话"), messages);
        rig.c().pickThread(thread);
        if (!QTest::qWaitFor([&] { return rig.c().snapshot().has_value(); }, 10000))
            qWarning("the thread never arrived");
        rig.page->paint();
        return thread;
    }

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    // The page from top to bottom, as drawn: header, the four tools, the status line, the list
    // and the composer with its toggle, editor, controls and hint.
    void pageStructure()
    {
        PageRig rig;
        QWidget *root = rig.show();
        const QList<QLabel *> kicker = rig.labels(QStringLiteral("YOUR PERSONAL AGENT"));
        const QList<QLabel *> title = rig.labels(QStringLiteral("聊聊，然后交给 Tavi。"));
        const QList<QLabel *> subtitle = rig.labels(QStringLiteral("聊天、整理想法，或把下一步变成持续推进的事。"));
        QCOMPARE(kicker.size(), 1);
        QCOMPARE(title.size(), 1);
        QCOMPARE(subtitle.size(), 1);
        QVERIFY(top(kicker.first()) < top(title.first()));
        QVERIFY(top(title.first()) < top(subtitle.first()));

        ActionButton *history = rig.button(QStringLiteral("历史对话"));
        QVERIFY(history);
        QCOMPARE(titlesInOrder({rig.button(QStringLiteral("主动建议")), rig.button(QStringLiteral("新对话")), history,
                                rig.button(QStringLiteral("邮箱与工具"))},
                               false),
                 (QStringList{QStringLiteral("历史对话"), QStringLiteral("新对话"), QStringLiteral("邮箱与工具"),
                              QStringLiteral("主动建议")}));
        // The tool row follows the header at the column's spacing: the header takes no more
        // than its text.
        QCOMPARE(top(history), top(subtitle.first()) + subtitle.first()->height() + 12);
        QLabel *headline = rig.page->headline();
        QCOMPARE(headline->text(), QStringLiteral("高质量对话 · 执行动作会保留独立回执"));
        QCOMPARE(top(headline), top(history) + history->height() + 12);
        QScrollArea *list = rig.page->messages()->scroller();
        QVERIFY(top(list) > top(headline));
        QVERIFY(list->height() >= 180);

        ActionButton *toggle = rig.page->researchToggle();
        QCOMPARE(toggle->title(), QStringLiteral("公开检索：关闭"));
        QCOMPARE(toggle->symbol(), QStringLiteral("globe"));
        ChatInputView *editor = rig.page->editor();
        QCOMPARE(editor->height(), 64);
        QVERIFY(top(toggle) > top(list) + list->height());
        QVERIFY(top(editor) > top(toggle));
        ActionButton *send = rig.button(QStringLiteral("发送"));
        QVERIFY(top(send) > top(editor));
        QCOMPARE(titlesInOrder({send, rig.button(QStringLiteral("停止")), rig.button(QStringLiteral("查看订阅")),
                                rig.button(QStringLiteral("说一句"))},
                               false),
                 (QStringList{QStringLiteral("说一句"), QStringLiteral("停止"), QStringLiteral("查看订阅"), QStringLiteral("发送")}));
        QVERIFY(send->isPrimary());
        QVERIFY(!rig.button(QStringLiteral("说一句"))->isPrimary());
        // The gap pushes "发送" to the composer's right edge, 14 px inside its card.
        QCOMPARE(editor->mapTo(root, QPoint(editor->width(), 0)).x(), send->mapTo(root, QPoint(send->width(), 0)).x());
        const QList<QLabel *> hint = rig.labels(QStringLiteral("Enter 发送 · Shift + Enter 换行"));
        QCOMPARE(hint.size(), 1);
        QVERIFY(top(hint.first()) > top(send));
        // With an account and nothing said yet: the empty state.
        QCOMPARE(rig.page->messages()->keys(), QStringList{QStringLiteral("empty")});
        QCOMPARE(rig.labels(QStringLiteral("从一个想法开始。")).size(), 1);
        QVERIFY(send->isEnabled());
        QVERIFY(!rig.button(QStringLiteral("停止"))->isEnabled());

        // Buttons that reach the application.
        rig.button(QStringLiteral("说一句"))->click();
        rig.button(QStringLiteral("查看订阅"))->click();
        QCOMPARE(rig.voices, 1);
        QCOMPARE(rig.subscriptions, 1);
    }

    // Without an account only the connect card is there, whatever the document holds.
    void withoutAccountOnlyTheConnectCard()
    {
        PageRig rig;
        rig.stored.reset();
        rig.show();
        QCOMPARE(rig.page->messages()->keys(), QStringList{QStringLiteral("connect")});
        QCOMPARE(rig.labels(QStringLiteral("让 Tavi 接住你的下一句话。")).size(), 1);
        ActionButton *connect = rig.button(QStringLiteral("连接 Tavi"));
        QVERIFY(connect && connect->isPrimary());
        // The card is as tall as what it holds, however tall the list is.
        QWidget *card = rig.page->messages()->widget(QStringLiteral("connect"));
        QCOMPARE(card->height(), card->heightForWidth(card->width()));
        connect->click();
        QCOMPARE(rig.connects, 1);
    }

    // Return sends; Shift+Return and the keypad's Enter type a line break; a Return while an
    // input method is composing never sends.
    void composerKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("composing");
        QTest::addColumn<bool>("sends");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false << true;
        QTest::newRow("Shift+Return") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false << false;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << false << false;
        QTest::newRow("Return while composing") << int(Qt::Key_Return) << int(Qt::NoModifier) << true << false;
    }

    void composerKeys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, composing);
        QFETCH(bool, sends);
        PageRig rig;
        rig.show();
        ChatInputView *editor = rig.page->editor();
        editor->setFocus();
        type(editor, QStringLiteral("明天见"));
        QCOMPARE(rig.c().draft(), QStringLiteral("明天见"));
        if (composing) {
            QInputMethodEvent preedit(QStringLiteral("ni"), {});
            QApplication::sendEvent(editor, &preedit);
            QVERIFY(editor->composing());
        }
        QTest::keyClick(editor, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        if (sends) {
            QVERIFY(!rig.c().currentThread().isEmpty());
            QVERIFY(rig.c().pending().has_value());
            QTRY_COMPARE(editor->toPlainText(), QString());
            return;
        }
        QVERIFY(rig.c().currentThread().isEmpty());
        QVERIFY(!rig.c().pending());
        if (composing) {
            // Committing the composition makes Return send again.
            QInputMethodEvent commit;
            commit.setCommitString(QStringLiteral("你"));
            QApplication::sendEvent(editor, &commit);
            QVERIFY(!editor->composing());
            QTest::keyClick(editor, Qt::Key_Return);
            QVERIFY(rig.c().pending().has_value());
        } else {
            QCOMPARE(rig.c().draft(), QStringLiteral("明天见\n"));
        }
    }

    // Typing saves 0.3 s after the last key; leaving the thread saves at once, before it goes.
    void draftsAreSavedAfterTypingAndBeforeASwitch()
    {
        PageRig rig;
        rig.show();
        const QString other = rig.chat.addThread(rig.account, QStringLiteral("另一段"));
        ChatInputView *editor = rig.page->editor();
        editor->setFocus();
        type(editor, QStringLiteral("草稿"));
        // Not yet: the save waits for the typing to pause.
        QCOMPARE(rig.draftOnDisk(QString()), QString());
        QTRY_COMPARE(rig.draftOnDisk(QString()), QStringLiteral("草稿"));

        type(editor, QStringLiteral("再改"));
        rig.page->refresh();
        QTRY_VERIFY(!rig.page->historyItems().isEmpty());
        rig.page->showHistory();
        QMenu *menu = rig.page->historyMenu();
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("另一段"));
        menu->actions().first()->trigger();
        // The switch waits until the draft left behind is on disk.
        QTRY_COMPARE(rig.c().currentThread(), other);
        // The thread left behind kept its last keystrokes.
        QCOMPARE(rig.draftOnDisk(QString()), QStringLiteral("草稿再改"));
        QTRY_COMPARE(editor->toPlainText(), QString());

        // Coming back brings the draft into the editor.
        rig.page->newThread();
        QTRY_COMPARE(editor->toPlainText(), QStringLiteral("草稿再改"));
        QCOMPARE(rig.c().currentThread(), QString());
    }

    // The history menu lists the service's threads in order, then local messages still
    // waiting for a thread the service does not list; with nothing to list it says so.
    void historyMenu()
    {
        PageRig rig;
        rig.show();
        rig.page->showHistory();
        QCOMPARE(rig.page->headline()->text(), QStringLiteral("还没有服务端保存的会话。"));
        QVERIFY(!rig.page->historyMenu());

        const QString older = rig.chat.addThread(rig.account, QStringLiteral("A & B"));
        const QString newer = rig.chat.addThread(rig.account, QStringLiteral("最近"));
        rig.fake.answer("POST", "/chat/threads", Reply::error(503, "busy"));
        rig.page->editor()->setPlainText(QStringLiteral("一条还没有会话的消息，内容很长很长很长很长很长很长很长很长很长很长"));
        rig.c().submit();
        QTRY_VERIFY(!rig.c().busy());
        rig.page->refresh();
        QTRY_COMPARE(rig.page->historyItems().size(), 3);
        const auto items = rig.page->historyItems();
        QCOMPARE(items.at(0), std::pair(QStringLiteral("最近"), newer));
        QCOMPARE(items.at(1), std::pair(QStringLiteral("A && B"), older));
        QCOMPARE(items.at(2).first, QStringLiteral("本机待核对 · 一条还没有会话的消息，内容很长很长很长很长很长很长很长很长很"));
    }

    // A redraw keeps the widget of every entry that did not change: a poll that changes
    // nothing builds nothing, a changed message is built anew, a new one adds one card.
    void listKeepsWhatDidNotChange()
    {
        PageRig rig;
        rig.show();
        QJsonArray messages;
        for (int i = 0; i < 6; ++i)
            messages.append(message(i % 2 ? "assistant" : "user", QStringLiteral("第 %1 条").arg(i)));
        const QString thread = openThread(rig, messages);
        ChatMessageList *list = rig.page->messages();
        QTRY_COMPARE(list->keys().size(), 6);
        QHash<QString, QWidget *> before;
        for (const QString &key : list->keys())
            before.insert(key, list->widget(key));
        const int built = list->built();

        // The service answers the same thread again.
        rig.c().loadSelected();
        QTRY_VERIFY(rig.fake.requestCount("/chat/threads/" + thread, "GET") >= 2);
        rig.page->paint();
        rig.c().backgroundPoll();
        rig.page->paint();
        PageRig::settle();
        QCOMPARE(list->built(), built);
        for (const QString &key : list->keys())
            QCOMPARE(list->widget(key), before.value(key));

        // One message changes and one is added.
        QJsonObject record = *rig.c().snapshot();
        QJsonArray changed = record.value("messages").toArray();
        QJsonObject edited = changed.at(3).toObject();
        edited.insert("text", QStringLiteral("改过的回复"));
        changed.replace(3, edited);
        changed.append(message("assistant", QStringLiteral("新的回复")));
        record.insert("messages", changed);
        record.insert("version", 2);
        rig.c().apply(record);
        rig.page->paint();
        QCOMPARE(list->built(), built + 2);
        QCOMPARE(list->keys().size(), 7);
        for (int i = 0; i < 6; ++i) {
            const QString key = list->keys().at(i);
            if (i == 3)
                QVERIFY(list->widget(key) != before.value(key));
            else
                QCOMPARE(list->widget(key), before.value(key));
        }
        QTRY_VERIFY(before.value(list->keys().at(3)) == nullptr || !before.value(list->keys().at(3))->isVisible());
    }

    // A long thread shows its latest messages first; the older ones are built over the next
    // turns of the event loop, each once, while the reader stays at the bottom.
    void longThreadFillsFromTheBottom()
    {
        PageRig rig;
        rig.show();
        QJsonArray messages;
        for (int i = 0; i < 80; ++i)
            messages.append(message(i % 2 ? "assistant" : "user", QStringLiteral("第 %1 条：把今天的安排整理成一份清单。").arg(i)));
        ChatMessageList *list = rig.page->messages();
        const int emptyState = list->built();
        openThread(rig, messages);
        QCOMPARE(list->keys().size(), 80);
        QVERIFY(list->waiting() > 0);
        QVERIFY(list->widget(list->keys().last()));
        QVERIFY(!list->widget(list->keys().first()));
        QTRY_COMPARE(list->waiting(), 0);
        QCOMPARE(list->built(), emptyState + 80);
        QScrollBar *bar = list->scroller()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QTRY_COMPARE(bar->value(), bar->maximum());
        // Scrolled to the top, a new message at the bottom does not move what is read.
        bar->setValue(0);
        QWidget *first = list->widget(list->keys().first());
        const int y = first->mapTo(list->scroller()->viewport(), QPoint()).y();
        QJsonObject record = *rig.c().snapshot();
        QJsonArray more = record.value("messages").toArray();
        more.append(message("assistant", QStringLiteral("新的一条")));
        record.insert("messages", more);
        record.insert("version", 2);
        rig.c().apply(record);
        rig.page->paint();
        PageRig::settle();
        QCOMPARE(list->built(), emptyState + 81);
        QCOMPARE(first->mapTo(list->scroller()->viewport(), QPoint()).y(), y);
    }

    // Redraws asked for in one turn of the event loop run once, and none while hidden.
    void redrawsAreCoalescedAndWaitUntilShown()
    {
        PageRig rig;
        QWidget *root = rig.show();
        const int paints = rig.page->paints();
        rig.page->schedulePaint();
        rig.page->schedulePaint();
        rig.page->schedulePaint();
        QCOMPARE(rig.page->paints(), paints);
        PageRig::settle();
        QCOMPARE(rig.page->paints(), paints + 1);
        root->hide();
        rig.page->schedulePaint();
        PageRig::settle();
        QCOMPARE(rig.page->paints(), paints + 1);
        root->show();
        QCOMPARE(rig.page->paints(), paints + 2);
    }

    // A message the service refused: the pending card with its status and buttons, the
    // resend button under it, and the composer's buttons following the record.
    void pendingCardAndItsButtons()
    {
        PageRig rig;
        rig.show();
        rig.fake.answer("POST", turnsPattern, Reply::error(409, "turn_id_conflict"));
        rig.page->editor()->setPlainText(QStringLiteral("被拒绝的话"));
        rig.c().submit();
        QTRY_VERIFY(rig.c().pending() && rig.c().pending()->contains("rejected"));
        rig.page->paint();
        ChatMessageList *list = rig.page->messages();
        QCOMPARE(list->keys().mid(list->keys().size() - 2), (QStringList{QStringLiteral("pending"), QStringLiteral("resend")}));
        QWidget *card = list->widget(QStringLiteral("pending"));
        QStringList texts;
        QList<QLabel *> labels = card->findChildren<QLabel *>();
        std::sort(labels.begin(), labels.end(), [](QLabel *a, QLabel *b) { return top(a) < top(b); });
        for (QLabel *label : labels)
            texts << label->text();
        QCOMPARE(texts, (QStringList{QStringLiteral("你 · 待核对"), QStringLiteral("被拒绝的话"),
                                     QStringLiteral("这次提交被明确拒绝，原话与语音关联仍保留。")}));
        QCOMPARE(titlesInOrder(card->findChildren<ActionButton *>(), true),
                 (QStringList{QStringLiteral("核对原消息"), QStringLiteral("重试同一条消息")}));
        QWidget *resend = list->widget(QStringLiteral("resend"));
        QVERIFY(top(resend) > top(card) + card->height());
        QCOMPARE(resend->width(), card->width());
        QVERIFY(!rig.button(QStringLiteral("发送"))->isEnabled());
        QVERIFY(!rig.button(QStringLiteral("说一句"))->isEnabled());
        QVERIFY(rig.button(QStringLiteral("停止"))->isEnabled());

        // Resending as new brings the words back into the editor.
        static_cast<ActionButton *>(resend)->click();
        QCOMPARE(rig.questions, QStringList{QStringLiteral("按新的聊天发送？")});
        QTRY_COMPARE(rig.page->editor()->toPlainText(), QStringLiteral("被拒绝的话"));
        QVERIFY(!list->keys().contains(QStringLiteral("pending")));
    }

    // The proposed name and kind of a saved reply, what lands in the file, and what the
    // status line says.
    void savingAReply_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("markdown");
        QTest::newRow("plain") << QStringLiteral("Q3: report/plan?\n细节") << QStringLiteral("Q3 report plan.txt") << false;
        QTest::newRow("markdown") << QStringLiteral("## 本周计划\n- 周一 对稿") << QStringLiteral("本周计划.md") << true;
        QTest::newRow("nothing usable") << QStringLiteral("...\n") << QStringLiteral("Tavi-回复.txt") << false;
    }

    void savingAReply()
    {
        QFETCH(QString, reply);
        QFETCH(QString, name);
        QFETCH(bool, markdown);
        PageRig rig;
        rig.show();
        // Cancelled: nothing written, nothing said.
        rig.page->saveReplyDocument(reply);
        QCOMPARE(rig.offeredNames, QStringList{name});
        QCOMPARE(rig.offeredMarkdown, QList<bool>{markdown});
        QCOMPARE(rig.page->headline()->text(), QStringLiteral("高质量对话 · 执行动作会保留独立回执"));

        rig.savePath = rig.dir.filePath(QStringLiteral("saved-") + name);
        rig.page->saveReplyDocument(reply);
        QFile saved(*rig.savePath);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), reply);
        QCOMPARE(rig.page->headline()->text(), QStringLiteral("文档已保存，包含完整回复。"));
        QCOMPARE(rig.c().notice(), QStringLiteral("文档已保存，包含完整回复。"));

        // A place that cannot be written: the system's reason in the status line.
        rig.savePath = rig.dir.filePath(QStringLiteral("missing/folder/") + name);
        rig.page->saveReplyDocument(reply);
        QTRY_VERIFY(rig.page->headline()->text() != QStringLiteral("文档已保存，包含完整回复。"));
        QVERIFY(!rig.page->headline()->text().isEmpty());
        QVERIFY(!QFile::exists(*rig.savePath));
    }

    // The buttons under a reply copy and save its full text.
    void replyButtons()
    {
        PageRig rig;
        rig.show();
        const QString reply = QStringLiteral("## 要点\n1. 先对稿\n2. 再发出");
        openThread(rig, {message("user", QStringLiteral("帮我列一下")), message("assistant", reply),
                         message("assistant", QString())});
        QTRY_COMPARE(rig.page->messages()->keys().size(), 3);
        // The empty reply offers neither button.
        const QList<ActionButton *> buttons = rig.page->root()->findChildren<ActionButton *>();
        QCOMPARE(std::count_if(buttons.cbegin(), buttons.cend(),
                               [](ActionButton *b) { return b->title() == QStringLiteral("复制全文"); }),
                 1);
        rig.button(QStringLiteral("复制全文"))->click();
        QCOMPARE(rig.clipboard, reply);
        QCOMPARE(rig.page->headline()->text(), QStringLiteral("全文已复制，可回到原应用使用。"));
        rig.button(QStringLiteral("保存文档"))->click();
        QCOMPARE(rig.offeredNames, QStringList{QStringLiteral("要点.md")});
        QCOMPARE(rig.labels(QStringLiteral("你")).size(), 1);
        QCOMPARE(rig.labels(QStringLiteral("Tavi")).size(), 2);
    }

    // The research toggle asks first; only a yes turns it on, and that is saved at once.
    void researchNeedsConsent()
    {
        PageRig rig;
        rig.show();
        ActionButton *toggle = rig.page->researchToggle();
        rig.shell.confirmAnswer = false;
        toggle->click();
        QCOMPARE(rig.shell.confirmations.size(), 1);
        QCOMPARE(rig.shell.confirmations.first().message, QStringLiteral("允许公开网页检索？"));
        QCOMPARE(rig.shell.confirmations.first().informative,
                 QStringLiteral("开启后，服务会把与这条聊天有关的关键词用于公开网页搜索。发送前请检查内容。"));
        QCOMPARE(rig.shell.confirmations.first().confirmTitle, QStringLiteral("允许这条聊天"));
        QCOMPARE(rig.shell.confirmations.first().backTitle, QStringLiteral("取消"));
        QVERIFY(!toggle->state());
        QVERIFY(!rig.c().publicResearch());
        QVERIFY(!rig.disk().contains("research_drafts") || rig.disk().value("research_drafts").toObject().isEmpty());

        rig.shell.confirmAnswer = true;
        toggle->click();
        QVERIFY(rig.c().publicResearch());
        QCOMPARE(rig.disk().value("research_drafts").toObject().value(QString()), QJsonValue(true));
        QTRY_COMPARE(toggle->title(), QStringLiteral("公开检索：开启"));
        QVERIFY(toggle->state());
        // Off needs no question.
        toggle->click();
        QCOMPARE(rig.shell.confirmations.size(), 2);
        QVERIFY(!rig.c().publicResearch());
        QTRY_COMPARE(toggle->title(), QStringLiteral("公开检索：关闭"));
    }

    // The consent was asked for the conversation on screen: when another account or another
    // conversation was opened while the question was open, the answer changes nothing.
    void researchConsentForAConversationLeftMeanwhile()
    {
        PageRig rig;
        rig.show();
        const QString other = rig.chat.addThread(rig.account, QStringLiteral("另一段"));
        rig.shell.whileAsking = [&] { rig.c().pickThread(other); };
        rig.page->researchToggle()->click();
        QCOMPARE(rig.shell.confirmations.size(), 1);
        QCOMPARE(rig.c().currentThread(), other);
        QVERIFY(!rig.c().publicResearch());
        const QJsonObject research = rig.disk().value("research_drafts").toObject();
        QVERIFY(research.value(QString()) != QJsonValue(true));
        QVERIFY(research.value(other) != QJsonValue(true));
        QTRY_COMPARE(rig.page->researchToggle()->title(), QStringLiteral("公开检索：关闭"));
        QVERIFY(!rig.page->researchToggle()->state());
    }

    // A suggestion's notification opens the thread it names, for the bound account only; the
    // page comes forward either way.
    void openingANotification_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<bool>("upperCase");
        QTest::addColumn<bool>("validThread");
        QTest::addColumn<bool>("opens");
        QTest::newRow("this account") << QString() << false << true << true;
        QTest::newRow("id in capitals") << QString() << true << true << true;
        QTest::newRow("another account") << QStringLiteral("0000") << false << true << false;
        QTest::newRow("no scope") << QStringLiteral("none") << false << true << false;
        QTest::newRow("not an id") << QString() << false << false << false;
    }

    void openingANotification()
    {
        QFETCH(QString, scope);
        QFETCH(bool, upperCase);
        QFETCH(bool, validThread);
        QFETCH(bool, opens);
        PageRig rig;
        rig.show();
        const QString thread = rig.chat.addThread(rig.account, QStringLiteral("建议"), {message("assistant", "看看这个")});
        type(rig.page->editor(), QStringLiteral("未发出的话"));
        const QString digest = scope.isEmpty() ? WalletRules::hash(ChatRules::scope(*rig.stored))
                                               : scope == QStringLiteral("none") ? QString() : scope;
        const QString id = validThread ? (upperCase ? thread.toUpper() : thread) : QStringLiteral("T1");
        rig.page->openNotification(id, digest);
        QCOMPARE(rig.shell.pages, QStringList{QStringLiteral("chat")});
        if (!opens) {
            QCOMPARE(rig.c().currentThread(), QString());
            QTRY_COMPARE(rig.page->headline()->text(), QStringLiteral("请在对应账号查看这条建议。"));
            QCOMPARE(rig.page->editor()->toPlainText(), QStringLiteral("未发出的话"));
            return;
        }
        // Opened once the draft left behind is on disk.
        QTRY_COMPARE(rig.c().currentThread(), thread);
        QCOMPARE(rig.draftOnDisk(QString()), QStringLiteral("未发出的话"));
        QTRY_VERIFY(rig.c().snapshot().has_value());
        QTRY_COMPARE(rig.page->messages()->keys().size(), 1);
    }
};

QTEST_MAIN(ChatPageTest)
#include "tst_chatpage.moc"
