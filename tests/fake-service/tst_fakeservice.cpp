// The fake service itself: its HTTP framing as Qt's network stack sees it, and the rules
// other tests lean on (the proof-key check, idempotency on run_id and command_id).
#include "FakeService.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {

struct Outcome {
    bool finished = false;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    QHash<QByteArray, QByteArray> headers;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

} // namespace

class FakeServiceTest : public QObject {
    Q_OBJECT

    // A client shaped like the application's: no redirects followed.
    struct Client {
        QNetworkAccessManager manager;
        Client() { manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy); }
    };

    static QNetworkRequest request(const FakeService &fake, const QString &path,
                                   const std::optional<FakeService::Account> &account = std::nullopt)
    {
        QNetworkRequest r(QUrl(fake.apiUrl(path)));
        r.setRawHeader("X-Tavi-Client", "tavi-quil-v1");
        r.setRawHeader("Content-Type", "application/json");
        r.setRawHeader("Accept", "application/json");
        if (account) {
            r.setRawHeader("Authorization", "Bearer " + account->accessToken.toUtf8());
            r.setRawHeader("X-Expected-User-Id", account->userID.toUtf8());
            r.setRawHeader("X-Expected-Workspace-Id", account->workspaceID.toUtf8());
        }
        return r;
    }

    // Sends and waits for the reply (the fake answers on this thread's event loop).
    static Outcome exchange(QNetworkAccessManager &manager, const QNetworkRequest &r, const QByteArray &method,
                            const QByteArray &body = {})
    {
        QNetworkReply *reply = body.isNull() && method != "POST" ? manager.sendCustomRequest(r, method)
                                                                 : manager.sendCustomRequest(r, method, body);
        Outcome outcome;
        QObject::connect(reply, &QNetworkReply::finished, reply, [&outcome, reply] {
            outcome.finished = true;
            outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            outcome.error = reply->error();
            outcome.body = reply->readAll();
            for (const auto &[name, value] : reply->rawHeaderPairs())
                outcome.headers.insert(name.toLower(), value);
            reply->deleteLater();
        });
        if (!QTest::qWaitFor([&] { return outcome.finished; }, 20000))
            reply->abort();
        return outcome;
    }

    static QByteArray json(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

    static QByteArray verifier() { return QByteArray(43, 'v'); }

private slots:
    // The proof-key check: only the verifier whose S256 challenge was registered gets the
    // account, and the code works once.
    void exchangeChecksTheVerifierAndSpendsTheCodeOnce()
    {
        FakeService fake;
        QVERIFY(fake.isListening());
        const QString rightVerifier = QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
        const FakeService::Account account = fake.registerPairing(QStringLiteral("code-1"), FakeService::challengeFor(rightVerifier));
        QCOMPARE(FakeService::challengeFor(rightVerifier), QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
        QVERIFY(!fake.isLive(account.accessToken));

        Client client;
        auto send = [&](const QString &code, const QString &verifier) {
            return exchange(client.manager, request(fake, QStringLiteral("/pairings/exchange")), "POST",
                            json({{QStringLiteral("code"), code}, {QStringLiteral("code_verifier"), verifier}}));
        };
        const QString wrongVerifier = QString(rightVerifier).replace(0, 1, QLatin1Char('e'));
        QCOMPARE(send(QStringLiteral("code-1"), wrongVerifier).status, 401);
        QCOMPARE(send(QStringLiteral("other"), rightVerifier).status, 401);

        const Outcome first = send(QStringLiteral("code-1"), rightVerifier);
        QCOMPARE(first.status, 200);
        const QJsonObject session = first.json();
        QCOMPARE(session.value(QStringLiteral("access_token")).toString(), account.accessToken);
        QCOMPARE(session.value(QStringLiteral("user_id")).toString(), account.userID);
        QCOMPARE(session.value(QStringLiteral("workspace_id")).toString(), account.workspaceID);
        QCOMPARE(session.value(QStringLiteral("device_id")).toString(), account.deviceID);
        QCOMPARE(session.value(QStringLiteral("expires_in")).toInt(), 86400);
        QVERIFY(fake.isLive(account.accessToken));

        QCOMPARE(send(QStringLiteral("code-1"), rightVerifier).status, 401);
        // The exchange never asks for a bearer.
        QVERIFY(!fake.lastRequest().hasHeader("Authorization"));
    }

    // Two requests in a row share one connection, and a 2,000,001-byte body arrives whole.
    void keepsTheConnectionAndSendsLargeBodiesWhole()
    {
        FakeService fake;
        const FakeService::Account account = fake.addAccount();
        fake.answer("GET", QStringLiteral("/subscription"), FakeService::Reply::padded(200, 2000001));
        Client client;
        const Outcome big = exchange(client.manager, request(fake, QStringLiteral("/subscription"), account), "GET");
        QCOMPARE(big.status, 200);
        QCOMPARE(big.body.size(), 2000001);
        QVERIFY(QJsonDocument::fromJson(big.body).isObject());

        const Outcome normal = exchange(client.manager, request(fake, QStringLiteral("/subscription"), account), "GET");
        QCOMPARE(normal.status, 200);
        QCOMPARE(normal.json(), FakeService::defaultSubscription());
        QCOMPARE(fake.requests().size(), 2);
        QCOMPARE(fake.requests().at(0).connection, fake.requests().at(1).connection);
    }
};

QTEST_GUILESS_MAIN(FakeServiceTest)
#include "tst_fakeservice.moc"
