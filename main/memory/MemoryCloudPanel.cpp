/*
 * Builds the widgets of the cloud memory page: a control card whose buttons and description depend
 * on whether the consent is in force, followed by cards for the most recent tasks. inForce decides
 * that state from the consent, the session and the current time. The label functions map stored
 * codes for scope, kind and state to display text, showing any unknown code as it is. blocks puts
 * it all in order: the control card first, then task cards from newest to oldest.
 */
#include "memory/MemoryCloudPanel.h"

#include "kit/ActionButton.h"
#include "kit/DateText.h"
#include "kit/Palette.h"
#include "kit/StackView.h"
#include "kit/ViewFactory.h"
#include "store/TextUnits.h"

#include <QHash>
#include <QLabel>

namespace MemoryCloudPanel {

namespace {

// The action is copied into the button's callback and checked there, so an empty std::function
// gives a button that does nothing when pressed.
ActionButton *button(const QString &title, bool primary, const std::function<void()> &action, bool enabled = true)
{
    auto *view = new ActionButton(title, primary, QString(), [action] {
        if (action)
            action();
    });
    view->setEnabled(enabled);
    return view;
}

// An unknown code is shown unchanged, so a new server value still appears rather than a blank.
QString labelFor(const QHash<QString, QString> &labels, const QString &value) { return labels.value(value, value); }

QWidget *panelCard(const MemoryCloudPanelView &view, const MemoryCloudPanelActions &actions)
{
    // The same check drives the description, so the buttons and the text never disagree.
    const bool live = inForce(view);
    QList<QWidget *> buttons;
    // Stop and enable share this slot; enabling is the primary action only while nothing is in
    // force.
    if (live)
        buttons << button(QStringLiteral("停止云记忆"), false, actions.stop);
    else
        buttons << button(QStringLiteral("开启云记忆"), true, actions.enable);
    // These three actions are disabled, not hidden, until the consent is in force; asking becomes
    // the primary button then.
    buttons << button(QStringLiteral("现在整理"), false, actions.summarize, live);
    buttons << button(QStringLiteral("今日回顾"), false, actions.review, live);
    buttons << button(QStringLiteral("问记忆"), live, actions.ask, live);

    QList<QWidget *> items{
        label(QStringLiteral("让经历，慢慢有回音。"), 24, Palette::forest(), true),
        label(view.statusText, 12, Palette::olive()),
        label(description(view), 12, Palette::muted()),
        stack(buttons, false),
        label(QStringLiteral("录音与云端整理是独立开关；此处不会开启麦克风。每 15 分钟整理一次，问答只使用授权范围内的相关资料。"),
              11, Palette::muted()),
    };
    // The last error, when there is one, is placed after the fixed notice.
    if (view.lastError)
        items << label(*view.lastError, 11, Palette::muted());
    QWidget *panel = card(stack(items, true, 13), 24, Palette::soft());
    panel->setObjectName(QStringLiteral("memory-cloud-panel"));
    return panel;
}

QWidget *taskCard(const MemoryCloudPanelView::Card &record, const MemoryCloudPanelActions &actions)
{
    // The task is dereferenced without a check; blocks only passes cards whose task is present.
    const AgentTask &task = *record.task;
    QList<QWidget *> items{label(metaLine(record), 11, Palette::olive()),
                           label(record.title, 21, Palette::forest(), true)};
    if (!task.result.isEmpty()) {
        // A long result is cut with TextUnits::firstGraphemes to resultGraphemes units and can be
        // selected by mouse or keyboard for copying.
        QLabel *result = label(TextUnits::firstGraphemes(task.result, resultGraphemes), 13);
        result->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        items << result;
    }
    // An error is shown in addition to any result, not in place of it.
    if (!task.error.isEmpty())
        items << label(task.error, 11, Palette::muted());
    // Sources are specific to this card, while the full-task button opens the shared task list.
    items << stack({button(QStringLiteral("查看提交来源"), false, record.showSources),
                    button(QStringLiteral("查看完整任务"), false, actions.openTasks)},
                   false);
    QWidget *view = card(stack(items, true, 13));
    view->setObjectName(QStringLiteral("memory-cloud-task"));
    return view;
}

}

bool inForce(const MemoryCloudPanelView &view)
{
    // Consent is in force only when it exists, is active and a session is present.
    if (!view.consent || !view.consent->active || !view.session)
        return false;
    // The negated comparison also rejects an expiry that cannot be compared, such as NaN; an
    // expiry equal to now is already out of force.
    if (!(view.consent->expiresAt.sinceReference > view.now.sinceReference))
        return false;
    // Consent given on another account, workspace or device never counts, even when it is active
    // and unexpired.
    return view.session->userID == view.consent->ownerUserID
        && view.session->workspaceID == view.consent->ownerWorkspaceID
        && view.session->deviceID == view.consent->ownerDeviceID;
}

QString scopeLabel(const QString &scope)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("microphone"), QStringLiteral("现场录音转写")},
        {QStringLiteral("manual"), QStringLiteral("手动保存的记忆")},
        {QStringLiteral("both"), QStringLiteral("现场转写与手动记忆")},
    };
    // Each label table is built once, on the first call.
    return labelFor(labels, scope);
}

QString kindLabel(const QString &kind)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("batch"), QStringLiteral("15 分钟整理")},
        {QStringLiteral("daily"), QStringLiteral("每日回顾")},
        {QStringLiteral("question"), QStringLiteral("记忆问答")},
    };
    return labelFor(labels, kind);
}

QString stateLabel(const QString &state)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("done"), QStringLiteral("已完成")},
        {QStringLiteral("draft"), QStringLiteral("待发送")},
        {QStringLiteral("unconfirmed"), QStringLiteral("接受状态待确认")},
        {QStringLiteral("queued"), QStringLiteral("已接收")},
        {QStringLiteral("running"), QStringLiteral("整理中")},
        {QStringLiteral("failed"), QStringLiteral("需要查看")},
        {QStringLiteral("blocked"), QStringLiteral("已停止后续上传")},
        {QStringLiteral("needs_input"), QStringLiteral("需要补充信息")},
        {QStringLiteral("outbox"), QStringLiteral("待发送")},
        {QStringLiteral("cloud_memory_unconfirmed"), QStringLiteral("可能已接受 · 已停止后续上传")},
        {QStringLiteral("cloud_memory_stopped"), QStringLiteral("已停止 · 未发送")},
        {QStringLiteral("cancelled"), QStringLiteral("已取消")},
    };
    // Several codes can share one label, as draft and outbox do here.
    return labelFor(labels, state);
}

QString description(const MemoryCloudPanelView &view)
{
    // While consent is not in force, the text is the same whatever the consent holds.
    if (!inForce(view))
        return QStringLiteral("默认关闭。单独授权后，Tavi 会整理本次授权之后的新记忆，留下摘要、回顾与可追溯的来源。");
    // The scope and expiry come from the consent, and the time zone is its stored identifier,
    // shown as it is.
    return QStringLiteral("范围：") + scopeLabel(view.consent->scope) + QStringLiteral(" · 到期 ")
        + workspaceDateText(view.consent->expiresAt) + QStringLiteral("\n按 ") + view.consent->timeZoneID
        + QStringLiteral(" 整理；授权前的资料不会因此上传，原音仍在本机。");
}

QString metaLine(const MemoryCloudPanelView::Card &card)
{
    // A card without a task gets an empty state, since the lookup falls back to the empty code.
    return kindLabel(card.kind) + QStringLiteral(" · ") + stateLabel(card.task ? card.task->state : QString())
        + QStringLiteral(" · ") + workspaceDateText(card.createdAt);
}

QList<QWidget *> blocks(const MemoryCloudPanelView &view, const MemoryCloudPanelActions &actions)
{
    QList<QWidget *> result{panelCard(view, actions)};
    // Only the last recentCards cards are considered: with 5 cards and a recentCards of 3, first
    // is 2 and the loop visits 4, 3 and 2, newest first.
    const qsizetype first = qMax<qsizetype>(0, view.cards.size() - recentCards);
    for (qsizetype index = view.cards.size() - 1; index >= first; --index) {
        // A task deleted from the tasks page leaves no placeholder behind.
        if (view.cards[index].task)
            result << taskCard(view.cards[index], actions);
    }
    // Cards whose task is gone are skipped without a replacement, so fewer than recentCards task
    // cards may follow the panel.
    return result;
}

}
