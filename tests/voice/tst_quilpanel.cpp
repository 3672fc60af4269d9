// The floating input panel over a pretend controller: its two layouts and where the window
// stands, the texts of each mode and route, what each button asks of the controller, which
// editor changes count as the user's, the attached selection, keeping a memory, and the
// snapshot. Nothing here needs a window manager: that the panel does not take the focus is
// shown by what it asks of the window system.
#include "voice/FloatingPanel.h"
#include "voice/QuilPanel.h"

#include "kit/ActionButton.h"
#include "kit/QuilTextView.h"
#include "kit/StackView.h"
#include "kit/VoiceMeter.h"

#include "store/Identifiers.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>
#include <functional>
#include <memory>

namespace {

using Delivery = QuilSubmission;

// Records what the panel asks of the controller. `during` runs inside any call, with the
// call's name, so a test can look at the panel at that moment or destroy it there.
class FakeHost final : public QuilPanelHost {
public:
    // The host keeps a reference to the store, so cleanup() destroys the host before the store.
    explicit FakeHost(LocalStore &store) : m_store(store) {}

    void cancelQuil() override { record(QStringLiteral("cancelQuil")); }
    void modeChanged() override { record(QStringLiteral("modeChanged")); }
    void editorChanged() override { record(QStringLiteral("editorChanged")); }
    void startSpeechFromPanel() override { record(QStringLiteral("startSpeechFromPanel")); }
    void finishSpeech() override { record(QStringLiteral("finishSpeech")); }
    // Tests set `running` to steer what the speak button asks for.
    bool speechRunning() const override { return running; }
    void commit(const QuilSubmission &submission) override
    {
        record(QStringLiteral("commit"));
        // Read after `during`, which may have reset or destroyed the panel: the submission
        // must not point into it.
        deliveries.append(submission);
    }
    void openSubscription() override { record(QStringLiteral("openSubscription")); }
    void refresh() override { record(QStringLiteral("refresh")); }
    // Returns the real store, so the remember button writes into the store the test inspects.
    LocalStore &store() override { return m_store; }

    int count(const QString &call) const { return int(calls.count(call)); }

    // Every call's name, in the order the panel made them.
    QStringList calls;
    QList<Delivery> deliveries;
    bool running = false;
    std::function<void(const QString &call)> during;

private:
    // The call is appended before the hook runs, so a hook that counts calls already sees the
    // current one. The hook is copied into a local first, so it keeps running even if it reassigns
    // `during` or destroys the panel.
    void record(const QString &call)
    {
        calls.append(call);
        if (const auto hook = during)
            hook(call);
    }

    LocalStore &m_store;
};

// Builds a target of a pretend application with process id 4242. The rows pass the selection as a
// start and a length, e.g. {2, 0} is a bare caret after two characters.
InputTarget targetIn(const QString &name, const QString &identifier, const QString &original = {},
                     TextRange selection = {})
{
    InputTarget target;
    target.application.pid = 4242;
    target.application.name = name;
    target.application.identifier = identifier;
    target.original = original;
    target.selection = selection;
    return target;
}

// The available area of the primary screen, which placement() works from.
QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// isHidden() checks only whether the widget itself was hidden, so layout checks hold even before
// the panel's window is shown.
bool shown(const QWidget *view) { return !view->isHidden(); }

}

// Steps and optional targets become data columns through these metatypes.
Q_DECLARE_METATYPE(std::function<void(QuilPanel &)>)
Q_DECLARE_METATYPE(std::optional<InputTarget>)

using Step = std::function<void(QuilPanel &)>;

class TestQuilPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LocalStore> m_store;
    std::unique_ptr<FakeHost> m_host;
    std::unique_ptr<QuilPanel> m_panel;

    // The panel reference is valid only between init() and cleanup(), and not after a test resets
    // m_panel.
    QuilPanel &panel() { return *m_panel; }
    FakeHost &host() { return *m_host; }

private slots:
    // Runs before every test function and every data row, so each starts with an empty store, a
    // host with no calls and a new, hidden panel.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_store = std::make_unique<LocalStore>(m_dir->path());
        m_host = std::make_unique<FakeHost>(*m_store);
        m_panel = std::make_unique<QuilPanel>(*m_host);
    }
    void cleanup()
    {
        // Teardown goes in dependency order: the panel refers to the host, the host to the store,
        // and the store lives in the directory.
        m_panel.reset();
        // Objects the panel handed to deleteLater are deleted here, while the host and store they
        // may reach still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_host.reset();
        m_store.reset();
        m_dir.reset();
    }

    void freshPanelIsInInputModeAndHidden()
    {
        QCOMPARE(panel().mode(), QuilMode::input);
        QVERIFY(!panel().target());
        QVERIFY(!panel().isVisible());
        const QList<ActionButton *> modes = panel().modeButtons();
        QCOMPARE(modes.size(), 2);
        QCOMPARE(modes[0]->title(), QuilPanel::inputModeTitle);
        QVERIFY(modes[0]->isPrimary());
        QCOMPARE(modes[1]->title(), QuilPanel::agentModeTitle);
        QVERIFY(!modes[1]->isPrimary());
        QCOMPARE(panel().statusText(), QuilPanel::idleStatus);
        QVERIFY(panel().restoreButton()->isHidden());
    }

    // The window asks not to be focused and is shown without activation, so the field the
    // user speaks into keeps the keyboard; a click into the editor lifts the refusal.
    void showsWithoutTakingTheFocus()
    {
        auto *window = qobject_cast<FloatingPanel *>(panel().window());
        QVERIFY(window);
        const Qt::WindowFlags flags = window->windowFlags();
        QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
        // Only the window type bits are compared, so the hints tested above do not disturb the
        // check.
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
        QVERIFY(window->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(window->testAttribute(Qt::WA_TranslucentBackground));

        panel().show(QuilMode::input, std::nullopt);
        QVERIFY(panel().isVisible());
        QVERIFY(window->windowHandle());
        // The hint sits on the native window, which exists only once the panel has been shown.
        QVERIFY(window->windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
        QVERIFY(!window->acceptsFocus());
        QVERIFY(!panel().editor()->hasFocus());

        QTest::mouseClick(panel().editor()->viewport(), Qt::LeftButton);
        // The click lifts the refusal in place; the same window stays visible.
        QVERIFY(window->acceptsFocus());
        QVERIFY(!window->windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
        // The panel was not re-created to change the hint.
        QVERIFY(panel().isVisible());

        // Listening, and every new session, refuse the focus again.
        panel().recording(true, false);
        QVERIFY(!window->acceptsFocus());
        QTest::mouseClick(panel().editor()->viewport(), Qt::LeftButton);
        // The click made while listening is not checked; only a click after listening ends must
        // allow the focus again.
        panel().recording(false, false);
        QTest::mouseClick(panel().editor()->viewport(), Qt::LeftButton);
        QVERIFY(window->acceptsFocus());
        panel().show(QuilMode::agent, std::nullopt);
        QVERIFY(!window->acceptsFocus());
    }

    void layouts_data()
    {
        QTest::addColumn<Step>("steps");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("research");

        // Editing sizes are 510 × 500 in input mode and 510 × 610 in agent mode, where the
        // research row is added. Listening shrinks the window to 430 × 210.
        QTest::newRow("input editing") << Step([](QuilPanel &p) { p.show(QuilMode::input, std::nullopt); })
                                       << QSize(510, 500) << false << false;
        QTest::newRow("agent editing") << Step([](QuilPanel &p) { p.show(QuilMode::agent, std::nullopt); })
                                       << QSize(510, 610) << false << true;
        // A locked listening session in agent mode still uses the compact listening layout, and it
        // hides the research row.
        QTest::newRow("listening") << Step([](QuilPanel &p) {
            p.show(QuilMode::agent, std::nullopt);
            p.recording(true, true);
        }) << QSize(430, 210) << true << false;
        QTest::newRow("back to editing") << Step([](QuilPanel &p) {
            p.show(QuilMode::agent, std::nullopt);
            p.recording(true, false);
            p.recording(false, false);
        }) << QSize(510, 610) << false << true;
        // A preview ends listening and returns to the editing layout of the current mode.
        QTest::newRow("preview after listening") << Step([](QuilPanel &p) {
            p.show(QuilMode::input, std::nullopt);
            p.recording(true, false);
            p.preview(QStringLiteral("你好"), std::nullopt);
        }) << QSize(510, 500) << false << false;
        QTest::newRow("switched to agent") << Step([](QuilPanel &p) {
            p.show(QuilMode::input, std::nullopt);
            p.modeButtons()[1]->click();
        }) << QSize(510, 610) << false << true;
        QTest::newRow("switched back to input") << Step([](QuilPanel &p) {
            p.show(QuilMode::agent, std::nullopt);
            p.modeButtons()[0]->click();
        }) << QSize(510, 500) << false << false;
    }

    // Each layout has its size, and the window grows and shrinks upwards: its bottom-left
    // corner stays where show() put it, 74 pixels above the bottom of the screen's
    // available area, centred for the editing width.
    void layouts()
    {
        QFETCH(Step, steps);
        QFETCH(QSize, size);
        QFETCH(bool, listening);
        QFETCH(bool, research);

        steps(panel());
        auto *window = qobject_cast<FloatingPanel *>(panel().window());
        QCOMPARE(window->size(), size);
        // The bottom-left corner matches placement() for every size, so a change of height moves
        // only the top edge.
        QCOMPARE(window->bottomLeft(), QuilPanel::placement(available()));
        QCOMPARE(panel().listening(), listening);
        QCOMPARE(panel().editable(), !listening);
        QCOMPARE(panel().submitButton()->isEnabled(), !listening);
        QCOMPARE(panel().speakButton()->title(), listening ? QuilPanel::stopSpeakingTitle : QuilPanel::speakTitle);
        // In the listening layout, the header, the mode switcher, the editor card and the footer
        // are all hidden; only the meter and the status stay.
        for (QWidget *view : {panel().headerRow(), static_cast<QWidget *>(panel().switcher()), panel().editorCard(),
                              static_cast<QWidget *>(panel().footer())})
            QCOMPARE(shown(view), !listening);
        QVERIFY(shown(panel().meter()));
        QVERIFY(shown(panel().statusLabel()));
        QCOMPARE(shown(panel().researchButton()), research);
        QCOMPARE(shown(panel().researchHelp()), research);
        // The editor is 60 pixels high while listening and 130 while editing.
        QCOMPARE(panel().editor()->height(), listening ? 60 : 130);
    }

    void placementOnScreen_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QPoint>("bottomLeft");
        // Worked example: x = 0 + (800 − 510) / 2 = 145 and y = 0 + 600 − 74 = 526.
        QTest::newRow("screen at the origin") << QRect(0, 0, 800, 600) << QPoint(145, 526);
        // Worked example: x = 1920 + (1280 − 510) / 2 = 2305 and y = 27 + 997 − 74 = 950. The
        // area's offset counts on both axes.
        QTest::newRow("second screen under a top bar") << QRect(1920, 27, 1280, 997) << QPoint(2305, 950);
    }
    void placementOnScreen()
    {
        QFETCH(QRect, area);
        QFETCH(QPoint, bottomLeft);
        QCOMPARE(QuilPanel::placement(area), bottomLeft);
    }

    void statusAndRoute_data()
    {
        QTest::addColumn<Step>("steps");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("submit");

        // The hot key as the keyboard of this computer names it.
        const QString inputStatus = QStringLiteral("按住 Ctrl+Alt+Space 说话，松开输入；快速按两次可持续说。");
        // Three targets: one with a name, one known only by its identifier, and one with neither.
        const std::optional<InputTarget> named = targetIn(QStringLiteral("文本编辑器"), QStringLiteral("org.example.Editor"));
        const std::optional<InputTarget> unnamed = targetIn(QString(), QStringLiteral("org.example.Editor"));
        const std::optional<InputTarget> anonymous = targetIn(QString(), QString());

        QTest::newRow("input without a field") << Step([](QuilPanel &p) { p.show(QuilMode::input, std::nullopt); })
                                               << inputStatus << QuilPanel::copyRoute << QuilPanel::copySubmit;
        // The route names the application by its name, falls back to the identifier, and without
        // either uses a fixed placeholder.
        QTest::newRow("input into a named application")
            << Step([named](QuilPanel &p) { p.show(QuilMode::input, named); }) << inputStatus
            << QStringLiteral("将填入「文本编辑器」的原输入位置 · 不发送") << QuilPanel::fillSubmit;
        QTest::newRow("input into an application known by identifier")
            << Step([unnamed](QuilPanel &p) { p.show(QuilMode::input, unnamed); }) << inputStatus
            << QStringLiteral("将填入「org.example.Editor」的原输入位置 · 不发送") << QuilPanel::fillSubmit;
        QTest::newRow("input into an unknown application")
            << Step([anonymous](QuilPanel &p) { p.show(QuilMode::input, anonymous); }) << inputStatus
            << QStringLiteral("将填入「当前应用」的原输入位置 · 不发送") << QuilPanel::fillSubmit;
        // In agent mode the route and the submit title ignore the captured field.
        QTest::newRow("agent, with a field captured")
            << Step([named](QuilPanel &p) { p.show(QuilMode::agent, named); }) << QuilPanel::agentStatus
            << QuilPanel::agentRoute << QuilPanel::agentSubmit;
        // recording(true, false) is the held key and recording(true, true) the locked session.
        // Each has its own status, while the route is unchanged.
        QTest::newRow("holding the key") << Step([](QuilPanel &p) {
            p.show(QuilMode::input, std::nullopt);
            p.recording(true, false);
        }) << QuilPanel::holdingStatus << QuilPanel::copyRoute << QuilPanel::copySubmit;
        QTest::newRow("listening locked") << Step([](QuilPanel &p) {
            p.show(QuilMode::input, std::nullopt);
            p.recording(true, true);
        }) << QuilPanel::lockedStatus << QuilPanel::copyRoute << QuilPanel::copySubmit;
        QTest::newRow("editing after listening") << Step([](QuilPanel &p) {
            p.show(QuilMode::input, std::nullopt);
            p.recording(true, true);
            p.recording(false, false);
        }) << QuilPanel::editingStatus << QuilPanel::copyRoute << QuilPanel::copySubmit;
        // An error given with the preview replaces the status line.
        QTest::newRow("preview with an error") << Step([](QuilPanel &p) {
            p.show(QuilMode::input, std::nullopt);
            p.recording(true, false);
            p.preview(QString(), QStringLiteral("没有收到清楚的语音。可再说一次，或手动输入。"));
        }) << QStringLiteral("没有收到清楚的语音。可再说一次，或手动输入。") << QuilPanel::copyRoute
           << QuilPanel::copySubmit;
        // A message replaces only the status; the route of the mode stays.
        QTest::newRow("message") << Step([](QuilPanel &p) {
            p.show(QuilMode::agent, std::nullopt);
            p.message(QStringLiteral("正在整理刚才的话…"));
        }) << QStringLiteral("正在整理刚才的话…") << QuilPanel::agentRoute << QuilPanel::agentSubmit;
    }
    void statusAndRoute()
    {
        QFETCH(Step, steps);
        QFETCH(QString, status);
        QFETCH(QString, route);
        QFETCH(QString, submit);
        steps(panel());
        QCOMPARE(panel().statusText(), status);
        QCOMPARE(panel().routeText(), route);
        QCOMPARE(panel().submitButton()->title(), submit);
    }

    void liveText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tail");

        QString sixty;
        for (int i = 0; i < 60; ++i)
            sixty += QChar(0x4E00 + i);
        // Sixty one-unit characters: the tail is their last 52, i.e. everything after the first 8.
        QTest::newRow("sixty characters") << sixty << sixty.mid(8);
        // Emoji with a skin tone (four UTF-16 units) and letters with combining accents
        // (two): the tail never splits one of them.
        QString mixed;
        for (int i = 0; i < 30; ++i)
            mixed += QStringLiteral("\U0001F44D\U0001F3FDe\u0301");
        QString mixedTail;
        for (int i = 0; i < 26; ++i)
            mixedTail += QStringLiteral("\U0001F44D\U0001F3FDe\u0301");
        QTest::newRow("clusters") << mixed << mixedTail;
        QTest::newRow("short") << QStringLiteral("你好") << QStringLiteral("你好");
    }
    // While listening the status line follows the end of the live text.
    void liveText()
    {
        QFETCH(QString, text);
        QFETCH(QString, tail);
        panel().show(QuilMode::input, std::nullopt);
        panel().recording(true, false);
        panel().updateText(text);
        QCOMPARE(panel().editorText(), text);
        QCOMPARE(panel().statusText(), QuilPanel::livePrefix + tail);
        // The status tail is the last 52 graphemes, or the whole text when it is shorter.
        QCOMPARE(TextUnits::graphemeCount(tail), qMin<qsizetype>(52, TextUnits::graphemeCount(text)));
    }

    // One live text of 300,000 letters without a break: the editor holds only its end, and
    // the status line still follows that end.
    void aHugeLiveTextIsBoundedWhileListening()
    {
        panel().show(QuilMode::input, std::nullopt);
        panel().recording(true, false);
        QString huge(300000, QLatin1Char('a'));
        // The text ends with an emoji plus skin tone (four units) and two Han characters (one unit
        // each).
        huge += QStringLiteral("\U0001F44D\U0001F3FD结尾");
        panel().updateText(huge);
        const QString shown = panel().editorText();
        // Of a text longer than 300,000 units, the editor keeps roughly the last 2000.
        QVERIFY(shown.size() <= 2000);
        QVERIFY(shown.size() >= 1990);
        QVERIFY(huge.endsWith(shown));
        // 49 letters, one emoji cluster and two characters are 52 graphemes, and 49 + 4 + 2 = 55
        // units.
        QCOMPARE(panel().statusText(), QuilPanel::livePrefix + huge.right(49 + 4 + 2));
        // The cut never leaves half an emoji at the start.
        QString clusters;
        // 3000 emoji clusters are 12000 units. The cut must fall on a cluster boundary, so the
        // editor begins with a whole emoji.
        for (int i = 0; i < 3000; ++i)
            clusters += QStringLiteral("\U0001F44D\U0001F3FD");
        panel().updateText(clusters + QStringLiteral("x"));
        QVERIFY(panel().editorText().startsWith(QStringLiteral("\U0001F44D\U0001F3FD")));
        QVERIFY(panel().editorText().endsWith(QStringLiteral("\U0001F44D\U0001F3FDx")));

        // Once listening is over, the text the panel is given is shown whole.
        panel().preview(huge.right(5000), std::nullopt);
        // After listening, the 5000 units are shown whole even though they exceed the live bound.
        QCOMPARE(panel().editorText(), huge.right(5000));
    }

    // A text to review with a run of letters too long to break at a word (what a broken or
    // hostile stream can leave) is wrapped anywhere, which lays it out in linear time; ordinary
    // text keeps its words whole.
    void reviewTextWraps_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("anywhere");
        QString words;
        while (words.size() < 300000)
            words += QStringLiteral("hello ");
        QString han;
        while (han.size() < 300000)
            han += QChar(char16_t(0x4E00 + han.size() % 500));
        QTest::newRow("300,000 letters without a break") << QString(300000, QLatin1Char('a')) << true;
        // Even one 600-letter run among ordinary words is enough to wrap the whole text anywhere.
        QTest::newRow("a 600-letter word among words") << QStringLiteral("see ") + QString(600, QLatin1Char('b')) + QStringLiteral(" here") << true;
        QTest::newRow("300,000 letters in words") << words << false;
        // Han text may break between any two characters, so 300,000 of them keep the normal wrap
        // mode.
        QTest::newRow("300,000 Chinese characters") << han << false;
        QTest::newRow("a short sentence") << QStringLiteral("明天上午十点开会") << false;
    }
    void reviewTextWraps()
    {
        QFETCH(QString, text);
        QFETCH(bool, anywhere);
        panel().show(QuilMode::input, std::nullopt);
        panel().preview(text, std::nullopt);
        QCOMPARE(panel().editorText(), text);
        QCOMPARE(panel().editor()->wordWrapMode(),
                 anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
        // The next text starts over.
        panel().preview(QStringLiteral("短句"), std::nullopt);
        // The wrap mode is decided again for each preview instead of being kept from the last one.
        QCOMPARE(panel().editor()->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    }

    void liveTextLeavesTheStatusAloneWhenEmptyOrEditing()
    {
        panel().show(QuilMode::input, std::nullopt);
        panel().recording(true, false);
        panel().updateText(QStringLiteral("第一句"));
        // An empty live text clears the editor but leaves the status with the last non-empty tail.
        panel().updateText(QString());
        QCOMPARE(panel().statusText(), QuilPanel::livePrefix + QStringLiteral("第一句"));
        QCOMPARE(panel().editorText(), QString());

        panel().recording(false, false);
        // After listening, live text still fills the editor, but the status stays on editing.
        panel().updateText(QStringLiteral("迟到的文字"));
        QCOMPARE(panel().editorText(), QStringLiteral("迟到的文字"));
        QCOMPARE(panel().statusText(), QuilPanel::editingStatus);
        // Live text never reaches the controller as an edit.
        QCOMPARE(host().count(QStringLiteral("editorChanged")), 0);
    }

    void buttonsCallTheController_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("speechRunning");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("collapse") << "collapse" << false << QStringList{QStringLiteral("cancelQuil")};
        // The speak button's call depends on what speechRunning() answers at the moment of the
        // click.
        QTest::newRow("speak, idle") << "speak" << false << QStringList{QStringLiteral("startSpeechFromPanel")};
        QTest::newRow("speak, dictating") << "speak" << true << QStringList{QStringLiteral("finishSpeech")};
        QTest::newRow("subscription") << "subscription" << false << QStringList{QStringLiteral("openSubscription")};
    }
    void buttonsCallTheController()
    {
        QFETCH(QString, button);
        QFETCH(bool, speechRunning);
        QFETCH(QStringList, calls);
        panel().show(QuilMode::input, std::nullopt);
        host().running = speechRunning;
        const QHash<QString, ActionButton *> buttons{{QStringLiteral("collapse"), panel().collapseButton()},
                                                     {QStringLiteral("speak"), panel().speakButton()},
                                                     {QStringLiteral("subscription"), panel().subscriptionButton()}};
        QTest::mouseClick(buttons.value(button), Qt::LeftButton);
        // Each button makes exactly one call to the host.
        QCOMPARE(host().calls, calls);
    }

    // The controller hears of the switch while the panel is still in the old mode, then the
    // panel shows the new mode in its editing layout.
    void modeButtonTellsTheControllerFirst()
    {
        panel().show(QuilMode::input, std::nullopt);
        std::optional<QuilMode> modeDuringCall;
        // The hook records the mode at the moment modeChanged is called, i.e. before the panel
        // switches.
        host().during = [&](const QString &call) {
            if (call == QLatin1String("modeChanged"))
                modeDuringCall = panel().mode();
        };
        QTest::mouseClick(panel().modeButtons()[1], Qt::LeftButton);
        QCOMPARE(host().calls, QStringList{QStringLiteral("modeChanged")});
        QCOMPARE(modeDuringCall, QuilMode::input);
        QCOMPARE(panel().mode(), QuilMode::agent);
        const QList<ActionButton *> modes = panel().modeButtons();
        QCOMPARE(modes.size(), 2);
        QVERIFY(!modes[0]->isPrimary());
        QVERIFY(modes[1]->isPrimary());
        QCOMPARE(panel().statusText(), QuilPanel::editingStatus);
        QCOMPARE(panel().routeText(), QuilPanel::agentRoute);

        // Pressing the current mode's button runs the same steps.
        QTest::mouseClick(panel().modeButtons()[1], Qt::LeftButton);
        // The second press counts too, and the mode stays agent.
        QCOMPARE(host().count(QStringLiteral("modeChanged")), 2);
        QCOMPARE(panel().mode(), QuilMode::agent);
    }

    void submitHandsOverTheTrimmedTextAndTheSession()
    {
        // The selection {0, 2} covers both characters of the original text.
        const InputTarget target = targetIn(QStringLiteral("文本编辑器"), QStringLiteral("org.example.Editor"),
                                            QStringLiteral("草稿"), {0, 2});
        panel().show(QuilMode::agent, target);
        // The arguments arrive in the submission as context, sourceID, contextType and
        // sourceLabel.
        panel().setContext(QStringLiteral("一段记忆"), QStringLiteral("memory:1"), QStringLiteral("memory"),
                           QStringLiteral("本机记忆"));
        QCOMPARE(panel().contextText(), QuilPanel::contextAttachedText);
        QVERIFY(shown(panel().contextLabel()));
        QTest::mouseClick(panel().researchButton(), Qt::LeftButton);
        QCOMPARE(panel().researchButton()->title(), QuilPanel::researchOnTitle);
        QTest::keyClicks(panel().editor(), QStringLiteral("  book two tickets "));
        // Return does not submit, since only one delivery follows the click. Its line break is
        // trimmed away with the spaces.
        QTest::keyClick(panel().editor(), Qt::Key_Return);
        // The controller resets the panel as it delivers; what it was handed stays intact.
        host().during = [this](const QString &call) {
            // Resetting the panel inside commit must not change what was already handed over.
            if (call == QLatin1String("commit"))
                panel().show(QuilMode::input, std::nullopt);
        };

        QTest::mouseClick(panel().submitButton(), Qt::LeftButton);
        QCOMPARE(host().deliveries.size(), 1);
        const Delivery &delivery = host().deliveries.first();
        QCOMPARE(delivery.text, QStringLiteral("book two tickets"));
        QCOMPARE(delivery.mode, QuilMode::agent);
        QVERIFY(delivery.target);
        QCOMPARE(delivery.target->original, QStringLiteral("草稿"));
        QCOMPARE(delivery.context, QStringLiteral("一段记忆"));
        QCOMPARE(delivery.sourceID, QStringLiteral("memory:1"));
        QCOMPARE(delivery.contextType, QStringLiteral("memory"));
        QCOMPARE(delivery.sourceLabel, QStringLiteral("本机记忆"));
        QVERIFY(delivery.allowPublicResearch);
        // The panel does not hide itself; the controller decides.
        QVERIFY(panel().isVisible());
    }

    void blankTextIsNeitherSubmittedNorRemembered_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        // The ideographic space counts as blank like the ASCII whitespace.
        QTest::newRow("spaces, line breaks and an ideographic space") << QStringLiteral(" \n\t\u3000 ");
    }
    void blankTextIsNeitherSubmittedNorRemembered()
    {
        QFETCH(QString, text);
        panel().show(QuilMode::input, std::nullopt);
        panel().preview(text, std::nullopt);
        QTest::mouseClick(panel().submitButton(), Qt::LeftButton);
        QCOMPARE(panel().statusText(), QuilPanel::emptyStatus);
        // Clearing the status between the two presses makes the second check prove that remember
        // refused as well.
        panel().message(QString());
        QTest::mouseClick(panel().rememberButton(), Qt::LeftButton);
        QCOMPARE(panel().statusText(), QuilPanel::emptyStatus);
        // A blank text reaches neither the host nor the store.
        QVERIFY(host().calls.isEmpty());
        QVERIFY(m_store->state().memories.isEmpty());
    }

    // Only typing counts as the user's edit; what the panel itself puts into the editor
    // never does, so a polish on its way is dropped only when the user really changed the
    // text.
    void editorReportsOnlyUserEdits()
    {
        panel().show(QuilMode::input, std::nullopt);
        // Text set by updateText, preview, previewFormatted, show and setContext never counts as
        // an edit.
        panel().updateText(QStringLiteral("实时"));
        panel().preview(QStringLiteral("预览"), std::nullopt);
        panel().previewFormatted(QStringLiteral("原话"), QStringLiteral("整理后"));
        panel().show(QuilMode::agent, std::nullopt);
        panel().setContext(QStringLiteral("上下文"));
        QCOMPARE(host().count(QStringLiteral("editorChanged")), 0);

        QTest::keyClicks(panel().editor(), QStringLiteral("ab"));
        QCOMPARE(panel().editorText(), QStringLiteral("ab"));
        // Each keystroke is one report: two letters make 2, and the backspace makes 3.
        QCOMPARE(host().count(QStringLiteral("editorChanged")), 2);
        QTest::keyClick(panel().editor(), Qt::Key_Backspace);
        QCOMPARE(host().count(QStringLiteral("editorChanged")), 3);

        // While listening the editor is read-only, and typing into it changes nothing.
        panel().recording(true, false);
        QTest::keyClicks(panel().editor(), QStringLiteral("x"));
        // Only "a" is left from the typing earlier, since the "x" typed while listening is
        // ignored.
        QCOMPARE(panel().editorText(), QStringLiteral("a"));
        QCOMPARE(host().count(QStringLiteral("editorChanged")), 3);
    }

    void restoreBringsBackTheRawDictation()
    {
        panel().show(QuilMode::input, std::nullopt);
        panel().recording(true, false);
        // A formatted preview ends listening, shows the formatted text and keeps the raw text for
        // restore.
        panel().previewFormatted(QStringLiteral("嗯那个明天三点开会"), QStringLiteral("明天三点开会。"));
        QVERIFY(!panel().listening());
        QCOMPARE(panel().editorText(), QStringLiteral("明天三点开会。"));
        QVERIFY(shown(panel().restoreButton()));
        QCOMPARE(panel().statusText(), QuilPanel::formattedStatus);
        QVERIFY(panel().isVisible());

        // The controller is told before the text changes, so a polish still on its way is
        // dropped rather than landing on the restored text.
        QString textWhenTold;
        // The hook captures the editor text at the moment the host is told.
        host().during = [&](const QString &) { textWhenTold = panel().editorText(); };
        QTest::mouseClick(panel().restoreButton(), Qt::LeftButton);
        QCOMPARE(host().calls, QStringList{QStringLiteral("editorChanged")});
        QCOMPARE(textWhenTold, QStringLiteral("明天三点开会。"));
        QCOMPARE(panel().editorText(), QStringLiteral("嗯那个明天三点开会"));
        QCOMPARE(panel().statusText(), QuilPanel::restoredStatus);
        // After restoring, the button stays visible and the raw text is still kept as the
        // original.
        QVERIFY(shown(panel().restoreButton()));
        QCOMPARE(panel().original(), QStringLiteral("嗯那个明天三点开会"));

        // A new dictation forgets the raw text; so does a new session.
        panel().resetOriginal();
        QVERIFY(panel().restoreButton()->isHidden());
        QVERIFY(panel().original().isEmpty());
        panel().previewFormatted(QStringLiteral("原"), QStringLiteral("整"));
        panel().show(QuilMode::input, std::nullopt);
        QVERIFY(panel().restoreButton()->isHidden());
        QVERIFY(panel().original().isEmpty());
    }

    // The footer's buttons share its width equally, three of them while restore is hidden.
    void footerButtonsShareTheWidth()
    {
        panel().show(QuilMode::input, std::nullopt);
        QVERIFY(QTest::qWaitForWindowExposed(panel().window()));
        // Widths of the footer views that are not hidden, in layout order.
        const auto widths = [this] {
            QList<int> result;
            for (QWidget *view : panel().footer()->arrangedViews()) {
                if (!view->isHidden())
                    result << view->width();
            }
            return result;
        };
        const auto equalShares = [](const QList<int> &shares, int total, int count) {
            if (shares.size() != count)
                return false;
            // The views are separated by 12-pixel gaps. With a 462-pixel footer, three buttons get
            // (462 − 24) / 3 = 146 each and four get (462 − 36) / 4 = 106. Rounding is allowed one
            // pixel.
            const int expected = (total - 12 * (count - 1)) / count;
            for (int share : shares) {
                if (qAbs(share - expected) > 1)
                    return false;
            }
            return true;
        };
        // Pending layout requests are processed first, so the widths are current.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const int total = panel().footer()->width();
        // The footer is the 510-pixel window less a 24-pixel margin on each side.
        QCOMPARE(total, 510 - 2 * 24);
        QVERIFY2(equalShares(widths(), total, 3), qPrintable(QString::number(widths().size())));
        // A formatted preview shows the restore button, which makes a fourth view.
        panel().previewFormatted(QStringLiteral("原"), QStringLiteral("整"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QVERIFY(equalShares(widths(), total, 4));
    }

    void researchToggleStartsOffInEverySession()
    {
        panel().show(QuilMode::agent, std::nullopt);
        QCOMPARE(panel().researchButton()->title(), QuilPanel::researchOffTitle);
        QTest::mouseClick(panel().researchButton(), Qt::LeftButton);
        QVERIFY(panel().researchAllowed());
        QCOMPARE(panel().researchButton()->title(), QuilPanel::researchOnTitle);
        // When switched on, the button changes only its title, not its primary look.
        QVERIFY(!panel().researchButton()->isPrimary());
        QTest::mouseClick(panel().researchButton(), Qt::LeftButton);
        QVERIFY(!panel().researchAllowed());
        QCOMPARE(panel().researchButton()->title(), QuilPanel::researchOffTitle);
        QTest::mouseClick(panel().researchButton(), Qt::LeftButton);
        panel().show(QuilMode::agent, std::nullopt);
        // A new session turns research off even though it was on when the session was left.
        QVERIFY(!panel().researchAllowed());
        QCOMPARE(panel().researchButton()->title(), QuilPanel::researchOffTitle);
    }

    void attachSelection_data()
    {
        QTest::addColumn<std::optional<InputTarget>>("target");
        QTest::addColumn<int>("attached");
        QTest::addColumn<QString>("contextLine");

        // Letters with a combining accent: 9000 user-perceived characters in 18000 units.
        QString accented;
        for (int i = 0; i < 9000; ++i)
            accented += QStringLiteral("e\u0301");
        // The selection starts after the two-unit prefix and spans all 18000 units of the accented
        // run.
        const QString original = QStringLiteral("前文") + accented + QStringLiteral("后文");
        QTest::newRow("long selection")
            << std::optional<InputTarget>(targetIn(QStringLiteral("浏览器"), QStringLiteral("org.example.Browser"),
                                                   original, {2, accented.size()}))
            << 8000 << QStringLiteral("已附上 浏览器 中选中的 9000 字");
        QTest::newRow("short selection")
            << std::optional<InputTarget>(targetIn(QString(), QStringLiteral("org.example.Mail"),
                                                   QStringLiteral("你好世界"), {2, 2}))
            << 2 << QStringLiteral("已附上 org.example.Mail 中选中的 2 字");
        // A bare caret and a missing field both attach nothing.
        QTest::newRow("caret only") << std::optional<InputTarget>(targetIn(QStringLiteral("浏览器"), QString(),
                                                                           QStringLiteral("你好"), {2, 0}))
                                    << -1 << QString();
        QTest::newRow("no field") << std::optional<InputTarget>() << -1 << QString();
    }
    void attachSelection()
    {
        QFETCH(std::optional<InputTarget>, target);
        QFETCH(int, attached);
        QFETCH(QString, contextLine);

        panel().show(QuilMode::agent, target);
        // An earlier context is set first, so a refused attachment can be shown to leave it
        // untouched.
        panel().setContext(QStringLiteral("之前附上的"), QStringLiteral("memory:7"), QStringLiteral("memory"),
                           QStringLiteral("记忆"));
        QTest::mouseClick(panel().attachButton(), Qt::LeftButton);

        if (attached < 0) {
            QCOMPARE(panel().statusText(), QuilPanel::noSelectionStatus);
            QCOMPARE(panel().attachedContext(), QStringLiteral("之前附上的"));
            QCOMPARE(panel().contextSourceID(), QStringLiteral("memory:7"));
            QCOMPARE(panel().contextType(), QStringLiteral("memory"));
            QCOMPARE(panel().contextText(), QuilPanel::contextAttachedText);
            return;
        }
        const QString selected = target->selectedText();
        QCOMPARE(TextUnits::graphemeCount(panel().attachedContext()), attached);
        // The attached text is a prefix of the selection, cut at a grapheme boundary.
        QVERIFY(selected.startsWith(panel().attachedContext()));
        QCOMPARE(panel().contextType(), QStringLiteral("shared_text"));
        QCOMPARE(panel().contextSourceLabel(), target->source());
        const QString id = panel().contextSourceID();
        QVERIFY(id.startsWith(QuilPanel::selectionSourcePrefix));
        const QString uuid = id.mid(QuilPanel::selectionSourcePrefix.size());
        QVERIFY(Identifiers::isUuid(uuid));
        // The source ID is the prefix followed by an upper-case UUID.
        QCOMPARE(uuid, uuid.toUpper());
        QCOMPARE(panel().contextText(), contextLine);
        QVERIFY(shown(panel().contextLabel()));

        // Each attachment is a new source.
        QTest::mouseClick(panel().attachButton(), Qt::LeftButton);
        // A repeated attachment of the same selection still gets a fresh source ID.
        QVERIFY(panel().contextSourceID() != id);
    }

    void rememberKeepsALocalMemory_data()
    {
        QTest::addColumn<std::optional<InputTarget>>("target");
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("bundle");
        QTest::addColumn<QString>("storedOriginal");
        QTest::addColumn<bool>("edited");
        // Without a raw dictation the store keeps the text itself as the original.
        QTest::newRow("no field") << std::optional<InputTarget>() << QString() << QStringLiteral("Tavi Quil")
                                  << QString() << QStringLiteral("明天开会") << false;
        QTest::newRow("from an application, after a polish")
            << std::optional<InputTarget>(targetIn(QStringLiteral("文本编辑器"), QStringLiteral("org.example.Editor")))
            << QStringLiteral("嗯明天开会") << QStringLiteral("文本编辑器") << QStringLiteral("org.example.Editor")
            << QStringLiteral("嗯明天开会") << true;
    }
    void rememberKeepsALocalMemory()
    {
        QFETCH(std::optional<InputTarget>, target);
        QFETCH(QString, original);
        QFETCH(QString, source);
        QFETCH(QString, bundle);
        QFETCH(QString, storedOriginal);
        QFETCH(bool, edited);

        panel().show(QuilMode::input, target);
        // An empty `original` means a plain preview; otherwise the same text arrives as the polish
        // of `original`.
        if (original.isEmpty())
            panel().preview(QStringLiteral(" 明天开会 \n"), std::nullopt);
        else
            panel().previewFormatted(original, QStringLiteral(" 明天开会 \n"));
        QTest::mouseClick(panel().rememberButton(), Qt::LeftButton);

        QCOMPARE(m_store->state().memories.size(), 1);
        const MemoryEntry memory = m_store->state().memories.first();
        // The stored text is trimmed of the spaces and the line break.
        QCOMPARE(memory.text, QStringLiteral("明天开会"));
        QCOMPARE(memory.source, source);
        QCOMPARE(memory.sourceBundle, bundle);
        QCOMPARE(memory.origin, QStringLiteral("explicit_voice_or_text"));
        QCOMPARE(memory.state, QStringLiteral("saved"));
        QCOMPARE(memory.originalText, storedOriginal);
        QCOMPARE(memory.userEdited, edited);
        QVERIFY(memory.audioFiles.isEmpty());
        QCOMPARE(panel().statusText(), QuilPanel::rememberedStatus);
        // A successful save makes exactly one host call, refresh.
        QCOMPARE(host().calls, QStringList{QStringLiteral("refresh")});
        // The session goes on with the text in place.
        QCOMPARE(panel().editorText(), QStringLiteral(" 明天开会 \n"));
        QVERIFY(panel().isVisible());
    }

    void rememberShowsTheStoresRefusal()
    {
        panel().show(QuilMode::input, std::nullopt);
        // One character over the store's limit.
        const QString tooLong(LocalStore::memoryTextLimit + 1, QLatin1Char('a'));
        panel().preview(tooLong, std::nullopt);
        QTest::mouseClick(panel().rememberButton(), Qt::LeftButton);
        // The store's own refusal message becomes the status, and nothing is saved or refreshed.
        QCOMPARE(panel().statusText(), LocalStore::memoryTooLongMessage);
        QCOMPARE(panel().editorText(), tooLong);
        QVERIFY(m_store->state().memories.isEmpty());
        QVERIFY(host().calls.isEmpty());
    }

    void snapshotWritesThePanelAtTwiceItsSize()
    {
        panel().show(QuilMode::agent, std::nullopt);
        const QString path = m_dir->filePath(QStringLiteral("panel.png"));
        panel().snapshot(path);
        QImage image;
        QVERIFY(image.load(path, "PNG"));
        // The 510 × 610 agent window drawn at twice its size gives 1020 × 1220.
        QCOMPARE(image.size(), QSize(1020, 1220));
        // Outside the rounded corner the window is see-through; inside, the cream surface.
        QVERIFY(qAlpha(image.pixel(1, 1)) < 10);
        const QRgb inside = image.pixel(30, 600);
        QVERIFY(qAlpha(inside) > 240);
        QVERIFY(qAbs(qRed(inside) - 0xF6) <= 3 && qAbs(qGreen(inside) - 0xF1) <= 3 && qAbs(qBlue(inside) - 0xE8) <= 3);

        // A destination that cannot be written fails with the file system's reason.
        QFile blocker(m_dir->filePath(QStringLiteral("plain-file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The path goes through a plain file as if it were a directory, so the write cannot
        // succeed.
        QVERIFY_THROWS_EXCEPTION(Failure, panel().snapshot(blocker.fileName() + QStringLiteral("/panel.png")));
    }

    // The controller may end everything from inside a button's action: the panel must not
    // touch itself afterwards, and its window goes only once the click is over.
    void controllerMayDestroyThePanelFromAButton_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<Step>("press");
        // Each row pairs a press with the host call it makes.
        QTest::newRow("collapse") << "cancelQuil"
                                  << Step([](QuilPanel &p) { QTest::mouseClick(p.collapseButton(), Qt::LeftButton); });
        QTest::newRow("mode") << "modeChanged"
                              << Step([](QuilPanel &p) { QTest::mouseClick(p.modeButtons()[1], Qt::LeftButton); });
        QTest::newRow("restore") << "editorChanged" << Step([](QuilPanel &p) {
            p.previewFormatted(QStringLiteral("原"), QStringLiteral("整"));
            QTest::mouseClick(p.restoreButton(), Qt::LeftButton);
        });
        QTest::newRow("submit") << "commit" << Step([](QuilPanel &p) {
            p.preview(QStringLiteral("交给你"), std::nullopt);
            QTest::mouseClick(p.submitButton(), Qt::LeftButton);
        });
        QTest::newRow("remember") << "refresh" << Step([](QuilPanel &p) {
            p.preview(QStringLiteral("记住"), std::nullopt);
            QTest::mouseClick(p.rememberButton(), Qt::LeftButton);
        });
    }
    void controllerMayDestroyThePanelFromAButton()
    {
        QFETCH(QString, call);
        QFETCH(Step, press);
        panel().show(QuilMode::input, std::nullopt);
        // A QPointer still tells whether the window exists once the panel is gone: it turns null
        // when the window is deleted.
        const QPointer<QWidget> window = panel().window();
        host().during = [this, call](const QString &made) {
            // The panel is destroyed inside the host call that the pressed button makes.
            if (made == call)
                m_panel.reset();
        };
        press(panel());
        QVERIFY(!m_panel);
        QCOMPARE(host().count(call), 1);
        // The window is hidden right away, but it is deleted only when the deferred deletions run
        // below.
        QVERIFY(window && window->isHidden());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!window);
    }
};

QTEST_MAIN(TestQuilPanel)
#include "tst_quilpanel.moc"
