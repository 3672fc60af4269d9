// The event feed: what happened to the account's delegations since the caller's cursor.
#include "cloud/CloudGateway.h"
#include "cloud/FeedReaders.h"

#include "store/JsonText.h"

#include <QJsonArray>
#include <QJsonValue>
#include <algorithm>
#include <utility>

QList<CloudEvent> FeedReaders::events(const QJsonObject &reply)
{
    const QJsonValue value = reply.value(QStringLiteral("events"));
    if (!value.isArray())
        return {};
    QList<CloudEvent> events;
    for (const QJsonValue &element : value.toArray()) {
        // An entry that is not an object is skipped like any other malformed event. Dropping
        // the whole page instead would keep the cursor where it is, so the same page would
        // come back on every poll and no later event would ever be applied.
        if (!element.isObject())
            continue;
        const QJsonObject event = element.toObject();
        const auto cursor = JsonText::exactInteger(event.value(QStringLiteral("cursor")));
        const QJsonValue taskID = event.value(QStringLiteral("delegation_id"));
        const QJsonValue kind = event.value(QStringLiteral("kind"));
        if (!cursor || !taskID.isString() || !kind.isString())
            continue;
        const QJsonValue notify = event.value(QStringLiteral("notify"));
        events.append(CloudEvent{*cursor, taskID.toString(), kind.toString(), notify.isBool() && notify.toBool()});
    }
    // Equal cursors keep the service's order: the caller applies events one after another.
    std::stable_sort(events.begin(), events.end(),
                     [](const CloudEvent &a, const CloudEvent &b) { return a.cursor < b.cursor; });
    return events;
}

void CloudGateway::events(qint64 after, Completion<QList<CloudEvent>> completion)
{
    const QString path = QStringLiteral("/events?after=%1&limit=100").arg(std::max<qint64>(after, 0));
    raw(path, QStringLiteral("GET"), std::nullopt, true, std::nullopt,
        [completion = std::move(completion)](Result<QJsonObject> reply) {
            if (!reply.ok()) {
                completion(Result<QList<CloudEvent>>::failure(reply.error()));
                return;
            }
            completion(Result<QList<CloudEvent>>::success(FeedReaders::events(reply.value())));
        });
}
