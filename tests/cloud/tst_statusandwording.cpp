// The subscription status and the wording polish end to end: the gateway against the fake
// service on loopback, with a paired session in an in-memory keychain.
#include "TestTokens.h"
#include "FakeSecretStore.h"
#include "FakeService.h"
#include "cloud/CloudGateway.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
#include "store/Identifiers.h"
#include "store/ProcessArguments.h"
#include "store/WalletRules.h"

#include <QJsonArray>
#include <QLocale>
#include <QtTest>

#include <ctime>
#include <memory>

namespace {

// Messages the gateway hands to completions, compared exactly in the rows below.
const QString signIn = QStringLiteral("请先在设置中连接 Tavi 账号。任务仍保存在本机。");
const QString planUnavailable = QStringLiteral("订阅方案信息暂不可用。");
const QString statusUnavailable = QStringLiteral("订阅状态暂不可用。");
const QString notOpen = QStringLiteral("订阅状态暂未开放。");
const QString subscriptionNeeded = QStringLiteral("此云端功能需要 Tavi 月度订阅（¥35/月）。本机内容已保留。");
const QString tooLong = QStringLiteral("内容超过单次整理长度，原话已保留。");
const QString proofFailed = QStringLiteral("整理结果未通过原文校验，原话已保留。");
const QString scopeChanged = QStringLiteral("账号范围已变化，此响应未写入当前账号。");
QString unexpected(int status)
{
    return QStringLiteral("云端返回状态（%1）不符合本次接收协议，未标记为已接受或完成。").arg(status);
}

// The fixed clock start; the gateway reads m_now rather than the system clock, and sessions are
// made to expire 3600 seconds after it.
const Timestamp start{700'000'000};

// Outcome records how many times a completion ran and its last result; error() and text() return a
// null string for whichever side did not happen, so a row can compare both.
template <typename T>
struct Outcome {
    int calls = 0;
    std::optional<Result<T>> result;
    QString error() const { return result && !result->ok() ? result->error() : QString(); }
    QString text() const { return result && result->ok() ? result->value() : QString(); }
};

// The record is shared so the completion lambda keeps it alive while the test still reads it after
// the call.
std::shared_ptr<Outcome<QString>> outcome() { return std::make_shared<Outcome<QString>>(); }

// Counting calls lets a test tell whether the completion ran once, and whether that happened
// before the gateway call returned or only later from the event loop.
Completion<QString> recordInto(const std::shared_ptr<Outcome<QString>> &outcome)
{
    return [outcome](Result<QString> result) {
        ++outcome->calls;
        outcome->result = std::move(result);
    };
}

// A skin-toned technologist: one user-perceived character, seven UTF-16 units.
const QString emoji = QString::fromUtf8("\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB");

using Reply = FakeService::Reply;
using Editor = std::function<void(QJsonObject &)>;

} // namespace

// Reply and Editor are stored in data columns, so they must be metatypes.
Q_DECLARE_METATYPE(FakeService::Reply)
Q_DECLARE_METATYPE(Editor)

class StatusAndWordingTest final : public QObject {
    Q_OBJECT

private slots:
    // TZ is set to UTC+8 in POSIX form and tzset makes the C runtime reread it; with the Chinese
    // locale this makes the expiry line format the same on every machine.
    void initTestCase()
    {
        qputenv("TZ", "CST-8"); // UTC+8 without a zone database
        tzset();
        QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    }

    // Each test starts with no process arguments, a fresh fake service whose loopback URL becomes
    // the origin, a new in-memory keychain and a new account whose session is saved as valid for
    // one hour past start.
    void init()
    {
        ProcessArguments::set({});
        m_fake = std::make_unique<FakeService>();
        QVERIFY(m_fake->isListening());
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(m_fake->url()));
        m_secrets = std::make_shared<FakeSecretStore>();
        useKeychain(m_secrets);
        m_now = start;
        m_account = m_fake->addAccount();
        m_session = FakeService::sessionFor(m_account, start.addingSeconds(3600));
        tokens().save(m_session);
        // The clock lambda returns m_now, so time moves only when a test changes that field.
        m_gateway = std::make_unique<CloudGateway>(testTokenStore(), [this] { return m_now; });
    }
    // The gateway is destroyed before the fake service it talks to, and the built-in origins are
    // restored for the next test.
    void cleanup()
    {
        m_gateway.reset();
        m_fake.reset();
        ServiceEndpoints::useBuiltInOrigins();
    }

    // reply is the subscription object the fake serves, answer, when set, replaces the whole HTTP
    // reply, and line and error are the expected text and message, one of them empty.
    void subscription_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<std::optional<Reply>>("answer");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error");
        // Variants of the default object: a legacy status with fractional seconds and a +00:00
        // offset, enabled switched off, enabled given as the number 1, the status in capitals, and
        // an expiry without an offset.
        QJsonObject legacy = FakeService::defaultSubscription();
        legacy.insert("status", "legacy_access");
        legacy.insert("access_until", "2026-03-01T08:00:00.250+00:00");
        QJsonObject closed = FakeService::defaultSubscription();
        closed.insert("enabled", false);
        QJsonObject numericFlag = FakeService::defaultSubscription();
        numericFlag.insert("enabled", 1);
        QJsonObject shouting = FakeService::defaultSubscription();
        shouting.insert("status", "ACTIVE");
        QJsonObject noZone = FakeService::defaultSubscription();
        noZone.insert("access_until", "2026-03-01T08:00:00");
        const std::optional<Reply> none;

        QTest::newRow("active with date") << FakeService::defaultSubscription() << none
                                          << "订阅生效中 · 有效至 2026/3/1 16:00" << QString();
        // An expiry at 08:00:00.250 +00:00 shows as 16:00 in UTC+8 with the fraction dropped,
        // while an expiry without an offset is left out of the line rather than read in local
        // time.
        QTest::newRow("legacy, fraction and offset") << legacy << none << "原有权益仍可使用 · 有效至 2026/3/1 16:00"
                                                     << QString();
        QTest::newRow("date without zone left out") << noZone << none << "订阅生效中" << QString();
        QTest::newRow("not offered yet") << closed << none << "月度订阅暂未开放。" << QString();
        // Types and values are checked strictly: enabled must be a JSON boolean and the status is
        // matched only in lower case; otherwise the plan or status message is returned.
        QTest::newRow("enabled as 1") << numericFlag << none << QString() << planUnavailable;
        QTest::newRow("status in upper case") << shouting << none << QString() << statusUnavailable;
        // A 404 gives the not-open message, a 201 is refused as unexpected even with a valid
        // object, and a 402 carrying subscription_required gives the subscription message.
        QTest::newRow("404") << QJsonObject() << std::optional(Reply::error(404, "not_found")) << QString() << notOpen;
        QTest::newRow("201") << QJsonObject() << std::optional(Reply::json(201, FakeService::defaultSubscription()))
                             << QString() << unexpected(201);
        QTest::newRow("402") << QJsonObject() << std::optional(Reply::error(402, "subscription_required"))
                             << QString() << subscriptionNeeded;
    }
    void subscription()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(std::optional<Reply>, answer);
        QFETCH(QString, line);
        QFETCH(QString, error);
        m_fake->setSubscription(reply);
        if (answer)
            m_fake->answer("GET", "/subscription", *answer);

        const auto result = outcome();
        m_gateway->subscription(recordInto(result));
        // A request that is actually sent never completes synchronously; QTRY_COMPARE spins the
        // event loop until the reply arrives.
        QCOMPARE(result->calls, 0);
        QTRY_COMPARE(result->calls, 1);
        QCOMPARE(result->error(), error);
        QCOMPARE(result->text(), line);

        // The target includes the API prefix, while the path given to answer omits it; no-store
        // keeps an old status from being served from a cache.
        const auto request = m_fake->lastRequest();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QStringLiteral("/api/v1/quil-native/subscription"));
        QCOMPARE(request.header("Cache-Control"), QByteArray("no-store"));
    }

    // With no saved session the completion runs before subscription returns, with the sign-in
    // message, and nothing reaches the fake.
    void subscriptionWithoutSession()
    {
        tokens().clear();
        const auto result = outcome();
        m_gateway->subscription(recordInto(result));
        QCOMPARE(result->calls, 1);
        QCOMPARE(result->error(), signIn);
        QCOMPARE(m_fake->requests().size(), 0);
    }

    // The fake holds the request while a different account's session is saved, so the reply, once
    // released, arrives for the earlier account and is rejected with scopeChanged.
    void subscriptionAnsweredForAnotherAccount()
    {
        m_fake->hold("GET", "/subscription");
        const auto result = outcome();
        m_gateway->subscription(recordInto(result));
        QTRY_COMPARE(m_fake->heldCount(), 1);
        tokens().save(FakeService::sessionFor(m_fake->addAccount(), start.addingSeconds(3600)));
        m_fake->releaseHeld();
        QTRY_COMPARE(result->calls, 1);
        QCOMPARE(result->error(), scopeChanged);
    }

    void wordingRequest()
    {
        DesktopSettings settings;
        settings.language = QStringLiteral("en-US");
        settings.dictationStyle = QStringLiteral("concise");
        // Entries are split on CRLF or LF, spaces around the arrow are trimmed, and a line with
        // two arrows sends no pair, so only two pairs reach the body below.
        settings.customWords = QStringLiteral("tavi → Tavi\r\nquil→Quil\nbroken→line→here");
        const QString session = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
        const QString text = QStringLiteral(" tavi and quil ");

        const auto first = outcome();
        m_gateway->format(text, settings, session, recordInto(first));
        QCOMPARE(first->calls, 0);
        QTRY_COMPARE(first->calls, 1);
        QCOMPARE(first->text(), QStringLiteral(" Tavi and Quil ")); // the fake applies the words

        const auto request = m_fake->lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QStringLiteral("/dictations/format"));
        QVERIFY(request.header("Authorization") == "Bearer " + m_account.accessToken.toUtf8());
        QJsonObject body = *request.jsonObject();
        // request_id is taken out before the comparison because it is random; it must be a UUID in
        // lower case.
        const QString requestID = body.take("request_id").toString();
        QVERIFY(Identifiers::isUuid(requestID));
        QCOMPARE(requestID, requestID.toLower());
        // language becomes locale, dictationStyle becomes style, and the session passed to format
        // is sent as dictation_session_id.
        QCOMPARE(body, (QJsonObject{{"text", text},
                                    {"locale", "en-US"},
                                    {"style", "concise"},
                                    {"custom_words", QJsonArray{QJsonObject{{"from", "tavi"}, {"to", "Tavi"}},
                                                                QJsonObject{{"from", "quil"}, {"to", "Quil"}}}},
                                    {"dictation_session_id", session}}));

        // A new request is a new request id.
        const auto second = outcome();
        // Without a session the field is left out entirely, and the second call gets a different
        // request_id.
        m_gateway->format(text, settings, std::nullopt, recordInto(second));
        QTRY_COMPARE(second->calls, 1);
        const QJsonObject again = *m_fake->lastRequest().jsonObject();
        QVERIFY(again.value("request_id").toString() != requestID);
        QVERIFY(!again.contains("dictation_session_id"));
    }

    // The limit is 4000 of the emoji characters, although 4000 of them take 28000 UTF-16 units.
    void wordingLength_data()
    {
        QTest::addColumn<int>("characters");
        QTest::addColumn<bool>("sent");
        QTest::newRow("4000") << 4000 << true;
        QTest::newRow("4001") << 4001 << false;
    }
    void wordingLength()
    {
        QFETCH(int, characters);
        QFETCH(bool, sent);
        const QString text = emoji.repeated(characters);
        const auto result = outcome();
        m_gateway->format(text, DesktopSettings{}, std::nullopt, recordInto(result));
        if (sent) {
            QTRY_COMPARE(result->calls, 1);
            QCOMPARE(result->text(), text);
        } else {
            // Over the limit the completion runs before format returns and no request is made.
            QCOMPARE(result->calls, 1); // before format returned
            QCOMPARE(result->error(), tooLong);
            QCOMPARE(m_fake->requests().size(), 0);
        }
    }

    // editor changes the object the fake would send, answer replaces the reply altogether, and
    // text and error are the expected outcome.
    void wordingReplyProof_data()
    {
        QTest::addColumn<Editor>("editor");
        QTest::addColumn<std::optional<Reply>>("answer");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        const std::optional<Reply> none;
        QTest::newRow("honest") << Editor() << none << "Café. 你好" << QString();
        // An echo of the input in decomposed form still passes, while a digest in upper case or a
        // digest of the decomposed form fails, so the digest is compared exactly as sent.
        QTest::newRow("echo in decomposed form")
            << Editor([](QJsonObject &r) { r["raw_text"] = QString::fromUtf8("Cafe\u0301 你好"); }) << none
            << "Café. 你好" << QString();
        // The returned text may hold 16000 emoji characters, 112000 UTF-16 units; a
        // 16001-character reply fails the check.
        QTest::newRow("16000 characters")
            << Editor([](QJsonObject &r) { r["text"] = emoji.repeated(16000); }) << none << emoji.repeated(16000)
            << QString();
        QTest::newRow("16001 characters") << Editor([](QJsonObject &r) { r["text"] = QString(16001, 'x'); }) << none
                                          << QString() << proofFailed;
        QTest::newRow("upper-case digest")
            << Editor([](QJsonObject &r) { r["raw_sha256"] = r["raw_sha256"].toString().toUpper(); }) << none
            << QString() << proofFailed;
        QTest::newRow("digest of the decomposed form")
            << Editor([](QJsonObject &r) { r["raw_sha256"] = WalletRules::hash(QString::fromUtf8("Cafe\u0301 你好")); })
            << none << QString()
            << proofFailed;
        // An echo of different text, an empty result or a missing text field all fail the check,
        // and a 201 or 204 is refused as unexpected.
        QTest::newRow("another text echoed") << Editor([](QJsonObject &r) { r["raw_text"] = "Cafe 你好"; }) << none
                                             << QString() << proofFailed;
        QTest::newRow("empty text") << Editor([](QJsonObject &r) { r["text"] = ""; }) << none << QString()
                                    << proofFailed;
        QTest::newRow("text missing") << Editor([](QJsonObject &r) { r.remove("text"); }) << none << QString()
                                      << proofFailed;
        QTest::newRow("201") << Editor() << std::optional(Reply::json(201, QJsonObject{{"text", "x"}})) << QString()
                             << unexpected(201);
        QTest::newRow("204") << Editor() << std::optional(Reply::noContent()) << QString() << unexpected(204);
    }
    void wordingReplyProof()
    {
        QFETCH(Editor, editor);
        QFETCH(std::optional<Reply>, answer);
        QFETCH(QString, text);
        QFETCH(QString, error);
        // The fake returns this text as the formatted result; its digest and echo refer to the
        // text that was sent.
        m_fake->setFormattedText(QStringLiteral("Café. 你好"));
        m_fake->setFormatReplyEditor(editor);
        if (answer)
            m_fake->answer("POST", "/dictations/format", *answer);
        const auto result = outcome();
        // Sent with a precomposed é.
        m_gateway->format(QString::fromUtf8("Caf\u00E9 你好"), DesktopSettings{}, std::nullopt, recordInto(result));
        QTRY_COMPARE(result->calls, 1);
        QCOMPARE(result->error(), error);
        QCOMPARE(result->text(), text);
    }

private:
    std::unique_ptr<FakeService> m_fake;
    // The keychain is kept alive for the whole test because the session saved in init lives in it.
    std::shared_ptr<FakeSecretStore> m_secrets;
    std::unique_ptr<CloudGateway> m_gateway;
    FakeService::Account m_account;
    NativeSession m_session;
    // Reset to start in init; tests that need time to pass change this value.
    Timestamp m_now = start;
};

QTEST_GUILESS_MAIN(StatusAndWordingTest)
#include "tst_statusandwording.moc"
