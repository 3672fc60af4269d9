#pragma once

// The pretend desktop of the input session: dictation over a fake microphone and recogniser,
// a frontmost application whose focused field can be captured and written, the clipboard and
// the paste keys, and a steady clock with the session's delayed work that only the test
// moves on. Header only, for tests that link the voice library.

#include "FakeDesktop.h"
#include "FakeSpeech.h"
#include "voice/InputSession.h"

#include <QList>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

// Time stands still until advance(): work comes due in the order of its due time, and work
// that is scheduled while advancing runs too when it falls due before the end.
class FakeTimeline {
public:
    std::chrono::steady_clock::time_point now{std::chrono::hours(10)};

    static SteadyClock clock(const std::shared_ptr<FakeTimeline> &timeline)
    {
        return [timeline] { return timeline->now; };
    }

    static DelayedWork work(const std::shared_ptr<FakeTimeline> &timeline)
    {
        return [timeline](std::chrono::milliseconds delay, std::function<void()> job) -> std::function<void()> {
            auto cancelled = std::make_shared<bool>(false);
            timeline->m_jobs.append(Job{timeline->now + delay, timeline->m_sequence++, delay, std::move(job), cancelled});
            return [cancelled] { *cancelled = true; };
        };
    }

    void advance(std::chrono::milliseconds by)
    {
        const auto end = now + by;
        for (;;) {
            auto next = m_jobs.end();
            for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it) {
                if (it->due <= end && (next == m_jobs.end() || std::tie(it->due, it->sequence) < std::tie(next->due, next->sequence)))
                    next = it;
            }
            if (next == m_jobs.end())
                break;
            const Job job = *next;
            m_jobs.erase(next);
            now = std::max(now, job.due);
            if (!*job.cancelled)
                job.run();
        }
        now = end;
    }

    // The delays of the work still waiting to run, in the order it was scheduled.
    QList<std::chrono::milliseconds> pending() const
    {
        QList<std::chrono::milliseconds> delays;
        for (const Job &job : m_jobs) {
            if (!*job.cancelled)
                delays.append(job.delay);
        }
        return delays;
    }

private:
    struct Job {
        std::chrono::steady_clock::time_point due;
        int sequence = 0;
        std::chrono::milliseconds delay;
        std::function<void()> run;
        std::shared_ptr<bool> cancelled;
    };
    QList<Job> m_jobs;
    int m_sequence = 0;
};

struct InputDesk {
    static constexpr qint64 editorPid = 4200;

    FakeSpeech speech;
    // The service's dictation, when a test offers one; none otherwise, as in this build.
    std::function<std::unique_ptr<DictationSession>()> cloudDictation;
    std::shared_ptr<FakeTimeline> time = std::make_shared<FakeTimeline>();
    // Owned by whoever holds the desktop bundle they were made for.
    FakeWindowManager *windows = nullptr;
    FakeAccessibility *accessibility = nullptr;
    FakeSyntheticPaste *paste = nullptr;
    FakeClipboard *clipboard = nullptr;

    InputDesk() { speech.languages << QStringLiteral("zh-CN"); }

    // The fakes of `desktop` become the session's desktop.
    void use(FakeDesktop &desktop)
    {
        windows = desktop.windows;
        accessibility = desktop.accessibility;
        paste = desktop.paste;
        clipboard = desktop.clipboard;
    }

    // Dictation over the fake microphone and recogniser, or the service's when offered.
    SpeechPlatform platform()
    {
        SpeechPlatform platform = speech.platform();
        platform.cloudDictation = [this]() -> std::unique_ptr<DictationSession> {
            return cloudDictation ? cloudDictation() : nullptr;
        };
        return platform;
    }

    // A text editor comes to the front with its field focused, holding `text` with the caret
    // at the end.
    std::shared_ptr<FakeAccessibleText> focusField(const QString &text = QString())
    {
        windows->front = RunningApplication{editorPid, 42, QStringLiteral("文本编辑器"), QStringLiteral("org.example.Editor"),
                                            QStringLiteral("editor"), 0x400001};
        windows->runningPids.insert(editorPid);
        auto field = std::make_shared<FakeAccessibleText>(1, TextRole::TextField, text);
        accessibility->focus.insert(editorPid, field);
        return field;
    }
};
