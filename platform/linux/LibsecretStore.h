#pragma once

#include "platform/SecretStore.h"

// The keychain on a Linux desktop: the Secret Service (gnome-keyring, KWallet) reached over
// the D-Bus session bus through libsecret. Items go to the default collection, the one the
// desktop unlocks at login. When no Secret Service can be reached, reads give nothing and
// writes fail; there is never a fallback to a file.
class LibsecretStore final : public SecretStore {
public:
    std::optional<QByteArray> read(const QString &service, const QString &account) override;
    WriteStatus update(const QString &service, const QString &account, const QByteArray &bytes) override;
    bool add(const QString &service, const QString &account, const QByteArray &bytes) override;
    void remove(const QString &service, const QString &account) override;
};
