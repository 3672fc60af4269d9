#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

class ChatRichMessageView;
class QScrollArea;
class StackView;

// The chat's message list: a vertical stack in its own scroll view. The page hands it, on
// every redraw, the entries it should show; an entry whose key and content are what the list
// already shows keeps its widget (and the rich reply views inside it), so a poll that changed
// nothing builds nothing and one new message builds one card.
//
// Rich replies get a web view only while they are on or near the screen; one scrolled far
// away gives its web view back and keeps its measured height, which is also remembered per
// reply and width, so a card built again for the same reply starts at its old height and the
// list does not jump. While the reader is at the bottom the list stays there as it grows;
// otherwise the entry at the top of the view stays where it is.
class ChatMessageList final : public QObject {
    Q_OBJECT
public:
    struct Entry {
        // Identity across redraws ("m:<message id>", "pending", …).
        QString key;
        // Everything the entry's widget shows; a different content builds the widget anew.
        QJsonObject content;
        // Identity of the rich replies inside for the remembered heights (the text's digest
        // with the message id); empty when the entry has none.
        QString heightKey;
        std::function<QWidget *()> build;
    };

    // The list belongs to its scroll view and goes with it.
    ChatMessageList();
    ~ChatMessageList() override;

    // The scroll view and the stack it scrolls (spacing 14, insets 8/4/16/4).
    QScrollArea *scroller() const { return m_scroller; }
    StackView *stack() const { return m_stack; }

    // Shows exactly these entries in this order, reusing what it can.
    void show(const QList<Entry> &entries);
    // The widget shown for a key, or null.
    QWidget *widget(const QString &key) const;
    QStringList keys() const;
    // How many entry widgets were built since the list was made (for tests and benchmarks).
    int built() const { return m_built; }
    // Entries not built yet (older entries of a long thread are built over the next turns of
    // the event loop), and the longest of those turns so far, in milliseconds.
    int waiting() const;
    int longestFill() const { return m_longestFill; }
    static constexpr int fillSliceMs = 6;
    // Rich replies that hold a web view now.
    int liveWebViews() const;
    QList<ChatRichMessageView *> richViews() const;

    // The next redraw starts at the bottom (a thread was opened).
    void stickToBottom();
    bool atBottom() const { return m_stick; }

    // How far beyond the visible part a reply still gets (or keeps) a web view, in heights of
    // the visible part.
    static constexpr double attachMargin = 0.5;
    static constexpr double releaseMargin = 2.0;

    // Walks the rich replies now: web views for those near the screen, none for those far.
    void updateWebViews();

private:
    struct Item {
        QString key;
        QJsonObject content;
        QString heightKey;
        // The cell in the stack, and the entry's own widget inside it.
        QPointer<QWidget> widget;
        QPointer<QWidget> view;
        QList<QPointer<ChatRichMessageView>> rich;
        // Not built yet: built from `build` when its turn comes.
        std::function<QWidget *()> build;
        bool waiting = false;
    };

    void build(Item &item);
    void arrange();
    int cellWidth() const;
    void scheduleFill();
    void fill();

    void scheduleWebViews();
    void rangeChanged(int minimum, int maximum);
    void valueChanged(int value);
    void rememberAnchor();
    void remember(const QString &heightKey, int width, int height);
    bool eventFilter(QObject *watched, QEvent *event) override;

    QScrollArea *m_scroller = nullptr;
    StackView *m_stack = nullptr;
    QList<Item> m_items;
    // Measured heights of rich replies: "<height key>@<width>" → height.
    QHash<QString, int> m_heights;
    int m_built = 0;
    bool m_stick = true;
    bool m_adjusting = false;
    bool m_webScheduled = false;
    bool m_fillScheduled = false;
    int m_longestFill = 0;
    QPointer<QWidget> m_anchor;
    int m_anchorOffset = 0;
};
