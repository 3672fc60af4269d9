#include "voice/InputSession.h"

#include "BuildSettings.h"
#include "cloud/CloudGateway.h"
#include "cloud/TokenStore.h"
#include "shell/ShellServices.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"
#include "store/WalletRules.h"
#include "voice/AccessibilityBridge.h"
#include "voice/CloudDictation.h"
#include "voice/HotKeyController.h"
#include "voice/QuilPanel.h"
#include "voice/SpeechCapture.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

// Qt's single-shot timers, owned by `context` so that none fires after it is gone.
DelayedWork timerWork(QObject *context)
{
    return [context](std::chrono::milliseconds delay, std::function<void()> job) -> std::function<void()> {
        auto cancelled = std::make_shared<bool>(false);
        QTimer::singleShot(delay, context, [cancelled, job = std::move(job)] {
            if (!*cancelled)
                job();
        });
        return [cancelled] { *cancelled = true; };
    };
}

// How this program's own windows are told apart from the field being captured.
AccessibilityBridge::Self ownIdentity()
{
    QString identifier = QGuiApplication::desktopFileName();
    if (identifier.isEmpty())
        identifier = QString::fromLatin1(BuildSettings::bundleIdentifier);
    return {QCoreApplication::applicationPid(), identifier};
}


}

InputSession::InputSession(Parts parts, QObject *parent)
    : QObject(parent), m_store(parts.store), m_cloud(parts.cloud), m_hotKeys(parts.hotKeys), m_speech(parts.speech),
      m_shell(parts.shell)
{
    m_steady = parts.steady ? std::move(parts.steady) : SteadyClock([] { return std::chrono::steady_clock::now(); });
    m_delayedWork = parts.delayedWork ? std::move(parts.delayedWork) : timerWork(this);
    const DelayedWork work = m_delayedWork;
    AccessibilityBridge::Self self = ownIdentity();
    // The input panel, once clicked into, is the active window; the field its text is for is
    // still the one in the application under it. The bridge lives no longer than this.
    self.standsAside = [this](quint64 window) {
        if (!m_panel || !m_panel->isVisible())
            return false;
        const QWidget *panelWindow = m_panel->window();
        // Never asks for a native window that is not there yet: that would create one.
        if (!panelWindow || !panelWindow->testAttribute(Qt::WA_WState_Created) || panelWindow->internalWinId() == 0)
            return false;
        return quint64(panelWindow->internalWinId()) == window;
    };
    m_bridge = std::make_unique<AccessibilityBridge>(
        AccessibilityBridge::Platform{parts.windows, parts.accessibility, parts.paste, parts.clipboard},
        std::move(self), systemClock(), m_steady,
        // Nothing cancels the wait before writing; the bridge checks it is still there itself.
        [work](std::chrono::milliseconds delay, std::function<void()> job) { work(delay, std::move(job)); });
    wireSpeech();
}

InputSession::~InputSession() = default;

void InputSession::wireSpeech()
{
    QPointer<InputSession> weak(this);
    m_speech.onText = [weak](const QString &text) {
        if (weak)
            weak->panel().updateText(text);
    };
    m_speech.onLevel = [weak](double level) {
        if (weak)
            weak->panel().updateLevel(level);
    };
    m_speech.onReady = [weak] {
        // Locked or not is read now: a double press may have come while the microphone opened.
        if (weak)
            weak->panel().recording(true, weak->m_locked);
    };
    m_speech.onFinish = [weak](const QString &text, const std::optional<QString> &error) {
        if (weak)
            weak->speechFinished(text, error);
    };
}

QuilPanel &InputSession::panel()
{
    if (!m_panel)
        m_panel = std::make_unique<QuilPanel>(*this);
    return *m_panel;
}

bool InputSession::speechRunning() const { return m_speech.running(); }

void InputSession::cancelWork(std::function<void()> &work)
{
    // The handle stays: cancelling twice, or after the work ran, does nothing.
    if (work)
        work();
}

void InputSession::clearChatVoice()
{
    m_returningChatVoice = false;
    m_chatVoiceOwner.reset();
    m_chatVoiceRaw.reset();
    m_chatVoiceSession.reset();
}

void InputSession::showQuil(QuilMode mode, bool start, const QuilOpening &opening)
{
    clearChatVoice();
    ++m_generation;
    cancelWork(m_pendingRelease);
    m_speech.cancel();
    m_hotKeys.captureEscape(true);
    cancelWork(m_speechLimit);
    m_locked = false;
    // While the other application's field still has the focus, before the panel shows.
    const std::optional<InputTarget> target = m_bridge->capture();
    QuilPanel &quil = panel();
    quil.show(mode, target);
    quil.updateText(opening.prefill);
    quil.setContext(opening.context, opening.sourceID, opening.contextType, opening.sourceLabel);
    if (start)
        startSpeechFromPanel();
}

void InputSession::hotKey(quint32 id, bool down)
{
    if (id == HotKeyController::escapeKey) {
        if (down)
            cancelQuil();
        return;
    }
    const QuilMode mode = id == HotKeyController::inputKey ? QuilMode::input : QuilMode::agent;
    const std::chrono::steady_clock::time_point now = m_steady();

    if (down) {
        const bool doublePress = m_lastPress && now - *m_lastPress < doublePressWindow;
        m_lastPress = now;
        m_pressedAt = now;
        // A press while listening never opens a new session, whichever key it is.
        if (speechRunning()) {
            if (m_locked) {
                finishSpeech();
            } else if (doublePress) {
                cancelWork(m_pendingRelease);
                m_locked = true;
                panel().recording(true, true);
            }
            return;
        }
        showQuil(mode, true);
        return;
    }

    if (!speechRunning() || m_locked)
        return;
    if (!m_pressedAt || now - *m_pressedAt >= holdThreshold) {
        finishSpeech();
        return;
    }
    // A tap: listening goes on a moment longer, unless a second press locks it. An earlier
    // tap's finish is replaced here, not cancelled.
    QPointer<InputSession> weak(this);
    m_pendingRelease = m_delayedWork(tapFinishDelay, [weak] {
        if (weak)
            weak->finishSpeech();
    });
}

void InputSession::cancelQuil()
{
    clearChatVoice();
    ++m_generation;
    cancelWork(m_pendingRelease);
    cancelWork(m_speechLimit);
    m_speech.cancel();
    m_hotKeys.captureEscape(false);
    m_locked = false;
    if (m_panel)
        m_panel->hide();
}

void InputSession::modeChanged()
{
    clearChatVoice();
    ++m_generation;
    cancelWork(m_pendingRelease);
    cancelWork(m_speechLimit);
    m_speech.cancel();
    // Escape stays with the session, which goes on in the other mode.
    m_hotKeys.captureEscape(true);
    m_locked = false;
}

void InputSession::editorChanged() { ++m_generation; }

void InputSession::startSpeechFromPanel()
{
    ++m_generation;
    QuilPanel &quil = panel();
    // A paused recording has let go of the microphone; a running one holds it.
    if (recorderState && recorderState() == QLatin1String("recording")) {
        quil.message(microphoneBusyText);
        return;
    }
    quil.resetOriginal();
    quil.recording(true, m_locked);
    const DesktopSettings settings = m_store.state().settings;
    quil.message(settings.cloudSpeech ? cloudSpeechStartingText : systemSpeechStartingText);
    try {
        m_speech.start(settings.language, settings.preferOnDevice, settings.cloudSpeech);
    } catch (const Failure &failure) {
        const QString text = failure.description();
        // The session stays open for typing, and Escape still closes it.
        quil.preview(QString(), text);
        quil.message(text);
        m_hotKeys.captureEscape(true);
        return;
    }
    m_hotKeys.captureEscape(true);
    cancelWork(m_speechLimit);
    QPointer<InputSession> weak(this);
    m_speechLimit = m_delayedWork(speechLimit, [weak] {
        if (weak)
            weak->finishSpeech();
    });
}

void InputSession::finishSpeech()
{
    cancelWork(m_pendingRelease);
    cancelWork(m_speechLimit);
    // The status goes up before the stop: a dictation that ends within stop() itself must
    // not have its result's status overwritten by this one.
    panel().message(finishingText);
    m_speech.stop();
}

void InputSession::speechFinished(const QString &text, const std::optional<QString> &error)
{
    m_hotKeys.captureEscape(false);
    cancelWork(m_speechLimit);
    m_locked = false;

    // A complete cloud dictation is kept byte for byte: its text is what the service proves
    // a polish against. Anything else loses the blanks around it.
    const std::optional<QString> sessionID = m_speech.completedSessionID();
    const QString dictated = sessionID ? text : text.trimmed();
    QuilPanel &quil = panel();
    quil.keepOriginal(dictated);
    // What proves a chat dictation: only one that ended normally has any.
    if (m_returningChatVoice) {
        m_chatVoiceRaw = error ? std::nullopt : std::optional(dictated);
        m_chatVoiceSession = error ? std::nullopt : sessionID;
    }

    // Text that ended with an error is only ever shown for review.
    if (error) {
        quil.preview(dictated, error);
        return;
    }
    if (dictated.trimmed().isEmpty()) {
        quil.preview(QString(), noSpeechText);
        return;
    }

    const DesktopSettings settings = m_store.state().settings;
    if (settings.formatSpeech) {
        const quint64 generation = m_generation;
        quil.preview(dictated, std::nullopt);
        quil.message(polishingText);
        QPointer<InputSession> weak(this);
        // The polished (or the raw) text waits for the user's submit, in either mode.
        m_cloud.format(dictated, settings, sessionID, [weak, generation, dictated](Result<QString> result) {
            // Any new session, mode switch, edit, dictation or delivery since makes it stale.
            if (!weak || weak->m_generation != generation)
                return;
            if (result.ok())
                weak->panel().previewFormatted(dictated, result.value());
            else
                weak->panel().preview(dictated, result.error() + polishFailedSuffix);
        });
        return;
    }

    // A dictated task is never handed over without review.
    if (quil.mode() == QuilMode::agent || settings.previewBeforeInsert) {
        quil.preview(dictated, std::nullopt);
        return;
    }
    const std::optional<InputTarget> target = quil.target();
    commit(QuilSubmission{dictated, QuilMode::input, target, {}, {}, RecordValues::contextSharedText, {}, false});
}

void InputSession::commit(const QuilSubmission &submitted)
{
    // A copy first: the panel hands in its own fields, and ending the session resets them.
    const QuilSubmission submission = submitted;
    // A chat dictation's text goes back to the chat; a task handed over from it does not.
    const bool toChat = m_returningChatVoice && submission.mode == QuilMode::input;
    const std::optional<NativeSession> owner = m_chatVoiceOwner;
    const std::optional<QString> raw = m_chatVoiceRaw;
    const std::optional<QString> sessionID = m_chatVoiceSession;
    clearChatVoice();

    ++m_generation;
    // The session is over before the text goes anywhere.
    m_speech.cancel();
    m_hotKeys.captureEscape(false);
    if (m_panel)
        m_panel->hide();

    if (toChat) {
        // Only into the chat of the account it was dictated for, and only while that account
        // is still the keychain's, unexpired; otherwise nowhere.
        const std::optional<NativeSession> now = m_cloud.tokens().session();
        const Timestamp at = m_cloud.clock()();
        if (owner && now && WalletRules::same(*owner, *now, at) && now->expiresAt > at) {
            if (const auto returned = chatVoiceReturned)
                returned(submission.text, sessionID, raw);
        } else {
            m_shell.notice(chatAccountChangedText);
        }
        return;
    }

    if (submission.mode == QuilMode::input) {
        QPointer<InputSession> weak(this);
        // Filled in, pasted or only copied: the bridge's sentence says which.
        m_bridge->insert(submission.text, submission.target, [weak](const QString &sentence) {
            if (weak)
                weak->m_shell.notice(sentence);
        });
        return;
    }

    const QString source = !submission.sourceLabel.isEmpty() ? submission.sourceLabel
        : submission.target                                  ? submission.target->source()
                                                             : QuilPanel::defaultSource;
    QString id;
    try {
        // One save for the whole new task.
        id = m_store.addTask(submission.text, submission.context, source, [&submission](AgentTask &task) {
                        task.contextSourceID = submission.sourceID;
                        task.contextType = submission.contextType;
                        task.allowPublicResearch = submission.allowPublicResearch;
                    }).id;
    } catch (const Failure &failure) {
        // Nothing is sent; a draft saved before the failure stays in the list.
        m_shell.showError(failure.description());
        return;
    }
    if (const auto created = taskCreated)
        created(id);
}

void InputSession::startChatVoice()
{
    const std::optional<NativeSession> session = m_cloud.tokens().session();
    if (!session || !(session->expiresAt > m_cloud.clock()())) {
        if (const auto connect = connectCloud)
            connect();
        return;
    }
    // Opening a session forgets any earlier chat dictation: the new one is marked after it.
    showQuil(QuilMode::input, false);
    m_returningChatVoice = true;
    m_chatVoiceOwner = session;
    m_chatVoiceRaw.reset();
    m_chatVoiceSession.reset();
    startSpeechFromPanel();
}

void InputSession::openSubscription() { m_shell.openPage(QStringLiteral("subscription")); }

void InputSession::end()
{
    m_speech.cancel();
    cancelWork(m_speechLimit);
}
