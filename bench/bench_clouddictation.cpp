// Cloud dictation: key release to the final text, over the fake stream server on loopback
// with TLS. The key release ends the capture (what the input session does on release); the
// server answers the end of audio at once with a final result and "ended", so everything
// measured is the client's own overhead plus the loopback round trip: draining and sending
// the last audio and the end-of-audio frame, reading the transcript event and the ending,
// and delivering the final text.
#include "DictationTesting.h"
#include "WidgetBenchmarkMain.h"
#include "voice/SpeechCapture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <benchmark/benchmark.h>

namespace {

// Runs the event loop until `done` or ten seconds have passed.
template <class Predicate>
bool waitFor(Predicate done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

void BM_KeyReleaseToFinalText(benchmark::State &state)
{
    DictationRig rig;
    if (!rig.ready()) {
        state.SkipWithError("no test certificate authority or server");
        return;
    }
    rig.stream.setScript({{FakeDictationStream::ready()},
                          {},
                          {FakeDictationStream::result("r1", "明天上午十点开会", false, 0.2), FakeDictationStream::ended()}});
    SpeechPlatform platform;
    platform.cloudDictation = CloudDictation::factory(rig.services());
    SpeechCapture capture(platform);
    std::optional<QString> finalText;
    capture.onFinish = [&](const QString &text, const std::optional<QString> &error) {
        finalText = error ? QString() : text;
    };
    for (auto _ : state) {
        finalText.reset();
        capture.start(QStringLiteral("zh-CN"), false, true);
        if (!waitFor([&] { return rig.microphone && rig.microphone->recording; })) {
            state.SkipWithError("the service never got ready");
            break;
        }
        // Half a second of speech, the last 700 bytes of it still in the microphone.
        rig.microphone->push(PcmBuffer(7650, 100));
        rig.microphone->recorded = PcmBuffer(350, 100);
        const qsizetype framesBefore = rig.stream.streams().last().payloadSizes.size();
        waitFor([&] { return rig.stream.streams().last().payloadSizes.size() > framesBefore; });

        QElapsedTimer clock;
        clock.start();
        capture.stop();
        const bool arrived = waitFor([&] { return finalText.has_value(); });
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        if (!arrived || *finalText != QStringLiteral("明天上午十点开会")) {
            state.SkipWithError("the final text did not arrive");
            break;
        }
    }
}
// A fixed count: each iteration also opens a session (TLS handshake included), untimed, which
// an iteration count estimated from the timed part alone would multiply without bound.
BENCHMARK(BM_KeyReleaseToFinalText)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100)->Repetitions(3);

// A stream that floods the client with results of new ids: one transcript event holding
// `range(0)` results, each with an id of its own, from its arrival to the live text it gives.
// Reported per result, which stays flat as the count grows only while each id is looked up in
// constant time (a lookup in the list of ids seen makes it grow with the count). 9,000 results
// are about as many as one message of the largest size the client takes can hold.
void BM_NewResultIdsPerResult(benchmark::State &state)
{
    DictationRig rig;
    if (!rig.ready()) {
        state.SkipWithError("no test certificate authority or server");
        return;
    }
    const int count = int(state.range(0));
    QJsonArray results;
    for (int i = 0; i < count; ++i)
        results.append(QJsonObject{{"ResultId", QStringLiteral("r%1").arg(i)}, {"IsPartial", true},
                                   {"Alternatives", QJsonArray{QJsonObject{{"Transcript", QStringLiteral("w")}}}}});
    const FakeDictationStream::Message flood = FakeDictationStream::event(
        QJsonDocument(QJsonObject{{"Transcript", QJsonObject{{"Results", results}}}}).toJson(QJsonDocument::Compact));
    for (auto _ : state) {
        CloudDictation dictation(rig.services());
        bool texted = false;
        dictation.onText = [&texted](const QString &) { texted = true; };
        dictation.start(QStringLiteral("zh-CN"));
        if (!waitFor([&] { return rig.microphone && rig.microphone->recording; })) {
            state.SkipWithError("the service never got ready");
            break;
        }
        QElapsedTimer clock;
        clock.start();
        rig.stream.send(flood);
        const bool arrived = waitFor([&] { return texted; });
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9 / count);
        dictation.cancel();
        if (!arrived) {
            state.SkipWithError("the live text never came");
            break;
        }
    }
}
BENCHMARK(BM_NewResultIdsPerResult)->Arg(1000)->Arg(3000)->Arg(9000)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(5);

} // namespace

int main(int argc, char **argv) { return runWidgetBenchmarks(argc, argv); }
