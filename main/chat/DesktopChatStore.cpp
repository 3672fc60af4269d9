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

// Drops the largest evictable snapshots until the document fits, or nothing is left to drop.
QByteArray fitted(QJsonObject &document, QByteArray bytes, const QSet<QString> &evictable)
{
    QJsonObject snapshots = document.value(QStringLiteral("snapshots")).toObject();
    QList<QPair<qint64, QString>> candidates;
    for (auto it = snapshots.constBegin(); it != snapshots.constEnd(); ++it)
        if (evictable.contains(it.key()))
            candidates.append({JsonText::writeValue(it.value()).size(), it.key()});
    std::sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &candidate : std::as_const(candidates)) {
        if (bytes.size() <= DesktopChatStore::maxDocumentBytes)
            break;
        snapshots.remove(candidate.second);
        document.insert(QStringLiteral("snapshots"), snapshots);
        bytes = JsonText::write(document);
    }
    return bytes;
}

} // namespace

QJsonObject DesktopChatStore::save(const QJsonObject &document, const NativeSession &owner,
                                   const QSet<QString> &evictable) const
{
    const QJsonValue scope = document.value(QStringLiteral("scope"));
    if (!scope.isString() || scope.toString() != ChatRules::scope(owner))
        throw QuilFailure(QStringLiteral("对话所属账号不一致，未写入。"));
    read(owner);
    QJsonObject written = document;
    QByteArray bytes = JsonText::write(written);
    if (bytes.size() > maxDocumentBytes && !evictable.isEmpty())
        bytes = fitted(written, std::move(bytes), evictable);
    if (bytes.size() > maxDocumentBytes)
        throw QuilFailure(tooLargeSentence);
    DataFiles::ensureDirectory(m_directory);
    DataFiles::writeAtomically(documentPath(owner), bytes, DataFiles::privateFileMode);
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
