/*
 * Validates and classifies the fake service's memory and review submissions, and scripts the
 * service's answers to them. submissionFault runs the shared envelope check first, then adds this
 * family's rules: public research off, one to twenty context rows, and each row with exactly the
 * right keys and value types. isSubmission recognises the family by the source_id prefix of the
 * first context row. kind() picks Summary, Review or Question from the opening text of the
 * instruction. For as long as it lives, FakeMemoryCloudScript installs a submission script on the
 * service that counts each recognised kind and answers with the fields held for that kind.
 */
#include "FakeServiceMemoryCloud.h"

#include "FakeServiceChecks.h"
#include "store/JsonText.h"
#include "store/TextUnits.h"

#include <QJsonArray>

using FakeServiceChecks::wrongKey;

namespace {

constexpr qsizetype rowLimit = 20;

bool isString(const QJsonObject &object, const QString &key) { return object.value(key).isString(); }

bool isMemoryRow(const QJsonObject &row)
{
    return row.value(QStringLiteral("source_id")).toString().startsWith(QLatin1String("memory:"));
}

bool isReviewRow(const QJsonObject &row)
{
    return row.value(QStringLiteral("source_id")).toString().startsWith(QLatin1String("cloud-task:"));
}

// Memory rows (source_id starting "memory:") need all six keys, including started_at and ended_at
// as exact integers, and one of three types. Every other row needs exactly four keys and type
// "text". Faults carry a "context." prefix: a memory row without ended_at gives
// "context.ended_at".
QString rowFault(const QJsonObject &row)
{
    const QStringList text{QStringLiteral("source_id"), QStringLiteral("type"), QStringLiteral("text"),
                           QStringLiteral("label")};
    QString key = isMemoryRow(row)
        ? wrongKey(row, text + QStringList{QStringLiteral("started_at"), QStringLiteral("ended_at")})
        : wrongKey(row, text);
    if (!key.isNull())
        return QStringLiteral("context.") + key;
    for (const QString &name : text)
        if (!isString(row, name))
            return QStringLiteral("context.") + name;
    if (isMemoryRow(row)) {
        for (const char *name : {"started_at", "ended_at"})
            if (!JsonText::exactInteger(row.value(QLatin1String(name))))
                return QStringLiteral("context.") + QLatin1String(name);
        const QString type = row.value(QStringLiteral("type")).toString();
        if (type != QLatin1String("shared_text") && type != QLatin1String("audio_transcript")
            && type != QLatin1String("user_edited_transcript"))
            return QStringLiteral("context.type");
    } else if (row.value(QStringLiteral("type")).toString() != QLatin1String("text")) {
        return QStringLiteral("context.type");
    }
    return {};
}

} // namespace

bool FakeMemoryCloud::isSubmission(const QJsonObject &body)
{
    const QJsonArray rows = body.value(QStringLiteral("context")).toArray();
    // Only the first row decides; an empty context or a first row that is not an object means the
    // body is not of this family.
    return !rows.isEmpty() && rows.first().isObject()
        && (isMemoryRow(rows.first().toObject()) || isReviewRow(rows.first().toObject()));
}

QString FakeMemoryCloud::submissionFault(const QJsonObject &body)
{
    const QString fault = FakeServiceChecks::submissionEnvelopeFault(body);
    if (!fault.isNull())
        return fault;
    // The consent never covers research on the open web.
    if (body.value(QStringLiteral("allow_public_research")).toBool())
        return QStringLiteral("allow_public_research");
    const QJsonArray rows = body.value(QStringLiteral("context")).toArray();
    // With rowLimit at 20, both 21 rows and no rows give "context".
    if (rows.isEmpty() || rows.size() > rowLimit)
        return QStringLiteral("context");
    for (const QJsonValue &row : rows) {
        if (!row.isObject())
            return QStringLiteral("context");
        const QString rowError = rowFault(row.toObject());
        if (!rowError.isNull())
            return rowError;
    }
    return {};
}

std::optional<FakeMemoryCloud::Kind> FakeMemoryCloud::kind(const QJsonObject &body)
{
    const QString instruction = body.value(QStringLiteral("instruction")).toString();
    // These are prefix matches, so any text may follow the opening; no match gives nullopt.
    if (instruction.startsWith(QStringLiteral("将这些经用户单独授权的真实记忆整理成简短摘要")))
        return Kind::Summary;
    if (instruction.startsWith(QStringLiteral("根据提供的实际已完成记忆摘要")))
        return Kind::Review;
    if (instruction.startsWith(QStringLiteral("用户的记忆问题：")))
        return Kind::Question;
    return std::nullopt;
}

FakeMemoryCloudScript::FakeMemoryCloudScript(FakeService &service) : m_service(service)
{
    m_service.setSubmissionScript([this](const QJsonObject &body) {
        const std::optional<FakeMemoryCloud::Kind> kind = FakeMemoryCloud::kind(body);
        // A body outside this family, or of no known kind, gets an empty object and is not
        // counted.
        if (!FakeMemoryCloud::isSubmission(body) || !kind)
            return QJsonObject();
        m_counts[int(*kind)] += 1;
        return m_fields.value(int(*kind));
    });
}

// Clearing the script here stops the service from calling into a destroyed object.
FakeMemoryCloudScript::~FakeMemoryCloudScript() { m_service.setSubmissionScript({}); }

// Builds a finished-task reply with a text result at version 2.
QJsonObject FakeMemoryCloudScript::done(const QString &result)
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("done")},
                       {QStringLiteral("stage"), QStringLiteral("done")},
                       {QStringLiteral("result"), QJsonObject{{QStringLiteral("kind"), QStringLiteral("text")},
                                                              {QStringLiteral("text"), result}}},
                       {QStringLiteral("version"), 2}};
}
