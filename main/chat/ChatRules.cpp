/*
 * Validates the chat service's records while they stay raw JSON objects, and holds the request
 * allow-list and the stable hash used for stored records. The checks nest: thread checks each
 * message, turn checks its assistant message, and message checks each action card. Each passes
 * down the ids it has already read, so a nested record must name the same thread and turn as its
 * parent. Any failure throws a QuilFailure through refuse, and the first failing check decides the
 * sentence. No state is shared beyond the function-local static sets and patterns.
 */
#include "ChatRules.h"

#include "cloud/ServiceEndpoints.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"
#include "store/WalletRules.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

namespace ChatRules {

namespace {

// Used both for an id that is not a UUID and for an array element that is not an object.
const QString identifierSentence = QStringLiteral("对话编号无法验证，原记录已保留。");
const QString ownerSentence = QStringLiteral("对话所属账号发生变化，未显示其他账号的记录。");

[[noreturn]] void refuse(const QString &sentence)
{
    throw QuilFailure(sentence);
}

// With no expected id there is no check. The expected id goes through uuid(), so an upper-case
// expectation matches the lower-cased actual id. An expectation that is not a UUID throws the
// identifier sentence rather than the mismatch sentence.
void expectSame(const std::optional<QString> &expected, const QString &actual, const QString &sentence)
{
    if (expected && uuid(*expected) != actual)
        refuse(sentence);
}

// An array of records, or nothing when the value is not an array. Every element is checked by
// the caller: one element that is not an object refuses the whole record, so an array cannot
// slip past its limits or its owner checks by carrying a stray number.
std::optional<QJsonArray> recordArray(const QJsonObject &record, const QString &key)
{
    // A missing key or a non-array value is not refused here: thread then skips its message
    // checks, and message treats its actions as empty.
    const QJsonValue value = record.value(key);
    if (!value.isArray())
        return std::nullopt;
    return value.toArray();
}

QJsonObject element(const QJsonValue &value)
{
    if (!value.isObject())
        refuse(identifierSentence);
    return value.toObject();
}

// The pattern rejects spaces, decimals and anything but an optional sign and digits before
// toLongLong runs, which then rejects overflow. For example, "-5" and "+1" pass, while
// "9223372036854775808" matches the pattern but overflows and fails.
bool isSignedInt64(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^[+-]?[0-9]+$"));
    if (!form.match(text).hasMatch())
        return false;
    bool ok = false;
    text.toLongLong(&ok, 10);
    return ok;
}

} // namespace

// Exact, case-sensitive membership: "Done" is not a state.
bool isState(const QString &status)
{
    static const QSet<QString> states{QStringLiteral("queued"), QStringLiteral("running"), QStringLiteral("done"),
                                      QStringLiteral("failed"), QStringLiteral("cancelled"),
                                      QStringLiteral("interrupted")};
    return states.contains(status);
}

// Numbers, null and missing values all refuse. The lower-cased result is what makes id comparisons
// elsewhere case-insensitive.
QString uuid(const QJsonValue &value)
{
    if (!value.isString() || !Identifiers::isUuid(value.toString()))
        refuse(identifierSentence);
    return value.toString().toLower();
}

qint64 version(const QJsonObject &record, const QString &key)
{
    return WalletRules::number(record, key, 0, maxVersion);
}

QString scope(const NativeSession &session)
{
    return session.userID.toLower() + QLatin1Char(':') + session.workspaceID.toLower();
}

// Both sides go through uuid(), so a malformed owner id throws the identifier sentence, not the
// owner sentence. The user is checked before the workspace.
void owned(const QJsonObject &record, const NativeSession &owner)
{
    if (uuid(record.value(QStringLiteral("user_id"))) != uuid(owner.userID))
        refuse(ownerSentence);
    if (uuid(record.value(QStringLiteral("workspace_id"))) != uuid(owner.workspaceID))
        refuse(ownerSentence);
}

// Refuses a non-string before looking at its content. Length is counted in Unicode scalars, not
// UTF-16 units, and blankness is tested after trimming. The refusal sentence names the key. Every
// caller in this file passes empty = true, so only type and length are enforced.
QString text(const QJsonObject &record, const QString &key, qsizetype max, bool empty)
{
    const QJsonValue value = record.value(key);
    const QString content = value.toString();
    if (!value.isString() || TextUnits::scalarCount(content) > max || (!empty && TextUnits::trimmed(content).isEmpty()))
        refuse(QStringLiteral("对话内容无法验证：") + key);
    return content;
}

// Order of checks: owner, thread id, version, expected id, title, active turn, then messages.
// Messages are checked with this thread's id, which message passes on so that each action card
// must name this thread.
QJsonObject thread(const QJsonObject &record, const NativeSession &owner, const std::optional<QString> &id)
{
    owned(record, owner);
    const QString threadID = uuid(record.value(QStringLiteral("thread_id")));
    version(record);
    expectSame(id, threadID, QStringLiteral("会话回执编号不匹配。"));
    text(record, QStringLiteral("title"), maxTitleScalars, true);
    // An absent or null active turn is allowed; any other value must be a UUID.
    const QJsonValue activeTurn = record.value(QStringLiteral("active_turn_id"));
    if (!activeTurn.isUndefined() && !activeTurn.isNull())
        uuid(activeTurn);
    if (const std::optional<QJsonArray> messages = recordArray(record, QStringLiteral("messages"))) {
        // A list of 501 messages is refused before any element is examined.
        if (messages->size() > maxMessages)
            refuse(QStringLiteral("会话较长，请重新加载。"));
        QSet<QString> seen;
        for (const QJsonValue &entry : *messages) {
            const QJsonObject checked = message(element(entry), owner, threadID, std::nullopt);
            // The id is read again through uuid(), so two messages whose ids differ only in letter
            // case count as duplicates.
            const QString messageID = uuid(checked.value(QStringLiteral("message_id")));
            if (seen.contains(messageID))
                refuse(QStringLiteral("会话顺序无法验证。"));
            seen.insert(messageID);
        }
    }
    return record;
}

// Checks both "version" and "thread_version". The assistant reply is checked with this turn's own
// id and thread, so it must belong to this turn; a missing or non-object reply is not examined.
QJsonObject turn(const QJsonObject &record, const NativeSession &owner, const std::optional<QString> &id,
                 const std::optional<QString> &threadID)
{
    owned(record, owner);
    const QString turnID = uuid(record.value(QStringLiteral("turn_id")));
    const QString ownThread = uuid(record.value(QStringLiteral("thread_id")));
    version(record);
    version(record, QStringLiteral("thread_version"));
    expectSame(id, turnID, QStringLiteral("原消息回执编号不匹配。"));
    expectSame(threadID, ownThread, QStringLiteral("原消息所属会话不匹配。"));
    const QJsonValue status = record.value(QStringLiteral("status"));
    if (!status.isString() || !isState(status.toString()))
        refuse(QStringLiteral("对话进度无法验证。"));
    const QJsonValue reply = record.value(QStringLiteral("assistant_message"));
    if (reply.isObject())
        message(reply.toObject(), owner, ownThread, turnID);
    return record;
}

// The owner is not compared here; it only reaches the action cards. The role must be exactly
// "user" or "assistant". The text may be empty, up to 80000 scalars. Each card must carry this
// message's own turn id.
QJsonObject message(const QJsonObject &record, const std::optional<NativeSession> &owner,
                    const std::optional<QString> &threadID, const std::optional<QString> &turnID)
{
    uuid(record.value(QStringLiteral("message_id")));
    const QString ownTurn = uuid(record.value(QStringLiteral("turn_id")));
    expectSame(turnID, ownTurn, QStringLiteral("回复所属消息不匹配。"));
    const QJsonValue role = record.value(QStringLiteral("role"));
    if (role != QJsonValue(QStringLiteral("user")) && role != QJsonValue(QStringLiteral("assistant")))
        refuse(QStringLiteral("回复角色无法验证。"));
    text(record, QStringLiteral("text"), maxMessageScalars, true);
    const QJsonArray actions = recordArray(record, QStringLiteral("actions")).value_or(QJsonArray());
    if (actions.size() > maxActions)
        refuse(QStringLiteral("操作卡片超过保护上限。"));
    for (const QJsonValue &card : actions)
        action(element(card), owner, threadID, ownTurn, std::nullopt);
    return record;
}

// With no owner, ownership is skipped and only ids, version, type, status and texts are checked.
// Id mismatches are tested before type and status, so a card for the wrong thread gets the thread
// sentence even if its type is also unknown.
QJsonObject action(const QJsonObject &record, const std::optional<NativeSession> &owner,
                   const std::optional<QString> &threadID, const std::optional<QString> &turnID,
                   const std::optional<QString> &id)
{
    const QString actionID = uuid(record.value(QStringLiteral("action_id")));
    const QString ownThread = uuid(record.value(QStringLiteral("thread_id")));
    const QString ownTurn = uuid(record.value(QStringLiteral("turn_id")));
    version(record);
    if (owner)
        owned(record, *owner);
    expectSame(threadID, ownThread, QStringLiteral("操作所属会话不匹配，未执行。"));
    expectSame(turnID, ownTurn, QStringLiteral("操作所属消息不匹配，未执行。"));
    expectSame(id, actionID, QStringLiteral("操作回执编号不匹配，未执行。"));
    static const QSet<QString> types{QStringLiteral("delegation"), QStringLiteral("email_draft")};
    static const QSet<QString> states{QStringLiteral("proposed"), QStringLiteral("not_connected"),
                                      QStringLiteral("accepted"), QStringLiteral("running"), QStringLiteral("done"),
                                      QStringLiteral("failed"), QStringLiteral("cancelled"),
                                      QStringLiteral("delivery_unknown")};
    const QJsonValue type = record.value(QStringLiteral("type"));
    const QJsonValue status = record.value(QStringLiteral("status"));
    if (!type.isString() || !types.contains(type.toString()) || !status.isString()
        || !states.contains(status.toString()))
        refuse(QStringLiteral("操作卡片无法验证，未执行。"));
    text(record, QStringLiteral("title"), maxTitleScalars, true);
    const QJsonValue draft = record.value(QStringLiteral("draft"));
    // Draft fields are checked only for an email draft whose draft is an object. A draft lacking
    // "to", "subject" or "body" is refused, because a missing value is not a string.
    if (type.toString() == QLatin1String("email_draft") && draft.isObject())
        for (const char *key : {"to", "subject", "body"})
            text(draft.toObject(), QLatin1String(key), maxDraftFieldScalars, true);
    return record;
}

bool active(const QJsonObject &turnRecord)
{
    const QJsonValue status = turnRecord.value(QStringLiteral("status"));
    // A non-string status never compares equal, so it counts as not active.
    return status == QJsonValue(QStringLiteral("queued")) || status == QJsonValue(QStringLiteral("running"));
}

QByteArray canonical(const QJsonObject &object)
{
    return JsonText::write(object, JsonText::Layout::Compact);
}

QString fingerprint(const QJsonObject &object)
{
    return QString::fromLatin1(QCryptographicHash::hash(canonical(object), QCryptographicHash::Sha256).toHex());
}

// The host comes from the authorize origin on every call; if that origin has no host, every link
// is refused. Port -1 means none was written, so an explicit 443 is also accepted. Path and query
// must match exactly: a trailing slash, "?connect=1&x=y" or any fragment is refused.
std::optional<QUrl> official(const QString &link)
{
    const QUrl url(link, QUrl::StrictMode);
    const QString host = QUrl(ServiceEndpoints::authorizeOrigin()).host();
    static const QSet<QString> paths{QStringLiteral("/zh-CN/outreach"), QStringLiteral("/en-US/outreach"),
                                     QStringLiteral("/vi-VN/outreach")};
    if (!url.isValid() || url.scheme() != QLatin1String("https") || !url.userName().isEmpty()
        || !url.password().isEmpty() || (url.port() != -1 && url.port() != 443) || host.isEmpty()
        || url.host() != host || !paths.contains(url.path()) || url.query() != QLatin1String("connect=1")
        || url.hasFragment())
        return std::nullopt;
    return url;
}

// Fixed GET paths match whole strings, query included, so "/threads?limit=31" is refused. Events
// polling takes an "after" of 1 to 18 digits with a limit of exactly 50; for example,
// "/events?after=0&limit=50" passes.
bool allowed(const QString &path, const QString &method)
{
    const bool get = method == QLatin1String("GET");
    const bool post = method == QLatin1String("POST");
    static const QSet<QString> fixed{QStringLiteral("/capabilities"), QStringLiteral("/threads?limit=30"),
                                     QStringLiteral("/mail/status"), QStringLiteral("/mail/messages?limit=20"),
                                     QStringLiteral("/settings")};
    if (get && fixed.contains(path))
        return true;
    static const QRegularExpression events(QStringLiteral("^/events\\?after=[0-9]{1,18}&limit=50$"));
    if (get && events.match(path).hasMatch())
        return true;
    if ((post && path == QLatin1String("/threads"))
        || (method == QLatin1String("PATCH") && path == QLatin1String("/settings")))
        return true;
    // Two pieces allow only GET on a threads, turns or actions id. A query attached to the id, as
    // in "/threads/<id>?x", fails the UUID check.
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.size() == 2)
        return get && Identifiers::isUuid(pieces[1])
            && (pieces[0] == QLatin1String("threads") || pieces[0] == QLatin1String("turns")
                || pieces[0] == QLatin1String("actions"));
    if (pieces.size() == 3 && post) {
        // The event id here may be signed, so "/events/-3/read" is allowed.
        if (pieces[0] == QLatin1String("events") && isSignedInt64(pieces[1]) && pieces[2] == QLatin1String("read"))
            return true;
        if (!Identifiers::isUuid(pieces[1]))
            return false;
        const QPair<QString, QString> ends(pieces[0], pieces[2]);
        return ends == QPair<QString, QString>(QStringLiteral("threads"), QStringLiteral("turns"))
            || ends == QPair<QString, QString>(QStringLiteral("turns"), QStringLiteral("cancel"))
            || ends == QPair<QString, QString>(QStringLiteral("actions"), QStringLiteral("approve"));
    }
    return false;
}

}
