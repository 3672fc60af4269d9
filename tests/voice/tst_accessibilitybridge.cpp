// The capture of the user's text field and the conservative write back into it, over a
// pretend desktop: which targets are refused, what the re-check looks at and in which
// order, what reaches the field and the clipboard, and the sentence the user is shown.
#include "voice/AccessibilityBridge.h"

#include "FakeAccessibility.h"
#include "FakeClipboard.h"
#include "FakeSyntheticPaste.h"
#include "FakeWindowManager.h"

#include <QtTest>
#include <memory>

using namespace std::chrono_literals;

namespace {

constexpr qint64 ownPid = 100;
constexpr qint64 editorPid = 200;
constexpr qint64 otherPid = 300;
// The input panel's window, the one of ours that stands aside for the application under it.
constexpr quint64 panelWindow = 0x1200007;
constexpr quint64 workspaceWindow = 0x1200003;

// "你好😀草稿" with "草稿" selected: the emoji takes two UTF-16 units, so the draft starts at 4.
const QString draft = QStringLiteral("你好\U0001F600草稿");

struct Desk {
    FakeWindowManager windows;
    FakeAccessibility accessibility;
    FakeSyntheticPaste paste;
    FakeClipboard clipboard;
    Timestamp wall = Timestamp::fromUnixSeconds(1.8e9);
    std::chrono::steady_clock::time_point steady{1000s};
    QList<std::chrono::milliseconds> delays;
    QList<std::function<void()>> jobs;
    std::shared_ptr<FakeAccessibleText> field = std::make_shared<FakeAccessibleText>(1, TextRole::TextField, draft);
    std::unique_ptr<AccessibilityBridge> bridge;

    QStringList sentences;

    Desk()
    {
        windows.front = RunningApplication{editorPid, 42, QStringLiteral("文本编辑器"), QStringLiteral("org.example.Editor"),
                                           QStringLiteral("editor"), 0x400001};
        windows.runningPids = {ownPid, editorPid, otherPid};
        field->selected = TextSpan{4, 2};
        accessibility.focus.insert(editorPid, field);
        bridge = std::make_unique<AccessibilityBridge>(
            AccessibilityBridge::Platform{windows, accessibility, paste, clipboard},
            AccessibilityBridge::Self{ownPid, QStringLiteral("ai.tavi.quil"),
                                      [](quint64 window) { return window == panelWindow; }},
            [this] { return wall; },
            [this] { return steady; },
            [this](std::chrono::milliseconds delay, std::function<void()> job) {
                delays.append(delay);
                jobs.append(std::move(job));
            });
    }

    void insert(const QString &text, const std::optional<InputTarget> &target)
    {
        bridge->insert(text, target, [this](const QString &sentence) { sentences.append(sentence); });
    }
    // Lets the scheduled re-checks run, as the main loop would after their delay.
    void settle()
    {
        const auto pending = std::exchange(jobs, {});
        for (const auto &job : pending)
            job();
    }
};

using Arrange = std::function<void(Desk &)>;

}

Q_DECLARE_METATYPE(Arrange)
Q_DECLARE_METATYPE(TextSpan)
Q_DECLARE_METATYPE(AccessibleText::WriteResult)
Q_DECLARE_METATYPE(std::chrono::milliseconds)

class TestAccessibilityBridge : public QObject {
    Q_OBJECT

private slots:
    void capturesTheFocusedField();
    void refusesToCapture_data();
    void refusesToCapture();
    void capturesUnderThePanel_data();
    void capturesUnderThePanel();
    void capturesWithoutASelection();
    void sourceAndSelectedText_data();
    void sourceAndSelectedText();
    void copiesWithoutTrying_data();
    void copiesWithoutTrying();
    void ageIsMeasuredOnTheSteadyClock_data();
    void ageIsMeasuredOnTheSteadyClock();
    void writesAfterActivationAndWait();
    void writesIntoAndAroundAstralCharacters_data();
    void writesIntoAndAroundAstralCharacters();
    void leavesAChangedFieldUntouched_data();
    void leavesAChangedFieldUntouched();
    void stopsAtTheFirstFailingCheck();
    void verifiesTheWrite_data();
    void verifiesTheWrite();
    void reCheckAfterTheBridgeIsGoneDoesNothing();
    void forwardsTrustAndCopy();
};

void TestAccessibilityBridge::capturesTheFocusedField()
{
    Desk desk;
    const std::optional<InputTarget> target = desk.bridge->capture();
    QVERIFY(target);
    QCOMPARE(target->application.pid, editorPid);
    QVERIFY(target->element->sameElement(*desk.field));
    QCOMPARE(target->original, draft);
    QCOMPARE(target->selection, (TextRange{4, 2}));
    QCOMPARE(target->selectedText(), QStringLiteral("草稿"));
    QCOMPARE(target->source(), QStringLiteral("文本编辑器"));
    QCOMPARE(target->at, desk.wall);
    QCOMPARE(target->capturedAt, desk.steady);
    QCOMPARE(desk.field->writes, 0);
}

void TestAccessibilityBridge::refusesToCapture_data()
{
    QTest::addColumn<Arrange>("arrange");
    const auto app = [](QString identifier, QString executable) {
        return Arrange([=](Desk &d) {
            d.windows.front->identifier = identifier;
            d.windows.front->executable = executable;
        });
    };
    QTest::newRow("accessibility off") << Arrange([](Desk &d) { d.accessibility.isTrusted = false; });
    QTest::newRow("no window in front") << Arrange([](Desk &d) { d.windows.front.reset(); });
    QTest::newRow("this program, by process") << Arrange([](Desk &d) {
        d.windows.front->pid = ownPid;
        d.accessibility.focus.insert(ownPid, d.field);
    });
    QTest::newRow("this program, by identifier") << app(QStringLiteral("ai.tavi.quil"), QStringLiteral("tavi-quil"));
    QTest::newRow("unlock dialog") << app(QStringLiteral("Gnome-shell"), QStringLiteral("gnome-shell"));
    QTest::newRow("keyring prompt") << app(QStringLiteral("Gcr-prompter"), QStringLiteral("gcr-prompter"));
    QTest::newRow("pinentry, by program") << app(QString(), QStringLiteral("pinentry-gnome3"));
    QTest::newRow("polkit agent") << app(QStringLiteral("Polkit-gnome-authentication-agent-1"), QString());
    QTest::newRow("keyring manager") << app(QStringLiteral("Seahorse"), QStringLiteral("seahorse"));
    QTest::newRow("no focused element") << Arrange([](Desk &d) { d.accessibility.focus.clear(); });
    QTest::newRow("password field") << Arrange([](Desk &d) { d.field->textRole = TextRole::Password; });
    QTest::newRow("terminal") << Arrange([](Desk &d) { d.field->textRole = TextRole::Terminal; });
    QTest::newRow("static text") << Arrange([](Desk &d) { d.field->textRole = TextRole::Other; });
    QTest::newRow("read-only text") << Arrange([](Desk &d) { d.field->isEditable = false; });
    QTest::newRow("text unreadable") << Arrange([](Desk &d) { d.field->valueReadable = false; });
    QTest::newRow("text over the size limit") << Arrange([](Desk &d) {
        d.field->text = QString(AccessibilityBridge::maximumValueLength + 1, u'a');
        d.field->selected = TextSpan{0, 0};
    });
    QTest::newRow("selection past the end") << Arrange([](Desk &d) { d.field->selected = TextSpan{6, 2}; });
    QTest::newRow("selection before the start") << Arrange([](Desk &d) { d.field->selected = TextSpan{-1, 1}; });
    QTest::newRow("element gone") << Arrange([](Desk &d) { d.field->vanished = true; });
}

void TestAccessibilityBridge::refusesToCapture()
{
    QFETCH(Arrange, arrange);
    Desk desk;
    arrange(desk);
    QVERIFY(!desk.bridge->capture());
    // This process is never asked for its own focus: that call would wait on itself.
    QVERIFY(!desk.accessibility.asked.contains(ownPid));
}

void TestAccessibilityBridge::capturesUnderThePanel_data()
{
    // The editor is under our own window; the case says which of ours is active, and what
    // the desktop reports under it.
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<qint64>("captured"); // 0: nothing
    QTest::addColumn<bool>("looksUnder");
    const auto ours = [](quint64 window) {
        return RunningApplication{ownPid, 7, QStringLiteral("Tavi Quil"), QStringLiteral("ai.tavi.quil"),
                                  QStringLiteral("tavi-quil"), window};
    };
    const auto inFront = [=](quint64 window) {
        return Arrange([=](Desk &d) {
            d.windows.underneath = d.windows.front;
            d.windows.front = ours(window);
            d.accessibility.focus.insert(ownPid, d.field);
        });
    };
    const auto withUnder = [=](std::function<void(Desk &)> change) {
        return Arrange([=](Desk &d) {
            inFront(panelWindow)(d);
            change(d);
        });
    };
    QTest::newRow("panel active: the application under it")
        << inFront(panelWindow) << editorPid << true;
    QTest::newRow("workspace active") << inFront(workspaceWindow) << qint64(0) << false;
    QTest::newRow("panel active, nothing under it")
        << withUnder([](Desk &d) { d.windows.underneath.reset(); }) << qint64(0) << true;
    QTest::newRow("panel active, keyring prompt under it") << withUnder([](Desk &d) {
        d.windows.underneath = RunningApplication{otherPid, 9, QStringLiteral("Gcr-prompter"),
                                                  QStringLiteral("Gcr-prompter"), QStringLiteral("gcr-prompter"), 0x600001};
        d.accessibility.focus.insert(otherPid, d.field);
    }) << qint64(0) << true;
    QTest::newRow("panel active, another copy of this program under it") << withUnder([=](Desk &d) {
        d.windows.underneath = ours(0x700001);
        d.windows.underneath->pid = otherPid;
        d.accessibility.focus.insert(otherPid, d.field);
    }) << qint64(0) << true;
    QTest::newRow("panel active, a password field under it")
        << withUnder([](Desk &d) { d.field->textRole = TextRole::Password; }) << qint64(0) << true;
}

void TestAccessibilityBridge::capturesUnderThePanel()
{
    QFETCH(Arrange, arrange);
    QFETCH(qint64, captured);
    QFETCH(bool, looksUnder);
    Desk desk;
    arrange(desk);
    const std::optional<InputTarget> target = desk.bridge->capture();
    QCOMPARE(target ? target->application.pid : 0, captured);
    if (target) {
        // The target is the application under the panel, so the write brings that one back.
        QCOMPARE(target->application.window, quint64(0x400001));
        QCOMPARE(target->source(), QStringLiteral("文本编辑器"));
        QCOMPARE(target->selection, (TextRange{4, 2}));
    }
    QCOMPARE(desk.windows.askedUnderneath, looksUnder ? QList<qint64>{ownPid} : QList<qint64>{});
    QVERIFY(!desk.accessibility.asked.contains(ownPid));
}

void TestAccessibilityBridge::capturesWithoutASelection()
{
    // A field that does not tell its selection is taken with the caret at the end; at
    // insertion the selection still cannot be read, so the text is only copied.
    Desk desk;
    desk.field->textRole = TextRole::ComboBox;
    desk.field->selected.reset();
    const std::optional<InputTarget> target = desk.bridge->capture();
    QVERIFY(target);
    QCOMPARE(target->selection, (TextRange{draft.size(), 0}));
    QCOMPARE(target->selectedText(), QString());

    desk.insert(QStringLiteral("世界"), target);
    desk.settle();
    QCOMPARE(desk.sentences, QStringList{AccessibilityBridge::changedSentence});
    QCOMPARE(desk.field->text, draft);
}

void TestAccessibilityBridge::sourceAndSelectedText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("source");
    QTest::newRow("name") << "Gedit" << "gedit" << "Gedit";
    QTest::newRow("identifier only") << "" << "org.gnome.TextEditor" << "org.gnome.TextEditor";
    QTest::newRow("neither") << "" << "" << "当前应用";
}

void TestAccessibilityBridge::sourceAndSelectedText()
{
    QFETCH(QString, name);
    QFETCH(QString, identifier);
    QFETCH(QString, source);
    InputTarget target;
    target.application.name = name;
    target.application.identifier = identifier;
    QCOMPARE(target.source(), source);

    target.original = QStringLiteral("abc");
    target.selection = TextRange{1, 0};
    QCOMPARE(target.selectedText(), QString());
    target.selection = TextRange{2, 2};
    QCOMPARE(target.selectedText(), QString());
    target.selection = TextRange{1, 2};
    QCOMPARE(target.selectedText(), QStringLiteral("bc"));
}

void TestAccessibilityBridge::copiesWithoutTrying_data()
{
    QTest::addColumn<Arrange>("arrange");
    QTest::newRow("no target") << Arrange();
    QTest::newRow("accessibility switched off since") << Arrange([](Desk &d) { d.accessibility.isTrusted = false; });
    QTest::newRow("exactly two minutes old") << Arrange([](Desk &d) { d.steady += 120s; });
    QTest::newRow("application quit") << Arrange([](Desk &d) { d.windows.runningPids.remove(editorPid); });
}

void TestAccessibilityBridge::copiesWithoutTrying()
{
    QFETCH(Arrange, arrange);
    Desk desk;
    std::optional<InputTarget> target = desk.bridge->capture();
    QVERIFY(target);
    if (arrange)
        arrange(desk);
    else
        target.reset();
    desk.insert(QStringLiteral("世界"), target);
    // Told at once, without bringing anything to the front or scheduling a re-check.
    QCOMPARE(desk.sentences, QStringList{AccessibilityBridge::copiedSentence});
    QCOMPARE(desk.clipboard.text, QStringLiteral("世界"));
    QVERIFY(desk.windows.activated.isEmpty());
    QVERIFY(desk.jobs.isEmpty());
    QCOMPARE(desk.field->writes, 0);
}

void TestAccessibilityBridge::ageIsMeasuredOnTheSteadyClock_data()
{
    QTest::addColumn<std::chrono::milliseconds>("steadyAge");
    QTest::addColumn<double>("wallShift");
    QTest::addColumn<bool>("written");
    QTest::newRow("119.9 s") << std::chrono::milliseconds(119900) << 119.9 << true;
    QTest::newRow("120 s") << std::chrono::milliseconds(120000) << 120.0 << false;
    // The wall clock was set back an hour: the target is still two minutes old.
    QTest::newRow("clock set back") << std::chrono::milliseconds(120000) << -3600.0 << false;
    // The wall clock jumped ahead: a target taken a second ago is still fresh.
    QTest::newRow("clock set ahead") << std::chrono::milliseconds(1000) << 7200.0 << true;
}

void TestAccessibilityBridge::ageIsMeasuredOnTheSteadyClock()
{
    QFETCH(std::chrono::milliseconds, steadyAge);
    QFETCH(double, wallShift);
    QFETCH(bool, written);
    Desk desk;
    const std::optional<InputTarget> target = desk.bridge->capture();
    desk.steady += steadyAge;
    desk.wall = desk.wall.addingSeconds(wallShift);
    desk.insert(QStringLiteral("世界"), target);
    desk.settle();
    QCOMPARE(desk.sentences.size(), 1);
    QCOMPARE(desk.sentences.first(), written ? AccessibilityBridge::writtenSentence(QStringLiteral("文本编辑器"))
                                             : AccessibilityBridge::copiedSentence);
}

void TestAccessibilityBridge::writesAfterActivationAndWait()
{
    Desk desk;
    const std::optional<InputTarget> target = desk.bridge->capture();
    desk.insert(QStringLiteral("世界"), target);

    // First the target comes back to the front; the field is looked at only 0.22 s later.
    QCOMPARE(desk.windows.activated, QList<qint64>{editorPid});
    QCOMPARE(desk.delays, QList<std::chrono::milliseconds>{220ms});
    QVERIFY(desk.sentences.isEmpty());
    QCOMPARE(desk.field->writes, 0);

    desk.settle();
    QCOMPARE(desk.sentences, QStringList{QStringLiteral("已填入 文本编辑器，由你发送。")});
    QCOMPARE(desk.field->text, QStringLiteral("你好\U0001F600世界"));
    QCOMPARE(desk.field->carets, QList<qsizetype>{6});
    QCOMPARE(desk.field->writes, 1);
    // Written: the clipboard keeps what the user had there.
    QCOMPARE(desk.clipboard.sets, 0);
    QCOMPARE(desk.paste.presses, 0);
}

void TestAccessibilityBridge::writesIntoAndAroundAstralCharacters_data()
{
    QTest::addColumn<QString>("original");
    QTest::addColumn<TextSpan>("selection");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result");
    QTest::addColumn<qsizetype>("caret");
    QTest::newRow("emoji at caret 3") << "abc" << TextSpan{3, 0} << "\U0001F600" << "abc\U0001F600" << qsizetype(5);
    QTest::newRow("selection holding an emoji")
        << "a\U0001F600b" << TextSpan{1, 2} << "好" << "a好b" << qsizetype(2);
    QTest::newRow("after an emoji") << "\U0001F600x" << TextSpan{2, 1} << "\U0001F44D\U0001F3FD" << "\U0001F600\U0001F44D\U0001F3FD"
                                    << qsizetype(6);
    QTest::newRow("empty field") << "" << TextSpan{0, 0} << "你好" << "你好" << qsizetype(2);
}

void TestAccessibilityBridge::writesIntoAndAroundAstralCharacters()
{
    QFETCH(QString, original);
    QFETCH(TextSpan, selection);
    QFETCH(QString, text);
    QFETCH(QString, result);
    QFETCH(qsizetype, caret);
    Desk desk;
    desk.field->text = original;
    desk.field->selected = selection;
    const std::optional<InputTarget> target = desk.bridge->capture();
    QVERIFY(target);
    desk.insert(text, target);
    desk.settle();
    QCOMPARE(desk.field->text, result);
    QCOMPARE(desk.field->carets, QList<qsizetype>{caret});
}

void TestAccessibilityBridge::leavesAChangedFieldUntouched_data()
{
    QTest::addColumn<Arrange>("arrange");
    QTest::newRow("another application in front") << Arrange([](Desk &d) { d.windows.front->pid = otherPid; });
    QTest::newRow("application gone from the front") << Arrange([](Desk &d) { d.windows.front.reset(); });
    QTest::newRow("focus moved to another field") << Arrange([](Desk &d) {
        auto other = std::make_shared<FakeAccessibleText>(2, TextRole::TextField, draft);
        other->selected = TextSpan{4, 2};
        d.accessibility.focus.insert(editorPid, other);
    });
    QTest::newRow("focus lost") << Arrange([](Desk &d) { d.accessibility.focus.clear(); });
    QTest::newRow("field became a password field") << Arrange([](Desk &d) { d.field->textRole = TextRole::Password; });
    QTest::newRow("field became read-only") << Arrange([](Desk &d) { d.field->isEditable = false; });
    QTest::newRow("one character typed") << Arrange([](Desk &d) { d.field->text += u'x'; });
    QTest::newRow("same length, other text") << Arrange([](Desk &d) { d.field->text.replace(0, 1, u'您'); });
    QTest::newRow("caret moved") << Arrange([](Desk &d) { d.field->selected = TextSpan{4, 0}; });
    QTest::newRow("selection no longer readable") << Arrange([](Desk &d) { d.field->selected.reset(); });
    QTest::newRow("text no longer readable") << Arrange([](Desk &d) { d.field->valueReadable = false; });
    QTest::newRow("element vanished") << Arrange([](Desk &d) { d.field->vanished = true; });
    QTest::newRow("accessibility switched off") << Arrange([](Desk &d) { d.accessibility.isTrusted = false; d.accessibility.focus.clear(); });
}

void TestAccessibilityBridge::leavesAChangedFieldUntouched()
{
    QFETCH(Arrange, arrange);
    Desk desk;
    const std::optional<InputTarget> target = desk.bridge->capture();
    QVERIFY(target);
    // The change happens while the target is brought back, before the re-check.
    desk.windows.onActivate = [&](const RunningApplication &) { arrange(desk); };
    desk.insert(QStringLiteral("世界"), target);
    QVERIFY(desk.sentences.isEmpty());
    desk.settle();
    QCOMPARE(desk.sentences, QStringList{AccessibilityBridge::changedSentence});
    QCOMPARE(desk.field->writes, 0);
    QVERIFY(desk.field->carets.isEmpty());
    QCOMPARE(desk.clipboard.text, QStringLiteral("世界"));
    QCOMPARE(desk.paste.presses, 0);
}

void TestAccessibilityBridge::stopsAtTheFirstFailingCheck()
{
    // With another application in front, the captured application is not even asked for
    // its focus; with another element focused, the captured field is not read.
    Desk desk;
    const std::optional<InputTarget> target = desk.bridge->capture();
    desk.windows.front->pid = otherPid;
    const qsizetype asked = desk.accessibility.asked.size();
    const int fieldCalls = desk.field->calls;
    desk.insert(QStringLiteral("世界"), target);
    desk.settle();
    QCOMPARE(desk.accessibility.asked.size(), asked);
    QCOMPARE(desk.field->calls, fieldCalls);

    desk.windows.front->pid = editorPid;
    auto other = std::make_shared<FakeAccessibleText>(2, TextRole::TextField, draft);
    desk.accessibility.focus.insert(editorPid, other);
    desk.insert(QStringLiteral("世界"), target);
    desk.settle();
    QCOMPARE(desk.field->calls, fieldCalls);
    QCOMPARE(desk.sentences, QStringList(2, AccessibilityBridge::changedSentence));
}

void TestAccessibilityBridge::verifiesTheWrite_data()
{
    using W = AccessibleText::WriteResult;
    QTest::addColumn<W>("answer");
    QTest::addColumn<bool>("applies");
    QTest::addColumn<Arrange>("meanwhile");
    QTest::addColumn<bool>("canPaste");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<int>("presses");
    QTest::addColumn<bool>("onClipboard");
    const QString written = QStringLiteral("已填入 文本编辑器，由你发送。");
    QTest::newRow("taken") << W::Done << true << Arrange() << true << written << 0 << false;
    QTest::newRow("said refused, took it anyway") << W::Refused << true << Arrange() << true << written << 0 << false;
    QTest::newRow("timed out, took it") << W::Unknown << true << Arrange() << true << written << 0 << false;
    QTest::newRow("refused") << W::Refused << false << Arrange() << true << AccessibilityBridge::pastedSentence << 1 << true;
    QTest::newRow("claimed but not taken") << W::Done << false << Arrange() << true << AccessibilityBridge::pastedSentence
                                           << 1 << true;
    QTest::newRow("refused, no paste keys") << W::Refused << false << Arrange() << false << AccessibilityBridge::manualSentence
                                            << 0 << true;
    // A write that ran out of time may still land: pasting as well could insert it twice.
    QTest::newRow("timed out, not taken yet") << W::Unknown << false << Arrange() << true
                                              << AccessibilityBridge::changedSentence << 0 << true;
    QTest::newRow("user typed during the write")
        << W::Done << true << Arrange([](Desk &d) { d.field->afterWrite = [](FakeAccessibleText &f) { f.text += u'x'; }; })
        << true << AccessibilityBridge::changedSentence << 0 << true;
    QTest::newRow("element vanished during the write")
        << W::Done << false << Arrange([](Desk &d) { d.field->afterWrite = [](FakeAccessibleText &f) { f.vanished = true; }; })
        << true << AccessibilityBridge::changedSentence << 0 << true;
}

void TestAccessibilityBridge::verifiesTheWrite()
{
    QFETCH(AccessibleText::WriteResult, answer);
    QFETCH(bool, applies);
    QFETCH(Arrange, meanwhile);
    QFETCH(bool, canPaste);
    QFETCH(QString, sentence);
    QFETCH(int, presses);
    QFETCH(bool, onClipboard);
    Desk desk;
    desk.field->writeAnswer = answer;
    desk.field->writeApplies = applies;
    desk.paste.possible = canPaste;
    if (meanwhile)
        meanwhile(desk);
    const std::optional<InputTarget> target = desk.bridge->capture();
    desk.insert(QStringLiteral("世界"), target);
    desk.settle();
    QCOMPARE(desk.sentences, QStringList{sentence});
    QCOMPARE(desk.field->writes, 1);
    QCOMPARE(desk.paste.presses, presses);
    QCOMPARE(desk.clipboard.text, onClipboard ? QStringLiteral("世界") : QString());
    // The caret is placed only in a field verified to hold the new text.
    QCOMPARE(desk.field->carets.isEmpty(), sentence != QStringLiteral("已填入 文本编辑器，由你发送。"));
}

void TestAccessibilityBridge::reCheckAfterTheBridgeIsGoneDoesNothing()
{
    Desk desk;
    const std::optional<InputTarget> target = desk.bridge->capture();
    desk.insert(QStringLiteral("世界"), target);
    desk.bridge.reset();
    desk.settle();
    QVERIFY(desk.sentences.isEmpty());
    QCOMPARE(desk.field->writes, 0);
}

void TestAccessibilityBridge::forwardsTrustAndCopy()
{
    Desk desk;
    QVERIFY(desk.bridge->allowed());
    desk.accessibility.isTrusted = false;
    QVERIFY(!desk.bridge->allowed());
    desk.bridge->request();
    QCOMPARE(desk.accessibility.trustRequests, 1);
    desk.bridge->copy(QStringLiteral("全文"));
    desk.bridge->copy(QString());
    QCOMPARE(desk.clipboard.text, QString());
    QCOMPARE(desk.clipboard.sets, 2);
}

QTEST_GUILESS_MAIN(TestAccessibilityBridge)
#include "tst_accessibilitybridge.moc"
