#pragma once

#include "chat/DesktopChatError.h"
#include "store/NativeSession.h"
#include "store/Timestamp.h"

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

// The proactive-suggestion client of the chat, for one account at a time. It keeps the
// account's consent, feed position, events, read receipts and outstanding consent change in
// a state file, and a stop or pause also in a small stop record written before anything is
// sent. It never shows anything itself: the service, the keychain session, the notifications
// and the page are reached through the callbacks it is built with.
//
// It stays muted (no notification) unless a consent change made on this computer was
// confirmed by the service and that consent is still active; a consent adopted from another
// device, a foreign state file and every failure keep it muted.
//
// Memory changes only after the disk took them: each change is made on a copy of the state,
// saved, and adopted only when the save succeeded, so a failed save leaves the feed position
// and the offered events as they were and the events come again.
class DesktopChatProactive final : public QObject {
    Q_OBJECT

public:
    using Completion = std::function<void(ChatReply)>;
    using Request = std::function<void(const QString &path, const QString &method, const std::optional<QJsonObject> &body,
                                       const NativeSession &owner, const QSet<int> &statuses, Completion completion)>;

    struct Setup {
        // The application's data folder; the files go to its "ChatProactive" folder.
        QString dataDirectory;
        Request request;
        // The keychain's session now, expired or not.
        std::function<std::optional<NativeSession>()> currentOwner;
        // Shows one suggestion (the candidate carries "_scope" and "_epoch").
        std::function<void(const QJsonObject &candidate)> notify;
        std::function<void()> changed;
        // Writes one file in one step; throws. Default: an atomic write with mode 0600.
        std::function<void(const QByteArray &bytes, const QString &path)> write;
        Clock clock = systemClock();
        // The identifier of the system's current time zone.
        std::function<QString()> timeZone;
        std::chrono::milliseconds refreshInterval{20000};
        // Pages one poll walks at most before it gives up for this run.
        int maxPagesPerPoll = 100;
    };

    static inline constexpr qint64 maxStateBytes = 2'097'152;
    static inline constexpr qint64 maxStopBytes = 10'000;
    static inline constexpr int maxEvents = 1000;

    explicit DesktopChatProactive(Setup setup, QObject *parent = nullptr);
    ~DesktopChatProactive() override;

    // ---- What the chat reads ----
    QJsonObject policySnapshot() const;
    bool isLocallyMuted() const;
    const QString &lastError() const { return m_lastError; }
    void setLastError(const QString &text) { m_lastError = text; }
    // Stored events whose "unread" is true.
    int unreadCount() const;
    // The stored event's "unread" for the id (any case); nothing when no event is stored.
    std::optional<bool> unread(const QString &messageID) const;
    const QJsonObject &state() const { return m_state; }
    const std::optional<NativeSession> &owner() const { return m_owner; }
    bool storageHealthy() const { return m_storageHealthy; }
    qint64 epoch() const { return m_epoch; }
    bool refreshing() const { return m_refreshing; }
    bool timerActive() const { return m_timer.isActive(); }

    // ---- Lifecycle ----
    void start(const NativeSession &owner);
    // Forgets the bound account in memory; both files stay.
    void invalidate();

    // ---- Consent ----
    void refresh(const NativeSession &owner);
    void setEnabled(bool enabled, bool paused, qint64 durationHours, const NativeSession &owner,
                    Completion completion = {});
    void stop(const NativeSession &owner, Completion completion = {});

    // ---- Feed ----
    void markRead(const QStringList &messageIDs, const NativeSession &owner);
    bool mayNotify(const QJsonObject &candidate) const;

    // The files of a session: <folder>/<scope digest>.json and .muted.
    QString statePath(const NativeSession &session) const;
    QString stopPath(const NativeSession &session) const;
    // lower(user):lower(workspace), hashed: the digest naming the account's files.
    static QString digest(const NativeSession &session);

private:
    using Finished = std::function<void()>;

    void bind(const NativeSession &session);
    bool fresh(const NativeSession &session, std::optional<qint64> run = std::nullopt) const;
    void persist(const QJsonObject &document);
    void writeFence(const QJsonObject &document);
    // Saves a state after a consent change; true when the change is on disk (in the state
    // file, or for a stop or pause at least in the stop record) and may be adopted.
    void persistSettings(const QJsonObject &document);
    void record(const std::exception &error);
    void record(const ChatError &error);
    QJsonObject fenceOf(const QJsonObject &document) const;

    // A settings record read by GET /settings, for a refresh or a consent change.
    void adoptSettings(const QJsonObject &reply);
    void flushIntent(const NativeSession &owner, qint64 run, Finished finished);
    void patchAnswered(const NativeSession &owner, qint64 run, const QJsonObject &body, const ChatReply &reply,
                       const Finished &finished);

    void pollEvents(const NativeSession &owner, qint64 run, bool history, int page = 1);
    void pageAnswered(const NativeSession &owner, qint64 run, bool history, int page, qint64 requested,
                      const ChatReply &reply);
    void prepareReads(const NativeSession &owner, qint64 run);
    void flushReads(const NativeSession &owner, qint64 run);

    Timestamp now() const { return m_setup.clock(); }
    void changed();

    Setup m_setup;
    QString m_directory;
    std::optional<NativeSession> m_owner;
    QJsonObject m_state;
    bool m_storageHealthy = false;
    qint64 m_epoch = 0;
    bool m_refreshing = false;
    QTimer m_timer;
    QSet<QString> m_readBusy;
    QSet<QString> m_readWanted;
    qint64 m_historyCursor = 0;
    bool m_historyBusy = false;
    QString m_lastError;
};
