#include "DesktopChatStore.h"

#include "chat/ChatRules.h"
#include "store/DataFiles.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/WalletRules.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

DesktopChatStore::DesktopChatStore(const QString &dataDirectory)
    : m_directory(QDir(dataDirectory).filePath(QStringLiteral("Chat")))
{
}

namespace {

bool isHexDigest(const QByteArray &text)
{
    return text.size() == 64
        && std::all_of(text.cbegin(), text.cend(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The names this store gives its files: "<digest>.json" and "<digest>-stop-<turn>".
bool isChatFileName(const QByteArray &name)
{
    if (name.endsWith(".json"))
        return isHexDigest(name.chopped(5));
    const qsizetype stop = name.indexOf("-stop-");
    return stop == 64 && isHexDigest(name.left(64)) && Identifiers::isUuid(QString::fromLatin1(name.mid(70)));
}

} // namespace

void DesktopChatStore::sweepOnce() const
{
    // A write cut short by a crash leaves a whole copy of a document beside it, and nothing
    // else would ever remove it: once per opening, before anything here is written.
    if (m_swept)
        return;
    m_swept = true;
    DataFiles::removeStaleTemporariesIn(m_directory, isChatFileName);
}

QString DesktopChatStore::documentPath(const NativeSession &owner) const
{
    return QDir(m_directory).filePath(WalletRules::hash(ChatRules::scope(owner)) + QStringLiteral(".json"));
}

QJsonObject DesktopChatStore::newDocument(const QString &scope)
{
    return {{QStringLiteral("scope"), scope},           {QStringLiteral("threads"), QJsonArray()},
            {QStringLiteral("snapshots"), QJsonObject()}, {QStringLiteral("drafts"), QJsonObject()},
            {QStringLiteral("pending"), QJsonObject()},   {QStringLiteral("stops"), QJsonObject()},
            {QStringLiteral("approvals"), QJsonObject()}};
}

QJsonObject DesktopChatStore::read(const NativeSession &owner) const
{
    const QString path = documentPath(owner);
    const QString scope = ChatRules::scope(owner);
    sweepOnce();
    if (!QFile::exists(path))
        return newDocument(scope);
    // Only a regular file, and never more than the cap and one byte of it: a pipe under the
    // name would otherwise hold the main thread at the first tick.
    QByteArray bytes;
    try {
        bytes = DataFiles::readRegularFile(path, maxDocumentBytes);
    } catch (const Failure &) {
        throw QuilFailure(readSentence);
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw QuilFailure(readSentence);
    const QJsonObject object = document.object();
    const QJsonValue stored = object.value(QStringLiteral("scope"));
    if (!stored.isString() || stored.toString() != scope)
        throw QuilFailure(readSentence);
    return object;
}

namespace {

// An entry the cap may drop: where it lives, its key, its size when written, and its age (the
// frozen request time of its message; snapshots carry none and go first, largest first).
struct Candidate {
    QString section;
    QString key;
    qint64 bytes = 0;
    qint64 age = 0;
};

qint64 requestedAt(const QJsonValue &record)
{
    const QJsonValue at = record.toObject().value(QStringLiteral("body")).toObject().value(QStringLiteral("requested_at"));
    return JsonText::exactInteger(at).value_or(0);
}

QString threadOf(const QJsonValue &record)
{
    const QJsonValue thread = record.toObject().value(QStringLiteral("thread_id"));
    return thread.isString() ? thread.toString().toLower() : QString();
}

// Drops what the service can send again (snapshots of other threads), then what is finished
// (the results of ended turns, requests already resent as new), oldest first, until the
// document fits. Nothing of a kept thread or of a thread with a pending message goes, nor
// anything else: drafts, pending records and approvals are what sends depend on.
QByteArray fitted(QJsonObject &document, QByteArray bytes, const QSet<QString> &keep,
                  QList<DesktopChatStore::Entry> &pruned)
{
    QSet<QString> kept;
    for (const QString &thread : keep)
        kept.insert(thread.toLower());
    const QJsonValue selected = document.value(QStringLiteral("selected"));
    if (selected.isString())
        kept.insert(selected.toString().toLower());
    const QJsonObject pending = document.value(QStringLiteral("pending")).toObject();
    for (auto it = pending.constBegin(); it != pending.constEnd(); ++it)
        kept.insert(it.key().toLower());

    QList<Candidate> snapshots;
    QList<Candidate> finished;
    const auto collect = [&](const QString &section, QList<Candidate> &into, bool keyedByThread) {
        const QJsonObject entries = document.value(section).toObject();
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
            const QString thread = keyedByThread ? it.key().toLower() : threadOf(it.value());
            if (kept.contains(thread))
                continue;
            into.append({section, it.key(), qint64(JsonText::writeValue(it.value()).size() + it.key().toUtf8().size() + 4),
                         requestedAt(it.value())});
        }
    };
    collect(QStringLiteral("snapshots"), snapshots, true);
    collect(QStringLiteral("receipts"), finished, true);
    collect(QStringLiteral("rejected_requests"), finished, false);
    std::sort(snapshots.begin(), snapshots.end(), [](const Candidate &a, const Candidate &b) { return a.bytes > b.bytes; });
    std::stable_sort(finished.begin(), finished.end(), [](const Candidate &a, const Candidate &b) { return a.age < b.age; });
    QList<Candidate> order = snapshots + finished;

    qint64 size = bytes.size();
    qsizetype next = 0;
    while (bytes.size() > DesktopChatStore::maxDocumentBytes && next < order.size()) {
        // Drop by the estimate first, then write once to see where the document stands.
        while (size > DesktopChatStore::maxDocumentBytes && next < order.size()) {
            const Candidate &candidate = order.at(next++);
            QJsonObject entries = document.value(candidate.section).toObject();
            entries.remove(candidate.key);
            document.insert(candidate.section, entries);
            pruned.append({candidate.section, candidate.key});
            size -= candidate.bytes;
        }
        bytes = JsonText::write(document);
        size = bytes.size();
    }
    return bytes;
}

} // namespace

QJsonObject DesktopChatStore::save(const QJsonObject &document, const NativeSession &owner, const QSet<QString> &keep,
                                   QList<Entry> *pruned) const
{
    const QJsonValue scope = document.value(QStringLiteral("scope"));
    if (!scope.isString() || scope.toString() != ChatRules::scope(owner))
        throw QuilFailure(QStringLiteral("对话所属账号不一致，未写入。"));
    read(owner);
    QJsonObject written = document;
    QByteArray bytes = JsonText::write(written);
    QList<Entry> dropped;
    if (bytes.size() > maxDocumentBytes)
        bytes = fitted(written, std::move(bytes), keep, dropped);
    if (bytes.size() > maxDocumentBytes)
        throw QuilFailure(tooLargeSentence);
    DataFiles::ensureDirectory(m_directory);
    DataFiles::writeAtomically(documentPath(owner), bytes, DataFiles::privateFileMode);
    if (pruned)
        *pruned = dropped;
    return written;
}

QString DesktopChatStore::fence(const QString &turn, const NativeSession &owner) const
{
    const QString id = ChatRules::uuid(turn);
    return QDir(m_directory).filePath(WalletRules::hash(ChatRules::scope(owner)) + QStringLiteral("-stop-") + id);
}

void DesktopChatStore::stop(const QString &turn, const NativeSession &owner) const
{
    const QString path = fence(turn, owner);
    DataFiles::ensureDirectory(m_directory);
    DataFiles::writeAtomically(path, QByteArray(1, '\x01'), DataFiles::privateFileMode);
}

bool DesktopChatStore::stopped(const QString &turn, const NativeSession &owner) const
{
    QString path;
    try {
        path = fence(turn, owner);
    } catch (const QuilFailure &) {
        return true;
    }
    return QFile::exists(path);
}
