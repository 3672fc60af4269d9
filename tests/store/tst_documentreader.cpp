// state.json is read with simdjson; the QJsonObject readers are the reference. For every
// document, broken or not, both must agree: the same records, or a failure with the same
// sentence. Each member of each record is given every kind of JSON value, and raw texts
// cover what only one of the two parsers takes (Qt's then decides).
#include "StoreTesting.h"

#include "store/JsonText.h"
#include "store/RecordCoding.h"

#include <QtTest>

using namespace StoreTesting;

namespace {

// The records read, or the failure's sentence.
struct Outcome {
    // Exactly one of the two members carries meaning: state is empty when the reader threw, and
    // failure is an empty QString when it returned.
    std::optional<DiskState> state;
    QString failure;
};

// Runs the reader once and turns a thrown Failure into its description, so two readers can be
// compared as plain values. Only Failure is caught; any other exception leaves the test function.
template <typename Read>
Outcome outcomeOf(Read &&read)
{
    try {
        // On success the failure is an empty QString, so two successful readings pass the failure
        // comparison.
        return {read(), QString()};
    } catch (const Failure &failure) {
        return {std::nullopt, failure.description()};
    }
}

// Memories without an id get a fresh one on each reading; those cannot agree.
void forgetFreshIds(DiskState &a, DiskState &b)
{
    // Runs only to the shorter list; a difference in length is left for the full comparison in
    // compareReaders to report. An id is cleared only when the two sides differ and
    // isUpperCaseUuid holds for both, so an id taken from the document, which reads the same on
    // both sides, is kept and still compared.
    for (qsizetype i = 0; i < std::min(a.memories.size(), b.memories.size()); ++i) {
        if (a.memories[i].id != b.memories[i].id && isUpperCaseUuid(a.memories[i].id) && isUpperCaseUuid(b.memories[i].id))
            a.memories[i].id = b.memories[i].id = QString();
    }
}

// The record names of documentWith and the keys each one has.
QList<std::pair<QString, QJsonObject>> records()
{
    // Only the keys of each object are used by the data function, so each full object decides
    // which members get tried.
    return {{QStringLiteral("root"), fullDocument()},
            {QStringLiteral("memory"), fullMemory()},
            {QStringLiteral("task"), fullTask()},
            {QStringLiteral("source"), fullSource()},
            {QStringLiteral("settings"), fullSettings()}};
}

// The JSON string form of @value@. Documents are built with that string in the member, then these
// bytes are swapped for raw JSON text, so values that a QJsonValue cannot hold, such as
// 9223372036854775808, reach both parsers exactly as written.
const QByteArray placeholder = "\"@value@\"";

} // namespace

class DocumentReaderTest : public QObject {
    Q_OBJECT

    static void compareReaders(const QByteArray &bytes)
    {
        // The fast path decodes the bytes directly; the reference parses into a QJsonObject first
        // and converts that.
        Outcome fast = outcomeOf([&] { return RecordCoding::decodeDocument(bytes); });
        Outcome reference = outcomeOf([&] { return RecordCoding::diskStateFromJson(JsonText::parseObject(bytes)); });
        // The sentences are compared first so that a mismatch shows both of them. QCOMPARE returns
        // on failure, so reference.state is dereferenced below only when both readings succeeded.
        QCOMPARE(fast.failure, reference.failure);
        QCOMPARE(fast.state.has_value(), reference.state.has_value());
        if (fast.state) {
            forgetFreshIds(*fast.state, *reference.state);
            QCOMPARE(*fast.state, *reference.state);
        }
    }

private slots:
    // Every member of every record, missing or holding each kind of value.
    void everyMemberWithEveryValue_data()
    {
        QTest::addColumn<QByteArray>("document");
        // Covers null, both booleans, strings, signed zero, integral and fractional numbers,
        // exponents, the first integer past 2^53, the int64 maximum, one past it and one below the
        // int64 minimum, a number no 64-bit integer holds, arrays and objects.
        const QList<QByteArray> values{
            "null", "true", "false", "\"7\"", "\"\"", "0", "-0", "7", "1.5", "2.0", "1e3", "-1e300", "1e300",
            "9007199254740993", "9223372036854775807", "9223372036854775808", "-9223372036854775809",
            "99999999999999999999999", "[]", "[\"a\"]", "[1]", "[{}]", "{}", "{\"title\":\"t\",\"url\":\"u\",\"id\":\"i\"}",
        };
        for (const auto &[record, object] : records()) {
            for (const QString &key : object.keys()) {
                // Rows named missing pass an Undefined QJsonValue as the member's value.
                QTest::addRow("%s.%s missing", qPrintable(record), qPrintable(key))
                    << compact(documentWith(record, key, QJsonValue(QJsonValue::Undefined)));
                // Built once per key. Each value row copies it before replacing, because
                // QByteArray::replace edits in place.
                const QByteArray base = compact(documentWith(record, key, QStringLiteral("@value@")));
                for (const QByteArray &value : values)
                    QTest::addRow("%s.%s = %s", qPrintable(record), qPrintable(key), value.constData())
                        << QByteArray(base).replace(placeholder, value);
            }
        }
    }

    void everyMemberWithEveryValue()
    {
        QFETCH(QByteArray, document);
        compareReaders(document);
    }

    void rawTexts_data()
    {
        QTest::addColumn<QByteArray>("document");
        const QByteArray full = compact(fullDocument());
        const QByteArray withText = compact(documentWith(QStringLiteral("memory"), QStringLiteral("text"), QStringLiteral("@value@")));
        // Splices raw JSON in place of the memory's text member, for cases about string and number
        // syntax.
        const auto text = [&](const QByteArray &raw) { return QByteArray(withText).replace(placeholder, raw); };

        QTest::newRow("complete") << full;
        // Round-trips the full document through encodeDocument, so the pretty layout the store
        // writes is read as well.
        QTest::newRow("pretty, as the store writes it") << RecordCoding::encodeDocument(RecordCoding::diskStateFromJson(fullDocument()));
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("white space") << QByteArray(" \n ");
        QTest::newRow("lone brace") << QByteArray("{");
        // Half the compact bytes, which ends the document in the middle.
        QTest::newRow("cut short") << full.left(full.size() / 2);
        QTest::newRow("trailing text") << full + " x";
        QTest::newRow("two documents") << full + full;
        QTest::newRow("array root") << QByteArray("[]");
        QTest::newRow("string root") << QByteArray("\"x\"");
        QTest::newRow("number root") << QByteArray("3");
        // A UTF-8 byte order mark in front of an otherwise complete document.
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF") + full;
        // The surrogate, control-character, escape and UTF-8 rows below are the texts where the
        // two parsers may disagree; the reference outcome is the expected one.
        QTest::newRow("lone surrogate escape") << text("\"a\\ud800b\"");
        QTest::newRow("reversed surrogates") << text("\"\\udc00\\ud800\"");
        QTest::newRow("paired surrogate escape") << text("\"\\ud83d\\ude00\"");
        QTest::newRow("raw tab in a string") << text("\"a\tb\"");
        QTest::newRow("raw line break in a string") << text("\"a\nb\"");
        QTest::newRow("escaped NUL") << text("\"a\\u0000b\"");
        QTest::newRow("every escape") << text("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"");
        QTest::newRow("bad escape") << text("\"\\x\"");
        QTest::newRow("invalid UTF-8") << text("\"\xC3\x28\"");
        QTest::newRow("overlong UTF-8") << text("\"\xC0\xAF\"");
        QTest::newRow("UTF-8 surrogate") << text("\"\xED\xA0\x80\"");
        QTest::newRow("1e400") << text("1e400");
        QTest::newRow("leading zero") << text("01");
        QTest::newRow("NaN") << text("NaN");
        QTest::newRow("single quotes") << text("'a'");
        // Inserted before the final closing brace, which leaves a comma after the last member.
        QTest::newRow("trailing comma") << QByteArray(full).insert(full.size() - 1, ",");
        QTest::newRow("escaped key") << QByteArray(full).replace("\"settings\"", "\"\\u0073ettings\"");
        // The empty settings goes first, and the complete settings later in the document is the
        // last one.
        QTest::newRow("duplicate key: the last counts")
            << QByteArray(full).insert(1, "\"settings\":{},");
        // Appended at the end, so the later duplicate holds a value of the wrong kind.
        QTest::newRow("duplicate key: the last is broken")
            << QByteArray(full).insert(full.size() - 1, ",\"tasks\":3");
        // Nests 500 arrays under a key the readers do not use.
        QTest::newRow("deep nesting in an unknown key")
            << QByteArray(full).insert(1, "\"deep\":" + QByteArray(500, '[') + QByteArray(500, ']') + ",");
        QTest::newRow("too deep nesting") << QByteArray(full).insert(1, "\"deep\":" + QByteArray(5000, '[') + QByteArray(5000, ']') + ",");
    }

    void rawTexts()
    {
        QFETCH(QByteArray, document);
        compareReaders(document);
    }
};

// QTEST_APPLESS_MAIN creates no application object.
QTEST_APPLESS_MAIN(DocumentReaderTest)
#include "tst_documentreader.moc"
