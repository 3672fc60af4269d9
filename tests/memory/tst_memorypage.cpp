// The memory page built offscreen: the recording card for each recorder state, each
// memory's meta line, headline and buttons by state, days newest first with "今天",
// buttons that act on the memory as it was when the page was built, and the edit dialog.
#include "kit/ActionButton.h"
#include "memory/MemoryEditDialog.h"
#include "memory/MemoryPage.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QLabel>
#include <QtTest>
#include <memory>

namespace {

// Builds the wall-clock time on the given local day as a Timestamp: milliseconds since the epoch
// divided by 1000 give the seconds, so 09:05 local comes back as 09:05 in the card's meta line
// whatever the machine's time zone.
Timestamp localTime(const QDate &day, int hour, int minute)
{
    const QDateTime at(day, QTime(hour, minute), Qt::LocalTime);
    return Timestamp::fromUnixSeconds(double(at.toMSecsSinceEpoch()) / 1000.0);
}

// Every memory gets the same fixed source, which is why each expected meta line below carries that
// source between its two separators.
MemoryEntry memoryOf(const QString &text, const QString &state, const QStringList &audio, Timestamp at)
{
    MemoryEntry memory;
    memory.text = text;
    memory.source = QStringLiteral("电脑麦克风 · 现场记录");
    memory.state = state;
    memory.audioFiles = audio;
    memory.createdAt = at;
    return memory;
}

// The page as widgets, owned by the test.
struct BuiltPage {
    // The blocks in the order the page returned them; tests index them directly, with 0 the
    // header, 1 the recording card and 2 the empty-state card when there are no memories.
    QList<QWidget *> blocks;
    // Parent of every block, so deleting it deletes the page. It is declared after blocks, so it
    // is destroyed first and the list is left holding pointers that are never used again.
    std::unique_ptr<QWidget> root = std::make_unique<QWidget>();

    // Reparenting hands ownership of each block to root, so a test that fails part-way does not
    // leak the widgets.
    explicit BuiltPage(QList<QWidget *> made) : blocks(std::move(made))
    {
        for (QWidget *block : std::as_const(blocks))
            block->setParent(root.get());
    }

    // Titles come in the order findChildren yields the buttons, and tests compare that order
    // against the expected button order.
    QStringList buttons(QWidget *block) const
    {
        QStringList titles;
        for (ActionButton *button : block->findChildren<ActionButton *>())
            titles << button->title();
        return titles;
    }
    // Returns the first button with that exact title, or nullptr so the caller can report which
    // title was missing.
    ActionButton *button(QWidget *block, const QString &title) const
    {
        for (ActionButton *button : block->findChildren<ActionButton *>()) {
            if (button->title() == title)
                return button;
        }
        return nullptr;
    }
    // For a memory card, the tests treat entry 0 as the meta line and entry 1 as the headline.
    QStringList labels(QWidget *block) const
    {
        QStringList texts;
        for (QLabel *label : block->findChildren<QLabel *>())
            texts << label->text();
        return texts;
    }
    // The texts of the blocks that are plain labels: the day headings.
    QStringList dayHeadings() const
    {
        QStringList texts;
        for (QWidget *block : blocks) {
            if (auto *label = qobject_cast<QLabel *>(block))
                texts << label->text();
        }
        return texts;
    }
    // Memory cards are recognised only by the object name "memory-card", not by their type.
    QList<QWidget *> cards() const
    {
        QList<QWidget *> found;
        for (QWidget *block : blocks) {
            if (block->objectName() == QLatin1String("memory-card"))
                found << block;
        }
        return found;
    }
};

// A fixed day passed to the page as "today", so day headings and the today group do not depend on
// the real clock.
const QDate today(2026, 12, 17);

} // namespace

class MemoryPageTest final : public QObject {
    Q_OBJECT
private slots:
    void recordingCard_data();
    void recordingCard();
    void memoryCardByState_data();
    void memoryCardByState();
    void daysNewestFirst();
    void emptyPage();
    void buttonsActOnTheMemoryAsBuilt();
    void editDialog_data();
    void editDialog();
    void editDialogKeepsTheTextAsTyped_data();
    void editDialogKeepsTheTextAsTyped();
};

// Each row gives a recorder state, the heading and buttons the card should show, and whether a
// tray exists. The tray flag alone decides which of the two notes appears; the state does not.
void MemoryPageTest::recordingCard_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<bool>("tray");
    QTest::addColumn<QString>("note");
    const QString trayNote = QStringLiteral("录音时系统托盘会显示状态；每 60 秒保存一段，收起窗口仍可从系统托盘停止。");
    // Without a tray nothing outside the page shows or stops the recording.
    const QString pageNote =
        QStringLiteral("录音状态显示在本页；每 60 秒保存一段，可随时在本页暂停或停止，关闭窗口会停止录音。");
    QTest::newRow("idle") << "idle" << QStringLiteral("只记你想记住的。") << QStringList{QStringLiteral("开始记录")}
                          << true << trayNote;
    QTest::newRow("recording") << "recording" << QStringLiteral("● 正在留下现场声音")
                               << QStringList{QStringLiteral("暂停"), QStringLiteral("停止并保存")} << true << trayNote;
    QTest::newRow("paused") << "paused" << QStringLiteral("Ⅱ 录音已暂停")
                            << QStringList{QStringLiteral("继续录音"), QStringLiteral("停止并保存")} << true << trayNote;
    QTest::newRow("idle, no tray") << "idle" << QStringLiteral("只记你想记住的。")
                                   << QStringList{QStringLiteral("开始记录")} << false << pageNote;
    QTest::newRow("recording, no tray") << "recording" << QStringLiteral("● 正在留下现场声音")
                                        << QStringList{QStringLiteral("暂停"), QStringLiteral("停止并保存")} << false
                                        << pageNote;
}

// Clicks every button on the recording card and counts the callbacks. Idle has one button, which
// must call begin. Recording and paused each have a pause-or-resume button and a stop button, so
// each must fire togglePause once and end once.
void MemoryPageTest::recordingCard()
{
    QFETCH(QString, state);
    QFETCH(QString, heading);
    QFETCH(QStringList, buttons);
    QFETCH(bool, tray);
    QFETCH(QString, note);
    int begun = 0, toggled = 0, ended = 0;
    MemoryPageActions actions;
    actions.begin = [&] { ++begun; };
    actions.togglePause = [&] { ++toggled; };
    actions.end = [&] { ++ended; };
    // The empty memory list leaves only the header, the recording card and the empty state.
    const BuiltPage page(MemoryPage::blocks({}, state, actions, today, std::nullopt, tray));
    QWidget *card = page.blocks.at(1);
    QCOMPARE(page.labels(card).first(), heading);
    QCOMPARE(page.labels(card).at(1), note);
    QCOMPARE(page.buttons(card), buttons);
    for (ActionButton *button : card->findChildren<ActionButton *>())
        QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(begun, state == QLatin1String("idle") ? 1 : 0);
    QCOMPARE(toggled, state == QLatin1String("idle") ? 0 : 1);
    QCOMPARE(ended, state == QLatin1String("idle") ? 0 : 1);
}

// The meta line ends with the number of audio files, plus a suffix for the pending and missing
// states. Play appears only when there is audio, and retry appears only for transcribing and
// transcript_pending. An empty text gets a placeholder headline.
void MemoryPageTest::memoryCardByState_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("audio");
    QTest::addColumn<QString>("metaEnd");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<QStringList>("buttons");

    const QString play = QStringLiteral("播放原音");
    const QString edit = QStringLiteral("查看 / 编辑");
    const QString give = QStringLiteral("交给 Tavi ↗");
    const QString retry = QStringLiteral("重试转写");
    // 300 copies of one character, so the headline row expects only its first 150.
    const QString longText = QString(300, QChar(0x5B57));

    QTest::newRow("transcribing, no text") << "" << "transcribing" << QStringList{"A.m4a"} << "1 段原音"
                                           << QStringLiteral("正在整理这一段声音…") << QStringList{play, edit, give, retry};
    QTest::newRow("saved, no text") << "" << "saved" << QStringList{"A.m4a"} << "1 段原音"
                                    << QStringLiteral("一段留下的声音") << QStringList{play, edit, give};
    QTest::newRow("pending") << "" << "transcript_pending" << QStringList{"A.m4a", "B.m4a"}
                             << "2 段原音 · 待重试转写" << QStringLiteral("一段留下的声音")
                             << QStringList{play, edit, give, retry};
    QTest::newRow("audio missing") << "" << "audio_missing" << QStringList{"A.m4a"} << "1 段原音 · 原音文件缺失"
                                   << QStringLiteral("一段留下的声音") << QStringList{play, edit, give};
    QTest::newRow("typed, long") << longText << "saved" << QStringList{} << "0 段原音" << longText.left(150)
                                 << QStringList{edit, give};
    // A cut never splits a character from its accent.
    QTest::newRow("graphemes") << QString(160, QChar(0x65)).replace(QLatin1Char('e'), QStringLiteral("e\u0301"))
                               << "saved" << QStringList{} << "0 段原音"
                               << QString(150, QChar(0x65)).replace(QLatin1Char('e'), QStringLiteral("e\u0301"))
                               << QStringList{edit, give};
}

void MemoryPageTest::memoryCardByState()
{
    QFETCH(QString, text);
    QFETCH(QString, state);
    QFETCH(QStringList, audio);
    QFETCH(QString, metaEnd);
    QFETCH(QString, headline);
    QFETCH(QStringList, buttons);

    // Created at 09:05 on the fixed today, which gives the "09:05" in the expected meta line.
    const MemoryEntry memory = memoryOf(text, state, audio, localTime(today, 9, 5));
    // Empty actions are enough here because no button is clicked.
    const BuiltPage page(MemoryPage::blocks({memory}, QStringLiteral("idle"), {}, today));
    QCOMPARE(page.cards().size(), 1);
    const QStringList labels = page.labels(page.cards().first());
    // The meta line joins time, source and the state-dependent end with a middle dot padded by two
    // spaces on each side.
    QCOMPARE(labels.at(0), QStringLiteral("12月17日 09:05  ·  电脑麦克风 · 现场记录  ·  ") + metaEnd);
    QCOMPARE(labels.at(1), headline);
    QCOMPARE(page.buttons(page.cards().first()), buttons);
}

// Five memories across three days, given out of order, including two at the same minute and one a
// minute either side of midnight.
void MemoryPageTest::daysNewestFirst()
{
    const QDate yesterday = today.addDays(-1);
    const QList<MemoryEntry> memories{
        memoryOf(QStringLiteral("late yesterday"), QStringLiteral("saved"), {}, localTime(yesterday, 23, 59)),
        memoryOf(QStringLiteral("early today"), QStringLiteral("saved"), {}, localTime(today, 0, 1)),
        memoryOf(QStringLiteral("noon A"), QStringLiteral("saved"), {}, localTime(today, 12, 0)),
        memoryOf(QStringLiteral("noon B"), QStringLiteral("saved"), {}, localTime(today, 12, 0)),
        memoryOf(QStringLiteral("last week"), QStringLiteral("saved"), {}, localTime(today.addDays(-7), 8, 0)),
    };
    const BuiltPage page(MemoryPage::blocks(memories, QStringLiteral("idle"), {}, today));
    // One heading per distinct day. The fixed today shows as "今天"; the other days show their date,
    // with the time part at 00:00.
    QCOMPARE(page.dayHeadings(), (QStringList{QStringLiteral("今天"), QStringLiteral("12月16日 00:00"),
                                              QStringLiteral("12月10日 00:00")}));
    QStringList order;
    // With plain text, entry 1 of each card is the memory's own text, so this records the order in
    // which cards were laid out.
    for (QWidget *card : page.cards())
        order << page.labels(card).at(1);
    // Equal times keep the store's order.
    QCOMPARE(order, (QStringList{"noon A", "noon B", "early today", "late yesterday", "last week"}));
}

void MemoryPageTest::emptyPage()
{
    // With no memories and idle state the page is exactly header, recording card and empty-state
    // card.
    const BuiltPage page(MemoryPage::blocks({}, QStringLiteral("idle"), {}, today));
    QCOMPARE(page.blocks.size(), 3);
    // The header's labels are joined with '|' so that both their order and their count are checked
    // in one comparison.
    QCOMPARE(page.labels(page.blocks.at(0)).join(QLatin1Char('|')),
             QStringLiteral("YOUR DAYS, REMEMBERED|把经历，慢慢留下。|主动开始，随时暂停。原音留在本机，转写由你的语音设置决定。"));
    QCOMPARE(page.labels(page.blocks.at(2)),
             (QStringList{QStringLiteral("今天还留着空白。"),
                          QStringLiteral("从一段对话、一闪而过的想法开始。录音与文字都由你主动保存。")}));
}

void MemoryPageTest::buttonsActOnTheMemoryAsBuilt()
{
    // Two audio files and the transcript_pending state give the card all four buttons.
    MemoryEntry memory = memoryOf(QStringLiteral("words"), QStringLiteral("transcript_pending"),
                                  {QStringLiteral("A.m4a"), QStringLiteral("B.m4a")}, localTime(today, 10, 0));
    QStringList played;
    QList<MemoryEntry> edited, handed, retried;
    MemoryPageActions actions;
    actions.play = [&](const QString &name) { played << name; };
    actions.edit = [&](const MemoryEntry &entry) { edited << entry; };
    actions.handOver = [&](const MemoryEntry &entry) { handed << entry; };
    actions.retry = [&](const MemoryEntry &entry) { retried << entry; };
    // The page is built before the local copy is changed, so each callback must receive the memory
    // as it was at build time.
    const BuiltPage page(MemoryPage::blocks({memory}, QStringLiteral("idle"), actions, today));
    // Changes only the local copy, after the page exists; a card holding a reference to it would
    // show this text in the edit callback.
    memory.text = QStringLiteral("changed after the page was built");
    QWidget *card = page.cards().first();
    for (const QString &title : {QStringLiteral("播放原音"), QStringLiteral("查看 / 编辑"), QStringLiteral("交给 Tavi ↗"),
                                 QStringLiteral("重试转写")}) {
        ActionButton *button = page.button(card, title);
        // QVERIFY2 stops the test with the missing title instead of dereferencing nullptr on the
        // click.
        QVERIFY2(button, qPrintable(title));
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Play receives only the first of the two file names.
    QCOMPARE(played, QStringList{QStringLiteral("A.m4a")});
    QCOMPARE(edited.size(), 1);
    QCOMPARE(handed.size(), 1);
    QCOMPARE(retried.size(), 1);
    QCOMPARE(edited.first().text, QStringLiteral("words"));
    // Hand-over is checked by id, which the text change left untouched.
    QCOMPARE(handed.first().id, memory.id);
}

void MemoryPageTest::editDialog_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("choice");
    // The choices are stored as int so the column needs no registered metatype for the enum.
    QTest::newRow("save") << QStringLiteral("保存文字") << int(MemoryEditResult::Choice::save);
    QTest::newRow("cancel") << QStringLiteral("取消") << int(MemoryEditResult::Choice::cancel);
    QTest::newRow("delete") << QStringLiteral("删除这条") << int(MemoryEditResult::Choice::remove);
    // An empty title matches no button, so the dialog is rejected as if the user had closed it,
    // and that must count as cancel.
    QTest::newRow("closed") << QString() << int(MemoryEditResult::Choice::cancel);
}

// The real dialog: the whole text in the editor, its three buttons, what the user typed.
void MemoryPageTest::editDialog()
{
    QFETCH(QString, button);
    QFETCH(int, choice);
    // 300 characters followed by literal tags: long enough that a cut like the card's
    // 150-character headline would show, and marked up so that rich-text rendering would show.
    const QString full = QString(300, QChar(0x5B57)) + QStringLiteral("<b>not markup</b>");
    QString shown;
    QStringList titles;
    // Runs once the event loop turns, which happens inside the modal dialog's own loop, so the
    // dialog is already visible. If no visible dialog is found, the callback does nothing.
    QTimer::singleShot(0, this, [&] {
        QDialog *dialog = nullptr;
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (auto *candidate = qobject_cast<QDialog *>(window); candidate && candidate->isVisible())
                dialog = candidate;
        }
        if (!dialog)
            return;
        auto *editor = dialog->findChild<QPlainTextEdit *>();
        // Captured before the editor is overwritten, so the test sees what the dialog first
        // showed.
        shown = editor ? editor->toPlainText() : QString();
        if (editor)
            editor->setPlainText(QStringLiteral("typed"));
        QPushButton *clicked = nullptr;
        QList<QPushButton *> buttons = dialog->findChildren<QPushButton *>();
        // Left to right, as the user sees them.
        std::sort(buttons.begin(), buttons.end(),
                  [](QPushButton *a, QPushButton *b) { return a->mapTo(a->window(), QPoint()).x() < b->mapTo(b->window(), QPoint()).x(); });
        for (QPushButton *candidate : std::as_const(buttons)) {
            titles << candidate->text();
            if (candidate->text() == button)
                clicked = candidate;
        }
        if (clicked)
            clicked->click();
        else
            dialog->reject();
    });
    // Blocks until the dialog closes; the single-shot callback above is what closes it.
    const MemoryEditResult result =
        runMemoryEditDialog(QStringLiteral("这一段记忆"), QStringLiteral("会议 · 12月17日 09:05"), full);
    // The editor holds the whole text with the tags as plain characters, neither cut nor rendered.
    QCOMPARE(shown, full);
    QCOMPARE(titles, (QStringList{QStringLiteral("保存文字"), QStringLiteral("取消"), QStringLiteral("删除这条")}));
    QCOMPARE(int(result.choice), choice);
    QCOMPARE(result.text, QStringLiteral("typed"));
}

void MemoryPageTest::editDialogKeepsTheTextAsTyped_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    // No-break spaces, a CR LF, a line separator, a lone CR and a paragraph separator: what
    // the editor's plain text would rewrite.
    const QString text = QStringLiteral("a\u00A0b\r\nc\u2028d\re\u2029f");
    // With nothing typed, the saved text must equal the input exactly, separators included.
    QTest::newRow("untouched") << "none" << "" << text;
    QTest::newRow("typed at the end") << "end" << "!" << text + QStringLiteral("!");
    QTest::newRow("typed at the start") << "start" << "x" << QStringLiteral("x") + text;
    // The CR LF closes the first block, so block two starts at c. Start, then NextBlock, then
    // NextCharacter puts the cursor just after c, and Z lands between c and the line separator.
    QTest::newRow("typed in the middle")
        << "after c" << "Z" << QStringLiteral("a\u00A0b\r\ncZ\u2028d\re\u2029f");
    QTest::newRow("a new line at the end") << "end" << "\n" << text + QStringLiteral("\n");
    QTest::newRow("everything replaced") << "all" << "new" << QStringLiteral("new");
    // Typing ! and then Backspace leaves the text unchanged, so the saved text must be the
    // original rather than the editor's rewritten form of it.
    QTest::newRow("typed and taken back") << "end" << "!\b" << text;
}

// What the user did not touch is saved character for character, and what they typed is
// saved as they typed it.
void MemoryPageTest::editDialogKeepsTheTextAsTyped()
{
    QFETCH(QString, where);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    const QString text = QStringLiteral("a\u00A0b\r\nc\u2028d\re\u2029f");
    QTimer::singleShot(0, this, [&] {
        QDialog *dialog = nullptr;
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (auto *candidate = qobject_cast<QDialog *>(window); candidate && candidate->isVisible())
                dialog = candidate;
        }
        if (!dialog)
            return;
        auto *editor = dialog->findChild<QPlainTextEdit *>();
        if (editor) {
            // "none" leaves the cursor where the dialog put it, and with nothing typed its
            // position does not matter.
            QTextCursor cursor = editor->textCursor();
            if (where == QLatin1String("end")) {
                cursor.movePosition(QTextCursor::End);
            } else if (where == QLatin1String("start")) {
                cursor.movePosition(QTextCursor::Start);
            } else if (where == QLatin1String("after c")) {
                cursor.movePosition(QTextCursor::Start);
                cursor.movePosition(QTextCursor::NextBlock);
                cursor.movePosition(QTextCursor::NextCharacter);
            } else if (where == QLatin1String("all")) {
                // Selecting the whole document makes the typed text replace it.
                cursor.select(QTextCursor::Document);
            }
            editor->setTextCursor(cursor);
            // A newline is sent as Return and \b as Backspace, because the editor acts on keys
            // rather than on control characters in the typed text.
            for (const QChar c : typed) {
                if (c == QLatin1Char('\n'))
                    QTest::keyClick(editor, Qt::Key_Return);
                else if (c == QLatin1Char('\b'))
                    QTest::keyClick(editor, Qt::Key_Backspace);
                else
                    QTest::keyClicks(editor, QString(c));
            }
        }
        // Always saves, so every row checks the text that comes back from a save.
        for (QPushButton *candidate : dialog->findChildren<QPushButton *>()) {
            if (candidate->text() == QStringLiteral("保存文字"))
                candidate->click();
        }
    });
    const MemoryEditResult result = runMemoryEditDialog(QStringLiteral("这一段记忆"), QStringLiteral("会议"), text);
    QCOMPARE(int(result.choice), int(MemoryEditResult::Choice::save));
    // An exact comparison, so any no-break space, CR LF, lone CR or separator that the editor
    // rewrote would fail a row that left it untouched.
    QCOMPARE(result.text, expected);
}

// Runs every private slot, with the _data tables feeding their tests. The .moc include supplies
// the meta-object for the Q_OBJECT class defined in this .cpp.
QTEST_MAIN(MemoryPageTest)
#include "tst_memorypage.moc"
