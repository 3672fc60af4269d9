#pragma once

#include "store/Records.h"
#include "store/Timestamp.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QWidget;

// What the buttons of the tasks page do. Each acts on a task id; a missing one leaves its
// button inert. A card keeps no state of its own: it is built from its task as stored, and
// built anew whenever what it shows of the task changes (see TaskListView).
struct TaskPageActions {
    // "提交 / 重试" and "刷新结果": submit a task without a remote id, refresh one with it.
    std::function<void(const QString &id)> sync;
    // "确认提醒" ("approve"), "不创建" ("reject") and "取消任务" (no decision).
    std::function<void(const QString &id, const std::optional<QString> &decision)> command;
    // "删除本机记录": drops the local record at once; a failure is not reported.
    std::function<void(const QString &id)> remove;
    // "查看订阅" under an access error.
    std::function<void()> openSubscription;
    // The empty page's "交给 Tavi": a new input session in agent mode.
    std::function<void()> handOver;
    // "复制结果": puts the text on the clipboard. Does not need the controller.
    std::function<void(const QString &text)> copy;
    // The toast after a copy.
    std::function<void(const QString &text)> notice;
    // A cited source, in the default browser; only ever called with an https address.
    std::function<void(const QUrl &url)> openURL;
    // Whether the task is one the cloud memory made and still keeps the proof of; such a
    // task gets "查看提交来源", which shows the local sources it was made from.
    std::function<bool(const QString &id)> hasMemorySources;
    std::function<void(const QString &id)> memorySources;
};

namespace TasksPage {

inline const QString kicker = QStringLiteral("IN GOOD HANDS");
inline const QString heading = QStringLiteral("交代的事，有回音。");
inline const QString subheading = QStringLiteral("草稿、执行中、待确认与结果，都在这里。");
inline const QString emptyTitle = QStringLiteral("还没有交代的事。");
inline const QString emptyHint = QStringLiteral("用 Ctrl+Alt+Return 唤起，或从一条记忆继续。");
inline const QString copiedText = QStringLiteral("结果已复制，可回到原应用粘贴。");

// The words shown for a task state; a state the page does not know is shown as it is.
QString stateLabel(const QString &state);
// The last line of a reminder: scheduled, due, or still waiting for the user's word.
QString reminderStatus(const QString &reminderState);
// The workspace's date text, "M月d日 HH:mm" in the local time zone.
QString dateText(Timestamp at);
// The card's first line: state label, "  ·  ", creation date.
QString metaLine(const AgentTask &task);
// The three lines of a proposed or scheduled reminder.
QString reminderText(const AgentTask &task);

// The page's heading block.
QWidget *headingBlock();
// One task's card; its buttons keep a copy of the task as it is now.
QWidget *taskCard(const AgentTask &task, const TaskPageActions &actions);
// The card shown when there are no tasks.
QWidget *emptyCard(const TaskPageActions &actions);
// Whether two versions of a task make the same card: every field a card shows or a button
// uses is equal. Bookkeeping the card does not show (the stage, the version, the request)
// may differ.
bool sameCard(const AgentTask &a, const AgentTask &b);

// The page's blocks, top to bottom: the heading, then one card per task in the order given,
// or the empty card when there are none. Each button keeps a copy of its task as it was now.
QList<QWidget *> blocks(const QList<AgentTask> &tasks, const TaskPageActions &actions);

}
