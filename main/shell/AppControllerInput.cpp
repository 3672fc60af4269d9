// The input session: opening, the hot-key gestures, dictation and its result.
#include "AppController.h"

#include "BuildSettings.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/QtClipboard.h"
#include "platform/linux/XTestPaste.h"
#include "platform/linux/XcbWindowManager.h"
#include "voice/AccessibilityBridge.h"
#include "voice/CloudDictation.h"
#include "voice/HotKeyController.h"
#include "voice/QuilPanel.h"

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

void AppController::setUpInput(AppControllerParts &parts)
{
    if (parts.speech) {
        m_speech = std::move(parts.speech);
    } else {
        SpeechPlatform speech = SpeechPlatform::desktop();
        speech.cloudDictation = CloudDictation::factory(CloudDictationServices::desktop(*m_cloud));
        m_speech = std::make_unique<SpeechCapture>(std::move(speech));
    }
    m_windows = parts.windows ? std::move(parts.windows) : std::make_unique<XcbWindowManager>();
    m_accessibility = parts.accessibility ? std::move(parts.accessibility) : std::make_unique<AtspiAccessibility>();
    m_paste = parts.paste ? std::move(parts.paste) : std::make_unique<XTestPaste>();
    m_clipboard = parts.clipboard ? std::move(parts.clipboard) : std::make_unique<QtClipboard>();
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
        AccessibilityBridge::Platform{*m_windows, *m_accessibility, *m_paste, *m_clipboard}, std::move(self),
        systemClock(), m_steady,
        // Nothing cancels the wait before writing; the bridge checks it is still there itself.
        [work](std::chrono::milliseconds delay, std::function<void()> job) { work(delay, std::move(job)); });
}

void AppController::wireSpeech()
{
    QPointer<AppController> weak(this);
    m_speech->onText = [weak](const QString &text) {
        if (weak)
            weak->panel().updateText(text);
    };
    m_speech->onLevel = [weak](double level) {
        if (weak)
            weak->panel().updateLevel(level);
    };
    m_speech->onReady = [weak] {
        // Locked or not is read now: a double press may have come while the microphone opened.
        if (weak)
            weak->panel().recording(true, weak->m_locked);
    };
    m_speech->onFinish = [weak](const QString &text, const std::optional<QString> &error) {
        if (weak)
            weak->speechFinished(text, error);
    };
}

QuilPanel &AppController::panel()
{
    if (!m_panel)
        m_panel = std::make_unique<QuilPanel>(*this);
    return *m_panel;
}

bool AppController::speechRunning() const { return m_speech->running(); }

void AppController::cancelWork(std::function<void()> &work)
{
    // The handle stays: cancelling twice, or after the work ran, does nothing.
    if (work)
        work();
}

void AppController::clearChatVoice()
{
    m_returningChatVoice = false;
    m_chatVoiceOwner.reset();
    m_chatVoiceRaw.reset();
    m_chatVoiceSession.reset();
}

void AppController::showQuil(QuilMode mode, bool start, const QString &prefill, const QString &context,
                             const QString &sourceID, const QString &contextType, const QString &sourceLabel)
{
    clearChatVoice();
    ++m_quilGeneration;
    cancelWork(m_pendingRelease);
    m_speech->cancel();
    m_hotKeys->captureEscape(true);
    cancelWork(m_speechLimit);
    m_locked = false;
    // While the other application's field still has the focus, before the panel shows.
    const std::optional<InputTarget> target = m_bridge->capture();
    QuilPanel &quil = panel();
    quil.show(mode, target);
    quil.updateText(prefill);
    quil.setContext(context, sourceID, contextType, sourceLabel);
    if (start)
        startSpeechFromPanel();
}

void AppController::hotKey(quint32 id, bool down)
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
        showQuil(mode, true, {}, {}, {}, RecordValues::contextSharedText, {});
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
    QPointer<AppController> weak(this);
    m_pendingRelease = m_delayedWork(tapFinishDelay, [weak] {
        if (weak)
            weak->finishSpeech();
    });
}

void AppController::cancelQuil()
{
    clearChatVoice();
    ++m_quilGeneration;
    cancelWork(m_pendingRelease);
    cancelWork(m_speechLimit);
    m_speech->cancel();
    m_hotKeys->captureEscape(false);
    m_locked = false;
    if (m_panel)
        m_panel->hide();
}

void AppController::modeChanged()
{
    clearChatVoice();
    ++m_quilGeneration;
    cancelWork(m_pendingRelease);
    cancelWork(m_speechLimit);
    m_speech->cancel();
    // Escape stays with the session, which goes on in the other mode.
    m_hotKeys->captureEscape(true);
    m_locked = false;
}

void AppController::editorChanged() { ++m_quilGeneration; }

void AppController::startSpeechFromPanel()
{
    ++m_quilGeneration;
    QuilPanel &quil = panel();
    // A paused recording has let go of the microphone; a running one holds it.
    if (recorderState() == QLatin1String("recording")) {
        quil.message(microphoneBusyText);
        return;
    }
    quil.resetOriginal();
    quil.recording(true, m_locked);
    const DesktopSettings settings = m_store.state().settings;
    quil.message(settings.cloudSpeech ? cloudSpeechStartingText : systemSpeechStartingText);
    try {
        m_speech->start(settings.language, settings.preferOnDevice, settings.cloudSpeech);
    } catch (const Failure &failure) {
        const QString text = failure.description();
        // The session stays open for typing, and Escape still closes it.
        quil.preview(QString(), text);
        quil.message(text);
        m_hotKeys->captureEscape(true);
        return;
    }
    m_hotKeys->captureEscape(true);
    cancelWork(m_speechLimit);
    QPointer<AppController> weak(this);
    m_speechLimit = m_delayedWork(speechLimit, [weak] {
        if (weak)
            weak->finishSpeech();
    });
}

void AppController::finishSpeech()
{
    cancelWork(m_pendingRelease);
    cancelWork(m_speechLimit);
    // The status goes up before the stop: a dictation that ends within stop() itself must
    // not have its result's status overwritten by this one.
    panel().message(finishingText);
    m_speech->stop();
}

void AppController::speechFinished(const QString &text, const std::optional<QString> &error)
{
    m_hotKeys->captureEscape(false);
    cancelWork(m_speechLimit);
    m_locked = false;

    // A complete cloud dictation is kept byte for byte: its text is what the service proves
    // a polish against. Anything else loses the blanks around it.
    const std::optional<QString> sessionID = m_speech->completedSessionID();
    const QString dictated = sessionID ? text : text.trimmed();
    QuilPanel &quil = panel();
    quil.keepOriginal(dictated);

    if (m_returningChatVoice) {
        if (error) {
            m_chatVoiceRaw.reset();
            m_chatVoiceSession.reset();
        } else {
            m_chatVoiceRaw = dictated;
            m_chatVoiceSession = sessionID;
        }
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
        const quint64 generation = m_quilGeneration;
        quil.preview(dictated, std::nullopt);
        quil.message(polishingText);
        QPointer<AppController> weak(this);
        // The polished (or the raw) text waits for the user's submit, in either mode.
        m_cloud->format(dictated, settings, sessionID, [weak, generation, dictated](Result<QString> result) {
            // Any new session, mode switch, edit, dictation or delivery since makes it stale.
            if (!weak || weak->m_quilGeneration != generation)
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
    commit(dictated, QuilMode::input, target, {}, {}, RecordValues::contextSharedText, {}, false);
}

void AppController::commit(const QString &textIn, QuilMode mode, const std::optional<InputTarget> &targetIn,
                           const QString &contextIn, const QString &sourceIDIn, const QString &contextTypeIn,
                           const QString &sourceLabelIn, bool allowPublicResearch)
{
    // Copies first: the panel hands in its own fields, and ending the session resets them.
    const QString text = textIn;
    const std::optional<InputTarget> target = targetIn;
    const QString context = contextIn;
    const QString sourceID = sourceIDIn;
    const QString contextType = contextTypeIn;
    const QString sourceLabel = sourceLabelIn;

    // Only the chat's own dictation would route the text back to the chat, and the chat is
    // not part of this build; its dictation state is still cleared here with the session.
    clearChatVoice();
    ++m_quilGeneration;
    // The session is over before the text goes anywhere.
    m_speech->cancel();
    m_hotKeys->captureEscape(false);
    if (m_panel)
        m_panel->hide();

    if (mode == QuilMode::input) {
        QPointer<AppController> weak(this);
        // Filled in, pasted or only copied: the bridge's sentence says which.
        m_bridge->insert(text, target, [weak](const QString &sentence) {
            if (weak)
                weak->notice(sentence);
        });
        return;
    }

    const QString source = !sourceLabel.isEmpty() ? sourceLabel : target ? target->source() : QuilPanel::defaultSource;
    QString id;
    try {
        id = m_store.addTask(text, context, source).id;
        m_store.updateTask(id, [&](AgentTask &task) {
            task.contextSourceID = sourceID;
            task.contextType = contextType;
            task.allowPublicResearch = allowPublicResearch;
        });
    } catch (const Failure &failure) {
        // Nothing is sent; a draft saved before the failure stays in the list.
        showError(failure.description());
        return;
    }
    syncTask(id);
}
