// The wording polish without the network: the custom word list, the locale, the request body,
// and the proof a reply must carry before its text may replace what the user dictated.
#include "cloud/DictationWording.h"
#include "store/WalletRules.h"

#include <QJsonArray>
#include <QtTest>

using DictationWording::CustomWord;

// Checks DictationWording's pure functions against fixed tables: customWords parses one
// replacement per line, locale maps a language to the tag sent, requestBody assembles the polish
// request from settings and an optional session id, and provenText decides whether a reply's text
// may be used. requestBody draws on the settings' word list, style and language, so its test also
// exercises the word parser. The proof rows build replies member by member from one sent text and
// its WalletRules hash, so each refusal isolates a single failing member. The metatype declaration
// lets QList<CustomWord> serve as a data column.
Q_DECLARE_METATYPE(QList<CustomWord>)

namespace {

// Concatenates count copies of unit; used to reach exact length limits, which with the emoji are
// counted in user-perceived characters.
QString repeated(const QString &unit, int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += unit;
    return text;
}

// A woman technologist with a skin tone: one user-perceived character of seven UTF-16 units.
const QString emoji = QString::fromUtf8("\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB");

} // namespace

class DictationWordingTest : public QObject {
    Q_OBJECT

private slots:
    void customWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<CustomWord>>("words");

        // Each line yields one pair split at a single arrow, with the spaces around the arrow
        // trimmed from both sides.
        QTest::newRow("one line") << "A→B" << QList<CustomWord>{{"A", "B"}};
        // Trimming covers tabs, the ideographic space and the no-break space, while the zero-width
        // space row shows it stops at characters that are not whitespace, and the inner-spaces row
        // shows only the ends are trimmed.
        QTest::newRow("spaces, tabs, ideographic and no-break spaces trimmed")
            << QString::fromUtf8(" \tTavi\u3000→\u00A0塔维 \t") << QList<CustomWord>{{"Tavi", QString::fromUtf8("塔维")}};
        QTest::newRow("inner spaces kept") << "open ai → OpenAI" << QList<CustomWord>{{"open ai", "OpenAI"}};
        QTest::newRow("zero-width space is content")
            << QString::fromUtf8("\u200Ba→b") << QList<CustomWord>{{QString::fromUtf8("\u200Ba"), "b"}};
        // A line is dropped when it has two arrows, a side that is empty after trimming, or no
        // arrow at all; the other lines still yield pairs.
        QTest::newRow("bad lines dropped, others kept")
            << "a→b→c\nd→\n→e\nno arrow\n \t→x\nf→g" << QList<CustomWord>{{"f", "g"}};
        // CR, vertical tab, form feed, NEL, the line and paragraph separators and CR LF each end a
        // line, so eight pairs come out.
        QTest::newRow("every kind of line break")
            << QString::fromUtf8("a→1\rb→2\vc→3\fd→4\u0085e→5\u2028f→6\u2029g→7\r\nh→8")
            << QList<CustomWord>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"},
                                 {"e", "5"}, {"f", "6"}, {"g", "7"}, {"h", "8"}};
        QTest::newRow("empty") << "" << QList<CustomWord>{};
        QTest::newRow("order of lines kept") << "z→1\na→2" << QList<CustomWord>{{"z", "1"}, {"a", "2"}};
        // The limit is 100 user-perceived characters a side: 100 emoji take 700 UTF-16 units and
        // still pass, while 101 x or 101 emoji do not; an over-long line is dropped and the next
        // line still parses.
        QTest::newRow("100 characters a side")
            << repeated(emoji, 100) + "→" + repeated("x", 100)
            << QList<CustomWord>{{repeated(emoji, 100), repeated("x", 100)}};
        QTest::newRow("101 characters on one side")
            << repeated("x", 101) + "→y\nk→v" << QList<CustomWord>{{"k", "v"}};
        QTest::newRow("101 emoji on the other side")
            << "y→" + repeated(emoji, 101) << QList<CustomWord>{};

        // Only the first 100 lines are read: of 150 valid lines, w0 to w99 come back.
        QString many;
        for (int i = 0; i < 150; ++i)
            many += QStringLiteral("w%1→v%1\n").arg(i);
        QTest::newRow("first 100 of 150 lines") << many << [] {
            QList<CustomWord> expected;
            for (int i = 0; i < 100; ++i)
                expected.append({QStringLiteral("w%1").arg(i), QStringLiteral("v%1").arg(i)});
            return expected;
        }();

        // CR LF counts as two line breaks for the limit, so 60 lines fill 120 places and only the
        // first 50 pairs fall within the first 100.
        QString crlf;
        for (int i = 0; i < 60; ++i)
            crlf += QStringLiteral("w%1→v%1\r\n").arg(i);
        QTest::newRow("CR LF lines take two places: 50 of 60") << crlf << [] {
            QList<CustomWord> expected;
            for (int i = 0; i < 50; ++i)
                expected.append({QStringLiteral("w%1").arg(i), QStringLiteral("v%1").arg(i)});
            return expected;
        }();

        // 99 empty lines plus a→b make 100, so the valid c→d on the 101st line is cut.
        QTest::newRow("empty lines count toward the 100")
            << repeated("\n", 99) + "a→b\nc→d" << QList<CustomWord>{{"a", "b"}};
    }
    void customWords()
    {
        QFETCH(QString, text);
        QFETCH(QList<CustomWord>, words);
        QCOMPARE(DictationWording::customWords(text), words);
    }

    void locale_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("sent");
        for (const char *supported : {"zh-CN", "en-US", "en-GB", "ja-JP", "ko-KR", "es-ES", "fr-FR", "de-DE"})
            QTest::newRow(supported) << supported << supported;
        // Anything other than the eight exact tags falls back to zh-CN: a bare language, a
        // lower-case region, an underscore, an empty string or a leading space are not mapped to a
        // near tag.
        QTest::newRow("en") << "en" << "zh-CN";
        QTest::newRow("zh-cn") << "zh-cn" << "zh-CN";
        QTest::newRow("en_US") << "en_US" << "zh-CN";
        QTest::newRow("empty") << "" << "zh-CN";
        QTest::newRow("padded") << " en-US" << "zh-CN";
    }
    void locale()
    {
        QFETCH(QString, language);
        QFETCH(QString, sent);
        QCOMPARE(DictationWording::locale(language), sent);
    }

    void requestBody_data()
    {
        // An undefined expected value means the dictation_session_id member must be absent from
        // the body.
        QTest::addColumn<std::optional<QString>>("sessionID");
        QTest::addColumn<QJsonValue>("sent");
        const QString upper = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
        QTest::newRow("none") << std::optional<QString>() << QJsonValue(QJsonValue::Undefined);
        // A UUID in either case is sent unchanged; braces, text after it or an empty string make
        // the id be left out rather than the body refused.
        QTest::newRow("upper-case UUID unchanged") << std::optional(upper) << QJsonValue(upper);
        QTest::newRow("lower-case UUID unchanged") << std::optional(upper.toLower()) << QJsonValue(upper.toLower());
        QTest::newRow("braces") << std::optional("{" + upper + "}") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("trailing text") << std::optional(upper + "/../x") << QJsonValue(QJsonValue::Undefined);
        QTest::newRow("empty") << std::optional(QString()) << QJsonValue(QJsonValue::Undefined);
    }
    void requestBody()
    {
        QFETCH(std::optional<QString>, sessionID);
        QFETCH(QJsonValue, sent);
        // Every row shares these settings: the word text has one good and one bad line, so
        // custom_words must hold only the good pair, trimmed.
        DesktopSettings settings;
        settings.language = QStringLiteral("ja-JP");
        settings.dictationStyle = QStringLiteral("formal");
        settings.customWords = QStringLiteral("tavi → Tavi\nbad line");
        // Leading spaces and the trailing newline belong to the text, which must be sent verbatim.
        const QString text = QStringLiteral("  嗯，明天开会 \n");
        const QJsonObject body = DictationWording::requestBody(text, settings, sessionID, QStringLiteral("rid"));

        QCOMPARE(body.value("request_id"), QJsonValue("rid"));
        QCOMPARE(body.value("text"), QJsonValue(text)); // not trimmed
        QCOMPARE(body.value("locale"), QJsonValue("ja-JP"));
        QCOMPARE(body.value("style"), QJsonValue("formal"));
        QCOMPARE(body.value("custom_words"), QJsonValue(QJsonArray{QJsonObject{{"from", "tavi"}, {"to", "Tavi"}}}));
        QCOMPARE(body.value("dictation_session_id"), sent);
        // request_id, text, locale, style and custom_words are always present;
        // dictation_session_id makes six only when the id passed the UUID check.
        QCOMPARE(body.size(), sent.isUndefined() ? 5 : 6);
    }

    void emptyWordListIsStillSent()
    {
        // With default settings the empty word list is still sent as an empty array rather than
        // omitted, and the style sent is natural.
        const QJsonObject body = DictationWording::requestBody("x", DesktopSettings{}, std::nullopt, "rid");
        QCOMPARE(body.value("custom_words"), QJsonValue(QJsonArray{}));
        QCOMPARE(body.value("style"), QJsonValue("natural"));
    }

    void proof_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<std::optional<QString>>("text");

        // "café" sent with a precomposed é; the echo may use e + combining acute.
        const QString sent = QString::fromUtf8("caf\u00E9 今天");
        const QString decomposed = QString::fromUtf8("cafe\u0301 今天");
        // The digest is always of the precomposed sent text, so rows with another digest or
        // another echo each test one half of the proof.
        const QString digest = WalletRules::hash(sent);
        // Builds a reply from three members, leaving out any undefined one, so the missing-member
        // rows need no other helper.
        const auto reply = [&](const QJsonValue &raw, const QJsonValue &sha, const QJsonValue &text) {
            QJsonObject o;
            if (!raw.isUndefined())
                o.insert("raw_text", raw);
            if (!sha.isUndefined())
                o.insert("raw_sha256", sha);
            if (!text.isUndefined())
                o.insert("text", text);
            return o;
        };
        const QJsonValue none(QJsonValue::Undefined);
        const std::optional<QString> refused;

        // Accepted only when raw_text is a string canonically equal to the sent text, raw_sha256
        // matches the digest exactly, and text is a non-empty string; the text is then returned
        // untrimmed.
        QTest::newRow("proven") << reply(sent, digest, "Café，今天。") << std::optional<QString>("Café，今天。");
        QTest::newRow("text kept untrimmed") << reply(sent, digest, " x \n") << std::optional<QString>(" x \n");
        QTest::newRow("canonically equal echo") << reply(decomposed, digest, "ok") << std::optional<QString>("ok");
        // The text limit is 16000 user-perceived characters: 16000 emoji, 112000 UTF-16 units,
        // pass, while 16001 single-unit characters are refused.
        QTest::newRow("16000 characters") << reply(sent, digest, repeated(emoji, 16000))
                                          << std::optional<QString>(repeated(emoji, 16000));
        QTest::newRow("16001 characters") << reply(sent, digest, repeated("字", 16001)) << refused;
        QTest::newRow("empty text") << reply(sent, digest, "") << refused;
        QTest::newRow("text missing") << reply(sent, digest, none) << refused;
        QTest::newRow("text not a string") << reply(sent, digest, 5) << refused;
        // The digest is compared as given, so the same hash in upper case fails; a digest of the
        // decomposed echo fails too, because it must match the text actually sent.
        QTest::newRow("upper-case digest") << reply(sent, digest.toUpper(), "ok") << refused;
        QTest::newRow("digest of the decomposed echo")
            << reply(decomposed, WalletRules::hash(decomposed), "ok") << refused;
        QTest::newRow("digest missing") << reply(sent, none, "ok") << refused;
        // An echo without the accent, or cut short, is refused, so equivalence covers composition
        // and nothing looser.
        QTest::newRow("other text echoed") << reply("cafe 今天", digest, "ok") << refused;
        QTest::newRow("echo trimmed") << reply(QString::fromUtf8("caf\u00E9"), digest, "ok") << refused;
        QTest::newRow("echo missing") << reply(none, digest, "ok") << refused;
        QTest::newRow("echo not a string") << reply(QJsonArray{sent}, digest, "ok") << refused;
    }
    void proof()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(std::optional<QString>, text);
        const QString sent = QString::fromUtf8("caf\u00E9 今天");
        // The sent text and its digest are passed separately, so every row is checked against this
        // one fixed digest.
        QCOMPARE(DictationWording::provenText(reply, sent, WalletRules::hash(sent)), text);
    }
};

// Runs the slots under a QCoreApplication with no GUI; the moc include is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DictationWordingTest)
#include "tst_dictationwording.moc"
