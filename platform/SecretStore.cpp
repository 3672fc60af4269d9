/*
 * Derives lookup() from read(): any bytes count as Found, any empty read as Failed, never Missing.
 */
#include "SecretStore.h"

SecretStore::~SecretStore() = default;

SecretStore::Lookup SecretStore::lookup(const QString &service, const QString &account)
{
    if (auto bytes = read(service, account))
        return {ReadStatus::Found, std::move(*bytes)};
    return {ReadStatus::Failed, {}};
}
