/*
 * Stacks every pinned view over the container's whole rectangle, each shrunk by its own inset on
 * all four sides. Each entry pairs a layout item with its inset. The layout owns the items and
 * deletes them in its destructor. Views added through pin() carry an inset; items that arrive
 * through addItem() get 0. The size queries grow each child's size by twice its inset and keep the
 * largest result, or the smallest for maximumSize, skipping empty items. setGeometry() gives every
 * item the same container rectangle, minus that item's inset.
 */
#include "PinLayout.h"

#include <QWidget>

PinLayout::PinLayout(QWidget *container) : QLayout(container)
{
    // No margin or spacing of the layout itself: each entry's inset is the only space around a
    // view.
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

PinLayout::~PinLayout()
{
    // Items belong to the layout; deleting a QWidgetItem leaves its widget alive.
    while (!m_entries.isEmpty())
        delete m_entries.takeLast().item;
}

void PinLayout::pin(QWidget *view, int inset)
{
    // addChildWidget() reparents the view into the container before its item is stored.
    addChildWidget(view);
    m_entries.append({new QWidgetItem(view), inset});
    // Raised so the most recently pinned view paints above earlier ones.
    view->raise();
    invalidate();
}

int PinLayout::insetOf(const QWidget *view) const
{
    for (const Entry &entry : m_entries) {
        if (entry.item->widget() == view)
            return entry.inset;
    }
    // -1 marks a view not held here; a stored inset of 0, as addItem() gives, is returned as is.
    return -1;
}

void PinLayout::addItem(QLayoutItem *item) { m_entries.append({item, 0}); }

QLayoutItem *PinLayout::itemAt(int index) const
{
    return index >= 0 && index < m_entries.size() ? m_entries.at(index).item : nullptr;
}

QLayoutItem *PinLayout::takeAt(int index)
{
    if (index < 0 || index >= m_entries.size())
        return nullptr;
    return m_entries.takeAt(index).item;
}

int PinLayout::count() const { return int(m_entries.size()); }

QSize PinLayout::sizeHint() const
{
    QSize result(0, 0);
    for (const Entry &entry : m_entries) {
        if (entry.item->isEmpty())
            continue;
        // Example: a 200×40 hint with inset 8 counts as 216×56.
        result = result.expandedTo(entry.item->sizeHint() + QSize(2 * entry.inset, 2 * entry.inset));
    }
    return result;
}

QSize PinLayout::minimumSize() const
{
    QSize result(0, 0);
    for (const Entry &entry : m_entries) {
        if (entry.item->isEmpty())
            continue;
        result = result.expandedTo(entry.item->minimumSize() + QSize(2 * entry.inset, 2 * entry.inset));
    }
    return result;
}

QSize PinLayout::maximumSize() const
{
    QSize result(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    for (const Entry &entry : m_entries) {
        if (entry.item->isEmpty())
            continue;
        const QSize most = entry.item->maximumSize();
        const auto grow = [&](int value) {
            // The inset is added only when it cannot pass QWIDGETSIZE_MAX: an unbounded child
            // stays unbounded, while a maximum of 300 with inset 10 becomes 320.
            return value >= QWIDGETSIZE_MAX - 2 * entry.inset ? QWIDGETSIZE_MAX : value + 2 * entry.inset;
        };
        result = result.boundedTo(QSize(grow(most.width()), grow(most.height())));
    }
    return result;
}

Qt::Orientations PinLayout::expandingDirections() const
{
    Qt::Orientations result;
    // Unlike the size queries, this also counts empty items.
    for (const Entry &entry : m_entries)
        result |= entry.item->expandingDirections();
    return result;
}

bool PinLayout::hasHeightForWidth() const
{
    for (const Entry &entry : m_entries) {
        if (!entry.item->isEmpty() && entry.item->hasHeightForWidth())
            return true;
    }
    return false;
}

int PinLayout::heightForWidth(int width) const
{
    int result = 0;
    for (const Entry &entry : m_entries) {
        if (entry.item->isEmpty())
            continue;
        // The child gets what is left of the width after both side insets, at least 0. Children
        // without height-for-width use their hinted height, and the insets are added back to the
        // result.
        const int inner = qMax(0, width - 2 * entry.inset);
        const int height = entry.item->hasHeightForWidth() ? entry.item->heightForWidth(inner)
                                                           : entry.item->sizeHint().height();
        result = qMax(result, height + 2 * entry.inset);
    }
    return result;
}

void PinLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    for (const Entry &entry : m_entries) {
        const int inset = entry.inset;
        // Example: a rectangle at (0,0) of 400×300 with inset 12 gives the child (12,12) at
        // 376×276.
        entry.item->setGeometry(rect.adjusted(inset, inset, -inset, -inset));
    }
}
