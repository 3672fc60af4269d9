// How long a read of the device session from the Secret Service blocks the caller (the
// interface thread). Needs a reachable Secret Service with an unlocked default collection;
// without one every case is skipped with a message. To measure against a private
// gnome-keyring that leaves the user's own keyring alone:
//   tests/platform/private-keychain-session.sh keyring <build>/bench/bench_keychain
// It works on the QA items ("--qa-cloud"), never on a real session, and deletes them at the end.
#include "TestTokens.h"
#include "cloud/TokenStore.h"
#include "platform/linux/LibsecretStore.h"
#include "store/ProcessArguments.h"
#include "store/QuilFailure.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

NativeSession sampleSession()
{
    return {QStringLiteral("bench-token-0123456789abcdef0123456789abcdef"), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
            QStringLiteral("0A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C5D"), QStringLiteral("11111111-2222-4333-8444-555555555555"),
            Timestamp{790000000.5}};
}

// Why the benchmarks cannot run here, or nothing when they can.
QString unavailableReason()
{
    if (!LibsecretStore::sessionBusConfigured())
        return QStringLiteral("no D-Bus session bus");
    try {
        tokens().save(sampleSession());
    } catch (const QuilFailure &) {
        return QStringLiteral("the Secret Service refused a write (not running, locked or without a default collection)");
    }
    if (!tokens().session())
        return QStringLiteral("the Secret Service did not give back what was written");
    return {};
}

QString skipReason;

void BM_SessionRead(benchmark::State &state)
{
    if (!skipReason.isEmpty()) {
        state.SkipWithError(qPrintable(QStringLiteral("keychain unavailable: ") + skipReason));
        return;
    }
    tokens().save(sampleSession());
    for (auto _ : state) {
        auto session = tokens().session();
        if (!session) {
            state.SkipWithError("the session disappeared during the run");
            break;
        }
        benchmark::DoNotOptimize(session);
    }
}
BENCHMARK(BM_SessionRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The unpaired case: the search finds nothing and no secret is fetched.
void BM_SessionReadAbsent(benchmark::State &state)
{
    if (!skipReason.isEmpty()) {
        state.SkipWithError(qPrintable(QStringLiteral("keychain unavailable: ") + skipReason));
        return;
    }
    tokens().clear();
    for (auto _ : state) {
        auto session = tokens().session();
        benchmark::DoNotOptimize(session);
    }
}
BENCHMARK(BM_SessionReadAbsent)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A save over an existing session (ping, search, store), for comparison.
void BM_SessionSave(benchmark::State &state)
{
    if (!skipReason.isEmpty()) {
        state.SkipWithError(qPrintable(QStringLiteral("keychain unavailable: ") + skipReason));
        return;
    }
    tokens().save(sampleSession());
    for (auto _ : state)
        tokens().save(sampleSession());
}
BENCHMARK(BM_SessionSave)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    ProcessArguments::set(QStringList{QStringLiteral("bench_keychain"), ProcessArguments::cloud});
    skipReason = unavailableReason();
    if (!skipReason.isEmpty())
        std::fprintf(stderr, "Skipping the keychain benchmarks: %s.\n", qPrintable(skipReason));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tokens().clear();
    return 0;
}
