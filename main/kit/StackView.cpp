#include "StackView.h"

#include <QSizePolicy>
#include <QSpacerItem>

namespace {

// The item after the last view. It takes the spare length, so the views stay packed at the
// leading edge, but only while no view wants that length itself (a box layout would
// otherwise spread fixed-size views apart, or split the spare length with an expanding view).
// It reports itself empty so the layout puts no spacing before it; an empty spacer still
// takes spare length when it expands.
class PackingSpacer final : public QSpacerItem {
public:
    PackingSpacer(QBoxLayout *layout, bool vertical, bool always)
        : QSpacerItem(0, 0), m_layout(layout), m_vertical(vertical), m_always(always)
    {
    }

    Qt::Orientations expandingDirections() const override
    {
        return packs() ? (m_vertical ? Qt::Vertical : Qt::Horizontal) : Qt::Orientations();
    }
    QSize maximumSize() const override
    {
        if (packs())
            return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        return m_vertical ? QSize(QWIDGETSIZE_MAX, 0) : QSize(0, QWIDGETSIZE_MAX);
    }
    bool isEmpty() const override { return true; }

private:
    bool packs() const
    {
        if (m_always)
            return true;
        const Qt::Orientation axis = m_vertical ? Qt::Vertical : Qt::Horizontal;
        for (int i = 0; i < m_layout->count(); ++i) {
            QLayoutItem *item = m_layout->itemAt(i);
            if (item == this || item->isEmpty())
                continue;
            if ((item->expandingDirections() & axis) || m_layout->stretch(i) > 0)
                return false;
        }
        return true;
    }

    QBoxLayout *m_layout;
    bool m_vertical;
    bool m_always;
};

}

StackView::StackView(bool vertical, int spacing, QWidget *parent) : StackView(vertical, spacing, false, parent) {}

StackView::StackView(bool vertical, int spacing, bool alwaysPack, QWidget *parent)
    : QWidget(parent), m_vertical(vertical),
      m_crossAlignment(vertical ? Qt::Alignment() : Qt::Alignment(Qt::AlignVCenter)),
      m_layout(new QBoxLayout(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(spacing);
    m_layout->addItem(new PackingSpacer(m_layout, vertical, alwaysPack));
    // Where the spare length always stays after the views, it also wins over expanding views.
    m_layout->setStretch(0, alwaysPack ? 1 : 0);
    setAutoFillBackground(false);
}

StackView::~StackView() = default;

void StackView::setEdgeInsets(int top, int left, int bottom, int right)
{
    m_layout->setContentsMargins(left, top, right, bottom);
}

QList<QWidget *> StackView::arrangedViews() const
{
    QList<QWidget *> result;
    for (QWidget *view : m_views) {
        if (view)
            result << view;
    }
    return result;
}

void StackView::addView(QWidget *view) { insertView(int(m_views.size()), view); }

void StackView::insertView(int index, QWidget *view)
{
    if (!view)
        return;
    if (m_views.removeOne(view))
        m_layout->removeWidget(view);
    index = qBound(0, index, int(m_views.size()));
    // Layout items are exactly the views, in order, then the packing spacer.
    m_layout->insertWidget(index, view, 0, m_crossAlignment);
    m_views.insert(index, view);
    applyItemRules(view);
    // Shown now rather than at the next event-loop turn (what the layout would do), so a
    // page is complete as soon as it is built.
    if (!(view->isHidden() && view->testAttribute(Qt::WA_WState_ExplicitShowHide)))
        view->show();
}

QWidget *StackView::takeView(QWidget *view)
{
    const qsizetype index = m_views.indexOf(view);
    if (index < 0)
        return nullptr;
    m_views.removeAt(index);
    m_layout->removeWidget(view);
    // Reparenting hides the view but remembers whether its owner had hidden it on purpose,
    // so a view re-added later shows again unless it was hidden deliberately.
    view->setParent(nullptr);
    return view;
}

void StackView::removeView(QWidget *view)
{
    // Hidden and unparented at once, deleted later: the view may be the one whose click is
    // being handled right now.
    if (takeView(view))
        view->deleteLater();
}

void StackView::removeAllViews()
{
    const QList<QWidget *> views = arrangedViews();
    for (QWidget *view : views)
        removeView(view);
}

void StackView::setCrossAlignment(Qt::Alignment alignment)
{
    m_crossAlignment = alignment;
    for (QWidget *view : arrangedViews())
        m_layout->setAlignment(view, alignment);
}

void StackView::setFillEqually(bool equal)
{
    m_fillEqually = equal;
    for (QWidget *view : arrangedViews())
        applyItemRules(view);
}

void StackView::applyItemRules(QWidget *view)
{
    if (!m_fillEqually)
        return;
    // Equal shares need every view to ignore its own preferred length; only the stretch
    // factors decide.
    QSizePolicy policy = view->sizePolicy();
    if (m_vertical)
        policy.setVerticalPolicy(QSizePolicy::Ignored);
    else
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
    view->setSizePolicy(policy);
    m_layout->setStretchFactor(view, 1);
}

DocumentStack::DocumentStack(int spacing, QWidget *parent) : StackView(true, spacing, true, parent) {}

QWidget *flexibleSpace()
{
    auto *view = new QWidget;
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return view;
}
