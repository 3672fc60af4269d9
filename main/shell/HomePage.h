#pragma once

#include <QList>
#include <QString>
#include <functional>

class QWidget;

// What the home page's buttons do. Each is optional; a missing one leaves its button inert.
struct HomeActions {
    std::function<void()> openInput;  // the input panel in input mode, for typing
    std::function<void()> openAgent;  // the input panel in agent mode
    std::function<void()> openMemory; // the memory page, without raising the window
};

// The three blocks of the workspace's home page, top to bottom: the photo banner, the two
// how-to cards side by side, and the memory card with the number of memories kept and a
// button whose title follows the live recorder's state.
QList<QWidget *> homeBlocks(qsizetype memoryCount, const QString &recorderState, const HomeActions &actions);

// The memory card's sentence: the count in decimal digits between its two halves.
QString memoryCountText(qsizetype memoryCount);
// The memory card's button: "开启一段现场记忆" while idle, "查看录音与停止" otherwise.
QString memoryButtonTitle(const QString &recorderState);
