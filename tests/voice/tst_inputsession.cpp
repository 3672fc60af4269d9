// The input session over a pretend desktop and a clock that only the test moves: the hot-key
// gestures at their thresholds, Escape, the dictation limit, a start that fails, what becomes
// of a dictation's text, the wording polish against the fake service, the hand-over of a
// task, and a mode switch in the middle of dictation. The session is built over real hot
// keys, speech capture and gateway, each over its fake.
#include "voice/InputSession.h"

#include "FakeDesktop.h"
#include "FakeSecretStore.h"
#include "FakeService.h"
#include "FakeShellServices.h"
#include "InputTesting.h"
#include "TempStore.h"
#include "TestTokens.h"
#include "cloud/CloudGateway.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
#include "store/ProcessArguments.h"
#include "voice/AccessibilityBridge.h"
#include "voice/HotKeyController.h"
#include "voice/QuilPanel.h"
#include "voice/SpeechCapture.h"

#include <QtTest>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

constexpr quint32 inputKey = HotKeyController::inputKey;
constexpr quint32 agentKey = HotKeyController::agentKey;
constexpr quint32 escapeKey = HotKeyController::escapeKey;

const QString editorName = QStringLiteral("文本编辑器");
const QString polishingText = QStringLiteral("正在整理措辞 · 原话已保留 · 整理后由你确认");

// A session over a store in a private folder, with the keys free and taken as at launch, so
// Escape can be held, and the settings of a user who dictates in Chinese with the system
// recogniser and no review. The tasks it hands on are recorded.
struct Session : TempStore {
    FakeDesktop fakes;
    Desktop desktop = fakes.make(true);
    InputDesk desk;
    CloudGateway cloud{testTokenStore()};
    HotKeyController hotKeys{std::move(desktop.keys)};
    std::unique_ptr<SpeechCapture> speech;
    FakeShellServices shell;
    QStringList created;
    std::unique_ptr<InputSession> input;

    explicit Session(const QByteArray &stateJson = QByteArray()) : TempStore(stateJson)
    {
        desk.use(fakes);
        hotKeys.registerKeys();
        speech = std::make_unique<SpeechCapture>(desk.platform());
        input = std::make_unique<InputSession>(InputSession::Parts{
            *store, cloud, hotKeys, *speech, shell, *desktop.windows, *desktop.accessibility, *desktop.paste,
            *desktop.clipboard, FakeTimeline::clock(desk.time), FakeTimeline::work(desk.time)});
        input->taskCreated = [this](const QString &id) { created << id; };
    }

    ~Session()
    {
        input.reset();
        // Whatever was scheduled for deletion goes now, before the next test builds anew.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QuilPanel &panel() { return input->panel(); }
    FakeSpeechRecognizer *recognizer() { return desk.speech.recognizer.data(); }
    bool stopRequested() { return recognizer() && recognizer()->audioEnded; }
    void advance(std::chrono::milliseconds by) { desk.time->advance(by); }
    QString toast() { return shell.toast(); }
    void settings(const std::function<void(DesktopSettings &)> &change) { store->updateSettings(change); }
};

// One step of a gesture script: at a time (ms from the start), press ("p") or release ("r")
// a key, or start dictation from the menu's panel ("speak").
struct Step {
    int at = 0;
    QString action;
    quint32 key = 0;
};

// "p1@0 r1@210 p2@300 speak@0 final@400": action (with the key id for a press or release),
// '@', time in milliseconds. "final" is the recogniser's final words.
QList<Step> parseScript(const QString &script)
{
    QList<Step> steps;
    for (const QString &word : script.split(u' ', Qt::SkipEmptyParts)) {
        const QStringList parts = word.split(u'@');
        Step step;
        step.at = parts.at(1).toInt();
        if (parts.at(0) == QLatin1String("speak") || parts.at(0) == QLatin1String("final")) {
            step.action = parts.at(0);
        } else {
            step.action = parts.at(0).left(1);
            step.key = parts.at(0).mid(1).toUInt();
        }
        steps.append(step);
    }
    return steps;
}

using Arrange = std::function<void(Session &)>;

// A dictation by the service that the test ends.
class FakeDictation final : public DictationSession {
public:
    std::optional<QString> sessionID;
    bool stopped = false;

    void start(const QString &) override
    {
        if (const auto ready = onReady)
            ready();
    }
    void stop() override { stopped = true; }
    void cancel() override {}
    std::optional<QString> completedSessionID() const override { return sessionID; }
};

}

Q_DECLARE_METATYPE(QuilMode)
Q_DECLARE_METATYPE(Arrange)
Q_DECLARE_METATYPE(std::optional<FakeService::Reply>)

class InputSessionTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
        // No keychain of the user's: no account unless a test connects one.
        useKeychain(std::make_shared<FakeSecretStore>());
    }
    void cleanup()
    {
        m_service.reset();
        ServiceEndpoints::useBuiltInOrigins();
        useKeychain(nullptr);
    }

    void gestures_data();
    void gestures();
    void escapeOnlyCancelsOnItsPress();
    void openingCapturesTheFieldAndListens();
    void startThatFailsIsShownForReview_data();
    void startThatFailsIsShownForReview();
    void dictationResult_data();
    void dictationResult();
    void completeCloudDictationIsKeptAsItCame();
    void modeSwitchDropsTheDictation();
    void agentCommit_data();
    void agentCommit();
    void agentCommitThatCannotBeStored_data();
    void agentCommitThatCannotBeStored();
    void wordingPolish_data();
    void wordingPolish();
    void polishArrivingAfterAnEditIsDropped();

private:
    void connectService(Session &session);

    std::unique_ptr<FakeService> m_service;
};

void InputSessionTest::gestures_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("finishAt"); // when the dictation was asked to stop; -1: never
    QTest::addColumn<bool>("locked");
    QTest::addColumn<int>("sessions");

    QTest::newRow("held to the threshold: the release finishes") << "p1@0 r1@220" << 220 << false << 1;
    QTest::newRow("released just before: finishes 0.3 s later") << "p1@0 r1@210" << 510 << false << 1;
    QTest::newRow("second press 0.47 s after the first locks") << "p1@0 r1@200 p1@470 r1@520" << -1 << true << 1;
    QTest::newRow("second press at 0.48 s does not lock") << "p1@0 r1@200 p1@480" << 500 << false << 1;
    QTest::newRow("locked: the next press finishes") << "p1@0 r1@100 p1@300 r1@350 p1@2000 r1@2100" << 2000 << true << 1;
    QTest::newRow("locked: the other key's press finishes too") << "p1@0 r1@100 p1@300 p2@900" << 900 << true << 1;
    QTest::newRow("a press while listening never opens a session") << "p1@0 r1@100 p2@300" << -1 << true << 1;
    // Dictation started from the panel: the first press of the run is never a double press,
    // even on a clock that started a moment ago.
    QTest::newRow("panel-started, tapped key") << "speak@0 p1@100 r1@200" << 500 << false << 1;
    QTest::newRow("panel-started, held key") << "speak@0 p1@100 r1@400" << 400 << false << 1;
    QTest::newRow("held past the limit") << "p1@0" << 60000 << false << 1;
    QTest::newRow("locked past the limit") << "p1@0 r1@100 p1@200" << 60000 << true << 1;
    QTest::newRow("a release after the limit changes nothing") << "p1@0 r1@61000" << 60000 << false << 1;
    QTest::newRow("press after the result opens a new session") << "p1@0 r1@300 final@350 p1@400" << 300 << false << 2;
}

void InputSessionTest::gestures()
{
    QFETCH(QString, script);
    QFETCH(int, finishAt);
    QFETCH(bool, locked);
    QFETCH(int, sessions);
    Session s;
    // A clock that started just now: a "distant past" kept as zero would look recent.
    s.desk.time->now = std::chrono::steady_clock::time_point(0ms);
    s.desk.focusField();

    const QList<Step> steps = parseScript(script);
    // Long enough for a late finish to show, and past the limit when that is what ends it.
    const int end = std::max(steps.last().at + 1500, finishAt + 10);
    int finished = -1;
    int elapsed = 0;
    qsizetype next = 0;
    while (elapsed <= end) {
        while (next < steps.size() && steps.at(next).at == elapsed) {
            const Step &step = steps.at(next++);
            if (step.action == QLatin1String("speak")) {
                s.input->showQuil(QuilMode::input, false);
                s.input->startSpeechFromPanel();
            } else if (step.action == QLatin1String("final")) {
                s.recognizer()->finalText(QStringLiteral("好"));
            } else {
                s.input->hotKey(step.key, step.action == QLatin1String("p"));
            }
        }
        // A finished dictation is over for the gestures; a new one has its own recogniser.
        if (finished < 0 && s.stopRequested())
            finished = elapsed;
        if (s.desk.speech.recognizersMade > 1 && finished >= 0)
            break;
        s.advance(10ms);
        elapsed += 10;
    }
    QCOMPARE(finished, finishAt);
    QCOMPARE(s.desk.speech.recognizersMade, sessions);
    if (sessions == 1)
        QCOMPARE(s.input->listeningLocked(), locked);
    // One session at a time: the later key's press did not turn the session into agent mode.
    QCOMPARE(s.panel().mode(), QuilMode::input);
}

void InputSessionTest::escapeOnlyCancelsOnItsPress()
{
    Session s;
    s.desk.focusField();
    s.input->hotKey(inputKey, true);
    QVERIFY(s.input->speechRunning());
    QVERIFY(s.hotKeys.escapeHeld());
    QPointer<FakeSpeechRecognizer> recognizer = s.recognizer();

    s.input->hotKey(escapeKey, false);
    QVERIFY(s.input->speechRunning());
    QVERIFY(s.panel().isVisible());

    const quint64 generation = s.input->generation();
    s.input->hotKey(escapeKey, true);
    QVERIFY(!s.input->speechRunning());
    QVERIFY(!s.panel().isVisible());
    QVERIFY(!s.hotKeys.escapeHeld());
    QVERIFY(s.input->generation() > generation);
    // The cancelled dictation's late words go nowhere, and neither does its tap finish.
    if (recognizer)
        recognizer->finalText(QStringLiteral("迟到的话"));
    s.advance(1000ms);
    QVERIFY(!s.panel().isVisible());
    QCOMPARE(s.desk.clipboard->sets, 0);
}

void InputSessionTest::openingCapturesTheFieldAndListens()
{
    Session s;
    const auto field = s.desk.focusField(QStringLiteral("草稿"));
    s.settings([](DesktopSettings &settings) { settings.preferOnDevice = false; });

    s.input->hotKey(agentKey, true);
    QVERIFY(s.panel().isVisible());
    QCOMPARE(s.panel().mode(), QuilMode::agent);
    QVERIFY(s.panel().target());
    QCOMPARE(s.panel().target()->application.pid, InputDesk::editorPid);
    QCOMPARE(s.panel().target()->original, QStringLiteral("草稿"));
    QVERIFY(s.panel().listening());
    QVERIFY(s.hotKeys.escapeHeld());
    QVERIFY(s.recognizer());
    QCOMPARE(s.recognizer()->language, QStringLiteral("zh-CN"));
    QVERIFY(!s.recognizer()->requireOnDevice);
    QCOMPARE(s.desk.time->pending(), (QList<std::chrono::milliseconds>{InputSession::speechLimit}));
    QCOMPARE(field->writes, 0);
}

void InputSessionTest::startThatFailsIsShownForReview_data()
{
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("no recogniser for the language")
        << Arrange([](Session &s) {
               s.settings([](DesktopSettings &settings) { settings.language = QStringLiteral("fr-FR"); });
           })
        << QStringLiteral("系统语音识别暂时不可用，请检查语言或网络后重试。");
    QTest::newRow("no microphone")
        << Arrange([](Session &s) { s.desk.speech.microphonePresent = false; })
        << QStringLiteral("未找到可用麦克风。");
    QTest::newRow("cloud dictation not in this build")
        << Arrange([](Session &s) {
               s.settings([](DesktopSettings &settings) { settings.cloudSpeech = true; });
           })
        << QStringLiteral("此功能尚未在本版本提供。");
}

void InputSessionTest::startThatFailsIsShownForReview()
{
    QFETCH(Arrange, arrange);
    QFETCH(QString, sentence);
    Session s;
    s.desk.focusField();
    arrange(s);
    s.input->hotKey(inputKey, true);
    QVERIFY(!s.input->speechRunning());
    QVERIFY(s.panel().isVisible());
    QVERIFY(!s.panel().listening());
    QCOMPARE(s.panel().editorText(), QString());
    QCOMPARE(s.panel().statusText(), sentence);
    // Still a session: Escape closes it, and no limit runs.
    QVERIFY(s.hotKeys.escapeHeld());
    QVERIFY(s.desk.time->pending().isEmpty());
    // Its release has no dictation to finish.
    s.input->hotKey(inputKey, false);
    s.advance(1000ms);
    QCOMPARE(s.panel().statusText(), sentence);
}

void InputSessionTest::dictationResult_data()
{
    QTest::addColumn<quint32>("key");
    QTest::addColumn<bool>("previewFirst");
    QTest::addColumn<QString>("partial");
    QTest::addColumn<QString>("finalText"); // empty with an error
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("editor");   // what the panel shows; empty when it is gone
    QTest::addColumn<QString>("status");   // the status to check, if any
    QTest::addColumn<QString>("field");    // the other application's field afterwards

    const QString none;
    QTest::newRow("written at once, blanks trimmed")
        << inputKey << false << none << QStringLiteral(" \n你好世界\t ") << none << none << none << QStringLiteral("草稿你好世界");
    QTest::newRow("review setting holds it")
        << inputKey << true << none << QStringLiteral(" 你好世界 ") << none << QStringLiteral("你好世界") << none
        << QStringLiteral("草稿");
    QTest::newRow("a task is always reviewed")
        << agentKey << false << none << QStringLiteral("订明天的会议室 ") << none << QStringLiteral("订明天的会议室") << none
        << QStringLiteral("草稿");
    QTest::newRow("nothing clear was heard")
        << inputKey << false << none << QStringLiteral(" \n ") << none << none << QStringLiteral("没有收到清楚的语音。可再说一次，或手动输入。")
        << QStringLiteral("草稿");
    // The panel shows only the end of a live text this long; the final text is written whole.
    const QString huge = QString(300000, QLatin1Char('a')) + QStringLiteral("的结尾");
    QTest::newRow("a huge live text is written whole")
        << inputKey << false << huge << huge << none << none << none << QStringLiteral("草稿") + huge;
    QTest::newRow("an error keeps the words for review")
        << inputKey << false << QStringLiteral("你好") << none << QStringLiteral("network down") << QStringLiteral("你好")
        << QStringLiteral("语音识别中断：network down") << QStringLiteral("草稿");
}

void InputSessionTest::dictationResult()
{
    QFETCH(quint32, key);
    QFETCH(bool, previewFirst);
    QFETCH(QString, partial);
    QFETCH(QString, finalText);
    QFETCH(QString, error);
    QFETCH(QString, editor);
    QFETCH(QString, status);
    QFETCH(QString, field);
    Session s;
    s.settings([&](DesktopSettings &settings) { settings.previewBeforeInsert = previewFirst; });
    const auto target = s.desk.focusField(QStringLiteral("草稿"));
    s.input->hotKey(key, true);
    QVERIFY(s.recognizer());
    if (!partial.isEmpty())
        s.recognizer()->partial(partial);
    if (error.isEmpty()) {
        // A tap: the dictation stops 0.3 s after the release, then the final words come.
        s.input->hotKey(key, false);
        s.advance(400ms);
        QVERIFY(s.stopRequested());
        s.recognizer()->finalText(finalText);
    } else {
        s.recognizer()->fail(error);
    }
    // The end of a dictation gives Escape back and ends its limit.
    QVERIFY(!s.hotKeys.escapeHeld());
    QVERIFY(!s.desk.time->pending().contains(InputSession::speechLimit));

    // The wait before writing, once the editor is back in front.
    s.advance(AccessibilityBridge::settleDelay);
    const bool delivered = field != QStringLiteral("草稿");
    QCOMPARE(s.panel().isVisible(), !delivered);
    if (!delivered)
        QCOMPARE(s.panel().editorText(), editor);
    if (!status.isEmpty())
        QCOMPARE(s.panel().statusText(), status);
    QCOMPARE(target->text, field);
    QCOMPARE(s.toast(), delivered ? QStringLiteral("已填入 文本编辑器，由你发送。") : QString());
}

void InputSessionTest::completeCloudDictationIsKeptAsItCame()
{
    Session s;
    QPointer<FakeDictation> dictation;
    s.desk.cloudDictation = [&]() -> std::unique_ptr<DictationSession> {
        auto made = std::make_unique<FakeDictation>();
        dictation = made.get();
        return made;
    };
    s.settings([](DesktopSettings &settings) {
        settings.cloudSpeech = true;
        settings.previewBeforeInsert = true;
    });
    s.desk.focusField();
    s.input->hotKey(inputKey, true);
    QVERIFY(dictation);
    s.advance(300ms);
    s.input->hotKey(inputKey, false);
    QVERIFY(dictation->stopped);
    // The service proves a polish against exactly this text, blanks included.
    dictation->sessionID = QStringLiteral("DICTATION-1");
    dictation->onFinish(QStringLiteral(" 你好，世界 \n"), std::nullopt);
    QCOMPARE(s.panel().editorText(), QStringLiteral(" 你好，世界 \n"));
    QCOMPARE(s.panel().original(), QStringLiteral(" 你好，世界 \n"));
}

void InputSessionTest::modeSwitchDropsTheDictation()
{
    Session s;
    const auto field = s.desk.focusField(QStringLiteral("草稿"));
    s.input->hotKey(inputKey, true);
    s.input->hotKey(inputKey, false); // a tap: its finish is pending
    QPointer<FakeSpeechRecognizer> recognizer = s.recognizer();
    const quint64 generation = s.input->generation();

    s.panel().switchMode(QuilMode::agent);
    QVERIFY(!s.input->speechRunning());
    QVERIFY(recognizer.isNull() || recognizer->cancelled);
    QVERIFY(s.input->generation() > generation);
    QVERIFY(s.hotKeys.escapeHeld());
    QVERIFY(s.panel().isVisible());
    QCOMPARE(s.panel().mode(), QuilMode::agent);
    QVERIFY(s.desk.time->pending().isEmpty());
    // Neither the late words nor the tap's finish reach anything.
    if (recognizer)
        recognizer->finalText(QStringLiteral("迟到的话"));
    s.advance(1000ms);
    QCOMPARE(s.panel().editorText(), QString());
    QCOMPARE(field->text, QStringLiteral("草稿"));
    QVERIFY(s.hotKeys.escapeHeld());
}

void InputSessionTest::agentCommit_data()
{
    QTest::addColumn<bool>("withTarget");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("source");
    QTest::newRow("the label given") << true << QStringLiteral("我的记忆") << QStringLiteral("我的记忆");
    QTest::newRow("the captured application") << true << QString() << editorName;
    QTest::newRow("neither") << false << QString() << QStringLiteral("Tavi Quil");
}

void InputSessionTest::agentCommit()
{
    QFETCH(bool, withTarget);
    QFETCH(QString, label);
    QFETCH(QString, source);
    Session s;
    if (withTarget)
        s.desk.focusField();
    s.input->showQuil(QuilMode::agent, false);
    const quint64 generation = s.input->generation();
    s.input->commit(QuilSubmission{QStringLiteral("整理本周的会议纪要"), QuilMode::agent, s.panel().target(),
                                         QStringLiteral("上周纪要"), QStringLiteral("MEM-1"), QStringLiteral("memory"), label,
                                         true});

    QVERIFY(!s.panel().isVisible());
    QVERIFY(!s.hotKeys.escapeHeld());
    QVERIFY(s.input->generation() > generation);
    QVERIFY(s.shell.errors.isEmpty());
    QCOMPARE(s.store->state().tasks.size(), 1);
    const AgentTask task = s.store->state().tasks.first();
    // Handed on to be sent.
    QCOMPARE(s.created, QStringList{task.id});
    QCOMPARE(task.text, QStringLiteral("整理本周的会议纪要"));
    QCOMPARE(task.context, QStringLiteral("上周纪要"));
    QCOMPARE(task.source, source);
    QCOMPARE(task.contextSourceID, QStringLiteral("MEM-1"));
    QCOMPARE(task.contextType, QStringLiteral("memory"));
    QVERIFY(task.allowPublicResearch);
    QCOMPARE(s.desk.clipboard->sets, 0);
}

void InputSessionTest::agentCommitThatCannotBeStored_data()
{
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QString>("text");
    QTest::newRow("blank text") << QByteArray() << QStringLiteral("  ");
    QTest::newRow("unreadable store") << QByteArray("{\"tasks\": [") << QStringLiteral("整理纪要");
}

void InputSessionTest::agentCommitThatCannotBeStored()
{
    QFETCH(QByteArray, state);
    QFETCH(QString, text);
    Session s(state);
    s.input->showQuil(QuilMode::agent, false);
    s.input->commit(QuilSubmission{text, QuilMode::agent, std::nullopt, {}, {}, QStringLiteral("shared_text"), {}, false});
    QCOMPARE(s.shell.errors.size(), 1);
    QCOMPARE(s.shell.errors.first(), s.store->readError() ? *s.store->readError() : LocalStore::taskInvalidMessage);
    if (!s.store->readError())
        QVERIFY(s.store->state().tasks.isEmpty());
    // The session is over all the same.
    QVERIFY(!s.panel().isVisible());
    QVERIFY(s.created.isEmpty());
}

void InputSessionTest::connectService(Session &session)
{
    m_service = std::make_unique<FakeService>();
    QVERIFY(m_service->isListening());
    QVERIFY(ServiceEndpoints::useLoopbackOrigin(m_service->url()));
    tokens().save(FakeService::sessionFor(m_service->addAccount(), Timestamp::now().addingSeconds(3600)));
    session.settings([](DesktopSettings &settings) { settings.formatSpeech = true; });
}

void InputSessionTest::wordingPolish_data()
{
    QTest::addColumn<std::optional<FakeService::Reply>>("answer");
    QTest::addColumn<QString>("editor");
    QTest::addColumn<QString>("status");
    QTest::newRow("polished") << std::optional<FakeService::Reply>() << QStringLiteral("明天上午十点开会。")
                              << QStringLiteral("已整理措辞。请检查后确认；可随时恢复原话。");
    QTest::newRow("service refuses") << std::optional(FakeService::Reply::error(402, QStringLiteral("subscription_required")))
                                     << QStringLiteral("明天 上午 十点 开会")
                                     << QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。")
                                            + QStringLiteral(" 原话已保留，请检查后填入。");
}

void InputSessionTest::wordingPolish()
{
    QFETCH(std::optional<FakeService::Reply>, answer);
    QFETCH(QString, editor);
    QFETCH(QString, status);
    Session s;
    connectService(s);
    m_service->setFormattedText(QStringLiteral("明天上午十点开会。"));
    if (answer)
        m_service->answer("POST", QStringLiteral("/dictations/format"), *answer);
    const auto field = s.desk.focusField(QStringLiteral("草稿"));

    s.input->hotKey(inputKey, true);
    s.advance(300ms);
    s.input->hotKey(inputKey, false);
    s.recognizer()->finalText(QStringLiteral(" 明天 上午 十点 开会 "));
    // The raw words are shown while the service works, and kept for restoring.
    QCOMPARE(s.panel().editorText(), QStringLiteral("明天 上午 十点 开会"));
    QCOMPARE(s.panel().statusText(), polishingText);
    QTRY_COMPARE(s.panel().statusText(), status);
    QCOMPARE(s.panel().editorText(), editor);
    QCOMPARE(s.panel().original(), QStringLiteral("明天 上午 十点 开会"));
    // Whatever came back waits for the user's submit.
    s.advance(1000ms);
    QVERIFY(s.panel().isVisible());
    QCOMPARE(field->text, QStringLiteral("草稿"));
}

void InputSessionTest::polishArrivingAfterAnEditIsDropped()
{
    Session s;
    connectService(s);
    m_service->setFormattedText(QStringLiteral("过时的整理"));
    m_service->hold("POST", QStringLiteral("/dictations/format"));
    s.input->hotKey(inputKey, true);
    s.advance(300ms);
    s.input->hotKey(inputKey, false);
    s.recognizer()->finalText(QStringLiteral("原话"));
    QTRY_COMPARE(m_service->heldCount(), 1);

    // The user edits the text while the polish is on its way.
    s.input->editorChanged();
    m_service->releaseHeld();
    // A request sent after the release is answered after it: once its reply is in, so is
    // the polish's.
    bool probed = false;
    s.cloud.format(QStringLiteral("探针"), s.store->state().settings, std::nullopt,
                          [&](const Result<QString> &) { probed = true; });
    QTRY_VERIFY(probed);
    QCoreApplication::processEvents();
    QCOMPARE(s.panel().editorText(), QStringLiteral("原话"));
    QCOMPARE(s.panel().statusText(), polishingText);
}

QTEST_MAIN(InputSessionTest)
#include "tst_inputsession.moc"
