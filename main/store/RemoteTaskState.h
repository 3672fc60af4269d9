#pragma once

#include "store/Records.h"

#include <QList>
#include <QString>
#include <QStringList>

// A delegation as the service reports it. Not stored and not written to JSON.
struct RemoteTaskState {
    QString id;
    QString state;
    QString result;
    QString error;
    qint64 version = 1;
    QString stage;
    QString instruction;
    QList<TaskSource> sources;
    QString kind;
    QString reminderTitle;
    QString reminderDue;
    QString reminderZone;
    QString reminderState;
    QStringList sourceIDs;

    friend bool operator==(const RemoteTaskState &, const RemoteTaskState &) = default;
};
