#include "TasksPage.h"

#include "kit/ActionButton.h"
#include "kit/DateText.h"
#include "kit/Palette.h"
#include "kit/StackView.h"
#include "kit/ViewFactory.h"
#include "cloud/HttpsLink.h"
#include "cloud/SubscriptionAccess.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QHash>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <cmath>
#include <exception>

namespace TasksPage {

namespace {

ActionButton *button(const QString &title, bool primary, std::function<void()> action)
{
    return new ActionButton(title, primary, QString(), std::move(action));
}

// The buttons under a card, in their fixed order. Every callback works from its own copy of
// the task as it was when the page was built.
StackView *commandRow(const AgentTask &task, const TaskPageActions &actions)
{
    const QString id = task.id;
    QList<QWidget *> buttons;

    buttons << button(task.remoteID ? QStringLiteral("刷新结果") : QStringLiteral("提交 / 重试"), true,
                      [sync = actions.sync, id] {
                          if (sync)
                              sync(id);
                      });

    if (!task.result.isEmpty()) {
        buttons << button(QStringLiteral("复制结果"), false,
                          [copy = actions.copy, notice = actions.notice, result = task.result] {
                              if (copy)
                                  copy(result);
                              if (notice)
                                  notice(copiedText);
                          });
    }

    if (task.state == QLatin1String("awaiting_approval") && task.reminderState == QLatin1String("proposed")) {
        buttons << button(QStringLiteral("确认提醒"), true, [command = actions.command, id] {
            if (command)
                command(id, QStringLiteral("approve"));
        });
        buttons << button(QStringLiteral("不创建"), false, [command = actions.command, id] {
            if (command)
                command(id, QStringLiteral("reject"));
        });
    }

    // A finished task can still hold a reminder the service will deliver; cancelling is how
    // the user takes it back.
    if (task.remoteID && (!RecordValues::isFinishedTaskState(task.state) || task.reminderState == QLatin1String("scheduled"))) {
        buttons << button(QStringLiteral("取消任务"), false, [command = actions.command, id] {
            if (command)
                command(id, std::nullopt);
        });
    }

    if (actions.hasMemorySources && actions.hasMemorySources(id)) {
        buttons << button(QStringLiteral("查看提交来源"), false, [sources = actions.memorySources, id] {
            if (sources)
                sources(id);
        });
    }

    buttons << button(QStringLiteral("删除本机记录"), false, [remove = actions.remove, id] {
        if (remove)
            remove(id);
    });

    // Six pills at their usual 96-pixel minimum do not fit the narrowest window; rather than
    // push the card past the column's edge, a pill of the row may shrink to its title.
    for (QWidget *view : std::as_const(buttons)) {
        auto *pill = static_cast<ActionButton *>(view);
        const int titleWidth = int(std::ceil(QFontMetricsF(pill->font()).horizontalAdvance(pill->title())));
        pill->setMinimumWidth(qMin(ActionButton::pillMinimumWidth, titleWidth + 24));
    }

    StackView *row = stack(buttons, false, 12);
    row->setObjectName(QStringLiteral("task-commands"));
    return row;
}

}

QWidget *taskCard(const AgentTask &task, const TaskPageActions &actions)
{
    QList<QWidget *> items;
    items << label(metaLine(task), 11, Palette::olive());
    items << label(task.text, 21, Palette::forest(), true);

    if (!task.result.isEmpty()) {
        QLabel *result = label(task.result, 13);
        // The result is what the user came for: it can be selected and copied in part.
        result->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        result->setCursor(Qt::IBeamCursor);
        items << result;
    }

    if (!task.error.isEmpty()) {
        items << label(SubscriptionAccess::displayError(task.error), 12, Palette::muted());
        if (SubscriptionAccess::isAccessMessage(task.error)) {
            items << button(QStringLiteral("查看订阅"), false, [open = actions.openSubscription] {
                if (open)
                    open();
            });
        }
    }

    if (!task.reminderTitle.isEmpty())
        items << label(reminderText(task), 13, Palette::forest());

    for (const TaskSource &source : task.sources) {
        items << button(QStringLiteral("↗ ") + source.title, false, [openURL = actions.openURL, url = source.url] {
            // Only links the user can open safely: https, exactly as stored, with a host.
            if (const std::optional<QUrl> link = httpsLink(url); openURL && link)
                openURL(*link);
        });
    }

    items << commandRow(task, actions);

    // The card is made around an empty column and filled afterwards: pinning a filled column
    // lays out all its text at once, only to be laid out again at the page's width. With a
    // couple of hundred tasks that was most of the cost of building the page.
    StackView *column = stack({}, true, 14);
    QWidget *view = card(column);
    for (QWidget *item : std::as_const(items))
        column->addView(item);
    view->setObjectName(QStringLiteral("task-card"));
    return view;
}

QWidget *emptyCard(const TaskPageActions &actions)
{
    QWidget *view = card(stack({label(emptyTitle, 24, Palette::forest(), true), label(emptyHint, 13, Palette::muted()),
                                button(QStringLiteral("交给 Tavi"), true,
                                       [handOver = actions.handOver] {
                                           if (handOver)
                                               handOver();
                                       })},
                               true, 14));
    view->setObjectName(QStringLiteral("tasks-empty"));
    return view;
}

QWidget *headingBlock() { return pageHeading(kicker, heading, subheading); }

bool sameCard(const AgentTask &a, const AgentTask &b)
{
    return a.id == b.id && a.state == b.state && a.createdAt == b.createdAt && a.remoteID == b.remoteID
        && a.text == b.text && a.result == b.result && a.error == b.error && a.reminderTitle == b.reminderTitle
        && a.reminderDue == b.reminderDue && a.reminderZone == b.reminderZone && a.reminderState == b.reminderState
        && a.sources == b.sources;
}

QString stateLabel(const QString &state)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("done"), QStringLiteral("已完成")},
        {QStringLiteral("draft"), QStringLiteral("草稿 · 尚未提交")},
        {QStringLiteral("failed"), QStringLiteral("需要你查看")},
        {QStringLiteral("needs_input"), QStringLiteral("需要补充信息")},
        {QStringLiteral("awaiting_approval"), QStringLiteral("等待你确认")},
        {QStringLiteral("cancelled"), QStringLiteral("已取消")},
        {QStringLiteral("queued"), QStringLiteral("已接收")},
        {QStringLiteral("running"), QStringLiteral("进行中")},
        {QStringLiteral("blocked"), QStringLiteral("已停止后续上传")},
        {QStringLiteral("unconfirmed"), QStringLiteral("接受状态待确认")},
        {QStringLiteral("outbox"), QStringLiteral("待发送")},
        {QStringLiteral("cloud_memory_unconfirmed"), QStringLiteral("可能已接受 · 已停止后续上传")},
        {QStringLiteral("cloud_memory_stopped"), QStringLiteral("已停止 · 未发送")},
    };
    return labels.value(state, state);
}

QString reminderStatus(const QString &reminderState)
{
    if (reminderState == QLatin1String("scheduled"))
        return QStringLiteral("提醒已安排");
    if (reminderState == QLatin1String("due"))
        return QStringLiteral("已到提醒时间");
    return QStringLiteral("尚未创建，等你确认");
}

QString dateText(Timestamp at) { return workspaceDateText(at); }

QString metaLine(const AgentTask &task)
{
    return stateLabel(task.state) + QStringLiteral("  ·  ") + dateText(task.createdAt);
}

QString reminderText(const AgentTask &task)
{
    return task.reminderTitle + QLatin1Char('\n') + task.reminderDue + QStringLiteral(" · ") + task.reminderZone
        + QLatin1Char('\n') + reminderStatus(task.reminderState);
}

QList<QWidget *> blocks(const QList<AgentTask> &tasks, const TaskPageActions &actions)
{
    QList<QWidget *> result{headingBlock()};
    if (tasks.isEmpty()) {
        result << emptyCard(actions);
        return result;
    }
    for (const AgentTask &task : tasks)
        result << taskCard(task, actions);
    return result;
}

}
