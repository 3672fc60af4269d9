#pragma once

#include "voice/InputTarget.h"
#include "voice/QuilMode.h"
#include "voice/QuilPanelHost.h"

#include "store/NativeSession.h"
#include "store/Records.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AccessibilityBridge;
class Accessibility;
class CloudGateway;
class Clipboard;
class HotKeyController;
class LocalStore;
class QuilPanel;
class ShellServices;
class SpeechCapture;
class SyntheticPaste;
class WindowManager;

// Runs `job` once, on the main thread, `delay` from now, unless the returned function is
// called first (calling it later does nothing).
using DelayedWork = std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> job)>;

// How an input session opens: the text already in the panel and the context it carries.
struct QuilOpening {
    QString prefill;
    QString context;
    QString sourceID;
    QString contextType = RecordValues::contextSharedText;
    QString sourceLabel;
};

// One input session at a time: the panel, the hot-key gestures that open and finish it,
// dictation with its limit, the wording polish, and delivering the result into the captured
// field or as a new task for Tavi. Everything runs on the main thread; every delayed step
// holds the session weakly and is dropped when a later generation has begun.
class InputSession final : public QObject, public QuilPanelHost {
    Q_OBJECT
public:
    struct Parts {
        LocalStore &store;
        CloudGateway &cloud;
        HotKeyController &hotKeys;
        SpeechCapture &speech;
        ShellServices &shell;
        WindowManager &windows;
        Accessibility &accessibility;
        SyntheticPaste &paste;
        Clipboard &clipboard;
        // The steady time of the gestures and of a captured field's age, and the delayed work
        // of the session. Empty: std::chrono::steady_clock and Qt's single-shot timers.
        SteadyClock steady;
        DelayedWork delayedWork;
    };
    explicit InputSession(Parts parts, QObject *parent = nullptr);
    ~InputSession() override;

    // The live recorder's state ("idle" without one): a running recording holds the microphone.
    std::function<QString()> recorderState;
    // A task was stored from the panel's agent mode; it is to be sent now.
    std::function<void(const QString &taskID)> taskCreated;
    // Starts connecting an account: a chat dictation asked for without a usable one.
    std::function<void()> connectCloud;
    // A chat dictation was confirmed while its account is still the keychain's: its text, the
    // cloud dictation's session id and the raw dictated text (each absent when there is none)
    // go back to the chat, whose page then opens.
    std::function<void(const QString &text, const std::optional<QString> &sessionID,
                       const std::optional<QString> &raw)>
        chatVoiceReturned;

    // A press or release of one of the global keys.
    void hotKey(quint32 id, bool down);
    // Opens a new session of the input panel, capturing the focused field first; with
    // `start`, dictation begins at once.
    void showQuil(QuilMode mode, bool start, const QuilOpening &opening = {});
    // Ends the session without a result and hides the panel.
    void cancelQuil() override;
    // The panel switches between input and agent: the dictation is dropped, the panel stays.
    void modeChanged() override;
    // The user edited the panel's text: a wording polish still on its way is dropped.
    void editorChanged() override;
    // Starts dictation for the open panel, at most until speechLimit.
    void startSpeechFromPanel() override;
    // Asks the running dictation to end; its text arrives in speechFinished().
    void finishSpeech() override;
    bool speechRunning() const override;
    // The end of a dictation: its final (or last live) text, and the user sentence when it
    // did not end normally. Reviews the text, polishes it first, or writes it at once.
    void speechFinished(const QString &text, const std::optional<QString> &error);
    // Ends the session and delivers the text: into the captured field (mode input) or as a
    // new task for Tavi (mode agent).
    void commit(const QuilSubmission &submission) override;
    // The chat page's dictation into its draft: opens the panel for input and listens; the
    // text it ends with goes back to the chat instead of another application. Without a
    // usable account, connecting one starts instead.
    void startChatVoice();
    // The open session's text goes back to the chat.
    bool returningChatVoice() const { return m_returningChatVoice; }
    void openSubscription() override;
    void refresh() override {}
    LocalStore &store() override { return m_store; }
    // The application is quitting: a dictation in progress ends without a result.
    void end();

    // Built with the first session and kept for the life of the session object.
    QuilPanel &panel();
    bool hasPanel() const { return bool(m_panel); }
    AccessibilityBridge &bridge() { return *m_bridge; }
    // Raised by every change of session; a late result made under another value is dropped.
    quint64 generation() const { return m_generation; }
    // Listening was locked by a double press: releases do not finish it.
    bool listeningLocked() const { return m_locked; }

    // A press held at least this long is push-to-talk: its release finishes at once.
    static constexpr std::chrono::milliseconds holdThreshold{220};
    // After a shorter tap, dictation finishes this long after the release.
    static constexpr std::chrono::milliseconds tapFinishDelay{300};
    // A second press sooner than this after the previous one locks listening.
    static constexpr std::chrono::milliseconds doublePressWindow{480};
    // Dictation finishes by itself this long after it started.
    static constexpr std::chrono::milliseconds speechLimit{60000};

    static inline const QString microphoneBusyText =
        QStringLiteral("现场记忆正在使用麦克风。请先从系统托盘暂停，再开始输入。");
    static inline const QString cloudSpeechStartingText = QStringLiteral("正在连接云端语音 · 就绪前麦克风保持关闭");
    static inline const QString systemSpeechStartingText = QStringLiteral("正在准备系统语音…");
    static inline const QString finishingText = QStringLiteral("正在整理刚才的话…");
    static inline const QString noSpeechText = QStringLiteral("没有收到清楚的语音。可再说一次，或手动输入。");
    static inline const QString polishingText = QStringLiteral("正在整理措辞 · 原话已保留 · 整理后由你确认");
    static inline const QString polishFailedSuffix = QStringLiteral(" 原话已保留，请检查后填入。");
    static inline const QString chatAccountChangedText = QStringLiteral("账号已变化，语音未填入新的对话。");

private:
    void wireSpeech();
    // Everything a change of session ends: the pending finish, the limit, the dictation.
    void endListening();
    static void cancelWork(std::function<void()> &work);
    // Forgets that the session's text goes back to the chat, and for whom.
    void clearChatVoice();

    LocalStore &m_store;
    CloudGateway &m_cloud;
    HotKeyController &m_hotKeys;
    SpeechCapture &m_speech;
    ShellServices &m_shell;
    std::unique_ptr<AccessibilityBridge> m_bridge;
    std::unique_ptr<QuilPanel> m_panel;
    SteadyClock m_steady;
    DelayedWork m_delayedWork;
    bool m_locked = false;
    // The last press and the one before it; absent stands for the distant past, so the
    // first press of a run is never a double press.
    std::optional<std::chrono::steady_clock::time_point> m_pressedAt;
    std::optional<std::chrono::steady_clock::time_point> m_lastPress;
    // Cancels the finish scheduled after the last short tap (earlier taps' finishes still run).
    std::function<void()> m_pendingRelease;
    // Cancels the running dictation's limit.
    std::function<void()> m_speechLimit;
    quint64 m_generation = 0;
    // A chat dictation: its text goes back to the chat, for the account it was started for,
    // with the proof of the dictation (its raw text and cloud session id) once it ended.
    bool m_returningChatVoice = false;
    std::optional<NativeSession> m_chatVoiceOwner;
    std::optional<QString> m_chatVoiceRaw;
    std::optional<QString> m_chatVoiceSession;
};
