#pragma once

#include "chat/ChatOutbox.h"
#include "chat/DesktopChatAPI.h"
#include "chat/DesktopChatPort.h"
#include "chat/DesktopChatProactive.h"
#include "chat/DesktopChatStore.h"

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

// The chat below its page: binding to the signed-in account, the write rule of the chat
// document, loading threads, and the turn pipeline (send, recover, poll, stop, cancel, retry
// and resend as new). Every message is frozen and saved before it is sent, posted at most
// three times, and followed until the service reports it finished. Replies are applied only
// while the controller's generation and the account they were asked for are unchanged.
class DesktopChatController final : public QObject {
    Q_OBJECT

public:
    explicit DesktopChatController(DesktopChatPort port, QObject *parent = nullptr);
    ~DesktopChatController() override;

    // ---- State the page reads ----
    const std::optional<NativeSession> &owner() const { return m_owner; }
    const QJsonObject &data() const { return m_data; }
    const QString &currentThread() const { return m_currentThread; }
    const QString &draft() const { return m_draft; }
    const QString &notice() const { return m_notice; }
    bool busy() const { return m_busy; }
    qint64 generation() const { return m_generation; }
    qint64 composeNonce() const { return m_composeNonce; }
    bool publicResearch() const { return m_publicResearch; }
    const ChatOutbox::Proof &voiceProof() const { return m_voiceProof; }
    bool pollArmed() const { return m_poll.isActive(); }
    // The selected thread's pending record and snapshot, and any thread's pending record.
    std::optional<QJsonObject> pending() const { return item(m_currentThread); }
    std::optional<QJsonObject> snapshot() const;
    std::optional<QJsonObject> item(const QString &thread) const;

    // ---- Core ----
    std::optional<NativeSession> bind();
    // The account was dropped: forget it (the notice stays).
    void invalidate();
    // `session` is still the keychain's session and unexpired.
    bool current(const NativeSession &session) const;
    // The write rule: change a copy, check the owner, save, and only then take the copy.
    void mutate(const std::function<void(QJsonObject &)> &change);
    void put(const QJsonObject &record, const QString &thread);
    void fail(const ChatError &error);
    void refresh();
    void loadSelected();
    void apply(const QJsonObject &thread);

    // ---- Turns ----
    void submit();
    void recover(const QString &thread);
    void schedule();
    // The application's 20-second tick, and the one-shot poll.
    void backgroundPoll();

    // ---- Stop, retry, resend ----
    void stopTurn();
    void retryOriginal(const QString &thread);
    void resendAsNew(const QString &thread);

    // ---- Proactive suggestions ----
    // The client, made on first use.
    DesktopChatProactive &proactive();
    // Announces one suggestion the client handed over, while the client still allows it.
    void notifySuggestion(const QJsonObject &event);
    // A click on a suggestion's notification ("thread_id", "scope_hash").
    void openNotification(const NotificationUserInfo &userInfo);
    // Removes delivered suggestion notifications: those of every account but `excluding`,
    // or without it those of the bound account.
    void clearChatNotices(const std::optional<QString> &excluding);
    // Digest of the bound account's chat scope; names its files and its notifications.
    std::optional<QString> scopeDigest() const;

    // ---- Compose state the page forwards ----
    void editDraft(const QString &text);
    void setPublicResearch(bool on);
    void newThread();
    void pickThread(const QString &thread);
    // Saves the draft, voice proof and research flag of the selected thread; throws.
    void persistDraft();
    // Saves a draft whose delayed save is still waiting (before the account goes, at quit).
    void flushDraft();
    // A line for the status line that the page itself has to say (copied, saved, nothing to
    // list); the page redraws when it needs to.
    void setNotice(const QString &text) { m_notice = text; }

    // ---- Action cards and approvals (DesktopChatActions.cpp) ----
    // The card a list entry shows: the stored receipt when it is at least as new.
    QJsonObject shownAction(const QJsonObject &card) const;
    // Fetches the card's state now, asks the user to review it, freezes the approval on disk
    // and only then posts it. A stored approval is resent unchanged, never replaced.
    void approve(const QJsonObject &card);
    void queryAction(const QString &action, const QString &thread, const QString &turn);
    // Keeps the card as the action's receipt unless a newer one is stored; throws.
    void recordAction(const QJsonObject &card, const NativeSession &owner, const QString &thread,
                      const QString &turn, const QString &action);

    // ---- Synced mail (DesktopChatMail.cpp) ----
    // "邮箱与工具" and a card's "连接邮箱".
    void mailbox();
    void readMail(const NativeSession &session);
    // A chosen entry of the mail menu: preview, and on request its marked quote in the draft.
    void pickMail(const ChatMailItem &item);

private:
    void approvalFetched(const QJsonObject &card, const NativeSession &session, const QString &thread,
                         const QString &turn, const QString &action);
    void approvalAnswered(const ChatReply &reply, const NativeSession &session, const QString &thread,
                          const QString &turn, const QString &action);

private:
    // Handlers reach the controller through the argument only: they run later, and only
    // while the controller still exists.
    using Handler = std::function<void(DesktopChatController &self, const ChatReply &)>;

    // Sends through the client; the handler runs only while the reply is still wanted.
    void ask(const QString &path, const QString &method, const std::optional<QJsonObject> &body,
             const NativeSession &session, const QSet<int> &statuses, Handler handler,
             std::function<bool()> stillWanted = {});
    void paint();
    void failWith(const std::exception &error);
    void restoreCompose();
    QSet<QString> evictable(const QJsonObject &document) const;

    void loadThreads(const NativeSession &session, qint64 run);
    void ensureThread(const NativeSession &session, const QString &thread, bool confirmedMissing);
    void creationAccepted(const QJsonObject &record, const QString &thread, const NativeSession &session);
    void postPending(const NativeSession &session, const QString &thread);
    void recordFailure(const ChatError &error, const QString &thread);
    void applyTurn(const QJsonObject &turn, const QString &thread);
    void sendCancel(const NativeSession &session, const QString &thread);
    bool turnStopped(const QString &turn, const NativeSession &session) const;

    DesktopChatPort m_port;
    std::unique_ptr<DesktopChatAPI> m_api;
    // After the client: destroyed first, so a request it made never reaches it afterwards.
    std::unique_ptr<DesktopChatProactive> m_proactive;
    DesktopChatStore m_disk;
    std::optional<NativeSession> m_owner;
    QJsonObject m_data;
    QString m_currentThread;
    QString m_draft;
    QString m_notice;
    bool m_busy = false;
    qint64 m_generation = 0;
    qint64 m_composeNonce = 0;
    ChatOutbox::Proof m_voiceProof;
    bool m_publicResearch = false;
    QSet<QString> m_stoppedInMemory;
    QTimer m_poll;
    QTimer m_draftSave;

    // ---- Chat dictation (DesktopChatVoice.cpp) ----
public:
    // Where a running chat dictation must land: the account scope, the conversation and the
    // compose counter of the moment it was started.
    struct VoiceTarget {
        QString scope;
        QString thread;
        qint64 nonce = 0;
    };
    // The page's "说一句": a dictation into the current draft, through the input panel.
    void beginVoice();
    // A finished chat dictation: filled into the draft only while the account, conversation
    // and compose state are still those it was started for; never sent by itself.
    void receiveVoice(const QString &text, const std::optional<QString> &sessionID,
                      const std::optional<QString> &raw);
    const std::optional<VoiceTarget> &voiceTarget() const { return m_voiceTarget; }

private:
    std::optional<VoiceTarget> m_voiceTarget;
};
