#pragma once

#include "store/Records.h"
#include "tasks/TasksPage.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>

// The tasks page as one view kept across renders: the heading, then one card per task in
// the order given (or the empty card). Showing a new list of tasks keeps every card whose
// task still looks the same, builds anew only the cards whose task changed, and lets the
// cards of removed tasks go with deleteLater() (a removed card's button may be the one being
// clicked).
//
// A long list does not block the window: the first screenful of cards is built at once, the
// rest in later turns of the event loop, a few milliseconds' worth at a time. The blocks are
// stacked by the view itself, each block's height kept per width: a card never changes once
// built, so adding or replacing one lays out only that one, where a box layout would ask
// every card to lay out its text again.
class TaskListView final : public QWidget {
    Q_OBJECT
public:
    explicit TaskListView(TaskPageActions actions, QWidget *parent = nullptr);

    // Cards built at once when a list is shown; enough to fill the tallest window.
    static constexpr int firstCards = 12;
    // The main-thread time one later turn may spend building cards.
    static constexpr int batchMilliseconds = 8;

    // Brings the page in line with `tasks`.
    void showTasks(const QList<AgentTask> &tasks);
    // Whether every task of the last list shown has its card.
    bool complete() const { return m_built >= m_tasks.size(); }
    // How many cards have been built since the view was made (benchmarks, tests).
    int cardsBuilt() const { return m_cardsBuilt; }
    // The blocks shown, top to bottom: the heading, then the cards or the empty card.
    QList<QWidget *> arrangedViews() const { return m_views; }

    static constexpr int spacing = 22;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Card {
        AgentTask task;
        QPointer<QWidget> view;
    };

    // A new card for `task`, remembered under its id.
    QWidget *buildCard(const AgentTask &task);
    // Builds cards for the tasks after the built ones, while `budgetMs` lasts (< 0: one
    // screenful), and puts them in place.
    void buildMore(int budgetMs);
    void scheduleMore();
    // Puts `views` in order after the heading; whatever else was there goes with deleteLater().
    void arrange(const QList<QWidget *> &views);
    int blockHeight(QWidget *view, int width) const;
    void placeBlocks();

    QList<QWidget *> m_views;
    // Each block's height at the width it was last asked for.
    mutable QHash<const QWidget *, QPair<int, int>> m_heights;
    TaskPageActions m_actions;
    QWidget *m_heading = nullptr;
    QPointer<QWidget> m_empty;
    QList<AgentTask> m_tasks;
    // Cards by task id, of the tasks shown so far.
    QHash<QString, Card> m_cards;
    // The leading tasks of m_tasks whose cards are in place.
    qsizetype m_built = 0;
    bool m_moreScheduled = false;
    int m_cardsBuilt = 0;
};
