#pragma once

// The action cards and the synced mail of the fake chat service ("/chat/…" under the API
// prefix). Construct one FakeActions on a FakeService: it installs its routes and keeps the
// cards and the mail.
//
//   GET  /chat/actions/{id}[/]           → 200 the card; 404 when unknown or another account's
//   POST /chat/actions/{id}/approve      {command_id, expected_version} → 202 the card, accepted
//                                          (version + 1; a delegation gains a task id); a
//                                          command_id seen before for this card → 202 the card as
//                                          it is now; a stale expected_version → 409
//                                          "version_conflict"; a card no longer proposed → 409
//                                          "invalid_state"; a command_id of another card → 409
//                                          "command_id_conflict"
//   GET  /chat/mail/status               → 200 the status set (default {"connected": false})
//   GET  /chat/mail/messages?limit=20    → 200 {"messages": the rows set, exactly as given}
// Bodies are checked key by key; a wrong one gets 400 {"error":{"code":"invalid_request"}}.
//
// Controls: updateCard() moves a card on (another device acted: the next approval is stale);
// loseReply() lets the route act and then cuts its reply off; setAcceptedStatus() chooses what
// an accepted approval says; setMailRows() takes any rows, bad ones included. Other answers
// (409, 503, a stall) go through FakeService::answer() and hold().

#include "FakeService.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class FakeActions final {
public:
    explicit FakeActions(FakeService &service);

    // A card proposed to `owner` for a turn of a thread; `fields` override the defaults (a
    // delegation, "proposed", version 1, a title and an instruction). Returns its id.
    QString addCard(const FakeService::Account &owner, const QString &thread, const QString &turn,
                    const QJsonObject &fields = {});
    // An email card's fields: type "email_draft" and a draft from `sender` (empty: no sender).
    static QJsonObject emailFields(const QString &sender = QStringLiteral("me@example.com"));
    QJsonObject card(const QString &id) const;
    // Merges `fields` into the card; the version goes up by one unless `fields` sets it.
    void updateCard(const QString &id, const QJsonObject &fields = {});
    // Approval bodies received for the card, repeats included.
    QList<QJsonObject> approvals(const QString &id) const;
    // Approvals that changed a card (repeats of a command_id not counted).
    int approvalsApplied() const { return m_applied; }
    void setAcceptedStatus(const QString &status) { m_acceptedStatus = status; }
    // The next request(s) matching method and pattern are acted on, but the reply is cut off.
    void loseReply(const QByteArray &method, const QString &pattern, int times = 1);

    void setMailStatus(const QJsonObject &status) { m_mailStatus = status; }
    void setMailRows(const QJsonArray &rows) { m_mailRows = rows; }
    // A well-formed synced mail row.
    static QJsonObject mailRow(const QString &sourceId, const QString &subject, const QString &from,
                               const QString &text);

private:
    struct Card {
        QString owner;
        QJsonObject record;
    };
    struct Loss {
        QByteArray method;
        QString pattern;
        int times = 1;
    };

    void install(const QByteArray &method, const QString &pattern,
                 std::function<FakeService::Reply(const FakeService::Request &)> handler);
    FakeService::Reply getCard(const FakeService::Request &request);
    FakeService::Reply approve(const FakeService::Request &request);
    FakeService::Reply mailMessages(const FakeService::Request &request);
    static QString ownerOf(const FakeService::Request &request);

    FakeService &m_service;
    QHash<QString, Card> m_cards;
    QHash<QString, QList<QJsonObject>> m_approvals;
    QHash<QString, QString> m_commands; // command_id → card id
    int m_applied = 0;
    QString m_acceptedStatus = QStringLiteral("accepted");
    QList<Loss> m_losses;
    QJsonObject m_mailStatus{{QStringLiteral("connected"), false}};
    QJsonArray m_mailRows;
};
