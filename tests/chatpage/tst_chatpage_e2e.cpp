// The whole road of the chat page in a real window on a private X server, against the fake
// service on loopback: type and send with Return, a rendered reply appears, stop a running
// turn, check and retry a message whose answer was lost, resend a refused message as new,
// copy and save a reply, and follow a link in a rendered reply.
#include "PageRig.h"

#include "chatpage/ChatRichMessageView.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScrollArea>
#include <QScrollBar>
#include <QUuid>

using Reply = FakeService::Reply;

namespace {

const QString turnsPattern = QStringLiteral("/chat/threads/{id}/turns");
// The build's own copy of the rich reply page.
const QString richResources = QStringLiteral(TAVI_TEST_RICH_RESOURCES);
const QString markdownReply = QStringLiteral(
    "[打开说明](https://example.com/doc)\n\n## 本周安排\n\n| 项目 | 负责人 |\n|---|---|\n| 稿子 | 小林 |\n\n面积是 $x^2 + y^2$。");

// Types the text into the editor key by key.
void type(QWidget *target, const QString &text)
{
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(target, &release);
    }
}

QString turnOf(const std::optional<QJsonObject> &record)
{
    return record ? record->value("body").toObject().value("turn_id").toString() : QString();
}

// The rich view of the last reply on the page.
ChatRichMessageView *lastReply(PageRig &rig)
{
    const QList<ChatRichMessageView *> replies = rig.page->messages()->richViews();
    return replies.isEmpty() ? nullptr : replies.last();
}

} // namespace

class ChatPageRoadTest final : public QObject {
    Q_OBJECT

    // Writes `text` in the composer and presses Return; waits until the message is frozen.
    static QString send(PageRig &rig, const QString &text)
    {
        ChatInputView *editor = rig.page->editor();
        editor->setFocus();
        type(editor, text);
        QTest::keyClick(editor, Qt::Key_Return);
        if (!QTest::qWaitFor([&] { return rig.c().pending().has_value(); }, 5000))
            return {};
        return turnOf(rig.c().pending());
    }

private slots:
    void initTestCase() { QApplication::setStyle(QStringLiteral("Fusion")); }

    void theWholeRoad()
    {
        PageRig rig(richResources);
        QWidget *window = rig.show(QSize(1000, 780));
        QVERIFY(window->isVisible());
        QCOMPARE(rig.page->messages()->keys(), QStringList{QStringLiteral("empty")});

        // Type, Return: the message goes out, the reply comes back rendered.
        const QString first = send(rig, QStringLiteral("帮我排一下本周的事"));
        QVERIFY(!first.isEmpty());
        QTRY_COMPARE(rig.page->editor()->toPlainText(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(rig.c().pending() && rig.c().pending()->contains("turn"), 10000);
        rig.chat.finishTurn(first, markdownReply);
        rig.c().backgroundPoll();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.c().pending(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(lastReply(rig) && lastReply(rig)->original() == markdownReply, 10000);
        ChatRichMessageView *reply = lastReply(rig);
        if (reply->wantsWeb()) {
            // The plain text gives way to the rendered page once it has measured itself.
            QTRY_VERIFY_WITH_TIMEOUT(reply->hasWeb() && reply->rendered(), 20000);
            QVERIFY(reply->renderedHeight() >= 28 && reply->renderedHeight() <= 24000);
            QCOMPARE(rig.page->messages()->liveWebViews(), 1);
            // A click on the link at the reply's first line: the browser is asked once.
            QWidget *web = nullptr;
            for (QWidget *child : reply->findChildren<QWidget *>()) {
                if (child->inherits("QWebEngineView"))
                    web = child;
            }
            QVERIFY(web);
            QWidget *target = web->focusProxy() ? web->focusProxy() : web;
            QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(12, 10));
            QTRY_COMPARE_WITH_TIMEOUT(rig.shell.links.size(), 1, 10000);
            QCOMPARE(rig.shell.links.first(), QUrl(QStringLiteral("https://example.com/doc")));
        } else {
            qInfo("the rich view renders no web page in this build: the plain reply stands");
            QVERIFY(!reply->hasWeb());
        }

        // Copy and save the reply through its own buttons.
        QWidget *card = reply->parentWidget();
        while (card && !card->findChild<ActionButton *>())
            card = card->parentWidget();
        QVERIFY(card);
        for (ActionButton *button : card->findChildren<ActionButton *>()) {
            if (button->title() == QStringLiteral("复制全文"))
                QTest::mouseClick(button, Qt::LeftButton);
        }
        QCOMPARE(rig.clipboard, markdownReply);
        QCOMPARE(rig.page->headline()->text(), QStringLiteral("全文已复制，可回到原应用使用。"));
        rig.savePath = rig.dir.filePath(QStringLiteral("本周安排.md"));
        for (ActionButton *button : card->findChildren<ActionButton *>()) {
            if (button->title() == QStringLiteral("保存文档"))
                QTest::mouseClick(button, Qt::LeftButton);
        }
        QCOMPARE(rig.offeredNames, QStringList{QStringLiteral("[打开说明](https example.com doc).md")});
        QFile saved(*rig.savePath);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), markdownReply);
        QCOMPARE(rig.page->headline()->text(), QStringLiteral("文档已保存，包含完整回复。"));

        // Stop a running turn: the stop button cancels it on the service.
        const QString running = send(rig, QStringLiteral("再查一下下周"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.c().pending() && rig.c().pending()->contains("turn"), 10000);
        rig.chat.advance(running);
        ActionButton *stop = rig.button(QStringLiteral("停止"));
        QTRY_VERIFY(stop->isEnabled());
        QTest::mouseClick(stop, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(rig.chat.cancelsApplied(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.c().pending(), 10000);
        QTRY_VERIFY(rig.button(QStringLiteral("发送"))->isEnabled());
        // The next message is written against the thread as the service has it now.
        const QString thread = rig.c().currentThread();
        QTRY_VERIFY_WITH_TIMEOUT(rig.c().snapshot() && rig.c().snapshot()->value("version")
                                                           == rig.chat.thread(thread).value("version"),
                                 10000);

        // A message whose answer was lost and that the service never got: check, then retry.
        rig.fake.answer("POST", turnsPattern, Reply::truncated(202, "{", 50));
        const QString lost = send(rig, QStringLiteral("丢失的这句"));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.c().busy(), 10000);
        rig.page->paint();
        ActionButton *check = rig.button(QStringLiteral("核对原消息"));
        QVERIFY(check);
        QTest::mouseClick(check, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(rig.page->headline()->text(), QStringLiteral("已确认云端尚未接收原消息，可明确重试同一编号。"), 10000);
        QTest::mouseClick(rig.button(QStringLiteral("重试同一条消息")), Qt::LeftButton);
        QTRY_VERIFY2_WITH_TIMEOUT(rig.c().pending() && rig.c().pending()->contains("turn"),
                                  qPrintable(rig.c().notice() + QJsonDocument(rig.c().pending().value_or(QJsonObject())).toJson()), 10000);
        QCOMPARE(turnOf(rig.c().pending()), lost);
        rig.chat.finishTurn(lost, QStringLiteral("收到，已经补上。"));
        rig.c().backgroundPoll();
        QTRY_VERIFY_WITH_TIMEOUT(lastReply(rig) && lastReply(rig)->original() == QStringLiteral("收到，已经补上。"), 10000);

        // A refused message comes back into the editor and goes out under a new number.
        rig.fake.answer("POST", turnsPattern, Reply::error(409, "turn_id_conflict"));
        const QString refused = send(rig, QStringLiteral("被拒的这句"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.c().pending() && rig.c().pending()->contains("rejected"), 10000);
        QTRY_VERIFY(rig.button(QStringLiteral("按新的聊天发送…")));
        QTest::mouseClick(rig.button(QStringLiteral("按新的聊天发送…")), Qt::LeftButton);
        QTRY_COMPARE(rig.page->editor()->toPlainText(), QStringLiteral("被拒的这句"));
        rig.page->editor()->setFocus();
        QTest::keyClick(rig.page->editor(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(rig.c().pending() && rig.c().pending()->contains("turn"), 10000);
        const QString again = turnOf(rig.c().pending());
        QVERIFY(again != refused);
        rig.chat.finishTurn(again, QStringLiteral("这次收到了。"));
        rig.c().backgroundPoll();
        QTRY_VERIFY_WITH_TIMEOUT(lastReply(rig) && lastReply(rig)->original() == QStringLiteral("这次收到了。"), 10000);
        QVERIFY(!rig.c().pending());
    }

    // A long thread of rendered replies keeps few web views: those near the screen. A reply
    // scrolled far away gives its view back and keeps its height, so nothing below moves.
    void fewWebViewsInALongThread()
    {
        PageRig rig(richResources);
        rig.show(QSize(1000, 780));
        QJsonArray messages;
        for (int i = 0; i < 60; ++i) {
            const QString text = i % 2 ? QStringLiteral("## 第 %1 条\n\n- 要点一\n- **要点二**").arg(i)
                                       : QStringLiteral("第 %1 句").arg(i);
            messages.append(QJsonObject{{"message_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                        {"turn_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                        {"role", i % 2 ? "assistant" : "user"},
                                        {"text", text}});
        }
        const QString thread = rig.chat.addThread(rig.account, QStringLiteral("长对话"), messages);
        rig.c().pickThread(thread);
        ChatMessageList *list = rig.page->messages();
        QTRY_COMPARE_WITH_TIMEOUT(list->keys().size(), 60, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(list->waiting(), 0, 20000);
        ChatRichMessageView *bottom = list->richViews().last();
        if (!bottom->wantsWeb())
            QSKIP("the rich view renders no web page in this build");
        QTRY_VERIFY_WITH_TIMEOUT(bottom->rendered(), 20000);
        const int live = list->liveWebViews();
        QVERIFY(live >= 1 && live < 15);
        const int height = bottom->height();

        QScrollBar *bar = list->scroller()->verticalScrollBar();
        bar->setValue(0);
        ChatRichMessageView *top = list->richViews().first();
        QTRY_VERIFY_WITH_TIMEOUT(top->hasWeb(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!bottom->hasWeb(), 10000);
        QCOMPARE(bottom->height(), height);
        QVERIFY(list->liveWebViews() < 15);
    }
};

int main(int argc, char **argv)
{
    // The web engine shares its graphics context with the application's; it must be said
    // before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    ChatPageRoadTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_chatpage_e2e.moc"
