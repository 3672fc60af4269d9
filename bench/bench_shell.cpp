// What the user waits for in the shell: a cold start up to the first painted frame of the
// workspace, and one render of the home page, both over a store of 500 memories and 200
// tasks. Runs offscreen unless a display is set.
#include "WidgetBenchmarkMain.h"
#include "app/AppController.h"
#include "shell/WorkspaceController.h"
#include "store/DataFiles.h"
#include "store/LocalStore.h"
#include "store/RecordCoding.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

namespace {

constexpr int memoryCount = 500;
constexpr int taskCount = 200;

QString text(int seed, int length)
{
    static const QStringList pieces{QStringLiteral("今天下午和产品团队讨论了新版本的发布计划，"),
                                    QStringLiteral("meeting minutes "), QStringLiteral("记得给妈妈打电话。\n"),
                                    QStringLiteral("https://docs.example.com/design/v2?id=42 ")};
    QString result;
    quint32 x = 2166136261u ^ quint32(seed);
    while (result.size() < length) {
        x = x * 1664525u + 1013904223u;
        result += pieces.at(int((x >> 16) % quint32(pieces.size())));
    }
    result.truncate(length);
    return result;
}

// A data folder holding a state.json of 500 memories and 200 tasks, written once.
const QString &dataDirectory()
{
    static QTemporaryDir folder;
    static const QString path = [] {
        DiskState state;
        for (int i = 0; i < memoryCount; ++i) {
            MemoryEntry memory;
            memory.text = text(i, 600);
            memory.originalText = memory.text;
            memory.source = QStringLiteral("本机记录");
            memory.createdAt = Timestamp{721692800.0 + i * 60};
            state.memories.append(memory);
        }
        for (int i = 0; i < taskCount; ++i) {
            AgentTask task;
            task.text = text(-i, 200);
            task.context = text(i * 7, 400);
            task.source = QStringLiteral("Safari");
            task.createdAt = Timestamp{721692800.0 + i * 120};
            task.state = i % 3 ? QStringLiteral("done") : QStringLiteral("running");
            task.result = i % 3 ? text(i * 13, 300) : QString();
            state.tasks.append(task);
        }
        DataFiles::ensureDirectory(folder.path() + QStringLiteral("/Audio"));
        DataFiles::writeAtomically(folder.path() + QStringLiteral("/state.json"), RecordCoding::encodeDocument(state));
        return folder.path();
    }();
    return path;
}

// Notes the first paint of anything inside the workspace window.
class FirstFrame final : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !painted) {
            if (auto *widget = qobject_cast<QWidget *>(watched);
                widget && widget->window()->objectName() == QLatin1String("workspace"))
                painted = true;
        }
        return false;
    }
};

void quiet(AppController &app)
{
    app.presentError = [](const QString &) {};
    app.quitApplication = [] {};
}

// From opening the store to the workspace's first painted frame: reading state.json,
// building the controller, the tray menu and the window, laying out and painting the home page.
void BM_ColdStartToFirstFrame(benchmark::State &state)
{
    const QString directory = dataDirectory();
    for (auto _ : state) {
        FirstFrame frame;
        qApp->installEventFilter(&frame);
        auto store = std::make_unique<LocalStore>(directory);
        auto app = std::make_unique<AppController>(*store);
        quiet(*app);
        app->start();
        const QDeadlineTimer deadline(10000);
        while (!frame.painted && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        qApp->removeEventFilter(&frame);
        if (!frame.painted) {
            state.SkipWithError("the workspace was never painted");
            break;
        }
        state.PauseTiming();
        app.reset();
        store.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ColdStartToFirstFrame)->Unit(benchmark::kMillisecond);

// Renders the current page again and lays it out, letting the old blocks go, as a save does.
void rebuild(WorkspaceController &workspace)
{
    workspace.render();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// One render of the home page as a save triggers it: the old blocks go, the new ones are
// built, laid out and the whole window painted once, as on a screen of scale 1.
void BM_HomePageRender(benchmark::State &state)
{
    LocalStore store(dataDirectory());
    AppController app(store);
    quiet(app);
    app.start();
    WorkspaceController &workspace = app.workspace();
    for (auto _ : state) {
        rebuild(workspace);
        QWidget *root = workspace.contentView();
        QImage image(root->size(), QImage::Format_ARGB32_Premultiplied);
        root->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["memories"] = double(store.state().memories.size());
    state.counters["tasks"] = double(store.state().tasks.size());
}
BENCHMARK(BM_HomePageRender)->Unit(benchmark::kMillisecond);

// The same render without painting: the cost of rebuilding the page and laying it out.
void BM_HomePageRebuild(benchmark::State &state)
{
    LocalStore store(dataDirectory());
    AppController app(store);
    quiet(app);
    app.start();
    for (auto _ : state)
        rebuild(app.workspace());
}
BENCHMARK(BM_HomePageRebuild)->Unit(benchmark::kMicrosecond);

}

int main(int argc, char **argv) { return runWidgetBenchmarks(argc, argv); }
