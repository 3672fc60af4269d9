// What the user waits for in the shell: a cold start up to the first painted frame of the
// workspace, one render of the home page, both over a store of 500 memories and 200 tasks,
// one task update with 200 and 1,000 tasks while the workspace is shown and while it is
// hidden, and opening the tasks page with 1,000 tasks up to its first frame. Runs offscreen
// unless a display is set.
#include "WidgetBenchmarkMain.h"
#include "app/AppController.h"
#include "platform/linux/LinuxDesktop.h"
#include "shell/WorkspaceController.h"
#include "store/DataFiles.h"
#include "store/LocalStore.h"
#include "store/RecordCoding.h"
#include "tasks/TaskListView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QMap>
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

DiskState heavyState(int tasks)
{
    DiskState state;
    for (int i = 0; i < memoryCount; ++i) {
        MemoryEntry memory;
        memory.text = text(i, 600);
        memory.originalText = memory.text;
        memory.source = QStringLiteral("本机记录");
        memory.createdAt = Timestamp{721692800.0 + i * 60};
        state.memories.append(memory);
    }
    for (int i = 0; i < tasks; ++i) {
        AgentTask task;
        task.id = QStringLiteral("6F9619FF-8B86-D011-B42D-%1").arg(i, 12, 10, QLatin1Char('0'));
        task.text = text(-i, 200);
        task.context = text(i * 7, 400);
        task.source = QStringLiteral("Safari");
        task.createdAt = Timestamp{721692800.0 + i * 120};
        task.state = i % 3 ? QStringLiteral("done") : QStringLiteral("running");
        task.result = i % 3 ? text(i * 13, 300) : QString();
        state.tasks.append(task);
    }
    return state;
}

// A data folder holding a state.json of 500 memories and `tasks` tasks, written once each.
QString dataDirectory(int tasks = taskCount)
{
    static QMap<int, QString> made;
    static std::vector<std::unique_ptr<QTemporaryDir>> folders;
    if (made.contains(tasks))
        return made.value(tasks);
    folders.push_back(std::make_unique<QTemporaryDir>());
    const QString path = folders.back()->path();
    DataFiles::ensureDirectory(path + QStringLiteral("/Audio"));
    DataFiles::writeAtomically(path + QStringLiteral("/state.json"), RecordCoding::encodeDocument(heavyState(tasks)));
    made.insert(tasks, path);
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
        auto app = std::make_unique<AppController>(*store, linuxDesktop());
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
    AppController app(store, linuxDesktop());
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
    AppController app(store, linuxDesktop());
    quiet(app);
    app.start();
    for (auto _ : state)
        rebuild(app.workspace());
}
BENCHMARK(BM_HomePageRebuild)->Unit(benchmark::kMicrosecond);

// One task update as the poll makes it, with the tasks page open: the save, and the render it
// asks for after the turn (shown) or nothing until the window is shown again (hidden).
void BM_TaskUpdate(benchmark::State &state)
{
    const int tasks = int(state.range(0));
    const bool shown = state.range(1) != 0;
    LocalStore store(dataDirectory(tasks));
    AppController app(store, linuxDesktop());
    quiet(app);
    app.start();
    WorkspaceController &workspace = app.workspace();
    workspace.open(QStringLiteral("tasks"));
    // The whole list built, as after the user has waited a moment.
    const QDeadlineTimer built(60000);
    while (!built.hasExpired()) {
        QCoreApplication::processEvents();
        if (const auto *list = workspace.contentView()->findChild<TaskListView *>(); list && list->complete())
            break;
    }
    if (!shown)
        workspace.window()->hide();
    const QString id = store.state().tasks.at(tasks / 2).id;
    // Counted across runs: every run opens the same folder, and a value it already holds
    // would be an equal change, which saves and renders nothing.
    static int step = 0;
    for (auto _ : state) {
        const int before = workspace.renderCount();
        // A change the card shows, so its card is built anew.
        store.updateTask(id, [](AgentTask &task) {
            task.stage = QString::number(++step);
            task.result = QStringLiteral("第 %1 版结果").arg(step);
        });
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        if (shown && workspace.renderCount() == before) {
            state.SkipWithError("the update was never rendered");
            break;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["tasks"] = tasks;
    state.counters["shown"] = shown ? 1 : 0;
}
BENCHMARK(BM_TaskUpdate)->Args({200, 1})->Args({200, 0})->Args({1000, 1})->Args({1000, 0})->Unit(benchmark::kMillisecond);

// From the sidebar's click on the tasks page, with 1,000 tasks, to its first painted frame;
// "complete_ms" is when the last card is in place (the window stays responsive meanwhile).
void BM_TasksPageOpen(benchmark::State &state)
{
    const QString directory = dataDirectory(1000);
    double completeMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<LocalStore>(directory);
        auto app = std::make_unique<AppController>(*store, linuxDesktop());
        quiet(*app);
        app->start();
        WorkspaceController &workspace = app->workspace();
        workspace.open();
        QCoreApplication::processEvents();
        FirstFrame frame;
        qApp->installEventFilter(&frame);
        QElapsedTimer clock;
        state.ResumeTiming();

        clock.start();
        workspace.showPage(QStringLiteral("tasks"));
        const QDeadlineTimer deadline(30000);
        while (!frame.painted && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

        state.PauseTiming();
        qApp->removeEventFilter(&frame);
        const auto *list = workspace.contentView()->findChild<TaskListView *>();
        while (list && !list->complete() && !deadline.hasExpired())
            QCoreApplication::processEvents();
        completeMs += double(clock.nsecsElapsed()) / 1e6;
        if (!frame.painted || !list || !list->complete()) {
            state.SkipWithError("the tasks page was never painted or never completed");
            break;
        }
        app.reset();
        store.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["complete_ms"] = benchmark::Counter(completeMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TasksPageOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

}

int main(int argc, char **argv) { return runWidgetBenchmarks(argc, argv); }
