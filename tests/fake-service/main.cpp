// tavi-fake-service: the fake service as a program, for end-to-end runs of the real
// executable (which is pointed at it through TAVI_QUIL_TEST_ORIGIN together with --qa-cloud).
//
//   tavi-fake-service [--port N] [--seed FILE] [--account TOKEN[,USER,WORKSPACE,DEVICE]]...
//                     [--pairing CODE,CHALLENGE]...
//
// Prints "http://127.0.0.1:<port>" as its first line of standard output once it listens.
// Then it reads standard input: each line is one seed document (below), answered with one
// line "ok" or "error: <reason>" once it has taken effect, so a test driving a pairing can
// register the code for the challenge it has just seen and wait for the answer.
//
// Seed document (every member optional):
//   {"accounts": [{"access_token": …, "user_id": …, "workspace_id": …, "device_id": …}],
//    "pairings": [{"code": …, "challenge": …, "access_token"?: …, "user_id"?: …, …}],
//    "subscription": {…}}
// Ids left out are random. Nothing the program prints contains a token or a code.
#include "FakeService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

namespace {

FakeService::Account accountFrom(const QJsonObject &object)
{
    return {object.value(QStringLiteral("access_token")).toString(), object.value(QStringLiteral("user_id")).toString(),
            object.value(QStringLiteral("workspace_id")).toString(), object.value(QStringLiteral("device_id")).toString()};
}

// Applies one seed document; returns the reason it was refused, or a null text.
QString applySeed(FakeService &fake, const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QStringLiteral("not a JSON object");
    const QJsonObject seed = document.object();
    for (const QJsonValue &value : seed.value(QStringLiteral("accounts")).toArray()) {
        if (!value.isObject())
            return QStringLiteral("an account is not an object");
        fake.addAccount(accountFrom(value.toObject()));
    }
    for (const QJsonValue &value : seed.value(QStringLiteral("pairings")).toArray()) {
        const QJsonObject pairing = value.toObject();
        const QString code = pairing.value(QStringLiteral("code")).toString();
        const QString challenge = pairing.value(QStringLiteral("challenge")).toString();
        if (code.isEmpty() || challenge.isEmpty())
            return QStringLiteral("a pairing needs a code and a challenge");
        fake.registerPairing(code, challenge, accountFrom(pairing));
    }
    if (seed.value(QStringLiteral("subscription")).isObject())
        fake.setSubscription(seed.value(QStringLiteral("subscription")).toObject());
    return {};
}

void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavi-fake-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A fake of the Tavi service on a loopback port, for tests."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("port"), QStringLiteral("Port to listen on (default: any free port)."),
                      QStringLiteral("port"), QStringLiteral("0")});
    parser.addOption({QStringLiteral("seed"), QStringLiteral("JSON seed file."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("account"), QStringLiteral("An account: TOKEN or TOKEN,USER,WORKSPACE,DEVICE."),
                      QStringLiteral("account")});
    parser.addOption({QStringLiteral("pairing"), QStringLiteral("A pairing code: CODE,CHALLENGE."),
                      QStringLiteral("pairing")});
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(QStringLiteral("port")).toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fputs("tavi-fake-service: invalid --port\n", stderr);
        return 2;
    }
    FakeService fake{quint16(port)};
    if (!fake.isListening()) {
        std::fputs("tavi-fake-service: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }

    if (parser.isSet(QStringLiteral("seed"))) {
        QFile file(parser.value(QStringLiteral("seed")));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fputs("tavi-fake-service: cannot read the seed file\n", stderr);
            return 2;
        }
        const QString refusal = applySeed(fake, file.readAll());
        if (!refusal.isNull()) {
            std::fprintf(stderr, "tavi-fake-service: seed file refused: %s\n", qPrintable(refusal));
            return 2;
        }
    }
    for (const QString &text : parser.values(QStringLiteral("account"))) {
        const QStringList parts = text.split(QLatin1Char(','));
        if ((parts.size() != 1 && parts.size() != 4) || parts.first().isEmpty()) {
            std::fputs("tavi-fake-service: --account wants TOKEN or TOKEN,USER,WORKSPACE,DEVICE\n", stderr);
            return 2;
        }
        FakeService::Account account;
        account.accessToken = parts.at(0);
        if (parts.size() == 4) {
            account.userID = parts.at(1);
            account.workspaceID = parts.at(2);
            account.deviceID = parts.at(3);
        }
        fake.addAccount(account);
    }
    for (const QString &text : parser.values(QStringLiteral("pairing"))) {
        const QStringList parts = text.split(QLatin1Char(','));
        if (parts.size() != 2 || parts.at(0).isEmpty() || parts.at(1).isEmpty()) {
            std::fputs("tavi-fake-service: --pairing wants CODE,CHALLENGE\n", stderr);
            return 2;
        }
        fake.registerPairing(parts.at(0), parts.at(1));
    }

    printLine(fake.url().toString().toUtf8());

    // Seed documents on standard input, one a line, while running.
    QByteArray pendingInput;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &fake, [&] {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            input.setEnabled(false);  // end of input: keep serving
            return;
        }
        pendingInput.append(chunk, got);
        qsizetype end;
        while ((end = pendingInput.indexOf('\n')) >= 0) {
            const QByteArray line = pendingInput.left(end).trimmed();
            pendingInput.remove(0, end + 1);
            if (line.isEmpty())
                continue;
            const QString refusal = applySeed(fake, line);
            printLine(refusal.isNull() ? QByteArray("ok") : "error: " + refusal.toUtf8());
        }
    });

    return app.exec();
}
