// What a large store costs: opening it (reading and checking state.json), saving it after a
// change, and the two halves of that work on their own (the canonical writer and the
// document reader). The document is a heavy user's: 10,000 memories of 1,000 characters of
// mixed Chinese and ASCII text and 2,000 tasks, built once for every case.
#include "store/DataFiles.h"
#include "store/JsonText.h"
#include "store/LocalStore.h"
#include "store/RecordCoding.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <memory>

namespace {

constexpr int memoryCount = 10000;
constexpr int memoryLength = 1000;
constexpr int taskCount = 2000;

// Deterministic text of exactly `length` UTF-16 units, all in the BMP, mixing Chinese
// phrases, ASCII words, links (each "/" is escaped on writing), quotes and line breaks.
QString mixedText(int seed, int length)
{
    static const QStringList pieces{
        QStringLiteral("今天下午和产品团队讨论了新版本的发布计划，"),
        QStringLiteral("meeting minutes "),
        QStringLiteral("需要在周五之前完成设计稿的评审。"),
        QStringLiteral("https://docs.example.com/design/v2?id=42 "),
        QStringLiteral("客户反馈说\"语音输入\"在嘈杂环境下识别率不够高，"),
        QStringLiteral("TODO: follow up with Lee about the Q3 budget. "),
        QStringLiteral("记得给妈妈打电话。\n"),
        QStringLiteral("release 3.14.1 "),
        QStringLiteral("把会议记录整理成要点，发到群里；"),
        QStringLiteral("path C:\\Users\\demo\\todo.txt "),
    };
    QString text;
    text.reserve(length + 64);
    quint32 x = 2166136261u ^ quint32(seed);
    while (text.size() < length) {
        x = x * 1664525u + 1013904223u;
        text += pieces.at(int((x >> 16) % quint32(pieces.size())));
    }
    text.truncate(length);
    return text;
}

DiskState heavyState()
{
    DiskState state;
    const double start = 721692800.123456; // 2023-11-14, with microseconds
    state.memories.reserve(memoryCount);
    for (int i = 0; i < memoryCount; ++i) {
        MemoryEntry m;
        m.id = Identifiers::newUuid();
        m.text = mixedText(i, memoryLength);
        m.source = i % 3 ? QStringLiteral("微信") : QStringLiteral("本机记录");
        m.sourceBundle = i % 3 ? QStringLiteral("com.tencent.xinWeChat") : QString();
        m.origin = RecordValues::originExplicit;
        m.createdAt = Timestamp{start + i * 37.000123};
        if (i % 5 == 0) {
            m.audioFiles = {Identifiers::newUuid() + QStringLiteral(".m4a")};
            m.transcribedAt = m.createdAt.addingSeconds(4.25);
            m.endedAt = m.createdAt.addingSeconds(3.5);
        } else {
            m.endedAt = m.createdAt;
        }
        m.originalText = i % 7 == 0 ? mixedText(i + 1, memoryLength) : m.text;
        m.userEdited = i % 7 == 0;
        m.revision = 1 + i % 3;
        state.memories.append(m);
    }
    state.tasks.reserve(taskCount);
    for (int i = 0; i < taskCount; ++i) {
        AgentTask t;
        t.id = Identifiers::newUuid();
        t.text = mixedText(-i, 200);
        t.context = mixedText(i * 7, 600);
        t.source = QStringLiteral("Safari");
        t.createdAt = Timestamp{start + i * 120.5};
        if (i % 2)
            t.remoteID = t.id.toLower();
        t.state = i % 4 ? QStringLiteral("completed") : QStringLiteral("draft");
        t.result = i % 4 ? mixedText(i * 13, 400) : QString();
        t.version = i % 9;
        t.stage = QStringLiteral("research");
        t.ownerUserID = QStringLiteral("0A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C5D");
        t.ownerWorkspaceID = QStringLiteral("11111111-2222-4333-8444-555555555555");
        t.sources = {TaskSource{QStringLiteral("发布计划"), QStringLiteral("https://docs.example.com/a/") + QString::number(i),
                                QString::number(i)},
                     TaskSource{QStringLiteral("Budget"), QStringLiteral("https://wiki.example.com/q3"), QStringLiteral("b")}};
        t.resultKind = QStringLiteral("summary");
        t.commandID = Identifiers::newUuid();
        t.commandAction = QStringLiteral("research");
        t.commandVersion = 1;
        t.requestBody = QString::fromUtf8(JsonText::write(QJsonObject{{QStringLiteral("instruction"), t.text},
                                                                      {QStringLiteral("context"), t.context}}));
        if (i % 10 == 0) {
            t.memoryCloudConsentID = Identifiers::newUuid();
            t.memoryCloudAttempts = 1;
        }
        state.tasks.append(t);
    }
    return state;
}

struct Fixture {
    QTemporaryDir root;
    QString loadDirectory;
    QString saveDirectory;
    DiskState state;
    QByteArray document;
};

const Fixture &fixture()
{
    static const std::unique_ptr<Fixture> built = [] {
        auto f = std::make_unique<Fixture>();
        f->state = heavyState();
        f->document = RecordCoding::encodeDocument(f->state);
        f->loadDirectory = f->root.filePath(QStringLiteral("load"));
        f->saveDirectory = f->root.filePath(QStringLiteral("save"));
        for (const QString &directory : {f->loadDirectory, f->saveDirectory}) {
            DataFiles::ensureDirectory(directory + QStringLiteral("/Audio"));
            DataFiles::writeAtomically(directory + QStringLiteral("/state.json"), f->document);
        }
        return f;
    }();
    return *built;
}

void reportSize(benchmark::State &state, const Fixture &f)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * f.document.size());
    state.counters["document_MB"] = double(f.document.size()) / (1024.0 * 1024.0);
}

void localStoreLoad(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) {
        LocalStore store(f.loadDirectory);
        if (store.readError() || store.state().memories.size() != memoryCount) {
            state.SkipWithError("the fixture document did not load");
            break;
        }
        benchmark::DoNotOptimize(store.state().tasks.size());
    }
    reportSize(state, f);
}

void localStoreSave(benchmark::State &state)
{
    const Fixture &f = fixture();
    LocalStore store(f.saveDirectory);
    if (store.readError() || store.state().memories.size() != memoryCount) {
        state.SkipWithError("the fixture document did not load");
        return;
    }
    for (auto _ : state)
        store.save();
    reportSize(state, f);
}

void canonicalWrite(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) {
        const QByteArray bytes = JsonText::write(RecordCoding::toJson(f.state), JsonText::Layout::Pretty);
        benchmark::DoNotOptimize(bytes.constData());
    }
    reportSize(state, f);
}

void decodeDocument(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) {
        const DiskState decoded = RecordCoding::decodeDocument(f.document);
        benchmark::DoNotOptimize(decoded.memories.size());
    }
    reportSize(state, f);
}

} // namespace

BENCHMARK(localStoreLoad)->Name("LocalStore/load")->Unit(benchmark::kMillisecond);
BENCHMARK(localStoreSave)->Name("LocalStore/save")->Unit(benchmark::kMillisecond);
BENCHMARK(canonicalWrite)->Name("JsonText/write_pretty_state")->Unit(benchmark::kMillisecond);
BENCHMARK(decodeDocument)->Name("RecordCoding/decodeDocument")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
