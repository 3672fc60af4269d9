#pragma once

#include "platform/SecretStore.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <optional>

// An in-memory keychain. Items are keyed by (service, account). Each operation can be made
// to fail, and every call is counted, so a test can prove that a code path never touched
// the keychain at all.
class FakeSecretStore final : public SecretStore {
public:
    using Key = QPair<QString, QString>;

    // Failure injection: a failing read gives nothing, a failing update reports Failed
    // (even when the item exists), a failing add reports false. Items stay as they were.
    bool failRead = false;
    bool failUpdate = false;
    bool failAdd = false;
    // A failing removal leaves the item in place (the caller is told nothing either way).
    bool failRemove = false;

    int readCalls = 0;
    int updateCalls = 0;
    int addCalls = 0;
    int removeCalls = 0;

    std::optional<QByteArray> read(const QString &service, const QString &account) override
    {
        const Lookup found = lookup(service, account);
        return found.status == ReadStatus::Found ? std::optional(found.bytes) : std::nullopt;
    }

    // Counted as one read, like read().
    Lookup lookup(const QString &service, const QString &account) override
    {
        ++readCalls;
        if (failRead)
            return {ReadStatus::Failed, {}};
        const auto it = m_items.constFind(Key(service, account));
        if (it == m_items.constEnd())
            return {ReadStatus::Missing, {}};
        return {ReadStatus::Found, *it};
    }

    WriteStatus update(const QString &service, const QString &account, const QByteArray &bytes) override
    {
        ++updateCalls;
        if (failUpdate)
            return WriteStatus::Failed;
        const auto it = m_items.find(Key(service, account));
        if (it == m_items.end())
            return WriteStatus::NotFound;
        *it = bytes;
        return WriteStatus::Done;
    }

    bool add(const QString &service, const QString &account, const QByteArray &bytes) override
    {
        ++addCalls;
        if (failAdd)
            return false;
        m_items.insert(Key(service, account), bytes);
        return true;
    }

    void remove(const QString &service, const QString &account) override
    {
        ++removeCalls;
        if (!failRemove)
            m_items.remove(Key(service, account));
    }

    // Direct access for arranging and inspecting state; none of these count as calls.
    void put(const QString &service, const QString &account, const QByteArray &bytes)
    {
        m_items.insert(Key(service, account), bytes);
    }
    std::optional<QByteArray> item(const QString &service, const QString &account) const
    {
        const auto it = m_items.constFind(Key(service, account));
        return it == m_items.constEnd() ? std::nullopt : std::optional(*it);
    }
    bool contains(const QString &service, const QString &account) const
    {
        return m_items.contains(Key(service, account));
    }
    const QMap<Key, QByteArray> &items() const { return m_items; }
    int itemCount() const { return int(m_items.size()); }
    int totalCalls() const { return readCalls + updateCalls + addCalls + removeCalls; }
    void resetCounts() { readCalls = updateCalls = addCalls = removeCalls = 0; }

private:
    QMap<Key, QByteArray> m_items;
};
