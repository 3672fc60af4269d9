// The write-ahead outbox: what a frozen message holds, when freezing refuses, the intactness
// check of a stored record, and the posting decision that caps a turn at three POSTs.

#include "ChatTesting.h"
#include "chat/ChatOutbox.h"
#include "chat/ChatRules.h"
#include "store/QuilFailure.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimeZone>
#include <QtTest>
#include <functional>

using ChatTesting::outcome;

namespace {

// A well-formed UUID used as the thread of every frozen record.
const QString threadId = QStringLiteral("11111111-0000-4000-8000-000000000001");
const QString saveSentence = QStringLiteral("消息或时区无法保存，尚未发送。");
const QString proofSentence = QStringLiteral("原始语音关联不完整，未改为重复计费消息。");
// The sentence for a stored record that no longer matches its owner, body or device. Unlike
// identifier, it means the ids parse but differ.
const QString changed = QStringLiteral("原消息凭据或设备已变化，未自动重新发送。");
const QString identifier = QStringLiteral("对话编号无法验证，原记录已保留。");
// 1712345678.9019 s becomes requested_at 1712345678901 ms: the fraction is cut to whole
// milliseconds (.9019 gives 901), not rounded.
const Timestamp now = Timestamp::fromUnixSeconds(1712345678.9019);

// Freezes at expected version 3 in Asia/Shanghai at the fixed time. The last argument true is what
// makes allow_public_research true, and creating adds the "creation" object.
QJsonObject frozen(const QString &text = QStringLiteral("你好"), bool creating = false,
                   const ChatOutbox::Proof &proof = {})
{
    return ChatOutbox::freeze(threadId, 3, text, proof, ChatTesting::session(), QStringLiteral("Asia/Shanghai"), now,
                              creating, true);
}

using Edit = std::function<void(QJsonObject &)>;

} // namespace

// Registered so QFETCH can carry edit lambdas and proof maps through the data columns.
Q_DECLARE_METATYPE(Edit)
Q_DECLARE_METATYPE(ChatOutbox::Proof)

class ChatOutboxTest final : public QObject {
    Q_OBJECT

private slots:
    void freezeHoldsTheExactRequest();
    void freezeRefuses_data();
    void freezeRefuses();
    void creationTitle_data();
    void creationTitle();
    void twoFreezesDiffer();
    void validate_data();
    void validate();
    void canPost_data();
    void canPost();
};

void ChatOutboxTest::freezeHoldsTheExactRequest()
{
    // The session id is given in upper case. The body stores it in lower case, as the check
    // further down requires.
    const ChatOutbox::Proof proof{{"dictation_session_id", "ABCDEF01-0000-4000-8000-000000000009"},
                                  {"dictation_raw_text", "ni hao"}};
    // The leading spaces and trailing newline are kept verbatim in both the body text and the
    // creation title.
    const QJsonObject record = frozen(QStringLiteral("  你好\n"), true, proof);
    const QJsonObject body = record.value("body").toObject();
    QVERIFY(QRegularExpression("^[0-9a-f-]{36}$").match(body.value("turn_id").toString()).hasMatch());
    QCOMPARE(body.value("expected_version").toInteger(), 3);
    QCOMPARE(body.value("text").toString(), QStringLiteral("  你好\n"));
    QCOMPARE(body.value("locale").toString(), QStringLiteral("zh-CN"));
    QCOMPARE(body.value("timezone").toString(), QStringLiteral("Asia/Shanghai"));
    QCOMPARE(body.value("allow_public_research").toBool(), true);
    QCOMPARE(body.value("requested_at").toInteger(), qint64(1712345678901));
    QCOMPARE(body.value("dictation_session_id").toString(), QStringLiteral("abcdef01-0000-4000-8000-000000000009"));
    QCOMPARE(body.value("dictation_raw_text").toString(), QStringLiteral("ni hao"));
    // Nine keys with a proof, seven without: the proof adds exactly the two dictation fields.
    QCOMPARE(body.size(), 9);
    // validate later recomputes this fingerprint, so any change to the stored body shows up as a
    // mismatch.
    QCOMPARE(record.value("body_hash").toString(), ChatRules::fingerprint(body));
    QCOMPARE(record.value("scope").toString(), ChatRules::scope(ChatTesting::session()));
    QCOMPARE(record.value("device_id").toString(), ChatTesting::session().deviceID);
    QCOMPARE(record.value("thread_id").toString(), threadId);
    QCOMPARE(record.value("stopped"), QJsonValue(false));
    QCOMPARE(record.value("attempts"), QJsonValue(0));
    QCOMPARE(record.value("not_found"), QJsonValue(false));
    QCOMPARE(record.value("creation").toObject(),
             (QJsonObject{{"thread_id", threadId}, {"title", QStringLiteral("  你好\n")}}));
    QVERIFY(!frozen().contains("creation"));
    QCOMPARE(frozen().value("body").toObject().size(), 7);
    // The system's own zone is always accepted.
    ChatOutbox::freeze(threadId, 1, "x", {}, ChatTesting::session(), QString::fromUtf8(QTimeZone::systemTimeZoneId()), now,
                       false, false);
}

void ChatOutboxTest::freezeRefuses_data()
{
    QTest::addColumn<QString>("thread");
    QTest::addColumn<qint64>("version");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("timezone");
    QTest::addColumn<ChatOutbox::Proof>("proof");
    QTest::addColumn<QString>("sentence");

    const QString tz = QStringLiteral("Asia/Shanghai");
    // The 12000 cap counts Unicode scalars. 12000 emoji are 24000 UTF-16 units and still pass,
    // while 12001 'a' are refused.
    QTest::newRow("12000 scalars") << threadId << qint64(1) << QString(12000, 'a') << tz << ChatOutbox::Proof() << QString();
    QTest::newRow("12000 emoji scalars") << threadId << qint64(1) << QStringLiteral("😀").repeated(12000) << tz
                                         << ChatOutbox::Proof() << QString();
    QTest::newRow("12001 scalars") << threadId << qint64(1) << QString(12001, 'a') << tz << ChatOutbox::Proof() << saveSentence;
    // Newline, tab and the ideographic space U+3000 count as blank.
    QTest::newRow("blank") << threadId << qint64(1) << QStringLiteral(" \n\u3000\t") << tz << ChatOutbox::Proof() << saveSentence;
    QTest::newRow("version 0") << threadId << qint64(0) << "x" << tz << ChatOutbox::Proof() << saveSentence;
    QTest::newRow("unknown zone") << threadId << qint64(1) << "x" << "Mars/Olympus" << ChatOutbox::Proof() << saveSentence;
    // Version 0 and empty text are also invalid here, but the identifier sentence wins, so the
    // thread id is checked first.
    QTest::newRow("bad thread first") << "thread" << qint64(0) << "" << tz << ChatOutbox::Proof() << identifier;
    // A proof needs both a non-empty raw text and a session id. A session id that is not a UUID is
    // reported as an identifier problem.
    QTest::newRow("raw text only") << threadId << qint64(1) << "x" << tz
                                   << ChatOutbox::Proof{{"dictation_raw_text", "raw"}} << proofSentence;
    QTest::newRow("empty raw text") << threadId << qint64(1) << "x" << tz
                                    << ChatOutbox::Proof{{"dictation_raw_text", ""}, {"dictation_session_id", threadId}}
                                    << proofSentence;
    QTest::newRow("session id not a UUID") << threadId << qint64(1) << "x" << tz
                                           << ChatOutbox::Proof{{"dictation_raw_text", "r"}, {"dictation_session_id", "s"}}
                                           << identifier;
}

void ChatOutboxTest::freezeRefuses()
{
    QFETCH(QString, thread);
    QFETCH(qint64, version);
    QFETCH(QString, text);
    QFETCH(QString, timezone);
    QFETCH(ChatOutbox::Proof, proof);
    QFETCH(QString, sentence);
    QCOMPARE(outcome([&] {
                 ChatOutbox::freeze(thread, version, text, proof, ChatTesting::session(), timezone, now, false, false);
             }),
             sentence);
}

void ChatOutboxTest::creationTitle_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("title");

    // Three people joined by two joiners make one character of five scalars.
    const QString family = QStringLiteral("👩‍👩‍👧"); // one character, five scalars
    QTest::newRow("short") << QStringLiteral("你好") << QStringLiteral("你好");
    // Titles keep the first 40 characters, so 60 'a' then 40 'b' gives 40 'a'.
    QTest::newRow("100 characters") << QString(60, 'a') + QString(40, 'b') << QString(40, 'a');
    // 40 families are 200 scalars, well under the scalar cap, so the character count alone
    // decides.
    QTest::newRow("emoji count once") << family.repeated(45) << family.repeated(40);
    // 40 characters of 20 scalars each would be 800 scalars: cut to what fits 500.
    const QString heavy = QStringLiteral("a") + QString(19, QChar(0x0301));
    QTest::newRow("capped at 500 scalars") << heavy.repeated(40) << heavy.repeated(25);
}

void ChatOutboxTest::creationTitle()
{
    QFETCH(QString, text);
    QFETCH(QString, title);
    QCOMPARE(ChatOutbox::title(text), title);
    // The title stored in a creating record is the same one title() returns.
    QCOMPARE(frozen(text, true).value("creation").toObject().value("title").toString(), title);
}

void ChatOutboxTest::twoFreezesDiffer()
{
    // Identical inputs still draw a fresh turn_id, so the body and its hash differ and two sends
    // of the same text are never one record.
    const QJsonObject a = frozen();
    const QJsonObject b = frozen();
    QVERIFY(a.value("body").toObject().value("turn_id") != b.value("body").toObject().value("turn_id"));
    QVERIFY(a.value("body_hash") != b.value("body_hash"));
}

void ChatOutboxTest::validate_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<NativeSession>("owner");
    QTest::addColumn<QString>("sentence");

    const NativeSession me = ChatTesting::session();
    QTest::newRow("intact") << Edit([](QJsonObject &) {}) << me << QString();
    QTest::newRow("after a reload") << Edit([](QJsonObject &r) {
        // The record must stay valid after being written out as JSON text and parsed back, as it
        // is when read from disk.
        r = QJsonDocument::fromJson(QJsonDocument(r).toJson()).object();
    }) << me << QString();
    // The owner's device id in lower case still matches, so the device comparison ignores case.
    QTest::newRow("device id in another case")
        << Edit([](QJsonObject &) {}) << ChatTesting::session(me.userID, me.workspaceID, me.deviceID.toLower()) << QString();
    QTest::newRow("other scope") << Edit([](QJsonObject &r) { r["scope"] = "a:b"; }) << me << changed;
    QTest::newRow("no body") << Edit([](QJsonObject &r) { r.remove("body"); }) << me << changed;
    // Editing the text makes the body no longer match body_hash, which is reported as changed.
    QTest::newRow("text edited on disk") << Edit([](QJsonObject &r) {
        QJsonObject body = r["body"].toObject();
        body["text"] = "改过";
        r["body"] = body;
    }) << me << changed;
    QTest::newRow("other device") << Edit([](QJsonObject &r) { r["device_id"] = "9d3d4e5f-0000-4000-8000-00000000000c"; })
                                  << me << changed;
    // A device or thread id that is not a UUID gives the identifier sentence instead of changed.
    QTest::newRow("malformed device") << Edit([](QJsonObject &r) { r["device_id"] = "phone"; }) << me << identifier;
    QTest::newRow("malformed thread") << Edit([](QJsonObject &r) { r["thread_id"] = "t"; }) << me << identifier;
}

void ChatOutboxTest::validate()
{
    QFETCH(Edit, edit);
    QFETCH(NativeSession, owner);
    QFETCH(QString, sentence);
    QJsonObject record = frozen();
    edit(record);
    // The inner QCOMPARE also requires validate to return the stored body itself when it accepts.
    QCOMPARE(outcome([&] { QCOMPARE(ChatOutbox::validate(record, owner), record.value("body").toObject()); }), sentence);
}

// A fresh record may post. After the first attempt it may post again only while not_found is
// boolean true and attempts stay below 3, which caps a turn at three POSTs.
void ChatOutboxTest::canPost_data()
{
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("fresh") << QJsonObject() << true;
    QTest::newRow("stopped") << QJsonObject{{"stopped", true}} << false;
    // The mere presence of "rejected" blocks posting, even with an empty or null value.
    QTest::newRow("rejected empty") << QJsonObject{{"rejected", ""}} << false;
    QTest::newRow("rejected null") << QJsonObject{{"rejected", QJsonValue::Null}} << false;
    // A record that still carries a pending creation may not post its turn.
    QTest::newRow("creation left") << QJsonObject{{"creation", 1}} << false;
    // Non-numeric attempts read as 0, so the string "2" allows a post.
    QTest::newRow("attempts text counts 0") << QJsonObject{{"attempts", "2"}} << true;
    // After one attempt with no not_found, the first POST may have arrived, so it is not repeated.
    QTest::newRow("attempts 1 unconfirmed") << QJsonObject{{"attempts", 1}} << false;
    QTest::newRow("attempts 1 not found") << QJsonObject{{"attempts", 1}, {"not_found", true}} << true;
    QTest::newRow("attempts 2 not found") << QJsonObject{{"attempts", 2}, {"not_found", true}} << true;
    // Only the boolean true counts as not_found.
    QTest::newRow("not found as text") << QJsonObject{{"attempts", 2}, {"not_found", "true"}} << false;
    QTest::newRow("attempts 3") << QJsonObject{{"attempts", 3}, {"not_found", true}} << false;
    // 2^62 attempts is refused like 3.
    QTest::newRow("attempts huge") << QJsonObject{{"attempts", qint64(1) << 62}, {"not_found", true}} << false;
    QTest::newRow("stopped and not found") << QJsonObject{{"attempts", 1}, {"not_found", true}, {"stopped", true}} << false;
}

void ChatOutboxTest::canPost()
{
    QFETCH(QJsonObject, changes);
    QFETCH(bool, allowed);
    QJsonObject record = frozen();
    // Each listed field overwrites or adds to the freshly frozen record, leaving all the other
    // fields intact.
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        record.insert(it.key(), it.value());
    QCOMPARE(ChatOutbox::canPost(record, ChatTesting::session()), allowed);
}

QTEST_GUILESS_MAIN(ChatOutboxTest)
#include "tst_chatoutbox.moc"
