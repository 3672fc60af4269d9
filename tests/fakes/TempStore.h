#pragma once

// A store in a private folder that goes with it. Header only: the fakes library stays below
// the store, and every test that includes this links it anyway.

#include "store/LocalStore.h"

#include <QFile>
#include <QTemporaryDir>
#include <memory>

struct TempStore {
    QTemporaryDir folder;
    std::unique_ptr<LocalStore> store;

    // `stateJson`, when given, is written as state.json before the store opens.
    explicit TempStore(const QByteArray &stateJson = QByteArray())
    {
        if (!stateJson.isNull()) {
            QFile file(folder.path() + QStringLiteral("/state.json"));
            if (file.open(QIODevice::WriteOnly))
                file.write(stateJson);
        }
        store = std::make_unique<LocalStore>(folder.path());
    }
};
