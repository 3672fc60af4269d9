#pragma once

// The proactive-suggestion routes of the chat family, kept per account. Construct one
// FakeProactive on a FakeService (beside a FakeChat if the test needs threads too):
//
//   GET   /chat/settings                  → 200 the account's settings record (version 1, off)
//   PATCH /chat/settings {11 keys}        → 200 the record after the change, version + 1; a
//                                           repeated command_id replays its reply; a stale
//                                           expected_version → 409 "version_conflict"; a
//                                           duration other than 24 or 168 → 422
//   GET   /chat/events?after=N&limit=50   → 200 {events, next_cursor, has_more}
//   POST  /chat/events/{cursor}/read      → 200 {cursor, unread:false}; 404 for an unknown cursor
// Bodies are checked key by key (400 "invalid_request" otherwise).

#include "FakeService.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

class FakeProactive final {
public:
    explicit FakeProactive(FakeService &service);

    // The service's clock for consent times; the real time unless a test sets it.
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };

    QJsonObject settings(const FakeService::Account &owner) const;
    // Adds one unread suggestion in `thread`; returns its cursor.
    qint64 addSuggestion(const FakeService::Account &owner, const QString &thread, const QString &message,
                         bool quiet = false);
    QList<QJsonObject> events(const FakeService::Account &owner) const;
    // Command ids of the read receipts that arrived, repeats included.
    QStringList readCommands() const { return m_readCommands; }

private:
    struct Account {
        QJsonObject settings;
        QHash<QString, QJsonObject> answered; // command id → reply
        QList<QJsonObject> events;
    };
    Account &account(const QString &user, const QString &workspace);
    Account &of(const FakeService::Request &request);
    FakeService::Reply getSettings(const FakeService::Request &request);
    FakeService::Reply patchSettings(const FakeService::Request &request);
    FakeService::Reply listEvents(const FakeService::Request &request);
    FakeService::Reply readEvent(const FakeService::Request &request);

    FakeService &m_service;
    QHash<QString, Account> m_accounts; // lower(user):lower(workspace) → state
    QStringList m_readCommands;
    qint64 m_nextCursor = 1;
};
