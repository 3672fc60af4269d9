#include "tasks/TaskListView.h"

#include <QElapsedTimer>
#include <QResizeEvent>
#include <QSet>
#include <QTimer>
#include <utility>

TaskListView::TaskListView(TaskPageActions actions, QWidget *parent)
    // The workspace column's own spacing, so the page looks as if its blocks sat in it.
    : QWidget(parent), m_actions(std::move(actions)), m_heading(TasksPage::headingBlock())
{
    setObjectName(QStringLiteral("tasks-page"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    arrange({});
}

QWidget *TaskListView::buildCard(const AgentTask &task)
{
    QWidget *view = TasksPage::taskCard(task, m_actions);
    ++m_cardsBuilt;
    m_cards.insert(task.id, Card{task, view});
    return view;
}

void TaskListView::showTasks(const QList<AgentTask> &tasks)
{
    m_tasks = tasks;
    if (tasks.isEmpty()) {
        m_built = 0;
        m_cards.clear();
        if (!m_empty)
            m_empty = TasksPage::emptyCard(m_actions);
        arrange({m_empty});
        return;
    }

    // As many cards as were shown before stay shown, so the page does not shrink under the
    // reader; past the first screenful, cards to be built wait for a later turn once this
    // turn's budget is spent.
    const qsizetype wanted = qMin(tasks.size(), qMax(m_built, qsizetype(firstCards)));
    QElapsedTimer clock;
    clock.start();
    QHash<QString, Card> previous = std::exchange(m_cards, {});
    QList<QWidget *> views;
    views.reserve(wanted);
    qsizetype index = 0;
    for (; index < wanted; ++index) {
        const AgentTask &task = tasks.at(index);
        if (const auto found = previous.constFind(task.id); found != previous.constEnd() && found->view
                                                             && TasksPage::sameCard(found->task, task)
                                                             && !m_cards.contains(task.id)) {
            m_cards.insert(task.id, *found);
            views << found->view;
            continue;
        }
        if (index >= firstCards && clock.elapsed() >= batchMilliseconds)
            break;
        views << buildCard(task);
    }
    m_built = index;
    arrange(views);
    if (!complete())
        scheduleMore();
}

void TaskListView::buildMore(int budgetMs)
{
    QElapsedTimer clock;
    clock.start();
    QList<QWidget *> views = m_views.mid(1);
    // At least one card per turn, so a slow machine still gets there.
    do {
        if (complete())
            break;
        views << buildCard(m_tasks.at(m_built));
        ++m_built;
    } while (clock.elapsed() < budgetMs);
    arrange(views);
    if (!complete())
        scheduleMore();
}

void TaskListView::scheduleMore()
{
    if (m_moreScheduled)
        return;
    m_moreScheduled = true;
    QPointer<TaskListView> weak(this);
    QTimer::singleShot(0, this, [weak] {
        if (!weak)
            return;
        weak->m_moreScheduled = false;
        weak->buildMore(batchMilliseconds);
    });
}

void TaskListView::arrange(const QList<QWidget *> &views)
{
    QList<QWidget *> wanted{m_heading};
    wanted << views;
    if (wanted == m_views)
        return;
    const QSet<QWidget *> keep(wanted.cbegin(), wanted.cend());
    for (QWidget *view : std::as_const(m_views)) {
        if (!keep.contains(view)) {
            // Hidden and unparented now, deleted later: its button may be the one clicked.
            m_heights.remove(view);
            // Never shown again, even if the list empties once more before it is deleted.
            if (view == m_empty)
                m_empty = nullptr;
            view->hide();
            view->setParent(nullptr);
            view->deleteLater();
        }
    }
    for (QWidget *view : std::as_const(wanted)) {
        if (view->parentWidget() != this) {
            view->setParent(this);
            view->show();
        }
    }
    m_views = wanted;
    placeBlocks();
    updateGeometry();
}

int TaskListView::blockHeight(QWidget *view, int width) const
{
    const auto known = m_heights.constFind(view);
    if (known != m_heights.constEnd() && known->first == width)
        return known->second;
    const int height = view->hasHeightForWidth() ? view->heightForWidth(width) : view->sizeHint().height();
    m_heights.insert(view, {width, qMax(0, height)});
    return qMax(0, height);
}

int TaskListView::heightForWidth(int width) const
{
    int height = 0;
    for (QWidget *view : m_views)
        height += blockHeight(view, width);
    return height + spacing * int(qMax<qsizetype>(0, m_views.size() - 1));
}

QSize TaskListView::sizeHint() const
{
    const int width = this->width() > 0 ? this->width() : 600;
    return {width, heightForWidth(width)};
}

// The column decides the width; cards wrap their text to whatever it is.
QSize TaskListView::minimumSizeHint() const { return {0, 0}; }

void TaskListView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeBlocks();
}

void TaskListView::placeBlocks()
{
    const int width = this->width();
    int y = 0;
    for (QWidget *view : std::as_const(m_views)) {
        const int height = blockHeight(view, width);
        view->setGeometry(0, y, width, height);
        y += height + spacing;
    }
}
