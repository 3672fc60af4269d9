#include "cloud/TokenStore.h"

#include "BuildSettings.h"
#include "platform/SecretStore.h"
#include "store/JsonText.h"
#include "store/ProcessArguments.h"
#include "store/QuilFailure.h"

#include <QJsonObject>
#include <utility>

namespace {

const QString sessionAccount = QStringLiteral("native-session");
const QString pendingAccount = QStringLiteral("pending-pairing");

// The arguments are looked at on every call: a test can switch options between calls,
// and nothing here may remember a service name chosen earlier.
bool snapshotRun()
{
    return ProcessArguments::has(ProcessArguments::snapshot);
}

// Every key is required and must have its JSON type; anything else reads as absent.
// The item itself is left in the keychain: a later pairing replaces it.
std::optional<NativeSession> decodeSession(const QByteArray &bytes)
{
    try {
        const JsonText::Fields fields(JsonText::parseObject(bytes));
        NativeSession session;
        session.accessToken = fields.string(QStringLiteral("accessToken"));
        session.deviceID = fields.string(QStringLiteral("deviceID"));
        session.userID = fields.string(QStringLiteral("userID"));
        session.workspaceID = fields.string(QStringLiteral("workspaceID"));
        session.expiresAt = fields.date(QStringLiteral("expiresAt"));
        return session;
    } catch (const Failure &) {
        return std::nullopt;
    }
}

std::optional<PendingPairing> decodePending(const QByteArray &bytes)
{
    try {
        const JsonText::Fields fields(JsonText::parseObject(bytes));
        PendingPairing pending;
        pending.verifier = fields.string(QStringLiteral("verifier"));
        pending.at = fields.date(QStringLiteral("at"));
        return pending;
    } catch (const Failure &) {
        return std::nullopt;
    }
}

QByteArray encode(const NativeSession &session)
{
    QJsonObject object;
    object.insert(QStringLiteral("accessToken"), session.accessToken);
    object.insert(QStringLiteral("deviceID"), session.deviceID);
    object.insert(QStringLiteral("userID"), session.userID);
    object.insert(QStringLiteral("workspaceID"), session.workspaceID);
    object.insert(QStringLiteral("expiresAt"), JsonText::dateValue(session.expiresAt));
    return JsonText::write(object);
}

QByteArray encode(const PendingPairing &pending)
{
    QJsonObject object;
    object.insert(QStringLiteral("verifier"), pending.verifier);
    object.insert(QStringLiteral("at"), JsonText::dateValue(pending.at));
    return JsonText::write(object);
}

} // namespace

TokenStore::TokenStore(std::shared_ptr<SecretStore> secrets) : m_secrets(std::move(secrets))
{
}

std::optional<QByteArray> TokenStore::data(const QString &account) const
{
    // A screenshot run must never prompt for or read the user's credentials.
    if (snapshotRun())
        return std::nullopt;
    return m_secrets->read(serviceName(), account);
}

void TokenStore::write(const std::optional<QByteArray> &bytes, const QString &account)
{
    if (snapshotRun())
        throw QuilFailure(QStringLiteral("离线界面截图不读写钥匙串。"));
    SecretStore &store = *m_secrets;
    const QString service = serviceName();
    if (!bytes) {
        // A missing item and a failed deletion both count as done.
        store.remove(service, account);
        return;
    }
    switch (store.update(service, account, *bytes)) {
    case SecretStore::WriteStatus::Done:
        return;
    case SecretStore::WriteStatus::NotFound:
        if (!store.add(service, account, *bytes))
            throw QuilFailure(QStringLiteral("无法将设备授权保存到系统密钥环。"));
        return;
    case SecretStore::WriteStatus::Failed:
        break;
    }
    throw QuilFailure(QStringLiteral("系统密钥环暂时不可用。"));
}

QString TokenStore::serviceName()
{
    const QString base = QString::fromUtf8(BuildSettings::bundleIdentifier);
    return ProcessArguments::has(ProcessArguments::cloud) ? base + QStringLiteral(".qa") : base;
}

std::optional<NativeSession> TokenStore::session() const
{
    if (snapshotRun())
        return std::nullopt;
    const QString service = serviceName();
    if (const auto known = m_sessions.constFind(service); known != m_sessions.constEnd())
        return *known;
    const SecretStore::Lookup found = m_secrets->lookup(service, sessionAccount);
    switch (found.status) {
    case SecretStore::ReadStatus::Found: {
        // An undecodable item stays undecodable until a pairing replaces it.
        const std::optional<NativeSession> session = decodeSession(found.bytes);
        m_sessions.insert(service, session);
        return session;
    }
    case SecretStore::ReadStatus::Missing:
        m_sessions.insert(service, std::nullopt);
        return std::nullopt;
    case SecretStore::ReadStatus::Failed:
        break;
    }
    return std::nullopt;
}

std::optional<PendingPairing> TokenStore::pending() const
{
    const auto bytes = data(pendingAccount);
    return bytes ? decodePending(*bytes) : std::nullopt;
}

void TokenStore::save(const NativeSession &session)
{
    const QString service = serviceName();
    try {
        write(encode(session), sessionAccount);
    } catch (...) {
        // The item may or may not have changed: the next read asks the keychain.
        m_sessions.remove(service);
        throw;
    }
    m_sessions.insert(service, session);
}

void TokenStore::savePending(const std::optional<PendingPairing> &pending)
{
    write(pending ? std::optional(encode(*pending)) : std::nullopt, pendingAccount);
}

void TokenStore::clear()
{
    try {
        // A failed deletion is not reported: the next read asks the keychain what it holds.
        m_sessions.remove(serviceName());
        write(std::nullopt, sessionAccount);
    } catch (const std::exception &) {
    }
    try {
        savePending(std::nullopt);
    } catch (const std::exception &) {
    }
}
