// The one-pass writer against the writer it replaced: Qt's document writer followed by a
// pass that escapes every "/". Stored documents, fingerprints and frozen request bodies
// depend on these exact bytes, so the two must agree on every document, not only typical
// ones: generated records and trees with awkward text (controls, quotes, lone and paired
// surrogates, "/"), doubles of every magnitude and exact 64-bit integers.
#include "store/JsonText.h"
#include "store/RecordCoding.h"

#include <QtTest>

#include <QJsonDocument>
#include <QRandomGenerator>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The writer as it was: a QJsonDocument tree, toJson, then "/" escaped over the whole text.
QByteArray referenceWrite(const QJsonValue &value, JsonText::Layout layout)
{
    // Pretty maps to Qt's indented output.
    const auto format = layout == JsonText::Layout::Pretty ? QJsonDocument::Indented : QJsonDocument::Compact;
    QByteArray bytes;
    if (value.isObject()) {
        bytes = QJsonDocument(value.toObject()).toJson(format);
    } else if (value.isArray()) {
        bytes = QJsonDocument(value.toArray()).toJson(format);
    } else {
        // QJsonDocument holds only an object or array, so a scalar is wrapped in a one-element
        // array and the brackets are cut off: [true] becomes true. Scalars are therefore always
        // compact.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        bytes = wrapped.mid(1, wrapped.size() - 2);
    }
    // Qt's own escapes never contain a slash, so this touches only slashes from the text itself,
    // in keys and values alike: "a/b" becomes "a\/b".
    return bytes.replace("/", "\\/");
}

// Seeded, so a failure can be run again.
class Generator {
public:
    // A QRandomGenerator given a seed gives the same sequence on every run.
    explicit Generator(quint32 seed) : m_random(seed) {}

    // bounded(n) gives a value from 0 to n-1, so n must be positive.
    int below(int n) { return int(m_random.bounded(n)); }
    // chance(30) is true for 30 of the 100 possible draws.
    bool chance(int percent) { return below(100) < percent; }

    QString text()
    {
        // Lone surrogate pieces can land next to each other, so a high one followed by a low one
        // forms a valid pair, while the other orders stay unpaired.
        static const QList<QString> pieces{
            QStringLiteral("a"), QStringLiteral("/"), QStringLiteral("\\"), QStringLiteral("\""),
            QStringLiteral("\n"), QStringLiteral("\t"), QStringLiteral("\b"), QStringLiteral("\f"),
            QStringLiteral("\r"), QString(QChar(0x01)), QString(QChar(0x1f)), QString(QChar(0x7f)),
            QString(QChar(0)), QStringLiteral("é"), QStringLiteral("ß"), QStringLiteral("今天"),
            QStringLiteral("😀"), QStringLiteral("👍🏽"), QStringLiteral("e\u0301"), QString(QChar(0xffff)),
            QString(QChar(0xfffe)), QString(QChar(0x2028)), QString(QChar(0xd800)), QString(QChar(0xdbff)),
            QString(QChar(0xdc00)), QString(QChar(0xdfff)), QStringLiteral("https://x.example/a?b=c"),
            QStringLiteral("</script>"), QStringLiteral(" "), QStringLiteral("\u00a0"), QStringLiteral("\u0800"),
            QStringLiteral("\u07ff"),
        };
        QString out;
        // One time in four the text is empty; otherwise it has 0 to 11 pieces, so empty text also
        // comes from the second draw.
        const int count = below(4) == 0 ? 0 : below(12);
        for (int i = 0; i < count; ++i)
            out += pieces.at(below(int(pieces.size())));
        return out;
    }

    double number()
    {
        static const QList<double> edges{
            0.0, -0.0, 1.0, -1.0, 0.1, 1e-7, 1e-4, 1e-5, 100000.0, 1e15, 1e16, 1e17, 1e21, 1e300, -1e300,
            5e-324, std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
            9007199254740992.0, 9007199254740994.0, -9007199254740992.0, -9007199254740994.0,
            9223372036854775808.0, -9223372036854775808.0, 721692800.123456, -978307200.0, 4102444800.000001,
            std::ldexp(1.0, 60), 123456789012.5, 0.5, 2.5e-3,
        };
        // The four ways are equally likely.
        switch (below(4)) {
        case 0:
            return edges.at(below(int(edges.size())));
        case 1: {
            // Any finite bit pattern: every exponent and every mantissa.
            for (;;) {
                const quint64 bits = m_random.generate64();
                double d;
                std::memcpy(&d, &bits, sizeof d);
                if (std::isfinite(d))
                    return d;
            }
        }
        case 2:
            // The right shift by 0 to 63 spreads magnitudes from the full 64-bit range down to 0
            // or -1 and keeps the sign; values above 2^53 round when made a double.
            return double(qint64(m_random.generate64()) >> below(64));
        default:
            // generateDouble gives [0, 1); after subtracting 0.5 and scaling, magnitudes run from
            // 10^-20 up to 10^19 times a half.
            return (m_random.generateDouble() - 0.5) * std::pow(10.0, below(40) - 20);
        }
    }

    qint64 integer()
    {
        // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold exactly.
        static const QList<qint64> edges{0, 1, -1, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min(),
                                         9007199254740993, -9007199254740993};
        return chance(30) ? edges.at(below(int(edges.size()))) : qint64(m_random.generate64()) >> below(64);
    }

    Timestamp date() { return Timestamp{number()}; }
    template <typename T>
    std::optional<T> maybe(T value) { return chance(50) ? std::optional<T>(value) : std::nullopt; }

    MemoryEntry memory()
    {
        MemoryEntry m;
        m.id = text();
        m.text = text();
        m.source = text();
        m.sourceBundle = text();
        m.origin = text();
        m.createdAt = date();
        // Zero to two audio files.
        for (int i = below(3); i > 0; --i)
            m.audioFiles.append(text());
        m.state = text();
        m.userEdited = chance(50);
        m.originalText = text();
        m.revision = integer();
        m.transcribedAt = maybe(date());
        m.endedAt = maybe(date());
        return m;
    }

    AgentTask task()
    {
        AgentTask t;
        // Every plain text field of the task gets its own independent text.
        for (QString *field : {&t.id, &t.text, &t.context, &t.source, &t.state, &t.result, &t.error, &t.stage,
                               &t.ownerUserID, &t.ownerWorkspaceID, &t.contextSourceID, &t.contextType, &t.resultKind,
                               &t.reminderTitle, &t.reminderDue, &t.reminderZone, &t.reminderState, &t.commandID,
                               &t.commandAction, &t.requestBody})
            *field = text();
        t.createdAt = date();
        t.remoteID = maybe(text());
        t.version = integer();
        for (int i = below(3); i > 0; --i)
            t.sources.append(TaskSource{text(), text(), text()});
        t.commandVersion = integer();
        t.allowPublicResearch = chance(50);
        t.memoryCloudConsentID = maybe(text());
        t.memoryCloudAttempts = maybe(integer());
        return t;
    }

    DiskState document()
    {
        DiskState d;
        // Zero to three memories, and below, zero to three tasks.
        for (int i = below(4); i > 0; --i)
            d.memories.append(memory());
        for (int i = below(4); i > 0; --i)
            d.tasks.append(task());
        DesktopSettings &s = d.settings;
        s.previewBeforeInsert = chance(50);
        s.preferOnDevice = chance(50);
        s.language = text();
        s.gateway = text();
        s.webURL = text();
        s.notifications = chance(50);
        s.installationID = text();
        s.eventCursor = integer();
        s.cloudSpeech = chance(50);
        s.formatSpeech = chance(50);
        s.dictationStyle = text();
        s.customWords = text();
        return d;
    }

    // A free-form tree: keys of any text, nesting, and every kind of value.
    QJsonValue tree(int depth)
    {
        // Beyond depth 3 only the scalar cases 0 to 5 can be drawn, so arrays and objects appear
        // only at depths 0 to 3 and the recursion ends.
        switch (below(depth > 3 ? 6 : 8)) {
        case 0: return QJsonValue(text());
        case 1: return QJsonValue(number());
        case 2: return QJsonValue(integer());
        case 3: return QJsonValue(chance(50));
        case 4: return QJsonValue(QJsonValue::Null);
        // A separate case so empty strings are common, not just the rare empty result of text().
        case 5: return QJsonValue(QString());
        case 6: {
            QJsonArray array;
            for (int i = below(4); i > 0; --i)
                array.append(tree(depth + 1));
            return array;
        }
        default: {
            QJsonObject object;
            for (int i = below(5); i > 0; --i)
                object.insert(text(), tree(depth + 1));
            return object;
        }
        }
    }

private:
    QRandomGenerator m_random;
};

// Rounds per test; each test uses its own fixed seed, so the records are the same on every run.
constexpr int rounds = 400;

} // namespace

class CanonicalWriterTest : public QObject {
    Q_OBJECT

    static void bothLayouts()
    {
        // Each test that uses this as its data function runs once per layout.
        QTest::addColumn<JsonText::Layout>("layout");
        QTest::newRow("compact") << JsonText::Layout::Compact;
        QTest::newRow("pretty") << JsonText::Layout::Pretty;
    }

private slots:
    // Records written straight into the text give the bytes their tree gave.
    void documentsMatchTheTreeWriter()
    {
        Generator generate(20240611);
        for (int round = 0; round < rounds; ++round) {
            const DiskState state = generate.document();
            // The expected bytes come from the record's tree form written the old way in the
            // Pretty layout, which is the layout encodeDocument is compared with.
            const QByteArray expected = referenceWrite(RecordCoding::toJson(state), JsonText::Layout::Pretty);
            const QByteArray actual = RecordCoding::encodeDocument(state);
            // The text comparison runs first so a mismatch prints readably. The byte comparison
            // then catches differences that fromUtf8 would hide, since it turns different invalid
            // sequences into the same replacement character.
            if (actual != expected) {
                QCOMPARE(QString::fromUtf8(actual), QString::fromUtf8(expected));
                QCOMPARE(actual, expected);
            }
            // And the store's reader reads it as the QJsonObject readers do.
            QCOMPARE(RecordCoding::decodeDocument(actual), RecordCoding::diskStateFromJson(JsonText::parseObject(actual)));
        }
    }

    void recordsMatchTheTreeWriterInBothLayouts_data() { bothLayouts(); }

    void recordsMatchTheTreeWriterInBothLayouts()
    {
        QFETCH(JsonText::Layout, layout);
        Generator generate(7);
        for (int round = 0; round < rounds; ++round) {
            const AgentTask task = generate.task();
            // A fresh writer per task, so each comparison covers exactly one record.
            JsonText::Writer writer(layout);
            RecordCoding::write(writer, task);
            QCOMPARE(writer.bytes(), referenceWrite(RecordCoding::toJson(task), layout));
        }
    }

    void treesMatchTheTreeWriter_data() { bothLayouts(); }

    void treesMatchTheTreeWriter()
    {
        QFETCH(JsonText::Layout, layout);
        Generator generate(99);
        for (int round = 0; round < rounds; ++round) {
            const QJsonValue value = generate.tree(0);
            // Objects and arrays are written in the row's layout; a scalar goes through
            // writeValue, which takes no layout, so it is compared with the compact reference.
            if (value.isObject())
                QCOMPARE(JsonText::write(value.toObject(), layout), referenceWrite(value, layout));
            else if (value.isArray())
                QCOMPARE(JsonText::write(value.toArray(), layout), referenceWrite(value, layout));
            else
                QCOMPARE(JsonText::writeValue(value), referenceWrite(value, JsonText::Layout::Compact));
        }
    }

    // A parsed document written again: numbers as the parser keeps them (integers beyond
    // 2^53 exactly, whole doubles such as 2.0), written as before.
    void parsedTextMatchesTheTreeWriter()
    {
        // Includes 1e3 and 2.0 as whole doubles, an integer above the 64-bit maximum, an escaped
        // slash in a key that must come back escaped, a lone surrogate, an empty key and empty
        // containers.
        const QByteArray text = R"({"a":[100000.0,2.0,1e3,-0.0,9007199254740993,12345678901234567890,1e-7,0.1,1e300],)"
                                R"("b\/c":"\ud800x\u0001","":{}, "e":[]})";
        const QJsonObject parsed = JsonText::parseObject(text);
        for (const auto layout : {JsonText::Layout::Compact, JsonText::Layout::Pretty})
            QCOMPARE(JsonText::write(parsed, layout), referenceWrite(parsed, layout));
    }

    // Dates as they are written, one by one, so a mismatch names the value.
    void datesAreWrittenAsBefore_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QByteArray>("written");
        // Negative zero prints as 0, and whole values up to 2^53 + 2 print as plain digits. 1e16
        // and larger switch to exponent form with a sign, small values like 1e-7 get a two-digit
        // exponent, and NaN and infinity become null.
        QTest::newRow("2001") << 0.0 << QByteArray("0");
        QTest::newRow("negative zero") << -0.0 << QByteArray("0");
        QTest::newRow("whole, above 1e5") << 100000.0 << QByteArray("100000");
        QTest::newRow("microseconds") << 721692800.123456 << QByteArray("721692800.123456");
        QTest::newRow("2^53") << 9007199254740992.0 << QByteArray("9007199254740992");
        QTest::newRow("2^53 + 2") << 9007199254740994.0 << QByteArray("9007199254740994");
        QTest::newRow("1e16") << 1e16 << QByteArray("1e+16");
        QTest::newRow("tiny") << 1e-7 << QByteArray("1e-07");
        QTest::newRow("1e300") << 1e300 << QByteArray("1e+300");
        QTest::newRow("-1e300") << -1e300 << QByteArray("-1e+300");
        QTest::newRow("not a number") << std::nan("") << QByteArray("null");
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << QByteArray("null");
    }

    void datesAreWrittenAsBefore()
    {
        QFETCH(double, seconds);
        QFETCH(QByteArray, written);
        JsonText::Writer writer;
        // A writer with no layout argument, which must give the same bytes as the compact
        // reference.
        writer.number(seconds);
        QCOMPARE(writer.bytes(), written);
        // Checked against both the fixed text and the reference writer, so a mismatch shows which
        // of the two has drifted.
        QCOMPARE(writer.bytes(), referenceWrite(QJsonValue(seconds), JsonText::Layout::Compact));
    }
};

// No QApplication is created, since nothing here needs one.
QTEST_APPLESS_MAIN(CanonicalWriterTest)
#include "tst_canonicalwriter.moc"
