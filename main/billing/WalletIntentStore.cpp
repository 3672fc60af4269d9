/*
 * Keeps each account scope's pending top-up request, and one claim key per order, as small JSON
 * files in a Wallet directory, so a retried payment reuses its order id and a repeated claim
 * reuses its key. Every path comes from locate, which creates the directory and, on an instance's
 * first call, sweeps temporaries left by interrupted writes. prepare returns the stored request or
 * writes a new one, clear deletes it only for a matching order id, and claim reads or creates the
 * key. A record that cannot be read or belongs to another scope throws and stays on disk.
 */
#include "WalletIntentStore.h"

#include "WalletReplyRules.h"
#include "store/NativeSession.h"
#include "store/DataFiles.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"

#include <QFile>
#include <QJsonDocument>

#include <algorithm>

namespace {

const char *const unreadablePending =
    "本机待确认充值申请无法读取，原文件已保留；请先核对服务端订单，不会创建新的付款单。";
const char *const unreadableClaim = "核款申请无法读取；原记录已保留，未重复提交。";

QuilFailure failure(const char *sentence)
{
    return QuilFailure(QString::fromUtf8(sentence));
}

// At most `limit` bytes of the file; nothing when it cannot be read, is larger, or is not
// a regular file (see DataFiles::readRegularFile).
std::optional<QByteArray> readCapped(const QString &path, qint64 limit)
{
    // A read that throws becomes nothing, so the caller reports it with its own unreadable-record
    // message.
    try {
        return DataFiles::readRegularFile(path, limit);
    } catch (const Failure &) {
        return std::nullopt;
    }
}

bool isHexDigest(const QByteArray &text)
{
    // Only lower-case hex is accepted, so an upper-case digest does not count as a wallet file.
    return text.size() == 64
        && std::all_of(text.cbegin(), text.cend(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The names this store gives its files: "pending-<digest>.json" and
// "claim-<order>-<digest>.json".
bool isWalletFileName(const QByteArray &name)
{
    // The shortest possible name is a 64-character digest plus ".json"; "pending-" names are 77
    // characters long and claim names are 112.
    if (!name.endsWith(".json") || name.size() < 64 + 5)
        return false;
    const QByteArray stem = name.chopped(5);
    if (!isHexDigest(stem.right(64)))
        return false;
    const QByteArray kind = stem.chopped(64);
    if (kind == "pending-")
        return true;
    // A claim prefix is "claim-", a 36-character uuid and a closing "-", which gives 43
    // characters.
    return kind.size() == 6 + 36 + 1 && kind.startsWith("claim-") && kind.endsWith('-')
        && Identifiers::isUuid(QString::fromLatin1(kind.mid(6, 36)));
}

std::optional<QJsonObject> objectIn(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Anything but a single JSON object, such as an array or trailing bytes, counts as unreadable.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Refuses, before anything is written, a record larger than its reader accepts.
QByteArray encodedWithin(const QJsonObject &record, qint64 limit)
{
    // Checked before any write, so the store never holds a record its own reader would refuse.
    QByteArray bytes = JsonText::write(record);
    if (bytes.size() > limit)
        throw QuilFailure(QStringLiteral("充值申请超出保护范围。"));
    return bytes;
}

} // namespace

WalletIntentStore::WalletIntentStore(const QString &baseDirectory)
    : m_directory(baseDirectory + QStringLiteral("/Wallet"))
{
}

QString WalletIntentStore::locate(const QString &kind, const NativeSession &owner) const
{
    DataFiles::ensureDirectory(m_directory);
    if (!m_swept) {
        // A write cut short by a crash leaves its temporary beside the record for good;
        // once per opening, before anything here is read or written.
        m_swept = true;
        DataFiles::removeStaleTemporariesIn(m_directory, isWalletFileName);
    }
    return m_directory + QLatin1Char('/') + kind + QLatin1Char('-') + WalletRules::hash(WalletRules::scope(owner))
        + QStringLiteral(".json");
}

std::optional<WalletIntent> WalletIntentStore::pending(const NativeSession &owner) const
{
    const QString path = locate(QStringLiteral("pending"), owner);
    if (!DataFiles::exists(path))
        return std::nullopt;
    const auto bytes = readCapped(path, pendingLimit);
    const auto object = bytes ? objectIn(*bytes) : std::nullopt;
    const auto intent = object ? WalletIntent::fromJson(*object) : std::nullopt;
    // A file naming another scope or holding a non-uuid order id is reported, not replaced, so a
    // possibly known order is never silently dropped.
    if (!intent || intent->owner != WalletRules::scope(owner) || !Identifiers::isUuid(intent->orderID))
        throw failure(unreadablePending);
    return intent;
}

WalletIntent WalletIntentStore::prepare(const NativeSession &owner, const WalletOffer &offer, const QString &catalog,
                                        const QString &channel) const
{
    // pending throws on an unreadable record, so prepare never overwrites one.
    if (const auto stored = pending(owner)) {
        // The same package through the same channel is the same request, even when the
        // catalog has moved on since: it keeps the order id the service may already know.
        if (stored->offer.id == offer.id && stored->channel == channel)
            return *stored;
        throw QuilFailure(QStringLiteral("已有充值申请等待确认，请先核对该订单。"));
    }
    // A fresh lower-case uuid is written to disk before it is returned, so a later call reuses it.
    const WalletIntent intent{WalletRules::scope(owner), Identifiers::newUuid().toLower(), catalog, channel, offer};
    const QByteArray bytes = encodedWithin(intent.toJson(), pendingLimit);
    DataFiles::writeAtomically(locate(QStringLiteral("pending"), owner), bytes);
    return intent;
}

void WalletIntentStore::clear(const NativeSession &owner, const QString &id) const
{
    const auto stored = pending(owner);
    // With no request, or a different one, clearing a stale id changes nothing.
    if (!stored || stored->orderID != id)
        return;
    QFile file(locate(QStringLiteral("pending"), owner));
    if (!file.remove())
        throw PlatformFailure(QStringLiteral("Cannot remove “%1”: %2").arg(file.fileName(), file.errorString()));
}

QString WalletIntentStore::claim(const NativeSession &owner, const QString &id) const
{
    const QString order = WalletRules::uuid(id);
    const QString scope = WalletRules::scope(owner);
    // The order is part of the file name, so each owner has a separate claim file per order.
    const QString path = locate(QStringLiteral("claim-") + order, owner);
    if (DataFiles::exists(path)) {
        const auto bytes = readCapped(path, claimLimit);
        const auto object = bytes ? objectIn(*bytes) : std::nullopt;
        const auto allTexts = [](const QJsonObject &o) {
            for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
                if (!it.value().isString())
                    return false;
            }
            return true;
        };
        // Every value must be a string; owner and order must match this call, and the claim must
        // be a uuid.
        if (!object || !allTexts(*object) || object->value(QLatin1String("owner")).toString() != scope
            || object->value(QLatin1String("order")).toString() != order
            || !Identifiers::isUuid(object->value(QLatin1String("claim")).toString()))
            throw failure(unreadableClaim);
        return object->value(QLatin1String("claim")).toString();
    }
    // The key is stored before it is returned, so asking again for the same order yields the same
    // key.
    const QString key = Identifiers::newUuid().toLower();
    const QJsonObject record{{QStringLiteral("owner"), scope}, {QStringLiteral("order"), order},
                             {QStringLiteral("claim"), key}};
    DataFiles::writeAtomically(path, encodedWithin(record, claimLimit));
    return key;
}
