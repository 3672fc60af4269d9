// What the store costs against what the disk alone costs, on a heavy user's store (10,000
// memories of 1,000 characters of mixed Chinese and ASCII text and 2,000 tasks, about
// 47.6 MB) and a typical one (about 1 MB):
//  - saving it (encode, write, sync, rename, sync the folder) against write + fsync +
//    rename of the same bytes; goal: at most 3x;
//  - opening it (read, parse, check every record) against a plain read of the file;
//    goal: at most 3x;
//  - and the halves on their own: the canonical writer, the document reader, and Qt's
//    JSON parser against simdjson's on the same bytes.
// Read the ratios from one run: each pair is measured in the same process, back to back.
#include "store/DataFiles.h"
#include "store/JsonText.h"
#include "store/LocalStore.h"
#include "store/RecordCoding.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <simdjson.h>

#include <fcntl.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace {

constexpr int memoryLength = 1000;

struct Size {
    int memories;
    int tasks;
};
constexpr Size heavy{10000, 2000}; // about 47.6 MB
constexpr Size typical{210, 42};   // about 1 MB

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

DiskState storeState(Size size)
{
    DiskState state;
    const double start = 721692800.123456; // 2023-11-14, with microseconds
    state.memories.reserve(size.memories);
    for (int i = 0; i < size.memories; ++i) {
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
    state.tasks.reserve(size.tasks);
    for (int i = 0; i < size.tasks; ++i) {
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
    QString plainFile;
    DiskState state;
    QByteArray document;
};

// Built once per size: a store to open, one to save, and a plain file for the disk alone.
const Fixture &fixture(Size size)
{
    static std::map<int, std::unique_ptr<Fixture>> built;
    std::unique_ptr<Fixture> &f = built[size.memories];
    if (!f) {
        f = std::make_unique<Fixture>();
        f->state = storeState(size);
        f->document = RecordCoding::encodeDocument(f->state);
        f->loadDirectory = f->root.filePath(QStringLiteral("load"));
        f->saveDirectory = f->root.filePath(QStringLiteral("save"));
        f->plainFile = f->root.filePath(QStringLiteral("plain/state.json"));
        for (const QString &directory : {f->loadDirectory, f->saveDirectory, f->root.filePath(QStringLiteral("plain"))}) {
            DataFiles::ensureDirectory(directory + QStringLiteral("/Audio"));
            DataFiles::writeAtomically(directory + QStringLiteral("/state.json"), f->document);
        }
    }
    return *f;
}

Size sizeOf(const benchmark::State &state)
{
    return state.range(0) == 0 ? heavy : typical;
}

void reportSize(benchmark::State &state, const Fixture &f)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * f.document.size());
    state.counters["document_MB"] = double(f.document.size()) / (1024.0 * 1024.0);
}

bool loaded(benchmark::State &state, const LocalStore &store)
{
    if (store.readError() || store.state().memories.size() != sizeOf(state).memories) {
        state.SkipWithError("the fixture document did not load");
        return false;
    }
    return true;
}

void localStoreSave(benchmark::State &state)
{
    const Fixture &f = fixture(sizeOf(state));
    LocalStore store(f.saveDirectory);
    if (!loaded(state, store))
        return;
    for (auto _ : state)
        store.save();
    reportSize(state, f);
}

// The floor under any save: the same bytes written to a new file, synced and renamed over
// the old one, with nothing else.
void writeSyncRename(benchmark::State &state)
{
    const Fixture &f = fixture(sizeOf(state));
    const QByteArray target = QFile::encodeName(f.plainFile);
    const QByteArray temporary = target + ".new";
    for (auto _ : state) {
        const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const char *data = f.document.constData();
        qsizetype left = f.document.size();
        while (fd >= 0 && left > 0) {
            const ssize_t written = ::write(fd, data, size_t(left));
            if (written <= 0)
                break;
            data += written;
            left -= written;
        }
        const bool ok = fd >= 0 && left == 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok || ::rename(temporary.constData(), target.constData()) != 0) {
            state.SkipWithError("the plain write failed");
            break;
        }
    }
    reportSize(state, f);
}

void localStoreLoad(benchmark::State &state)
{
    const Fixture &f = fixture(sizeOf(state));
    for (auto _ : state) {
        LocalStore store(f.loadDirectory);
        if (!loaded(state, store))
            break;
        benchmark::DoNotOptimize(store.state().tasks.size());
    }
    reportSize(state, f);
}

// The floor under any load: the file's bytes into memory.
void plainRead(benchmark::State &state)
{
    const Fixture &f = fixture(sizeOf(state));
    for (auto _ : state) {
        const QByteArray bytes = DataFiles::readAll(f.plainFile);
        benchmark::DoNotOptimize(bytes.constData());
    }
    reportSize(state, f);
}

void canonicalWrite(benchmark::State &state)
{
    const Fixture &f = fixture(sizeOf(state));
    for (auto _ : state) {
        const QByteArray bytes = RecordCoding::encodeDocument(f.state);
        benchmark::DoNotOptimize(bytes.constData());
    }
    reportSize(state, f);
}

void decodeDocument(benchmark::State &state)
{
    const Fixture &f = fixture(sizeOf(state));
    for (auto _ : state) {
        const DiskState decoded = RecordCoding::decodeDocument(f.document);
        benchmark::DoNotOptimize(decoded.memories.size());
    }
    reportSize(state, f);
}

// The parsers alone, on the same bytes: Qt's into its document tree, simdjson's into its
// DOM (with its own copy of the bytes, padded as it needs).
void qtParse(benchmark::State &state)
{
    const Fixture &f = fixture(sizeOf(state));
    for (auto _ : state) {
        const QJsonObject object = JsonText::parseObject(f.document);
        benchmark::DoNotOptimize(object.size());
    }
    reportSize(state, f);
}

void simdjsonParse(benchmark::State &state)
{
    const Fixture &f = fixture(sizeOf(state));
    simdjson::dom::parser parser;
    for (auto _ : state) {
        const simdjson::padded_string padded(f.document.constData(), size_t(f.document.size()));
        simdjson::dom::element root;
        if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
            state.SkipWithError("simdjson refused the document");
            break;
        }
        benchmark::DoNotOptimize(root);
    }
    reportSize(state, f);
}

} // namespace

// Argument 0: the heavy store (about 47.6 MB); 1: the typical one (about 1 MB).
#define STORE_BENCHMARK(function, name) \
    BENCHMARK(function)->Name(name)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()

STORE_BENCHMARK(localStoreSave, "LocalStore/save");
STORE_BENCHMARK(writeSyncRename, "Disk/write_fsync_rename");
STORE_BENCHMARK(localStoreLoad, "LocalStore/load");
STORE_BENCHMARK(plainRead, "Disk/read");
STORE_BENCHMARK(canonicalWrite, "RecordCoding/encodeDocument");
STORE_BENCHMARK(decodeDocument, "RecordCoding/decodeDocument");
STORE_BENCHMARK(qtParse, "Parse/qt");
STORE_BENCHMARK(simdjsonParse, "Parse/simdjson");

BENCHMARK_MAIN();
