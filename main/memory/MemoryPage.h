#pragma once

#include "memory/MemoryCloudPanel.h"
#include "store/Records.h"

#include <QDate>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

// What the buttons of the memory page do. Each callback receives a copy of the memory as it
// was when the page was built; a missing one leaves its button inert.
struct MemoryPageActions {
    std::function<void()> begin;
    std::function<void()> togglePause;
    std::function<void()> end;
    std::function<void(const QString &fileName)> play;
    std::function<void(const MemoryEntry &)> edit;
    std::function<void(const MemoryEntry &)> handOver;
    std::function<void(const MemoryEntry &)> retry;
};

// The cloud memory panel at the head of the page: what it shows and what its buttons do.
struct MemoryPageCloud {
    MemoryCloudPanelView view;
    MemoryCloudPanelActions actions;
};

// The workspace's memory page: the controls of live recording, then every stored memory,
// grouped by day, newest first. It keeps no state: it is built anew from the store on every
// render, so a finished transcription shows without the user doing anything.
namespace MemoryPage {

inline const QString kicker = QStringLiteral("YOUR DAYS, REMEMBERED");
inline const QString heading = QStringLiteral("把经历，慢慢留下。");
inline const QString subheading = QStringLiteral("主动开始，随时暂停。原音留在本机，转写由你的语音设置决定。");

// The recording card's heading for a recorder state.
QString recordingHeading(const QString &recorderState);
// A memory card's first line: date, source, number of clips and the state's note.
QString metaLine(const MemoryEntry &memory);
// A memory card's headline: the start of its text, or what its sound is waiting for.
QString headline(const MemoryEntry &memory);
// The heading above a day's memories: "今天", or the day's start as the workspace's date.
QString dayHeading(const QDate &day, const QDate &today);
// The memories grouped by their local day, newest day first and newest first within a day;
// equal times keep the store's order.
QList<QList<MemoryEntry>> byDay(const QList<MemoryEntry> &memories);

// The recording card's note: where the recording's state shows and where it is stopped,
// the tray only on a desktop that has one.
QString recordingNote(bool trayAvailable);

// The page's blocks, top to bottom: the heading, the cloud memory panel and its task cards
// (when given), the recording card, then the memories. `today` is the local date that reads
// "今天".
QList<QWidget *> blocks(const QList<MemoryEntry> &memories, const QString &recorderState,
                        const MemoryPageActions &actions, const QDate &today = QDate::currentDate(),
                        const std::optional<MemoryPageCloud> &cloud = std::nullopt, bool trayAvailable = true);

}
