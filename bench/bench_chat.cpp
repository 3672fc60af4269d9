// What the chat's document costs on the paths a user waits for: opening a thread of 500
// messages from the chat document (read the file, check the thread, store it back as the
// snapshot); the whole save of one message into a document of 4 MiB, as the writer's thread
// does it; and what a draft save and a write-ahead save into that document cost the main
// thread, where the window waits (the goal: at most 16 ms each).
#include "chat/ChatOutbox.h"
#include "chat/ChatRules.h"
#include "chat/DesktopChatController.h"
#include "chat/DesktopChatStore.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUuid>

namespace {

const NativeSession owner{QStringLiteral("token"), QStringLiteral("8c3d4e5f-0000-4000-8000-00000000000c"),
                          QStringLiteral("6a1b2c3d-0000-4000-8000-00000000000a"),
                          QStringLiteral("7b2c3d4e-0000-4000-8000-00000000000b"), Timestamp{800'000'000}};
const Timestamp now{700'000'000};

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// A thread of `count` messages of about `length` characters, Chinese and ASCII mixed.
QJsonObject thread(const QString &id, int count, int length)
{
    const QString text = QStringLiteral("这是一段回复，包含链接 https://example.com/a/b 和一些 English words. ")
                             .repeated(length / 40 + 1)
                             .left(length);
    QJsonArray messages;
    for (int i = 0; i < count; ++i)
        messages.append(QJsonObject{{"message_id", newId()}, {"turn_id", newId()},
                                    {"role", i % 2 ? "assistant" : "user"}, {"text", text}});
    return {{"user_id", owner.userID}, {"workspace_id", owner.workspaceID}, {"thread_id", id}, {"version", 40},
            {"title", "长对话"},      {"active_turn_id", QJsonValue::Null},    {"messages", messages}};
}

void openThreadOf500Messages(benchmark::State &state)
{
    QTemporaryDir dir;
    const DesktopChatStore store(dir.path());
    const QString id = newId();
    QJsonObject document = DesktopChatStore::newDocument(ChatRules::scope(owner));
    document.insert("snapshots", QJsonObject{{id, thread(id, 500, 400)}});
    document.insert("selected", id);
    store.save(document, owner);
    for (auto _ : state) {
        QJsonObject read = store.read(owner);
        const QJsonObject snapshot = read.value("snapshots").toObject().value(id).toObject();
        ChatRules::thread(snapshot, owner, id);
        QJsonObject snapshots = read.value("snapshots").toObject();
        snapshots.insert(id, snapshot);
        read.insert("snapshots", snapshots);
        benchmark::DoNotOptimize(store.save(read, owner));
    }
}

// A document of about 4 MiB: sixteen cached threads of 250 messages.
QJsonObject documentOf4MiB()
{
    QJsonObject document = DesktopChatStore::newDocument(ChatRules::scope(owner));
    QJsonObject snapshots;
    for (int i = 0; i < 16; ++i) {
        const QString id = newId();
        snapshots.insert(id, thread(id, 250, 600));
    }
    document.insert("snapshots", snapshots);
    return document;
}

void writeAheadSaveWith4MiBDocument(benchmark::State &state)
{
    QTemporaryDir dir;
    const DesktopChatStore store(dir.path());
    const QJsonObject document = documentOf4MiB();
    store.save(document, owner);
    state.counters["document_bytes"] = double(QFile(store.documentPath(owner)).size());
    const QString target = newId();
    for (auto _ : state) {
        QJsonObject copy = document;
        QJsonObject pending;
        pending.insert(target, ChatOutbox::freeze(target, 1, QStringLiteral("帮我整理一下今天的会议要点。"), {}, owner,
                                                  QStringLiteral("Asia/Shanghai"), Timestamp::now(), true, false));
        copy.insert("pending", pending);
        benchmark::DoNotOptimize(store.save(copy, owner));
    }
}

// A controller bound to the 4 MiB document, as the page has it.
struct BoundChat {
    QTemporaryDir dir;
    std::unique_ptr<DesktopChatController> chat;

    BoundChat()
    {
        DesktopChatStore(dir.path()).save(documentOf4MiB(), owner);
        DesktopChatPort port;
        port.session = [] { return std::optional(owner); };
        port.clock = [] { return now; };
        port.dataDirectory = dir.path();
        port.timeZone = [] { return QStringLiteral("Asia/Shanghai"); };
        chat = std::make_unique<DesktopChatController>(port);
        chat->bind();
    }
};

void draftSaveOnTheMainThread(benchmark::State &state)
{
    BoundChat bound;
    int keystroke = 0;
    for (auto _ : state) {
        bound.chat->editDraft(QStringLiteral("明天上午十点和设计组开会，记得带上第") + QString::number(++keystroke));
        bound.chat->persistDraft();
        state.PauseTiming();
        bound.chat->flushWrites(); // the writer's share, not the window's
        state.ResumeTiming();
    }
}

void writeAheadSaveOnTheMainThread(benchmark::State &state)
{
    BoundChat bound;
    const QString target = newId();
    const QJsonObject record = ChatOutbox::freeze(target, 1, QStringLiteral("帮我整理一下今天的会议要点。"), {}, owner,
                                                  QStringLiteral("Asia/Shanghai"), Timestamp::now(), false, false);
    qint64 attempts = 0;
    bool written = false;
    for (auto _ : state) {
        QJsonObject raised = record;
        raised.insert("attempts", ++attempts);
        // As a post does: the raised count goes to the writer, and the post waits for it.
        bound.chat->put(raised, target, [&](DesktopChatController &, const std::optional<ChatError> &error) {
            written = !error;
        });
        state.PauseTiming();
        bound.chat->flushWrites();
        if (!written)
            state.SkipWithError("the write-ahead save failed");
        state.ResumeTiming();
    }
}

} // namespace

BENCHMARK(openThreadOf500Messages)->Unit(benchmark::kMillisecond);
BENCHMARK(writeAheadSaveWith4MiBDocument)->Unit(benchmark::kMillisecond);
// Each iteration waits, untimed, for the writer; a fixed count keeps that wait bounded.
BENCHMARK(draftSaveOnTheMainThread)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(writeAheadSaveOnTheMainThread)->Unit(benchmark::kMillisecond)->Iterations(40);

int main(int argc, char **argv)
{
    // The controller's timers and the writer's answers need an application.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
