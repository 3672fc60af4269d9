#pragma once

#include "billing/WalletRecords.h"

#include <QString>
#include <optional>

struct NativeSession;

// Keeps on disk, per account, the one top-up request waiting for the service's confirmation,
// and per order one claim key. Both are made here and stored before they are returned, so
// asking again gives the same order id or key and no second payment is started.
//
// Files live in <base>/Wallet (0700), each written atomically as 0600 and named by the
// account scope's digest. A file that cannot be read, is too large or belongs to another
// account is refused and left exactly as it is: it may be the only trace of a payment.
// Every call reads the disk afresh; no locks, no threads.
class WalletIntentStore final {
public:
    // Keeps base + "/Wallet"; nothing is created until the first call, which also removes
    // the temporaries that writes cut short by a crash left there.
    explicit WalletIntentStore(const QString &baseDirectory);

    const QString &directory() const { return m_directory; }

    // The account's pending request, or nothing when there is no file.
    std::optional<WalletIntent> pending(const NativeSession &owner) const;
    // The pending request for this package and channel, made and stored when none is pending.
    WalletIntent prepare(const NativeSession &owner, const WalletOffer &offer, const QString &catalog,
                         const QString &channel) const;
    // Drops the pending request when its order id is exactly `id`.
    void clear(const NativeSession &owner, const QString &id) const;
    // The order's claim key, made and stored on first use. Any letter case of `id` names the
    // same order.
    QString claim(const NativeSession &owner, const QString &id) const;

    static constexpr qint64 pendingLimit = 100000;
    // A claim record is read up to this size, so none larger is ever written.
    static constexpr qint64 claimLimit = 10000;

private:
    QString locate(const QString &kind, const NativeSession &owner) const;

    QString m_directory;
    mutable bool m_swept = false;
};
