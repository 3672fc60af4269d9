#pragma once

#include <QBoxLayout>
#include <QList>
#include <QWidget>

// A row or column of views: the building block of every screen.
//
// Views are packed from the leading edge (top, or left) at their natural lengths; spare
// length stays empty after the last view, unless a view expands along the stack
// (QSizePolicy::Expanding, e.g. flexibleSpace() or a scroll area) or has a stretch factor,
// in which case that view takes it.
// Across the stack, vertical stacks are leading-aligned: a view that may grow (labels, rows,
// cards) takes the column's width; a view that may not (an ActionButton keeps its own width)
// sits at the left. Horizontal stacks centre their views vertically.
// A hidden view takes no space and no spacing, so views can be shown and hidden in place.
class StackView : public QWidget {
    Q_OBJECT
public:
    explicit StackView(bool vertical = true, int spacing = 12, QWidget *parent = nullptr);
    ~StackView() override;

    bool isVertical() const { return m_vertical; }
    QBoxLayout *boxLayout() const { return m_layout; }
    int spacing() const { return m_layout->spacing(); }
    void setSpacing(int spacing) { m_layout->setSpacing(spacing); }
    // Space between the stack's edge and its views, as CSS-style edge insets.
    void setEdgeInsets(int top, int left, int bottom, int right);

    // The views in order (what was added and not removed).
    QList<QWidget *> arrangedViews() const;
    void addView(QWidget *view);
    void insertView(int index, QWidget *view);
    // Takes the view out of the stack and out of this widget, hidden and without a parent,
    // and hands it back to the caller (a view kept across rebuilds, e.g. the chat page).
    QWidget *takeView(QWidget *view);
    // Takes the view out and schedules its deletion. Safe from the view's own click handler.
    void removeView(QWidget *view);
    void removeAllViews();

    // How views sit across the stack: Qt::AlignTop for a row whose views keep their own
    // heights at the top; by default vertical stacks fill (labels wrap to the width) and
    // horizontal ones centre.
    void setCrossAlignment(Qt::Alignment alignment);
    // Every view gets the same share of the stack's length, whatever its own size.
    void setFillEqually(bool equal);
    bool fillsEqually() const { return m_fillEqually; }

protected:
    // `alwaysPack`: spare length stays after the views even when one of them expands.
    StackView(bool vertical, int spacing, bool alwaysPack, QWidget *parent);

private:
    void applyItemRules(QWidget *view);

    bool m_vertical;
    bool m_fillEqually = false;
    Qt::Alignment m_crossAlignment;
    QBoxLayout *m_layout;
    QList<QWidget *> m_views;
};

// The workspace's page column: a vertical stack whose views start at the top and keep their
// natural heights; spare height stays empty below the last view. It paints no background,
// so the window's backdrop shows through.
class DocumentStack final : public StackView {
    Q_OBJECT
public:
    explicit DocumentStack(int spacing = 12, QWidget *parent = nullptr);
};

// An empty view that takes the spare length of the stack it is in (the gap that pushes a
// row's last button to the far edge, or a sidebar's status line to the bottom).
QWidget *flexibleSpace();
