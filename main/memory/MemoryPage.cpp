/*
 * Builds the memory page as a list of widgets: a page heading, the cloud panel when one is given,
 * a recording card whose buttons follow the recorder's state, and then the memories. The memories
 * are grouped by local calendar day, with the newest day first and the newest memory first within
 * each day; when there are none, an empty card stands in their place. Every button captures its
 * own copy of the action it runs, and the memory buttons also copy the memory, so a card acts on
 * the memory as it was when the page was built. An empty action leaves its button doing nothing.
 */
#include "memory/MemoryPage.h"

#include "kit/ActionButton.h"
#include "kit/DateText.h"
#include "kit/Palette.h"
#include "kit/StackView.h"
#include "kit/ViewFactory.h"
#include "memory/ClipRecorder.h"
#include "store/TextUnits.h"

#include <QDateTime>
#include <QLabel>
#include <QMap>
#include <algorithm>

namespace MemoryPage {

namespace {

ActionButton *button(const QString &title, bool primary, std::function<void()> action)
{
    return new ActionButton(title, primary, QString(), std::move(action));
}

// The day is taken in the computer's local time zone, so a memory made near midnight may fall on
// another day than its UTC date.
QDate localDay(const MemoryEntry &memory)
{
    return QDateTime::fromMSecsSinceEpoch(memory.createdAt.unixMillisecondsFloored(), Qt::LocalTime).date();
}

QWidget *recordingCard(const QString &state, const MemoryPageActions &actions, bool trayAvailable)
{
    QList<QWidget *> buttons;
    // When idle, the card has one primary button. Otherwise it has two: pause or resume, which is
    // not primary, and the primary stop button.
    if (state == ClipRecorder::idle) {
        buttons << button(QStringLiteral("开始记录"), true, [begin = actions.begin] {
            if (begin)
                begin();
        });
    } else {
        buttons << button(state == ClipRecorder::paused ? QStringLiteral("继续录音") : QStringLiteral("暂停"), false,
                          [toggle = actions.togglePause] {
                              if (toggle)
                                  toggle();
                          });
        buttons << button(QStringLiteral("停止并保存"), true, [end = actions.end] {
            if (end)
                end();
        });
    }
    QWidget *view = card(stack({label(recordingHeading(state), 18, Palette::forest(), true),
                                label(recordingNote(trayAvailable), 12, Palette::muted()),
                                stack(buttons, false)},
                               true, 13));
    view->setObjectName(QStringLiteral("memory-recording"));
    return view;
}

StackView *commandRow(const MemoryEntry &memory, const MemoryPageActions &actions)
{
    QList<QWidget *> buttons;
    // Only the first clip is played, even when the memory holds several.
    if (!memory.audioFiles.isEmpty()) {
        buttons << button(QStringLiteral("播放原音"), false, [play = actions.play, name = memory.audioFiles.first()] {
            if (play)
                play(name);
        });
    }
    buttons << button(QStringLiteral("查看 / 编辑"), false, [edit = actions.edit, memory] {
        if (edit)
            edit(memory);
    });
    buttons << button(QStringLiteral("交给 Tavi ↗"), false, [handOver = actions.handOver, memory] {
        if (handOver)
            handOver(memory);
    });
    // Retry appears for a memory that is still transcribing too, so a transcription that never
    // came back can be started again.
    if (memory.state == RecordValues::memoryTranscriptPending || memory.state == RecordValues::memoryTranscribing) {
        buttons << button(QStringLiteral("重试转写"), false, [retry = actions.retry, memory] {
            if (retry)
                retry(memory);
        });
    }
    return stack(buttons, false);
}

QWidget *memoryCard(const MemoryEntry &memory, const MemoryPageActions &actions)
{
    QWidget *view = card(stack({label(metaLine(memory), 11, Palette::muted()),
                                label(headline(memory), 17, Palette::forest(), true), commandRow(memory, actions)},
                               true, 14));
    view->setObjectName(QStringLiteral("memory-card"));
    return view;
}

QWidget *emptyCard()
{
    QWidget *view = card(stack({label(QStringLiteral("今天还留着空白。"), 24, Palette::forest(), true),
                                label(QStringLiteral("从一段对话、一闪而过的想法开始。录音与文字都由你主动保存。"), 13,
                                      Palette::muted())},
                               true, 13));
    view->setObjectName(QStringLiteral("memory-empty"));
    return view;
}

}

QString recordingNote(bool trayAvailable)
{
    // Without a tray, closing the window ends the program and the recording with it.
    return trayAvailable ? QStringLiteral("录音时系统托盘会显示状态；每 60 秒保存一段，收起窗口仍可从系统托盘停止。")
                         : QStringLiteral("录音状态显示在本页；每 60 秒保存一段，可随时在本页暂停或停止，关闭窗口会停止录音。");
}

QString recordingHeading(const QString &recorderState)
{
    if (recorderState == ClipRecorder::recording)
        return QStringLiteral("● 正在留下现场声音");
    if (recorderState == ClipRecorder::paused)
        return QStringLiteral("Ⅱ 录音已暂停");
    return QStringLiteral("只记你想记住的。");
}

QString metaLine(const MemoryEntry &memory)
{
    QString text = workspaceDateText(memory.createdAt) + QStringLiteral("  ·  ") + memory.source + QStringLiteral("  ·  ")
        + QString::number(memory.audioFiles.size()) + QStringLiteral(" 段原音");
    // The file count is shown in every state. Only the pending and missing-audio states add a note
    // after it.
    if (memory.state == RecordValues::memoryTranscriptPending)
        text += QStringLiteral(" · 待重试转写");
    else if (memory.state == RecordValues::memoryAudioMissing)
        text += QStringLiteral(" · 原音文件缺失");
    return text;
}

QString headline(const MemoryEntry &memory)
{
    // Any non-empty text wins over the state: a memory being transcribed again still shows its old
    // text, cut to 150 graphemes so no character is split.
    if (!memory.text.isEmpty())
        return TextUnits::firstGraphemes(memory.text, 150);
    if (memory.state == RecordValues::memoryTranscribing)
        return QStringLiteral("正在整理这一段声音…");
    return QStringLiteral("一段留下的声音");
}

QString dayHeading(const QDate &day, const QDate &today)
{
    if (day == today)
        return QStringLiteral("今天");
    // A date no calendar holds comes only from a damaged file.
    if (!day.isValid())
        return QString();
    // A day is named by the instant its local day begins, passed through the same formatter as a
    // memory's time.
    const QDateTime start = day.startOfDay(Qt::LocalTime);
    return workspaceDateText(Timestamp::fromUnixSeconds(double(start.toMSecsSinceEpoch()) / 1000.0));
}

QList<QList<MemoryEntry>> byDay(const QList<MemoryEntry> &memories)
{
    // The map keeps the days in ascending order; prepending each one turns them newest first.
    QMap<QDate, QList<MemoryEntry>> days;
    for (const MemoryEntry &memory : memories)
        days[localDay(memory)] << memory;
    QList<QList<MemoryEntry>> sorted;
    for (auto it = days.cbegin(); it != days.cend(); ++it) {
        QList<MemoryEntry> day = it.value();
        // The sort is stable, so memories with the same timestamp keep the order the store gave
        // them.
        std::stable_sort(day.begin(), day.end(), [](const MemoryEntry &a, const MemoryEntry &b) {
            return a.createdAt.sinceReference > b.createdAt.sinceReference;
        });
        sorted.prepend(day);
    }
    return sorted;
}

QList<QWidget *> blocks(const QList<MemoryEntry> &memories, const QString &recorderState,
                        const MemoryPageActions &actions, const QDate &today,
                        const std::optional<MemoryPageCloud> &cloud, bool trayAvailable)
{
    QList<QWidget *> result{pageHeading(kicker, heading, subheading)};
    // The cloud panel comes before the recording card even when there are no memories, because the
    // early return below leaves it in place.
    if (cloud)
        result << MemoryCloudPanel::blocks(cloud->view, cloud->actions);
    result << recordingCard(recorderState, actions, trayAvailable);
    if (memories.isEmpty()) {
        result << emptyCard();
        return result;
    }
    for (const QList<MemoryEntry> &day : byDay(memories)) {
        // Each group holds at least one memory, so first() is safe, and the heading is computed
        // from the same local day the group was keyed by.
        result << label(dayHeading(localDay(day.first()), today), 16, Palette::forest(), true);
        for (const MemoryEntry &memory : day)
            result << memoryCard(memory, actions);
    }
    return result;
}

}
