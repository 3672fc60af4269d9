#pragma once

// A cloud memory engine over a store in a private folder, with a clock the test moves, a
// device session it can change, and a sender that follows the controller's hand-over
// protocol (check, save, count the attempt, then an outcome the test scripts).
#include "memorycloud/MemoryCloudEngine.h"
#include "store/JsonText.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

struct CloudMemoryRig {
    // What the sender does once an attempt is counted.
    enum class Outcome {
        Fail,   // no reply: the task stays without a remote id, "unconfirmed"
        Accept, // the service takes it: a remote id, "running", version 1
        Hold,   // the hand-over is left pending (the owner has not got to it)
    };

    QTemporaryDir folder;
    // 2024-01-05T10:00:00Z, 18:00 in the consent's zone (Asia/Shanghai).
    Timestamp clockValue = Timestamp::fromUnixSeconds(1704448800);
    std::optional<NativeSession> session = NativeSession{
        QStringLiteral("token"), QStringLiteral("DEVICE-1"), QStringLiteral("user-1"), QStringLiteral("ws-1"),
        Timestamp::fromUnixSeconds(1704448800 + 30 * 86400)};
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<MemoryCloudEngine> engine;
    Outcome outcome = Outcome::Fail;
    QStringList handedOver; // every id that reached the gateway, in order
    QStringList pending;    // ids given to the sender under Outcome::Hold
    int listener = 0;

    CloudMemoryRig() { open(); }
    ~CloudMemoryRig() { close(); }

    Clock clock()
    {
        return [this] { return clockValue; };
    }
    void advance(double seconds) { clockValue = clockValue.addingSeconds(seconds); }

    void open()
    {
        store = std::make_unique<LocalStore>(folder.path(), clock());
        engine = std::make_unique<MemoryCloudEngine>(*store, [this] { return session; }, clock());
        engine->systemZone = [] { return QByteArrayLiteral("Asia/Shanghai"); };
        engine->onDispatch = [this](const QString &id) { send(id); };
        listener = store->addChangeListener([this] { engine->sourcesChanged(); });
    }
    void close()
    {
        if (store)
            store->removeChangeListener(listener);
        engine.reset();
        store.reset();
    }
    // A new launch over the same folder.
    void reopen()
    {
        close();
        open();
    }

    QString path(const QString &name) const { return folder.filePath(name); }
    QByteArray document() const
    {
        QFile file(folder.filePath(QStringLiteral("memory-cloud.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void grant(MemoryCloudScope scope = MemoryCloudScope::Both, int hours = 168) { engine->start(scope, hours); }

    MemoryEntry note(const QString &text, double secondsAfterNow = -60, const QString &origin = QStringLiteral("explicit"))
    {
        RememberOptions options;
        options.origin = origin;
        options.at = clockValue.addingSeconds(secondsAfterNow);
        return store->remember(text, QStringLiteral("笔记"), options);
    }

    std::optional<AgentTask> task(const QString &id) const
    {
        for (const AgentTask &t : store->state().tasks)
            if (t.id == id)
                return t;
        return std::nullopt;
    }
    const MemoryCloudRecord *record(const QString &id) const
    {
        for (const MemoryCloudRecord &r : engine->records())
            if (r.taskID == id)
                return &r;
        return nullptr;
    }

    // The controller's sending operation for a task without a remote id.
    void send(const QString &id)
    {
        if (outcome == Outcome::Hold) {
            pending << id;
            return;
        }
        deliver(id);
    }
    void deliver(const QString &id)
    {
        const std::optional<AgentTask> stored = task(id);
        if (!stored)
            return;
        auto block = [this, &id](const QString &text) {
            store->updateTask(id, [&text](AgentTask &t) {
                t.state = QStringLiteral("blocked");
                t.error = text;
            });
        };
        try {
            engine->preflight(*stored);
        } catch (const Failure &refusal) {
            block(refusal.description());
            engine->didUpdate(id);
            return;
        }
        try {
            engine->didAttempt(id);
        } catch (const Failure &refusal) {
            block(refusal.description());
            engine->didUpdate(id);
            return;
        }
        handedOver << id;
        if (outcome == Outcome::Accept) {
            store->updateTask(id, [](AgentTask &t) {
                t.remoteID = t.id.toLower();
                t.state = QStringLiteral("running");
                t.version = 1;
            });
        } else {
            store->updateTask(id, [](AgentTask &t) { t.state = QStringLiteral("unconfirmed"); });
        }
        engine->didUpdate(id);
    }

    // The service finished a task with this result.
    void finish(const QString &id, const QString &result = QStringLiteral("摘要"), const QString &state = QStringLiteral("done"))
    {
        store->updateTask(id, [&](AgentTask &t) {
            if (!t.remoteID)
                t.remoteID = t.id.toLower();
            t.state = state;
            t.result = result;
            t.version = 2;
        });
    }

    // Rewrites the stored document as `edit` leaves it, and launches again over it.
    void editDocument(const std::function<void(MemoryCloudDisk &)> &edit)
    {
        MemoryCloudDisk disk = MemoryCloudFiles::decode(document());
        edit(disk);
        close();
        MemoryCloudFiles::writeDocument(path(QStringLiteral("memory-cloud.json")), MemoryCloudFiles::encode(disk));
        open();
    }

    QJsonObject body(const QString &id) const { return JsonText::parseObject(task(id)->requestBody.toUtf8()); }
};

// The message `call` throws, or a null text when it returns.
inline QString refusal(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Failure &failure) {
        return failure.description();
    }
    return QString();
}

inline QString repeated(const QString &unit, qsizetype times)
{
    QString out;
    out.reserve(unit.size() * times);
    for (qsizetype i = 0; i < times; ++i)
        out += unit;
    return out;
}
