#pragma once

#include "cloud/NativeSession.h"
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
namespace TokenStore {

std::optional<NativeSession> session();
std::optional<PendingPairing> pending();
void save(const NativeSession &session);
// Nothing deletes the item.
void savePending(const std::optional<PendingPairing> &pending);
// Deletes both items; never raises.
void clear();

// The application id, plus ".qa" under "--qa-cloud".
QString serviceName();

// The secret store used from now on (tests install a fake). By default the Secret Service.
void setBackend(std::shared_ptr<SecretStore> backend);
std::shared_ptr<SecretStore> backend();

}
