#pragma once

#include "store/NativeSession.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

// The chat's durable state: one document per account, named by the digest of its chat scope,
// and one one-byte stop marker per stopped turn, all in the data folder's "Chat" folder. A
// document is read only for its own account and never written over a file that cannot be
// read or that belongs to another account.
class DesktopChatStore final {
public:
    static inline constexpr qint64 maxDocumentBytes = 8'388'608;
    static inline const QString readSentence =
        QStringLiteral("本机对话记录暂时无法读取，原文件已保留；没有另建消息重发。");
    static inline const QString tooLargeSentence = QStringLiteral("对话缓存较大，请先保留备份。");

    // `dataDirectory` is the application's data folder; nothing is touched here. The first
    // read removes what writes cut short by a crash left in the folder (see sweepOnce).
    explicit DesktopChatStore(const QString &dataDirectory);

    const QString &directory() const { return m_directory; }
    QString documentPath(const NativeSession &owner) const;

    // The account's document, or a new seven-key one when there is no file (nothing written).
    QJsonObject read(const NativeSession &owner) const;
    // An entry of one of the document's sections ("snapshots", "receipts", "rejected_requests").
    struct Entry {
        QString section;
        QString key;
        friend bool operator==(const Entry &, const Entry &) = default;
    };

    // Writes the document atomically with mode 0600 and returns it as written. When it would
    // pass the size cap, what can be fetched again or is finished is dropped until it fits:
    // snapshots of other threads (largest first), then the results of ended turns and the
    // requests already resent as new (oldest first). Nothing of a thread in `keep`, of the
    // selected thread or of a thread with a pending message is dropped, and no draft, pending
    // record or approval. The dropped entries are listed in `pruned`. Safe to call from a
    // thread of its own.
    QJsonObject save(const QJsonObject &document, const NativeSession &owner, const QSet<QString> &keep = {},
                     QList<Entry> *pruned = nullptr) const;
    // The turn's stop marker: exactly one byte, 0x01.
    void stop(const QString &turn, const NativeSession &owner) const;
    // True when the marker exists, and for a malformed turn id.
    bool stopped(const QString &turn, const NativeSession &owner) const;

    static QJsonObject newDocument(const QString &scope);

    // A copy for another thread that writes beside this one: it leaves the folder's sweep to
    // this store, which could otherwise remove a temporary file this one is writing.
    DesktopChatStore withoutSweep() const
    {
        DesktopChatStore copy(*this);
        copy.m_swept = true;
        return copy;
    }

private:
    QString fence(const QString &turn, const NativeSession &owner) const;
    void sweepOnce() const;

    QString m_directory;
    mutable bool m_swept = false;
};
