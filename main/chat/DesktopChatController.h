#pragma once

#include "chat/ChatDocumentWriter.h"
#include "chat/ChatOutbox.h"
#include "chat/DesktopChatAPI.h"
#include "chat/DesktopChatPort.h"
#include "chat/DesktopChatProactive.h"
#include "chat/DesktopChatStore.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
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
    // What the pending message of a thread lets the user do now (its card's buttons).
    struct Offers {
        bool stop = false;   // the message can be stopped ("停止")
        bool check = false;  // asking the service about it can tell something ("核对原消息")
        bool retry = false;  // a retry would post the same message again ("重试同一条消息")
        bool resend = false; // it can only be sent again under a new id ("按新的聊天发送…")
        friend bool operator==(const Offers &, const Offers &) = default;
    };

    explicit DesktopChatController(DesktopChatPort port, QObject *parent = nullptr);
    ~DesktopChatController() override;

    // ---- State the page reads ----
    const std::optional<NativeSession> &owner() const { return m_owner; }
    const QJsonObject &data() const { return m_data; }
    // Rises whenever `data()` changes, so a page can tell an unchanged document at a glance.
    quint64 dataRevision() const { return m_dataRevision; }
    const QString &currentThread() const { return m_currentThread; }
    const QString &draft() const { return m_draft; }
    const QString &notice() const { return m_notice; }
    bool busy() const { return m_busy; }
    qint64 generation() const { return m_generation; }
    qint64 composeNonce() const { return m_composeNonce; }
    bool publicResearch() const { return m_publicResearch; }
    const ChatOutbox::Proof &voiceProof() const { return m_voiceProof; }
    bool pollArmed() const { return m_poll.isActive(); }
    // Requests sent and not answered yet.
    int requestsInFlight() const { return m_api->inFlight(); }
    // The selected thread's pending record and snapshot, and any thread's pending record.
    std::optional<QJsonObject> pending() const { return item(m_currentThread); }
    std::optional<QJsonObject> snapshot() const;
    std::optional<QJsonObject> item(const QString &thread) const;
    // What the thread's pending message offers; all false when it has none.
    Offers offers(const QString &thread) const;

    // ---- Core ----
    std::optional<NativeSession> bind();
    // The account was dropped: forget it (the notice stays). Waiting writes are finished first.
    void invalidate();
    // `session` is still the keychain's session and unexpired.
    bool current(const NativeSession &session) const;
    // Runs once the document holding every change made so far is on disk (with nothing, or
    // the sentence of the write that failed). Runs only while the account is still bound.
    using WriteDone = std::function<void(DesktopChatController &self, const std::optional<ChatError> &error)>;
    // The write rule: change a copy, check the owner, take the copy, and write it on the
    // writer's thread. Throws when the change or the owner check fails (nothing changes
    // then). A failed write puts the last document on disk back in memory and reaches
    // `done`, or the status line when there is no `done`.
    void mutate(const std::function<void(QJsonObject &)> &change, WriteDone done = {});
    // Stores the thread's pending record; writes nothing when the record is unchanged (then
    // `done` runs once what is already waiting is on disk).
    void put(const QJsonObject &record, const QString &thread, WriteDone done = {});
    void fail(const ChatError &error);
    void refresh();
    void loadSelected();
    void apply(const QJsonObject &thread);
    // Blocks until every write asked for is on disk (quit, account drop, tests).
    void flushWrites();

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
    // Saves the draft, voice proof and research flag of the selected thread when they differ
    // from the document; throws. Returns whether a write was queued.
    bool persistDraft(WriteDone done = {});
    // Saves a draft whose delayed save is still waiting, and waits until every write asked
    // for is on disk (before the account goes, at quit).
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
    struct PostWindow;
    struct Recovery {
        std::weak_ptr<int> alive;
        qint64 generation = 0;
    };
    struct Painted {
        quint64 revision = 0;
        QString notice;
        bool busy = false;
        qint64 generation = 0;
        QString currentThread;
        QString draft;
        bool bound = false;
        bool publicResearch = false;
        ChatOutbox::Proof voiceProof;
        friend bool operator==(const Painted &, const Painted &) = default;
    };

    // Sends through the client; the handler runs only while the reply is still wanted.
    void ask(const QString &path, const QString &method, const std::optional<QJsonObject> &body,
             const NativeSession &session, const QSet<int> &statuses, Handler handler,
             std::function<bool()> stillWanted = {});
    // Signals the page, only when something it shows changed.
    void paint();
    void failWith(const std::exception &error);
    void restoreCompose();
    void setData(const QJsonObject &document);
    // Takes `copy` as the document and queues its write for `owner`.
    void commit(const QJsonObject &copy, const NativeSession &owner, WriteDone done);
    void afterWrites(WriteDone done);
    void deliverWrites();
    void forgetWrites();
    std::optional<QJsonObject> draftDocument() const;
    void switchThread(const QString &id);
    void saveWaitingDraft();
    // Opens the time during which a post of the thread may be on its way: from the write
    // before it until its answer. A "not found" asked for in that time proves nothing.
    std::shared_ptr<PostWindow> openPost(const QString &thread);
    bool offersRetry(const QJsonObject &record) const;

    void loadThreads(const NativeSession &session, qint64 run);
    void ensureThread(const NativeSession &session, const QString &thread, bool confirmedMissing);
    void creationAccepted(const QJsonObject &record, const QString &thread, const NativeSession &session);
    void postPending(const NativeSession &session, const QString &thread);
    void turnPosted(const ChatReply &reply, const NativeSession &session, const QString &thread, const QString &turn);
    void recordFailure(const ChatError &error, const QString &thread);
    void applyTurn(const QJsonObject &turn, const QString &thread);
    void sendCancel(const NativeSession &session, const QString &thread);
    void cancelSent(const NativeSession &session, const QString &thread, const QString &turn, const QJsonObject &command);
    bool turnStopped(const QString &turn, const NativeSession &session) const;

    DesktopChatPort m_port;
    std::unique_ptr<DesktopChatAPI> m_api;
    // After the client: destroyed first, so a request it made never reaches it afterwards.
    std::unique_ptr<DesktopChatProactive> m_proactive;
    DesktopChatStore m_disk;
    std::optional<NativeSession> m_owner;
    QJsonObject m_data;
    // The last document known to be on disk; memory falls back to it when a write fails.
    QJsonObject m_saved;
    quint64 m_dataRevision = 0;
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
    std::optional<Painted> m_painted;
    // Writes: the binding they belong to, the last ticket asked for, and who waits for which.
    quint64 m_epoch = 0;
    quint64 m_lastTicket = 0;
    quint64 m_settledTicket = 0;
    QList<std::pair<quint64, WriteDone>> m_writeDones;
    // Per thread: posts that may be on their way, a count raised by each, and the recovery
    // in flight.
    QHash<QString, int> m_posting;
    QHash<QString, quint64> m_postSerial;
    QHash<QString, Recovery> m_recovering;
    // Last: it ends its thread before anything it reports to goes.
    std::unique_ptr<ChatDocumentWriter> m_writer;
};
