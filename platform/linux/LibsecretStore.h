#pragma once

#include "platform/SecretStore.h"

#include <chrono>
#include <memory>

// The keychain on a Linux desktop: the Secret Service (gnome-keyring, KWallet) reached over
// the D-Bus session bus through libsecret. Each secret is one item with the string
// attributes "service" and "account", created in the default collection (the "login"
// keyring that the desktop unlocks at login), its bytes held as the item's password text.
//
// Honest degradation: with no session bus, no Secret Service or a service that does not
// answer, reads give nothing and writes fail. There is never a fallback to a file (libsecret's
// own file backend, chosen by SECRET_BACKEND or a sandbox, is bypassed on purpose).
//
// The calls are synchronous and run on the caller's thread, so they are bounded:
//  - a read never unlocks a locked collection (no password prompt); a locked item reads as
//    nothing, and the whole read is abandoned after `readTimeout`;
//  - before a write, the service must answer a ping within `responseTimeout`, so a hung
//    service fails the write quickly. A write itself may show the desktop's unlock or
//    "new keyring" prompt, which waits for the user, as every keychain write does.
class LibsecretStore final : public SecretStore {
public:
    struct Timeouts {
        std::chrono::milliseconds read{2000};
        std::chrono::milliseconds response{2000};
    };

    LibsecretStore();
    explicit LibsecretStore(Timeouts timeouts);

    std::optional<QByteArray> read(const QString &service, const QString &account) override;
    // Missing only when the service answered that no item matches; a locked item, a timeout
    // or an error are failures.
    Lookup lookup(const QString &service, const QString &account) override;
    // libsecret has no separate update and add: an update looks for the item (locked or
    // not) and, when there is one, stores the bytes over it in the keyring where it lives,
    // deleting any further copy so that one item remains.
    WriteStatus update(const QString &service, const QString &account, const QByteArray &bytes) override;
    bool add(const QString &service, const QString &account, const QByteArray &bytes) override;
    void remove(const QString &service, const QString &account) override;

    // True when a session bus address is known: DBUS_SESSION_BUS_ADDRESS, or the user bus
    // socket $XDG_RUNTIME_DIR/bus. Without one nothing is attempted, so GLib never tries to
    // autolaunch a bus (which can stall on a headless machine).
    static bool sessionBusConfigured();

    ~LibsecretStore() override;
    LibsecretStore(const LibsecretStore &) = delete;
    LibsecretStore &operator=(const LibsecretStore &) = delete;

private:
    struct Absence;
    Lookup lookupOnBus(const QString &service, const QString &account);
    bool knownAbsent();
    void noteFailedRead();

    Timeouts m_timeouts;
    // Whether the bus said that nobody provides the Secret Service and nobody can be started
    // for it. Reads are then answered at once, without a round trip that would wake the bus
    // and two threads of ours at every poll, until the bus tells of a new owner of the
    // service's name (or a while has passed, should that news never come).
    std::unique_ptr<Absence> m_absence;
};
