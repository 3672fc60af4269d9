// The chat page with a long thread: opening a thread of 500 messages (half of them Markdown
// replies) to its first frame, one new message arriving in it, and a poll that changes
// nothing. Runs offscreen when no display is set; the rich replies render only where the
// rich view's web rendering is built in.
#include "WidgetBenchmarkMain.h"

#include "chat/ChatRules.h"
#include "chat/DesktopChatController.h"
#include "chat/DesktopChatStore.h"
#include "chatpage/ChatMessageList.h"
#include "chatpage/ChatPage.h"
#include "shell/ShellServices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUuid>
#include <QWidget>
#include <memory>
#include <unistd.h>

namespace {

const NativeSession owner{QStringLiteral("token"), QStringLiteral("8c3d4e5f-0000-4000-8000-00000000000c"),
                          QStringLiteral("6a1b2c3d-0000-4000-8000-00000000000a"),
                          QStringLiteral("7b2c3d4e-0000-4000-8000-00000000000b"), Timestamp{4'000'000'000}};

class QuietShell final : public ShellServices {
public:
    void notice(const QString &) override {}
    void showError(const QString &) override {}
    bool confirm(const Confirmation &) override { return false; }
    void openLink(const QUrl &) override {}
    void openPage(const QString &) override {}
};

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

QJsonObject message(int i)
{
    const bool assistant = i % 2;
    const QString text = assistant
        ? QStringLiteral("## 第 %1 条回复\n\n- 先整理会议要点，再发给设计组\n- **截止** 周五\n\n| 项目 | 负责人 |\n|---|---|\n| 稿子 | 小林 |\n\n"
                         "参考 [说明](https://example.com/a/b) 与 $x^2 + y^2$。")
              .arg(i)
        : QStringLiteral("第 %1 句：帮我把今天的安排整理成一份清单，顺便提醒我明天上午和设计组对一下稿子。").arg(i);
    return {{"message_id", newId()}, {"turn_id", newId()}, {"role", assistant ? "assistant" : "user"}, {"text", text}};
}

QJsonObject thread(const QString &id, const QJsonArray &messages, qint64 version)
{
    return {{"user_id", owner.userID}, {"workspace_id", owner.workspaceID}, {"thread_id", id}, {"version", version},
            {"title", "长对话"},      {"active_turn_id", QJsonValue::Null},    {"messages", messages}};
}

// A chat document whose selected thread holds `count` messages.
struct LongThread {
    QTemporaryDir dir;
    QString id = newId();
    QJsonArray messages;

    explicit LongThread(int count)
    {
        for (int i = 0; i < count; ++i)
            messages.append(message(i));
        QJsonObject document = DesktopChatStore::newDocument(ChatRules::scope(owner));
        document.insert("snapshots", QJsonObject{{id, thread(id, messages, 1)}});
        document.insert("selected", id);
        DesktopChatStore(dir.path()).save(document, owner);
    }
};

struct Page {
    QuietShell shell;
    std::unique_ptr<DesktopChatController> chat;
    std::unique_ptr<ChatPage> page;

    explicit Page(const QString &directory)
    {
        DesktopChatPort port;
        port.session = [] { return std::optional(owner); };
        port.clock = [] { return Timestamp{800'000'000}; };
        port.dataDirectory = directory;
        port.timeZone = [] { return QStringLiteral("Asia/Shanghai"); };
        chat = std::make_unique<DesktopChatController>(port);
        ChatPageHooks hooks;
        // The build's own rich reply page, when the build assembled one.
        hooks.resources = QStringLiteral(TAVI_BENCH_RICH_RESOURCES);
        page = std::make_unique<ChatPage>(*chat, shell, hooks);
    }

    // The page in its window, laid out and painted once.
    QWidget *firstFrame()
    {
        QWidget *root = page->view();
        if (!root->isVisible()) {
            root->resize(900, 760);
            root->show();
        }
        settle(root);
        return root;
    }

    // The older messages, which the page builds over the next turns of the event loop.
    void fillAll()
    {
        while (page->messages()->waiting() > 0)
            QCoreApplication::processEvents();
        settle(page->root());
    }

    static void settle(QWidget *root)
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        root->repaint();
    }
};

void openThreadOf500MessagesToFirstFrame(benchmark::State &state)
{
    LongThread data(500);
    for (auto _ : state) {
        Page page(data.dir.path());
        page.firstFrame();
        state.PauseTiming();
        state.counters["cards_first_frame"] = page.page->messages()->built();
        state.counters["live_web_views"] = page.page->messages()->liveWebViews();
        page.page.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
}

// After the first frame, the rest of the thread is built in slices: the whole time, and the
// longest slice (the longest the window does not answer).
void restOfTheThreadInSlices(benchmark::State &state)
{
    LongThread data(500);
    int longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Page page(data.dir.path());
        page.firstFrame();
        state.ResumeTiming();
        page.fillAll();
        state.PauseTiming();
        longest = qMax(longest, page.page->messages()->longestFill());
        page.page.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["longest_slice_ms"] = longest;
}

void oneNewMessageInAThreadOf500(benchmark::State &state)
{
    LongThread data(500);
    Page page(data.dir.path());
    QWidget *root = page.firstFrame();
    page.fillAll();
    QJsonArray grown = data.messages;
    qint64 version = 1;
    int built = page.page->messages()->built();
    // Where the time goes: the redraw, the layout and the frame.
    qint64 tp = 0;
    qint64 tl = 0;
    qint64 tr = 0;
    for (auto _ : state) {
        // The chat stores the service's answer (its own cost, measured with the chat's
        // document); the page then draws it.
        state.PauseTiming();
        ++version;
        grown.append(message(int(grown.size())));
        page.chat->apply(thread(data.id, grown, version));
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        page.page->paint();
        tp += t.nsecsElapsed();
        t.restart();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        tl += t.nsecsElapsed();
        t.restart();
        root->repaint();
        tr += t.nsecsElapsed();
    }
    state.counters["paint_ms"] = tp / 1e6 / state.iterations();
    state.counters["layout_ms"] = tl / 1e6 / state.iterations();
    state.counters["repaint_ms"] = tr / 1e6 / state.iterations();
    state.counters["cards_built_per_message"] =
        double(page.page->messages()->built() - built) / double(qMax<qint64>(1, state.iterations()));
}

void pollThatChangesNothing(benchmark::State &state)
{
    LongThread data(500);
    Page page(data.dir.path());
    QWidget *root = page.firstFrame();
    page.fillAll();
    const int built = page.page->messages()->built();
    Q_UNUSED(root)
    for (auto _ : state) {
        // Nothing changed, so nothing needs drawing: the redraw and the layout it may ask for.
        page.page->paint();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    state.counters["cards_built"] = page.page->messages()->built() - built;
}

// Resident memory, in MiB, of this process and of every process below it (the web engine's).
double residentMiB()
{
    QHash<qint64, qint64> parents;
    QHash<qint64, qint64> resident;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("PPid:"))
                parents.insert(pid, line.mid(5).trimmed().toLongLong());
            else if (line.startsWith("VmRSS:"))
                resident.insert(pid, line.mid(6).trimmed().split(' ').value(0).toLongLong());
        }
    }
    const qint64 self = QCoreApplication::applicationPid();
    qint64 kib = 0;
    for (auto it = resident.cbegin(); it != resident.cend(); ++it) {
        for (qint64 pid = it.key(); pid > 1; pid = parents.value(pid, 0)) {
            if (pid == self) {
                kib += it.value();
                break;
            }
        }
    }
    return double(kib) / 1024.0;
}

// The thread of 500 messages open and rendered at its bottom: how many web views are alive,
// and the memory of the program with its web processes. Not a timing.
void liveWebViewsWithTheThreadOpen(benchmark::State &state)
{
    LongThread data(500);
    for (auto _ : state) {
        Page page(data.dir.path());
        page.firstFrame();
        page.fillAll();
        QElapsedTimer settleTime;
        settleTime.start();
        while (settleTime.elapsed() < 4000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        state.counters["live_web_views"] = page.page->messages()->liveWebViews();
        state.counters["rich_replies"] = page.page->messages()->richViews().size();
        state.counters["resident_MiB"] = residentMiB();
    }
}

} // namespace

BENCHMARK(liveWebViewsWithTheThreadOpen)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(openThreadOf500MessagesToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(restOfTheThreadInSlices)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(oneNewMessageInAThreadOf500)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(pollThatChangesNothing)->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char **argv)
{
    // The web engine of rendered replies: its graphics context is shared with the
    // application's, and its sandbox cannot run as root.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return runWidgetBenchmarks(argc, argv);
}
