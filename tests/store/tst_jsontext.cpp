// The canonical JSON writer, the strict typed readers and dates as seconds since 2001:
// what state.json and every fingerprint are made of.
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/Timestamp.h"

#include <QDateTime>
#include <QtTest>

#include <functional>
#include <limits>

using JsonText::Fields;
using JsonText::Layout;

namespace {

// The description of the PlatformFailure `f` throws, or nothing when it returns.
template <typename F>
std::optional<QString> platformFailureOf(F &&f)
{
    // Only PlatformFailure is caught; any other exception leaves this helper and fails the calling
    // test function, so a std::logic_error thrown on purpose is never counted as a refusal.
    try {
        f();
    } catch (const PlatformFailure &failure) {
        return failure.description();
    }
    // A normal return gives std::nullopt, so callers can tell "did not fail" (no value) apart from
    // "failed with an empty description" (a value that is empty).
    return std::nullopt;
}

// Goes through the strict reader, so a malformed literal in a data table throws PlatformFailure
// instead of quietly giving an empty object.
QJsonObject object(const char *json)
{
    return JsonText::parseObject(QByteArray(json));
}

QJsonValue value(const char *json)
{
    // A bare scalar such as 1e3 is wrapped as "[1e3]" and taken back out as element 0, so the
    // value exactInteger sees is the one the reader produced from text, not one built in memory.
    return JsonText::parseArray(QByteArray("[") + json + "]").at(0);
}

// One typed getter family of Fields; every result is turned back into a JSON value so
// the table can compare them through the canonical writer.
struct Getter {
    // The form with no default, expected to throw PlatformFailure when "k" is missing, null or of
    // the wrong JSON type.
    std::function<QJsonValue(const Fields &)> required;
    std::function<std::optional<QJsonValue>(const Fields &)> optional; // empty: no such form
    std::function<QJsonValue(const Fields &)> orDefault;               // empty: no such form
    // The default the orDefault form passes in, as a JSON value; absentMember compares it through
    // writeValue, so for dates Timestamp{-1.5} must be written as -1.5.
    QJsonValue fallback;
};

// The only member every getter reads; the documents in absentMember and presentMember hold their
// value under "k", and each failure text must quote "\"k\"".
const QString key = QStringLiteral("k");

template <typename T>
std::optional<QJsonValue> wrap(const std::optional<T> &v)
{
    // A present typed result becomes a QJsonValue and an absent one stays std::nullopt, so a
    // caller still sees when the optional form gave nothing.
    return v ? std::optional<QJsonValue>(QJsonValue(*v)) : std::nullopt;
}

// Forms a family does not have are left as empty std::function objects: boolean and stringList
// lack the optional form, array lacks the default form, object has only the required one. Callers
// check each form before calling it.
Getter getter(const QString &type)
{
    if (type == u"string")
        return {[](const Fields &f) { return QJsonValue(f.string(key)); },
                [](const Fields &f) { return wrap(f.optionalString(key)); },
                [](const Fields &f) { return QJsonValue(f.string(key, QStringLiteral("fallback"))); },
                QStringLiteral("fallback")};
    if (type == u"boolean")
        return {[](const Fields &f) { return QJsonValue(f.boolean(key)); }, {},
                [](const Fields &f) { return QJsonValue(f.boolean(key, true)); }, true};
    if (type == u"integer")
        return {[](const Fields &f) { return QJsonValue(f.integer(key)); },
                [](const Fields &f) { return wrap(f.optionalInteger(key)); },
                [](const Fields &f) { return QJsonValue(f.integer(key, 42)); }, 42};
    if (type == u"date")
        return {[](const Fields &f) { return JsonText::dateValue(f.date(key)); },
                [](const Fields &f) {
                    const auto d = f.optionalDate(key);
                    // Dates have no QJsonValue constructor of their own, so the Timestamp goes
                    // through dateValue, the same conversion the writer uses.
                    return d ? std::optional(JsonText::dateValue(*d)) : std::nullopt;
                },
                [](const Fields &f) { return JsonText::dateValue(f.date(key, Timestamp{-1.5})); }, -1.5};
    if (type == u"array")
        return {[](const Fields &f) { return QJsonValue(f.array(key)); },
                [](const Fields &f) { return wrap(f.optionalArray(key)); }, {}, {}};
    if (type == u"stringList")
        return {[](const Fields &f) { return QJsonValue(JsonText::stringArray(f.stringList(key))); }, {},
                [](const Fields &f) {
                    return QJsonValue(JsonText::stringArray(f.stringList(key, {QStringLiteral("fallback")})));
                },
                QJsonArray{QStringLiteral("fallback")}};
    if (type == u"object")
        return {[](const Fields &f) { return QJsonValue(f.object(key)); }, {}, {}, {}};
    // qFatal stops the whole run when a name is not handled, so a misspelt type in a table cannot
    // pass by testing nothing.
    qFatal("unknown getter");
}

// absentMember_data makes two rows from each name, so every entry here must be a type that
// getter() handles.
const QStringList getterTypes{QStringLiteral("string"), QStringLiteral("boolean"), QStringLiteral("integer"),
                              QStringLiteral("date"),   QStringLiteral("array"),   QStringLiteral("stringList"),
                              QStringLiteral("object")};

} // namespace

// Qt Test runs each private slot as a test function, and a slot ending in _data fills the rows for
// the slot of the same name.
class JsonTextTest : public QObject {
    Q_OBJECT

private slots:
    // ---- the writer ----

    void canonicalBytes_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<QByteArray>("compact");

        // The sort reaches into objects held inside arrays: {"f":1,"e":2} inside "d" is written as
        // {"e":2,"f":1}.
        QTest::newRow("keys sorted at every level")
            << object(R"({"b":1,"a":{"d":[{"f":1,"e":2}],"c":true}})")
            << QByteArray(R"({"a":{"c":true,"d":[{"e":2,"f":1}]},"b":1})");
        QTest::newRow("slash escaped in keys and values")
            << QJsonObject{{QStringLiteral("a/b"), QStringLiteral("https://x.example/z")}}
            << QByteArray(R"({"a\/b":"https:\/\/x.example\/z"})");
        QTest::newRow("backslash before a slash")
            << QJsonObject{{QStringLiteral("s"), QStringLiteral("\\/")}} << QByteArray(R"({"s":"\\\/"})");
        // 9007199254740993 is 2^53+1, the first integer a double cannot hold, so it comes out
        // right only if the writer keeps 64-bit integers as integers.
        QTest::newRow("exact 64-bit integers")
            << QJsonObject{{QStringLiteral("max"), std::numeric_limits<qint64>::max()},
                           {QStringLiteral("min"), std::numeric_limits<qint64>::min()},
                           {QStringLiteral("odd"), qint64(9007199254740993)}}
            << QByteArray(R"({"max":9223372036854775807,"min":-9223372036854775808,"odd":9007199254740993})");
        // The same must hold for numbers that come from text: the reader keeps 9007199254740993
        // and int64 min exact instead of passing them through a double.
        QTest::newRow("parsed big integers stay exact")
            << object(R"({"n":9007199254740993,"m":-9223372036854775808})")
            << QByteArray(R"({"m":-9223372036854775808,"n":9007199254740993})");
        // Fractions keep all their digits, down to the microseconds that dates carry.
        QTest::newRow("date fractions kept")
            << QJsonObject{{QStringLiteral("t"), 123.456789}, {QStringLiteral("u"), 721692800.123456}}
            << QByteArray(R"({"t":123.456789,"u":721692800.123456})");
        // A double with no fraction is written without ".0" and without an exponent, so
        // -978307200.0 gives -978307200.
        QTest::newRow("whole double written plainly")
            << QJsonObject{{QStringLiteral("d"), -978307200.0}} << QByteArray(R"({"d":-978307200})");
        // Non-ASCII characters stay raw UTF-8, while U+0001, the tab and the quote are escaped;
        // toUtf8 is needed because the expected bytes hold multibyte characters.
        QTest::newRow("non-ASCII raw, controls escaped")
            << QJsonObject{{QStringLiteral("s"), QStringLiteral("中文😀\u0001\t\"")}}
            << QStringLiteral("{\"s\":\"中文😀\\u0001\\t\\\"\"}").toUtf8();
        QTest::newRow("empty object") << QJsonObject() << QByteArray("{}");
    }

    void canonicalBytes()
    {
        QFETCH(QJsonObject, input);
        QFETCH(QByteArray, compact);

        // The compact layout must equal the table bytes exactly, since those bytes are what
        // fingerprints are made from.
        QCOMPARE(JsonText::write(input), compact);
        // Reading the canonical text and writing it again gives the same bytes.
        QCOMPARE(JsonText::write(JsonText::parseObject(compact)), compact);

        // The pretty layout has no expected bytes in the table, so it is checked by round trips
        // instead: it must reproduce itself, parse to the same object as the compact form, and
        // give the compact bytes when written compactly.
        const QByteArray pretty = JsonText::write(input, Layout::Pretty);
        QCOMPARE(JsonText::write(JsonText::parseObject(pretty), Layout::Pretty), pretty);
        QCOMPARE(JsonText::parseObject(pretty), JsonText::parseObject(compact));
        QCOMPARE(JsonText::write(JsonText::parseObject(pretty)), compact);
        // An empty object may be written as {} even in the pretty layout, so the newline is only
        // required when there are members.
        if (!input.isEmpty())
            QVERIFY(pretty.contains('\n'));

        // Every "/" is written escaped, in both layouts.
        for (const QByteArray &bytes : {compact, pretty})
            QCOMPARE(bytes.count("/"), bytes.count("\\/"));
    }

    // writeValue takes any single value, not only an object, and follows the same rules: slashes
    // escaped, keys sorted, integers exact.
    void writeValue_data()
    {
        QTest::addColumn<QJsonValue>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("bare string") << QJsonValue(QStringLiteral("a/b")) << QByteArray(R"("a\/b")");
        // A null QString is written as "", not as null.
        QTest::newRow("empty string") << QJsonValue(QString()) << QByteArray(R"("")");
        QTest::newRow("integer") << QJsonValue(qint64(9007199254740993)) << QByteArray("9007199254740993");
        // 0.1 must come out as "0.1", the shortest text that reads back as the same double, not as
        // 0.1000000000000000055…
        QTest::newRow("fraction") << QJsonValue(0.1) << QByteArray("0.1");
        QTest::newRow("boolean") << QJsonValue(false) << QByteArray("false");
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QByteArray("null");
        QTest::newRow("array") << QJsonValue(QJsonArray{1, QStringLiteral("/")}) << QByteArray(R"([1,"\/"])");
        QTest::newRow("object") << QJsonValue(object(R"({"b":1,"a":2})")) << QByteArray(R"({"a":2,"b":1})");
    }

    void writeValue()
    {
        QFETCH(QJsonValue, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(JsonText::writeValue(input), expected);
    }

    // Each row must make parseObject throw PlatformFailure with a description that is not empty.
    void parseRefusesWhatIsNotOneObject_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("cut short") << QByteArray(R"({"a":)");
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("bare string") << QByteArray(R"("x")");
        // Text after the object, even a second complete object, is refused: the whole input must
        // be exactly one object.
        QTest::newRow("trailing text") << QByteArray("{} x");
        QTest::newRow("second document") << QByteArray("{}{}");
        // 1e400 is beyond the range of a double; the reader refuses it instead of turning it into
        // infinity.
        QTest::newRow("number out of range") << QByteArray(R"({"a":1e400})");
    }

    void parseRefusesWhatIsNotOneObject()
    {
        QFETCH(QByteArray, bytes);
        const auto failure = platformFailureOf([&] { JsonText::parseObject(bytes); });
        QVERIFY(failure);
        QVERIFY(!failure->isEmpty());
    }

    void parseArrayRefusesAnObject()
    {
        // Brackets are required: an object handed to parseArray fails, while a two-element array
        // gives size 2.
        QVERIFY(platformFailureOf([] { JsonText::parseArray("{}"); }));
        QCOMPARE(JsonText::parseArray(R"([1,"a"])").size(), 2);
    }

    // ---- exact integers ----

    void exactInteger_data()
    {
        QTest::addColumn<QJsonValue>("input");
        QTest::addColumn<bool>("accepted");
        // Rows that are not accepted carry 0 here; exactInteger() ignores that value.
        QTest::addColumn<qint64>("expected");

        QTest::newRow("2") << value("2") << true << qint64(2);
        // The spelling does not matter, only the value: 2.0 and 1e3 are whole numbers and are
        // accepted as 2 and 1000.
        QTest::newRow("2.0") << value("2.0") << true << qint64(2);
        QTest::newRow("1e3") << value("1e3") << true << qint64(1000);
        QTest::newRow("-7") << value("-7") << true << qint64(-7);
        // 2^53+1 must come through unchanged; by way of a double it would become 2^53.
        QTest::newRow("2^53+1") << value("9007199254740993") << true << qint64(9007199254740993);
        QTest::newRow("int64 max") << value("9223372036854775807") << true << std::numeric_limits<qint64>::max();
        QTest::newRow("int64 min") << value("-9223372036854775808") << true << std::numeric_limits<qint64>::min();
        // These rows are built in memory rather than parsed, so a double 2.0 and the qint64 limits
        // are covered as well as numbers read from text.
        QTest::newRow("in-memory 2.0") << QJsonValue(2.0) << true << qint64(2);
        QTest::newRow("in-memory int64 max") << QJsonValue(std::numeric_limits<qint64>::max()) << true
                                             << std::numeric_limits<qint64>::max();
        QTest::newRow("in-memory int64 min") << QJsonValue(std::numeric_limits<qint64>::min()) << true
                                             << std::numeric_limits<qint64>::min();

        // The rows from here on must be refused: fractions, numbers outside qint64, and every JSON
        // type that is not a number.
        QTest::newRow("1.5") << value("1.5") << false << qint64(0);
        QTest::newRow("-0.5") << value("-0.5") << false << qint64(0);
        QTest::newRow("1e20") << value("1e20") << false << qint64(0);
        // 9223372036854775808 is 2^63, one past qint64 max, so it is refused even though the text
        // has no fraction.
        QTest::newRow("int64 max + 1") << value("9223372036854775808") << false << qint64(0);
        QTest::newRow("below int64 min") << value("-10000000000000000000") << false << qint64(0);
        // 1e19 is a whole double but lies above qint64 max (about 9.22e18).
        QTest::newRow("in-memory 1e19") << QJsonValue(1e19) << false << qint64(0);
        QTest::newRow("in-memory -1e19") << QJsonValue(-1e19) << false << qint64(0);
        QTest::newRow("true") << value("true") << false << qint64(0);
        QTest::newRow("false") << value("false") << false << qint64(0);
        QTest::newRow("string") << value(R"("7")") << false << qint64(0);
        QTest::newRow("null") << value("null") << false << qint64(0);
        QTest::newRow("array") << value("[1]") << false << qint64(0);
        // Undefined, which a QJsonObject returns for a key it lacks, is refused like null.
        QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << false << qint64(0);
    }

    void exactInteger()
    {
        QFETCH(QJsonValue, input);
        QFETCH(bool, accepted);
        QFETCH(qint64, expected);
        const std::optional<qint64> result = JsonText::exactInteger(input);
        // has_value alone decides acceptance; the value is compared only on accepted rows.
        QCOMPARE(result.has_value(), accepted);
        if (accepted)
            QCOMPARE(*result, expected);
    }

    // ---- typed readers ----

    // Missing and null are the same for every getter: required fails, optional gives
    // nothing, the default form gives its default.
    void absentMember_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("document");
        for (const QString &type : getterTypes) {
            // "other":1 keeps the object from being empty, so only the absence of "k" is under
            // test.
            QTest::addRow("%s missing", qPrintable(type)) << type << QByteArray(R"({"other":1})");
            // An explicit null must behave exactly like a missing member.
            QTest::addRow("%s null", qPrintable(type)) << type << QByteArray(R"({"k":null,"other":1})");
        }
    }

    void absentMember()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, document);
        // Fields wraps the parsed object; each getter then looks up key "k" in it.
        const Fields fields(JsonText::parseObject(document));
        const Getter g = getter(type);

        const auto failure = platformFailureOf([&] { g.required(fields); });
        QVERIFY(failure);
        // The failure text must name the member in quotes, so the message tells which member was
        // at fault.
        QVERIFY2(failure->contains(u"\"k\""), qPrintable(*failure));
        if (g.optional)
            QVERIFY(!g.optional(fields).has_value());
        if (g.orDefault)
            QCOMPARE(JsonText::writeValue(g.orDefault(fields)), JsonText::writeValue(g.fallback));
    }

    // A present member is read by its JSON type only; the wrong type fails every form of
    // the getter, also the forms that would otherwise fall back to a default.
    void presentMember_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("member");
        // Rows with a non-empty value give the canonical bytes the member reads as; rows with an
        // empty value must be refused.
        QTest::addColumn<QByteArray>("expected"); // empty: must fail

        // Each row is named "type member", for example "integer 2.0".
        const auto row = [](const char *type, const char *member, const char *expected) {
            QTest::addRow("%s %s", type, member) << QString::fromLatin1(type) << QByteArray(member) << QByteArray(expected);
        };
        // The expected bytes are in writeValue's canonical form, so a string holding x/y is
        // expected back as "x\/y".
        row("string", R"("x/y")", R"("x\/y")");
        row("string", R"("")", R"("")");
        row("string", "1", "");
        row("string", "true", "");
        row("string", "[]", "");
        row("string", "{}", "");

        row("boolean", "false", "false");
        row("boolean", "true", "true");
        // Numbers are not read as booleans, and the string "true" is not either: no coercion
        // between JSON types.
        row("boolean", "0", "");
        row("boolean", "1", "");
        row("boolean", R"("true")", "");

        row("integer", "0", "0");
        row("integer", "9007199254740993", "9007199254740993");
        row("integer", "-9223372036854775808", "-9223372036854775808");
        // A whole number written with a fraction still reads as an integer, the same rule
        // exactExactInteger's table shows for "2.0".
        row("integer", "2.0", "2");
        row("integer", "1.5", "");
        row("integer", "1e20", "");
        row("integer", "true", "");
        row("integer", R"("7")", "");

        row("date", "0", "0");
        row("date", "123.456789", "123.456789");
        row("date", "-978307200", "-978307200");
        row("date", "true", "");
        // A date is a number of seconds only; a date written as text is refused.
        row("date", R"("2001-01-01T00:00:00Z")", "");
        row("date", "{}", "");

        row("array", "[]", "[]");
        row("array", R"([1,"a"])", R"([1,"a"])");
        row("array", "{}", "");
        row("array", R"("[]")", "");

        row("stringList", "[]", "[]");
        row("stringList", R"(["a","b"])", R"(["a","b"])");
        // One element that is not a string, null included, makes the whole list fail.
        row("stringList", R"(["a",1])", "");
        row("stringList", "[null]", "");
        row("stringList", R"("a")", "");

        row("object", "{}", "{}");
        row("object", R"({"a":1})", R"({"a":1})");
        row("object", "[]", "");
        row("object", R"("{}")", "");
    }

    void presentMember()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, member);
        QFETCH(QByteArray, expected);
        // Builds {"k":member}, so the member text is read by the same reader as a stored document.
        const Fields fields(JsonText::parseObject("{\"k\":" + member + "}"));
        const Getter g = getter(type);

        // The required form always exists; the other two are added only when the family has them.
        std::vector<std::function<QJsonValue()>> forms{[&] { return g.required(fields); }};
        if (g.optional)
            forms.push_back([&] {
                const auto v = g.optional(fields);
                // The optional form must give a value for a present member; std::logic_error is
                // not caught by platformFailureOf, so this fails the test instead of counting as a
                // refusal.
                if (!v)
                    throw std::logic_error("optional getter gave nothing for a present member");
                return *v;
            });
        if (g.orDefault)
            forms.push_back([&] { return g.orDefault(fields); });

        for (const auto &form : forms) {
            // A member of the wrong type must make every form fail, the default form included: a
            // default stands in only for a missing or null member, never for a bad one.
            if (expected.isEmpty()) {
                const auto failure = platformFailureOf([&] { form(); });
                QVERIFY2(failure, "a member of the wrong JSON type was accepted");
                QVERIFY2(failure->contains(u"\"k\""), qPrintable(*failure));
            } else {
                // Accepted members are compared as canonical bytes, so all families are checked
                // the same way.
                QCOMPARE(JsonText::writeValue(form()), expected);
            }
        }
    }

    // ---- dates ----

    void dateSurvivesJsonText_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::newRow("2001") << 0.0;
        // -978307200 seconds from the 2001 reference is 1970-01-01, the Unix epoch.
        QTest::newRow("1970") << -978307200.0;
        QTest::newRow("fraction") << 123.456789;
        QTest::newRow("microseconds") << 721692800.123456;
        QTest::newRow("tiny") << 1e-6;
        QTest::newRow("before 2001") << -0.5;
        // A value this large with a microsecond fraction uses nearly all the precision of a
        // double, so any loss in writing it would show.
        QTest::newRow("far future") << 4102444800.000001;
    }

    void dateSurvivesJsonText()
    {
        QFETCH(double, seconds);
        // The date is written in the pretty layout and read back with Fields::date, the same path
        // a stored date takes.
        const QByteArray text = JsonText::write(QJsonObject{{QStringLiteral("d"), JsonText::dateValue(Timestamp{seconds})}},
                                                Layout::Pretty);
        const Timestamp back = Fields(JsonText::parseObject(text)).date(QStringLiteral("d"));
        // Bit for bit: a fingerprint built from the date must not change after a save.
        QCOMPARE(back.sinceReference, seconds);
        // Writing the read date again must give exactly the same bytes, so a date that moved in
        // its last digits would fail here.
        QCOMPARE(JsonText::write(QJsonObject{{QStringLiteral("d"), JsonText::dateValue(back)}}, Layout::Pretty), text);
    }

    void unixConversions()
    {
        // fromUnixSeconds subtracts 978307200, the seconds from 1970 to 2001: 1700000000 −
        // 978307200 = 721692800.
        QCOMPARE(Timestamp::fromUnixSeconds(978307200).sinceReference, 0.0);
        QCOMPARE(Timestamp::fromUnixSeconds(0).sinceReference, -978307200.0);
        QCOMPARE(Timestamp::fromUnixSeconds(1700000000).sinceReference, 721692800.0);
        QCOMPARE(Timestamp{0}.unixSeconds(), 978307200.0);
    }

    // unixMilliseconds truncates toward zero and unixMillisecondsFloored rounds down; they differ
    // only for times before 1970 that fall between two milliseconds.
    void unixMilliseconds_data()
    {
        QTest::addColumn<double>("unixSeconds");
        QTest::addColumn<qint64>("truncated");
        QTest::addColumn<qint64>("floored");
        const qint64 max = std::numeric_limits<qint64>::max();
        const qint64 min = std::numeric_limits<qint64>::min();
        const double infinity = std::numeric_limits<double>::infinity();
        QTest::newRow("2001") << 978307200.0 << qint64(978307200000) << qint64(978307200000);
        QTest::newRow("1970") << 0.0 << qint64(0) << qint64(0);
        // 1700000000.0009 s is 1700000000000.9 ms, and both conversions drop the 0.9 for a
        // positive time.
        QTest::newRow("just under a millisecond") << 1700000000.0009 << qint64(1700000000000) << qint64(1700000000000);
        QTest::newRow("almost the next second") << 1700000000.9999 << qint64(1700000000999) << qint64(1700000000999);
        QTest::newRow("before 1970, whole") << -1.25 << qint64(-1250) << qint64(-1250);
        // -0.0015 s is -1.5 ms: truncation gives -1, flooring gives -2.
        QTest::newRow("before 1970, between milliseconds") << -0.0015 << qint64(-1) << qint64(-2);
        // Dates from a damaged document must not overflow the conversion.
        QTest::newRow("far future saturates") << 1e300 << max << max;
        QTest::newRow("far past saturates") << -1e300 << min << min;
        // 9.3e15 s is 9.3e18 ms, just above qint64 max (about 9.22e18), so the result is clamped
        // to max.
        QTest::newRow("just past the 64-bit range") << 9.3e15 << max << max;
        QTest::newRow("just before the 64-bit range") << -9.3e15 << min << min;
        QTest::newRow("infinity") << infinity << max << max;
        QTest::newRow("minus infinity") << -infinity << min << min;
        // NaN has no millisecond value; both conversions give 0.
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << qint64(0) << qint64(0);
    }

    void unixMilliseconds()
    {
        QFETCH(double, unixSeconds);
        QFETCH(qint64, truncated);
        QFETCH(qint64, floored);
        // Both conversions start from fromUnixSeconds, so the reference offset is added back
        // before multiplying by 1000.
        QCOMPARE(Timestamp::fromUnixSeconds(unixSeconds).unixMilliseconds(), truncated);
        QCOMPARE(Timestamp::fromUnixSeconds(unixSeconds).unixMillisecondsFloored(), floored);
    }

    void nowIsTheSystemTime()
    {
        // Only the epoch is checked here (a wrong offset is off by 31 years), not a duration.
        const qint64 system = QDateTime::currentMSecsSinceEpoch();
        // The window is one minute; a wrong epoch would be off by about 978307200 seconds, far
        // outside it.
        QVERIFY(qAbs(Timestamp::now().unixMilliseconds() - system) < 60000);
        // systemClock() gives a clock callable, and the second pair of parentheses calls it for
        // the current Timestamp.
        QVERIFY(qAbs(systemClock()().unixMilliseconds() - system) < 60000);
    }
};

// QTEST_GUILESS_MAIN gives a main() with a QCoreApplication; the .moc include is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(JsonTextTest)
#include "tst_jsontext.moc"
