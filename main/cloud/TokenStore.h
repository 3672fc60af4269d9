#pragma once

#include "store/NativeSession.h"
#include "store/Timestamp.h"

#include <QString>
#include <memory>
#include <optional>

class SecretStore;

// A pairing under way: the verifier whose challenge went to the browser, and when.
struct PendingPairing {
    QString verifier;
    Timestamp at;
    friend bool operator==(const PendingPairing &, const PendingPairing &) = default;
};

// The only code that touches the two keychain items "native-session" and "pending-pairing".
// No cache: every read goes to the secret store. Reads never raise (missing, locked,
// unreadable or undecodable all read as absent); writes raise QuilFailure.
class TokenStore final {
public:
    // Over the keychain the application was given.
    explicit TokenStore(std::shared_ptr<SecretStore> secrets);

    std::optional<NativeSession> session() const;
    std::optional<PendingPairing> pending() const;
    void save(const NativeSession &session);
    // Nothing deletes the item.
    void savePending(const std::optional<PendingPairing> &pending);
    // Deletes both items; never raises.
    void clear();

    // The application id, plus ".qa" under "--qa-cloud", read at every call.
    static QString serviceName();
    SecretStore &secrets() const { return *m_secrets; }

private:
    std::optional<QByteArray> data(const QString &account) const;
    void write(const std::optional<QByteArray> &bytes, const QString &account);

    std::shared_ptr<SecretStore> m_secrets;
};
