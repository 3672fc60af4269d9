#pragma once

#include "store/NativeSession.h"
#include "store/Timestamp.h"

#include <QHash>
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
// Reads never raise (missing, locked, unreadable or undecodable all read as absent); writes
// raise QuilFailure.
//
// The device session is read from the keychain once and then kept in memory, per service
// name: this application is the item's only writer, so save() and clear() keep the copy
// right, and a keychain that may be slow or hung is not asked on every poll. A read that
// failed (a locked or unreachable keychain) is not remembered: the next call asks again, and
// so does the first call after a failed write or a clear() (whose deletion may have failed
// unseen). The pending pairing is read every time.
// Used from the main thread only.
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
    // The session as last read or written, by service name; an entry holding nothing means
    // the keychain said there is none.
    mutable QHash<QString, std::optional<NativeSession>> m_sessions;
};
