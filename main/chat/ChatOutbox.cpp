/*
 * Makes and reopens the chat's pending outbox records. freeze checks the message, builds the
 * request body with a new turn id, and wraps it in a record with the owner's scope, the body's
 * fingerprint, the device and zeroed counters. validate checks a saved record against the current
 * session and returns its body. canPost uses validate, then the stopped, rejected and creation
 * keys, the attempts count and the not_found flag to decide whether the body may go out. title
 * cuts the text for a new thread's creation entry.
 */
#include "ChatOutbox.h"

#include "chat/ChatRules.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"

#include <QTextBoundaryFinder>
#include <QTimeZone>
#include <QUuid>

namespace ChatOutbox {

namespace {

const QString changedSentence = QStringLiteral("原消息凭据或设备已变化，未自动重新发送。");

// The system's own zone may be missing from the list of available ids (a container's
// "Etc/UTC"), yet it is a zone the platform knows; asking for the zone itself covers both.
bool knownZone(const QString &id)
{
    // An empty id is refused before any QTimeZone is built.
    return !id.isEmpty() && QTimeZone(id.toUtf8()).isValid();
}

} // namespace

QString title(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    qsizetype scalars = 0;
    // Each pass adds one grapheme and stops at 40 graphemes or before a grapheme that would pass
    // ChatRules::maxTitleScalars. With a 500 limit and graphemes of 20 scalars each, 25 fit and
    // the 26th would make 520, so the title ends after the 25th and no grapheme is split.
    for (qsizetype count = 0; count < titleGraphemes; ++count) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            break;
        // Only the new grapheme's scalars are counted and added to the running total.
        const qsizetype more = TextUnits::scalarCount(text.mid(end, next - end));
        if (scalars + more > ChatRules::maxTitleScalars)
            break;
        scalars += more;
        end = next;
    }
    return text.left(end);
}

QJsonObject freeze(const QString &thread, qint64 version, const QString &text, const Proof &proof,
                   const NativeSession &owner, const QString &timezone, Timestamp now, bool creating,
                   bool publicResearch)
{
    // Called as a check; the result is unused because the thread is stored as given.
    ChatRules::uuid(thread);
    // The version must be positive, and the text must hold more than white space and at most 12000
    // scalars.
    if (version <= 0 || TextUnits::trimmed(text).isEmpty() || TextUnits::scalarCount(text) > maxTextScalars
        || !knownZone(timezone))
        throw QuilFailure(QStringLiteral("消息或时区无法保存，尚未发送。"));

    // The turn id is made once here, and every later attempt posts this same body, so the service
    // sees the same turn id.
    QJsonObject body{
        {QStringLiteral("turn_id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toLower()},
        {QStringLiteral("expected_version"), version},
        {QStringLiteral("text"), text},
        {QStringLiteral("locale"), QStringLiteral("zh-CN")},
        {QStringLiteral("timezone"), timezone},
        {QStringLiteral("allow_public_research"), publicResearch},
        {QStringLiteral("requested_at"), now.unixMilliseconds()},
    };
    // Dictation proof needs both a non-empty raw text and a session id; partial proof refuses the
    // message.
    if (!proof.isEmpty()) {
        const QString raw = proof.value(QStringLiteral("dictation_raw_text"));
        if (raw.isEmpty() || !proof.contains(QStringLiteral("dictation_session_id")))
            throw QuilFailure(QStringLiteral("原始语音关联不完整，未改为重复计费消息。"));
        body.insert(QStringLiteral("dictation_session_id"),
                    ChatRules::uuid(proof.value(QStringLiteral("dictation_session_id"))));
        body.insert(QStringLiteral("dictation_raw_text"), raw);
    }

    QJsonObject record{
        {QStringLiteral("scope"), ChatRules::scope(owner)},
        {QStringLiteral("body"), body},
        {QStringLiteral("body_hash"), ChatRules::fingerprint(body)},
        {QStringLiteral("thread_id"), thread},
        {QStringLiteral("device_id"), owner.deviceID},
        {QStringLiteral("stopped"), false},
        {QStringLiteral("attempts"), 0},
        {QStringLiteral("not_found"), false},
    };
    // While a creation entry is present, canPost returns false.
    if (creating)
        record.insert(QStringLiteral("creation"),
                      QJsonObject{{QStringLiteral("thread_id"), thread}, {QStringLiteral("title"), title(text)}});
    return record;
}

QJsonObject validate(const QJsonObject &record, const NativeSession &owner)
{
    const QJsonValue scope = record.value(QStringLiteral("scope"));
    // A record saved under another account's scope is refused with the same sentence as any other
    // mismatch.
    if (!scope.isString() || scope.toString() != ChatRules::scope(owner))
        throw QuilFailure(changedSentence);
    const QJsonValue body = record.value(QStringLiteral("body"));
    if (!body.isObject())
        throw QuilFailure(changedSentence);
    const QJsonValue hash = record.value(QStringLiteral("body_hash"));
    if (!hash.isString() || hash.toString() != ChatRules::fingerprint(body.toObject()))
        throw QuilFailure(changedSentence);
    // Both ids pass through ChatRules::uuid before they are compared.
    if (ChatRules::uuid(record.value(QStringLiteral("device_id"))) != ChatRules::uuid(owner.deviceID))
        throw QuilFailure(changedSentence);
    // Turn and thread ids are checked; their results are unused.
    ChatRules::uuid(body.toObject().value(QStringLiteral("turn_id")));
    ChatRules::uuid(record.value(QStringLiteral("thread_id")));
    return body.toObject();
}

bool canPost(const QJsonObject &record, const NativeSession &owner)
{
    validate(record, owner);
    if (record.value(QStringLiteral("stopped")) == QJsonValue(true))
        return false;
    if (record.contains(QStringLiteral("rejected")) || record.contains(QStringLiteral("creation")))
        return false;
    // A missing or non-integer count is read as 0, which allows a first post.
    const qint64 attempts = JsonText::exactInteger(record.value(QStringLiteral("attempts"))).value_or(0);
    if (attempts == 0)
        return true;
    // After one or two attempts, a retry is allowed only when not_found is true, and never after
    // three, so posts happen at attempts 0, 1 and 2.
    if (attempts <= 2)
        return record.value(QStringLiteral("not_found")) == QJsonValue(true);
    return false;
}

}
