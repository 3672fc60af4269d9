#pragma once

#include "cloud/CloudGateway.h"
#include "store/RemoteTaskState.h"

#include <QJsonObject>
#include <QList>

// Readers of the two list-shaped replies. They are kept apart from the requests so the
// rules that decide what a reply means can be checked without a network.
namespace FeedReaders {

// The "delegations" of a list reply, in reply order. A missing or malformed list reads as
// empty; one delegation that does not read fails the whole list (throws QuilFailure), so a
// caller never imports half of an account's tasks.
QList<RemoteTaskState> delegations(const QJsonObject &reply);

// The "events" of a feed reply sorted by cursor, equal cursors kept in reply order. A
// malformed event, or an entry that is not an object at all, is left out instead of failing
// the call: one bad entry must not hide the ones around it. A missing or malformed "events"
// value reads as empty.
QList<CloudEvent> events(const QJsonObject &reply);

}
