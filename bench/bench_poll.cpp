// One tick of the 20-second poll with ten open tasks and a live session, over the fake
// service on loopback: the main thread's blocking time of the tick itself (the requests it
// starts complete later, outside the measurement). The keychain answers each call after
// 2 ms, about a Secret Service round trip on an idle desktop, so any keychain call left on the
// poll's path shows; "keychain_calls" counts them per tick. The second case has a keychain
// whose reads fail (a locked keyring): nothing can be kept, so every tick asks again.
#include "FakeSecretStore.h"
#include "FakeService.h"
#include "ShellTesting.h"
#include "WidgetBenchmarkMain.h"
#include "cloud/ServiceEndpoints.h"
#include "store/ProcessArguments.h"
#include "tasks/TaskSync.h"

#include <benchmark/benchmark.h>

#include <QDeadlineTimer>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The in-memory keychain, answering each call after a delay.
class SlowKeychain final : public SecretStore {
public:
    FakeSecretStore items;
    std::chrono::microseconds delay = 2ms;

    std::optional<QByteArray> read(const QString &service, const QString &account) override
    {
        std::this_thread::sleep_for(delay);
        return items.read(service, account);
    }
    Lookup lookup(const QString &service, const QString &account) override
    {
        std::this_thread::sleep_for(delay);
        return items.lookup(service, account);
    }
    WriteStatus update(const QString &service, const QString &account, const QByteArray &bytes) override
    {
        std::this_thread::sleep_for(delay);
        return items.update(service, account, bytes);
    }
    bool add(const QString &service, const QString &account, const QByteArray &bytes) override
    {
        std::this_thread::sleep_for(delay);
        return items.add(service, account, bytes);
    }
    void remove(const QString &service, const QString &account) override
    {
        std::this_thread::sleep_for(delay);
        items.remove(service, account);
    }
};

void BM_PollTick(benchmark::State &state)
{
    ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
    FakeService fake;
    if (!fake.isListening() || !ServiceEndpoints::useLoopbackOrigin(fake.url())) {
        state.SkipWithError("the fake service did not start");
        return;
    }
    const FakeService::Account account = fake.addAccount();
    auto keychain = std::make_shared<SlowKeychain>();
    useKeychain(keychain);
    tokens().save(FakeService::sessionFor(account, Timestamp::now().addingSeconds(24 * 3600)));
    // A session store that has not seen the session yet, as at a launch.
    useKeychain(keychain);
    {
        ShellFixture shell;
        LocalStore &store = *shell.store;
        for (int i = 0; i < 10; ++i) {
            const QString remote = fake.addDelegation(account, {{"status", "running"}});
            const AgentTask added = store.addTask(QStringLiteral("远端任务"), {}, QStringLiteral("测试"));
            store.updateTask(added.id, [&](AgentTask &t) {
                t.remoteID = remote;
                t.ownerUserID = account.userID;
                t.ownerWorkspaceID = account.workspaceID;
                t.state = QStringLiteral("running");
                t.version = 1;
            });
        }
        keychain->items.failRead = state.range(0) != 0;
        shell.app->start();
        TaskSync &sync = shell.app->tasks();
        const auto settled = [&] {
            if (sync.processingEvents())
                return false;
            for (const AgentTask &task : store.state().tasks) {
                if (sync.requestInFlight(task.id))
                    return false;
            }
            return true;
        };
        int calls = 0;
        for (auto _ : state) {
            const int before = keychain->items.totalCalls();
            shell.app->pollTasks();
            state.PauseTiming();
            calls += keychain->items.totalCalls() - before;
            const QDeadlineTimer deadline(10000);
            while (!settled() && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            state.ResumeTiming();
        }
        state.counters["keychain_calls"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
    }
    useKeychain(nullptr);
    ServiceEndpoints::useBuiltInOrigins();
}
BENCHMARK(BM_PollTick)->ArgName("failing_reads")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(50);

}

int main(int argc, char **argv) { return runWidgetBenchmarks(argc, argv); }
