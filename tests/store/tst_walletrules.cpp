// The account checks and strict reply readers shared by the features that talk to the
// service for one account.
#include "store/NativeSession.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/Timestamp.h"
#include "store/WalletRules.h"

#include <QRegularExpression>
#include <QtTest>

#include <limits>

// Registers NativeSession with the meta-type system so it can be a QTest data column.
Q_DECLARE_METATYPE(NativeSession)

namespace {

// Fills only the four identity fields and the expiry; the same test overwrites b's expiry anyway.
NativeSession session(const QString &user, const QString &workspace, const QString &device, const QString &token,
                      Timestamp expiresAt = Timestamp{0})
{
    NativeSession s;
    s.userID = user;
    s.workspaceID = workspace;
    s.deviceID = device;
    s.accessToken = token;
    s.expiresAt = expiresAt;
    return s;
}

// The text of the QuilFailure `f` throws, or nothing when it returns.
template <typename F>
std::optional<QString> quilFailureOf(F &&f)
{
    // Only QuilFailure is caught; any other exception escapes and fails the test.
    try {
        f();
    } catch (const QuilFailure &failure) {
        return failure.description();
    }
    return std::nullopt;
}

// The widest bounds, for rows that pass an explicit min and max.
constexpr qint64 int64Max = std::numeric_limits<qint64>::max();
constexpr qint64 int64Min = std::numeric_limits<qint64>::min();

} // namespace

class WalletRulesTest : public QObject {
    Q_OBJECT

private slots:
    void scope()
    {
        // Scope joins user, workspace and device with colons; the token plays no part, and an
        // empty session gives only the two colons.
        QCOMPARE(WalletRules::scope(session(QStringLiteral("U"), QStringLiteral("W"), QStringLiteral("D"), QStringLiteral("t"))),
                 QStringLiteral("U:W:D"));
        QCOMPARE(WalletRules::scope(NativeSession{}), QStringLiteral("::"));
    }

    void same_data()
    {
        QTest::addColumn<NativeSession>("a");
        QTest::addColumn<NativeSession>("b");
        QTest::addColumn<double>("bExpiresIn"); // seconds from now; NaN: exactly now
        QTest::addColumn<bool>("same");

        const NativeSession base = session(QStringLiteral("user-1"), QStringLiteral("ws-1"), QStringLiteral("dev-1"),
                                           QStringLiteral("token-1"));
        // Copies base and applies one change, so each row differs from base in a single field.
        const auto with = [&](auto change) {
            NativeSession s = base;
            change(s);
            return s;
        };
        const double exactlyNow = std::numeric_limits<double>::quiet_NaN();

        // b counts only while its expiry lies strictly after now: one hour ahead passes, one
        // second behind fails, and exactly now fails too.
        QTest::newRow("itself, valid for an hour") << base << base << 3600.0 << true;
        QTest::newRow("itself, expired a second ago") << base << base << -1.0 << false;
        QTest::newRow("itself, expiring now") << base << base << exactlyNow << false;
        // Same scope but another token is not the same session, so the token is compared besides
        // the scope.
        QTest::newRow("only the token differs")
            << base << with([](NativeSession &s) { s.accessToken = QStringLiteral("token-2"); }) << 3600.0 << false;
        QTest::newRow("other user") << base << with([](NativeSession &s) { s.userID = QStringLiteral("user-2"); })
                                    << 3600.0 << false;
        QTest::newRow("other workspace")
            << base << with([](NativeSession &s) { s.workspaceID = QStringLiteral("ws-2"); }) << 3600.0 << false;
        QTest::newRow("other device") << base << with([](NativeSession &s) { s.deviceID = QStringLiteral("dev-2"); })
                                      << 3600.0 << false;
        // The session the work started with may have expired since; only the current one counts.
        QTest::newRow("first one long expired") << with([](NativeSession &s) { s.expiresAt = Timestamp{-978307200}; })
                                                << base << 3600.0 << true;
        // a's scope "u:w" + ":d" + ":x" and b's "u" + ":w:d" + ":x" are both "u:w:d:x", and the
        // tokens match, so the two count as the same.
        QTest::newRow("scopes compared as texts")
            << session(QStringLiteral("u:w"), QStringLiteral("d"), QStringLiteral("x"), QStringLiteral("t"))
            << session(QStringLiteral("u"), QStringLiteral("w:d"), QStringLiteral("x"), QStringLiteral("t")) << 3600.0
            << true;
    }

    void same()
    {
        QFETCH(NativeSession, a);
        QFETCH(NativeSession, b);
        QFETCH(double, bExpiresIn);
        QFETCH(bool, same);
        // A fixed now keeps each row's expiry a known offset from the moment same() judges.
        const Timestamp now{800000000.25};
        // NaN rows put b's expiry exactly at now; all others add the offset in seconds.
        b.expiresAt = std::isnan(bExpiresIn) ? now : now.addingSeconds(bExpiresIn);
        QCOMPARE(WalletRules::same(a, b, now), same);
    }

    void hash_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("digest");
        // Each digest is the expected lower-case hex for the text's UTF-8 bytes.
        QTest::newRow("empty") << QString() << QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        QTest::newRow("abc") << QStringLiteral("abc")
                             << QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("chinese, as UTF-8") << QStringLiteral("钱包")
                                           << QStringLiteral("268002cb016d01c884f27d605c222940311707739fed71d5eb87c7db3ac3ff9d");
        // A character outside the Basic Multilingual Plane, held as a surrogate pair in QString,
        // hashed from its UTF-8 form like any other text.
        QTest::newRow("astral") << QStringLiteral("😀")
                                << QStringLiteral("f0443a342c5ef54783a111b51ba56c938e474c32324d90c3a60c9c8e3a37e2d9");
        // The bytes as they are: the two spellings of é are different texts here.
        QTest::newRow("é precomposed") << QStringLiteral("\u00E9")
                                       << QStringLiteral("4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
        QTest::newRow("é decomposed") << QStringLiteral("e\u0301")
                                      << QStringLiteral("bf12767b0f2a56b2190075bae8169f656e3ce8d6357d4aff184bc6c7ea48f9f6");
    }

    void hash()
    {
        QFETCH(QString, text);
        QFETCH(QString, digest);
        const QString result = WalletRules::hash(text);
        QCOMPARE(result, digest);
        // Beyond the exact digest, the whole result must be 64 lower-case hex digits; \A and \z
        // anchor the match at both ends.
        QVERIFY(QRegularExpression(QStringLiteral("\\A[0-9a-f]{64}\\z")).match(result).hasMatch());
    }

    void number_data()
    {
        // defaultMax true calls the three-argument number(), which applies its own upper bound and
        // ignores the max column; false passes max explicitly.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("min");
        QTest::addColumn<bool>("defaultMax");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<qint64>("expected");

        const QString balance = QStringLiteral("balance_minor");
        // ok rows expect the value back; fails rows expect a refusal and their expected 0 is never
        // read.
        const auto ok = [&](const char *tag, const char *json, qint64 min, bool useDefault, qint64 max, qint64 expected) {
            QTest::newRow(tag) << QByteArray(json) << balance << min << useDefault << max << true << expected;
        };
        const auto fails = [&](const char *tag, const char *json, qint64 min, bool useDefault, qint64 max) {
            QTest::newRow(tag) << QByteArray(json) << balance << min << useDefault << max << false << qint64(0);
        };

        // The three-argument form accepts up to 9000000000000000 and refuses one more.
        ok("default max", R"({"balance_minor":9000000000000000})", 0, true, 0, 9000000000000000);
        fails("default max + 1", R"({"balance_minor":9000000000000001})", 0, true, 0);
        // min is inclusive: 1 refuses 0 and accepts 1; negative bounds work the same way, -10
        // passes and -11 fails.
        fails("below min 1", R"({"balance_minor":0})", 1, true, 0);
        ok("at min 1", R"({"balance_minor":1})", 1, true, 0, 1);
        ok("negative bound", R"({"balance_minor":-10})", -10, true, 0, -10);
        fails("below a negative bound", R"({"balance_minor":-11})", -10, true, 0);
        // An explicit max is inclusive too: 100 passes, 101 fails.
        ok("at an explicit max", R"({"balance_minor":100})", 0, false, 100, 100);
        fails("above an explicit max", R"({"balance_minor":101})", 0, false, 100);
        // 2.0 is read as 2, while 1.5 further down has a fractional part and is refused.
        ok("whole number written with .0", R"({"balance_minor":2.0})", 0, true, 0, 2);
        // The int64 extremes pass when min and max allow them.
        ok("int64 max", R"({"balance_minor":9223372036854775807})", 0, false, int64Max, int64Max);
        ok("int64 min", R"({"balance_minor":-9223372036854775808})", int64Min, false, int64Max, int64Min);
        // Other keys in the object are ignored.
        ok("among other keys", R"({"a":true,"balance_minor":7,"z":"x"})", 0, true, 0, 7);

        fails("fraction", R"({"balance_minor":1.5})", 0, true, 0);
        // 1e20 lies beyond qint64, so it fails even with the widest bounds.
        fails("beyond 64 bits", R"({"balance_minor":1e20})", int64Min, false, int64Max);
        // No coercion: booleans, a string of digits, null, arrays and objects are all refused, as
        // is a missing key.
        fails("true", R"({"balance_minor":true})", 0, true, 0);
        fails("false", R"({"balance_minor":false})", 0, true, 0);
        fails("digits in a string", R"({"balance_minor":"7"})", 0, true, 0);
        fails("null", R"({"balance_minor":null})", 0, true, 0);
        fails("array", R"({"balance_minor":[7]})", 0, true, 0);
        fails("object", R"({"balance_minor":{"value":7}})", 0, true, 0);
        fails("missing key", R"({"balance":7})", 0, true, 0);
        fails("empty object", "{}", 0, true, 0);
        // A key with a space and %1 in it must appear in the message as written; its value, a
        // string, is refused.
        QTest::newRow("key named in the message as given") << QByteArray(R"({"额度 %1":"7"})") << QStringLiteral("额度 %1")
                                                           << qint64(0) << true << qint64(0) << false << qint64(0);
    }

    void number()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, key);
        QFETCH(qint64, min);
        QFETCH(bool, defaultMax);
        QFETCH(qint64, max);
        QFETCH(bool, accepted);
        QFETCH(qint64, expected);

        const QJsonObject object = JsonText::parseObject(json);
        qint64 result = 0;
        const auto failure = quilFailureOf([&] {
            // The overload is chosen by defaultMax; result keeps 0 when number() throws.
            result = defaultMax ? WalletRules::number(object, key, min) : WalletRules::number(object, key, min, max);
        });
        if (accepted) {
            QVERIFY2(!failure, "the value was refused");
            QCOMPARE(result, expected);
        } else {
            QVERIFY2(failure, "the value was accepted");
            // The message is a fixed prefix, the key exactly as passed, and a closing full stop.
            QCOMPARE(*failure, QStringLiteral("钱包数值无法验证：") + key + QStringLiteral("。"));
        }
    }

    // Only JSON true and false are accepted; 1, 0, the string "true", null and a missing key are
    // refused.
    void boolean_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << QByteArray(R"({"auto_renew":true})") << true << true;
        QTest::newRow("false") << QByteArray(R"({"auto_renew":false})") << true << false;
        QTest::newRow("1") << QByteArray(R"({"auto_renew":1})") << false << false;
        QTest::newRow("0") << QByteArray(R"({"auto_renew":0})") << false << false;
        QTest::newRow("string true") << QByteArray(R"({"auto_renew":"true"})") << false << false;
        QTest::newRow("null") << QByteArray(R"({"auto_renew":null})") << false << false;
        QTest::newRow("missing key") << QByteArray(R"({"renew":true})") << false << false;
        QTest::newRow("empty object") << QByteArray("{}") << false << false;
    }

    void boolean()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, accepted);
        QFETCH(bool, expected);

        const QString key = QStringLiteral("auto_renew");
        const QJsonObject object = JsonText::parseObject(json);
        // Starting at the opposite of expected means an accepted row that never assigns result
        // still fails the comparison.
        bool result = !expected;
        const auto failure = quilFailureOf([&] { result = WalletRules::boolean(object, key); });
        if (accepted) {
            QVERIFY2(!failure, "the value was refused");
            QCOMPARE(result, expected);
        } else {
            QVERIFY2(failure, "the value was accepted");
            // The message names the key auto_renew after a fixed prefix.
            QCOMPARE(*failure, QStringLiteral("钱包状态无法验证：auto_renew。"));
        }
    }
};

QTEST_GUILESS_MAIN(WalletRulesTest)
#include "tst_walletrules.moc"
