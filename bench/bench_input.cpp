// What the user waits for in an input session, on a pretend desktop (fake keys, microphone,
// recogniser and accessibility service), offscreen unless a display is set:
// - from the hot key's press to the input panel shown and listening;
// - from the key's release to the dictated text written into the other application's
//   field, without the 0.22 s the desktop is given to bring that application back (the wait
//   runs at once here) and without the recogniser's own decoding time (the fake recogniser
//   answers at once): the controller's, the panel's and the insertion's own work.
#include "WidgetBenchmarkMain.h"
#include "app/AppController.h"
#include "FakeGlobalHotKeys.h"
#include "FakeNotifications.h"
#include "InputTesting.h"
#include "store/LocalStore.h"
#include "voice/AccessibilityBridge.h"
#include "voice/HotKeyController.h"
#include "voice/QuilPanel.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>

namespace {

using namespace std::chrono_literals;

// A controller over a pretend desktop whose editor has a focused field. The wait before
// writing runs at once; every other delayed job waits on the pretend clock.
struct Bench {
    QTemporaryDir folder;
    FakeDesktop fakes;
    InputDesk desk;
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<AppController> app;
    std::shared_ptr<FakeAccessibleText> field;

    Bench()
    {
        store = std::make_unique<LocalStore>(folder.path());
        Desktop parts = fakes.make(true);
        desk.use(fakes);
        AppControllerOptions options;
        options.speech = desk.platform();
        options.steady = FakeTimeline::clock(desk.time);
        const DelayedWork later = FakeTimeline::work(desk.time);
        options.delayedWork = [later](std::chrono::milliseconds delay, std::function<void()> job) -> std::function<void()> {
            if (delay == AccessibilityBridge::settleDelay) {
                job();
                return [] {};
            }
            return later(delay, std::move(job));
        };
        app = std::make_unique<AppController>(*store, std::move(parts), std::move(options));
        app->presentError = [](const QString &) {};
        app->quitApplication = [] {};
        app->start();
        field = desk.focusField(QStringLiteral("草稿"));
        QCoreApplication::sendPostedEvents();
    }
    ~Bench()
    {
        app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Ends the session and puts the field back as it was, outside the measurement.
    void reset()
    {
        app->cancelQuil();
        field->text = QStringLiteral("草稿");
        field->selected = TextSpan{field->text.size(), 0};
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// Hot-key press to the panel on screen, listening: capturing the field, resetting and
// placing the panel, starting the (fake) recogniser and microphone, and laying it out.
void BM_HotKeyPressToPanelShown(benchmark::State &state)
{
    Bench bench;
    for (auto _ : state) {
        bench.app->hotKey(HotKeyController::inputKey, true);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (!bench.app->panel().isVisible() || !bench.app->panel().listening()) {
            state.SkipWithError("the panel did not come up listening");
            break;
        }
        state.PauseTiming();
        bench.app->hotKey(HotKeyController::inputKey, false);
        bench.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HotKeyPressToPanelShown)->Unit(benchmark::kMicrosecond);

// Key release (after a hold) to the text in the other application's field: finishing the
// dictation, its final words, ending the session and the checked write into the field.
void BM_KeyReleaseToTextInField(benchmark::State &state)
{
    Bench bench;
    const QString words = QStringLiteral("明天上午十点在三楼会议室开会");
    const QString expected = QStringLiteral("草稿") + words;
    for (auto _ : state) {
        state.PauseTiming();
        bench.app->hotKey(HotKeyController::inputKey, true);
        bench.desk.time->advance(300ms);
        state.ResumeTiming();

        bench.app->hotKey(HotKeyController::inputKey, false);
        if (FakeSpeechRecognizer *recognizer = bench.desk.speech.recognizer.data())
            recognizer->finalText(words);
        if (bench.field->text != expected) {
            state.SkipWithError("the text did not reach the field");
            break;
        }

        state.PauseTiming();
        bench.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_KeyReleaseToTextInField)->Unit(benchmark::kMicrosecond);

}

int main(int argc, char **argv) { return runWidgetBenchmarks(argc, argv); }
