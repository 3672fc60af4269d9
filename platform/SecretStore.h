#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// A store of small secrets, each identified by a service name and an account name (the
// system keychain). Calls are synchronous.
class SecretStore {
public:
    virtual ~SecretStore();

    enum class WriteStatus { Done, NotFound, Failed };

    // The item's bytes; nothing when it is missing or cannot be read for any reason.
    virtual std::optional<QByteArray> read(const QString &service, const QString &account) = 0;

    enum class ReadStatus { Found, Missing, Failed };
    struct Lookup {
        ReadStatus status = ReadStatus::Failed;
        QByteArray bytes;
    };
    // The item with how the read went, so that a caller may remember that an item is missing
    // but never a read that failed (a locked or unreachable keychain). A store that cannot
    // tell the two apart counts every empty read as failed.
    virtual Lookup lookup(const QString &service, const QString &account);
    // Replaces the bytes of an existing item; NotFound when there is none.
    virtual WriteStatus update(const QString &service, const QString &account, const QByteArray &bytes) = 0;
    // Creates a new item; false on failure.
    virtual bool add(const QString &service, const QString &account, const QByteArray &bytes) = 0;
    // Deletes the item; a missing item or a failure are both ignored.
    virtual void remove(const QString &service, const QString &account) = 0;
};
