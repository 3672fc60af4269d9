#pragma once

#include "store/Records.h"
#include "store/Timestamp.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

// What the cloud memory panel shows, copied from the engine, the device session and the
// store when the page is built. The panel keeps nothing between renders.
struct MemoryCloudPanelView {
    struct Consent {
        QString scope; // "microphone", "manual" or "both"; another text is shown as it is
        Timestamp expiresAt;
        QString ownerUserID;
        QString ownerWorkspaceID;
        QString ownerDeviceID;
        bool active = false;
        QString timeZoneID;
    };
    // The ids of the stored device session; its expiry is not looked at here.
    struct Session {
        QString userID;
        QString workspaceID;
        QString deviceID;
    };
    // One cloud memory task: its record and, when the store still has it, the task.
    struct Card {
        QString kind;
        Timestamp createdAt;
        QString title;
        std::optional<AgentTask> task;
        // "查看提交来源", holding a copy of the record.
        std::function<void()> showSources;
    };

    std::optional<Consent> consent;
    std::optional<Session> session;
    QString statusText;
    std::optional<QString> lastError;
    // Every record, oldest first.
    QList<Card> cards;
    Timestamp now;
};

// The panel's buttons; a missing one leaves its button inert.
struct MemoryCloudPanelActions {
    std::function<void()> enable;
    std::function<void()> stop;
    std::function<void()> summarize;
    std::function<void()> review;
    std::function<void()> ask;
    // "查看完整任务": the tasks page.
    std::function<void()> openTasks;
};

// The head of the memory page: the consent's state and the commands of the cloud memory,
// then a card for each of its twelve newest tasks.
namespace MemoryCloudPanel {

inline constexpr int recentCards = 12;
inline constexpr int resultGraphemes = 700;

// A consent is in force while it is active, not expired and bound to the stored session's
// account, workspace and device.
bool inForce(const MemoryCloudPanelView &view);
QString scopeLabel(const QString &scope);
QString kindLabel(const QString &kind);
QString stateLabel(const QString &state);
QString description(const MemoryCloudPanelView &view);
QString metaLine(const MemoryCloudPanelView::Card &card);

// The panel card, then the task cards, newest first.
QList<QWidget *> blocks(const MemoryCloudPanelView &view, const MemoryCloudPanelActions &actions);

}
