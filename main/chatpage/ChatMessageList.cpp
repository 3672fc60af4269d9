#include "ChatMessageList.h"

#include "chatpage/ChatRichMessageView.h"
#include "kit/StackView.h"
#include "kit/ViewFactory.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

namespace {

// How close to the end counts as "at the bottom" (a pixel or two of rounding).
constexpr int bottomSlack = 4;

QString heightSlot(const QString &heightKey, int width)
{
    return heightKey + QLatin1Char('@') + QString::number(width);
}

} // namespace

// Holds one entry's widget in the list and remembers its height for each width it was asked
// about. The list's layout asks every entry for its height on each change of the list, at
// several widths; without this, every card would lay its text out again each time, and one
// new message in a long thread would cost as much as the whole thread.
class ChatListCell final : public QWidget {
public:
    explicit ChatListCell(QWidget *content) : m_content(content)
    {
        content->setParent(this);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        QSizePolicy policy = sizePolicy();
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        // The content tells its layout changes to itself; they change its height even while
        // the list is hidden (when Qt tells no parent).
        content->installEventFilter(this);
        content->show();
    }

    QWidget *content() const { return m_content; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        if (!m_content)
            return 0;
        const auto known = m_heights.constFind(width);
        if (known != m_heights.cend())
            return *known;
        const int height = m_content->hasHeightForWidth() ? m_content->heightForWidth(width)
                                                          : m_content->sizeHint().height();
        m_heights.insert(width, height);
        return height;
    }
    QSize sizeHint() const override { return QSize(0, heightForWidth(width() > 0 ? width() : 400)); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_content
            && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::FontChange
                || event->type() == QEvent::StyleChange || event->type() == QEvent::Polish)) {
            m_heights.clear();
            updateGeometry();
        }
        return QWidget::eventFilter(watched, event);
    }
    bool event(QEvent *event) override
    {
        // The content's size changed (a rich reply measured itself): ask again.
        if (event->type() == QEvent::LayoutRequest) {
            m_heights.clear();
            updateGeometry();
        }
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent *) override
    {
        if (m_content)
            m_content->setGeometry(rect());
    }

private:
    QPointer<QWidget> m_content;
    mutable QHash<int, int> m_heights;
};

ChatMessageList::ChatMessageList()
{
    m_stack = new StackView(true, 14);
    m_stack->setEdgeInsets(8, 4, 16, 4);
    m_scroller = documentScroller(m_stack);
    setParent(m_scroller);
    m_scroller->setMinimumHeight(180);
    m_scroller->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    QScrollBar *bar = m_scroller->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, &ChatMessageList::rangeChanged);
    connect(bar, &QScrollBar::valueChanged, this, &ChatMessageList::valueChanged);
    m_scroller->viewport()->installEventFilter(this);
    m_scroller->installEventFilter(this);
}

ChatMessageList::~ChatMessageList() = default;

void ChatMessageList::show(const QList<Entry> &entries)
{
    QHash<QString, qsizetype> before;
    for (qsizetype i = 0; i < m_items.size(); ++i)
        before.insert(m_items.at(i).key, i);

    QList<Item> next;
    next.reserve(entries.size());
    QList<QWidget *> retired;
    for (const Entry &entry : entries) {
        const qsizetype old = before.value(entry.key, -1);
        if (old >= 0) {
            Item kept = m_items.at(old);
            before.remove(entry.key);
            if ((kept.widget || kept.waiting) && kept.content == entry.content) {
                if (kept.waiting)
                    kept.build = entry.build;
                next << kept;
                continue;
            }
            if (kept.widget)
                retired << kept.widget;
        }
        Item item;
        item.key = entry.key;
        item.content = entry.content;
        item.heightKey = entry.heightKey;
        item.build = entry.build;
        item.waiting = true;
        next << item;
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (QWidget *gone = m_items.at(it.value()).widget)
            retired << gone;
    }
    for (QWidget *gone : std::as_const(retired)) {
        if (m_anchor == gone)
            m_anchor.clear();
        m_stack->removeView(gone);
    }
    m_items = next;

    // What the reader sees first is built now: the entries from the bottom up until they fill
    // more than the visible height. The rest follows in later turns of the event loop.
    const int target = int(1.5 * qMax(m_scroller->viewport()->height(), 800));
    const int width = cellWidth();
    int filled = 0;
    for (qsizetype i = m_items.size() - 1; i >= 0 && filled < target; --i) {
        Item &item = m_items[i];
        if (item.waiting)
            build(item);
        if (item.widget)
            filled += item.widget->heightForWidth(width);
    }
    arrange();
    if (waiting() > 0)
        scheduleFill();
    scheduleWebViews();
}

void ChatMessageList::build(Item &item)
{
    item.waiting = false;
    QWidget *content = item.build ? item.build() : nullptr;
    item.build = {};
    if (!content)
        return;
    ++m_built;
    auto *cell = new ChatListCell(content);
    // Made at the width it will have, so its natural size agrees with its height for that
    // width from the start; otherwise the list's first layout after it spreads the difference
    // over every card.
    const int startWidth = cellWidth();
    cell->resize(startWidth, cell->heightForWidth(startWidth));
    item.widget = cell;
    item.view = content;
    const int width = m_stack->width();
    for (ChatRichMessageView *rich : content->findChildren<ChatRichMessageView *>()) {
        item.rich << QPointer<ChatRichMessageView>(rich);
        // The list decides when a reply gets its web view (only near the screen), not the
        // reply's first showing: every card of a long thread is shown, most of them far away.
        rich->releaseWeb();
        if (item.heightKey.isEmpty())
            continue;
        if (const int height = m_heights.value(heightSlot(item.heightKey, width)); height > 0)
            rich->setRememberedHeight(height);
        QPointer<ChatMessageList> self(this);
        const QString heightKey = item.heightKey;
        connect(rich, &ChatRichMessageView::heightChanged, this, [self, heightKey](int height) {
            if (self)
                self->remember(heightKey, self->m_stack->width(), height);
        });
    }
}

int ChatMessageList::cellWidth() const
{
    // What the stack's layout gives each entry: its width less the insets.
    const QMargins insets = m_stack->boxLayout()->contentsMargins();
    return qMax(1, m_stack->width() - insets.left() - insets.right());
}

void ChatMessageList::arrange()
{
    // Showing a card lays the stack out at once, still at its old height: every card would be
    // squeezed a little to make room, then stretched back when the stack grows, which is two
    // layouts of the whole thread for one new card. So the stack's layout waits until the
    // cards are in, and the stack takes its new height before it lays them out.
    QBoxLayout *layout = m_stack->boxLayout();
    layout->setEnabled(false);
    QList<QWidget *> shown = m_stack->arrangedViews();
    int index = 0;
    bool inserted = false;
    for (const Item &item : std::as_const(m_items)) {
        QWidget *view = item.widget;
        if (!view)
            continue;
        if (shown.value(index) != view) {
            m_stack->insertView(index, view);
            shown.removeOne(view);
            shown.insert(index, view);
            inserted = true;
        }
        ++index;
    }
    layout->setEnabled(true);
    if (!inserted)
        return;
    const int width = m_stack->width();
    if (width > 0) {
        const int height = qMax(m_stack->heightForWidth(width), m_scroller->viewport()->height());
        if (height != m_stack->height())
            m_stack->resize(width, height);
    }
    layout->invalidate();
    layout->activate();
}

int ChatMessageList::waiting() const
{
    return int(std::count_if(m_items.cbegin(), m_items.cend(), [](const Item &item) { return item.waiting; }));
}

void ChatMessageList::scheduleFill()
{
    if (m_fillScheduled)
        return;
    m_fillScheduled = true;
    QPointer<ChatMessageList> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        self->m_fillScheduled = false;
        self->fill();
    });
}

void ChatMessageList::fill()
{
    // A slice of the older entries per turn of the event loop, from the bottom up, so the
    // window keeps answering while a long thread is put together.
    QElapsedTimer slice;
    slice.start();
    const int width = cellWidth();
    for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
        Item &item = m_items[i];
        if (!item.waiting)
            continue;
        build(item);
        if (item.widget)
            item.widget->heightForWidth(width);
        if (slice.elapsed() >= fillSliceMs)
            break;
    }
    arrange();
    m_longestFill = qMax(m_longestFill, int(slice.elapsed()));
    if (waiting() > 0)
        scheduleFill();
}

QWidget *ChatMessageList::widget(const QString &key) const
{
    for (const Item &item : m_items) {
        if (item.key == key)
            return item.view;
    }
    return nullptr;
}

QStringList ChatMessageList::keys() const
{
    QStringList result;
    for (const Item &item : m_items)
        result << item.key;
    return result;
}

int ChatMessageList::liveWebViews() const
{
    int live = 0;
    for (const Item &item : m_items) {
        for (const QPointer<ChatRichMessageView> &rich : item.rich)
            live += rich && rich->hasWeb() ? 1 : 0;
    }
    return live;
}

QList<ChatRichMessageView *> ChatMessageList::richViews() const
{
    QList<ChatRichMessageView *> result;
    for (const Item &item : m_items) {
        for (const QPointer<ChatRichMessageView> &rich : item.rich) {
            if (rich)
                result << rich;
        }
    }
    return result;
}

void ChatMessageList::stickToBottom()
{
    m_stick = true;
    m_anchor.clear();
    QScrollBar *bar = m_scroller->verticalScrollBar();
    m_adjusting = true;
    bar->setValue(bar->maximum());
    m_adjusting = false;
}

void ChatMessageList::remember(const QString &heightKey, int width, int height)
{
    if (height > 0)
        m_heights.insert(heightSlot(heightKey, width), height);
}

void ChatMessageList::scheduleWebViews()
{
    if (m_webScheduled)
        return;
    m_webScheduled = true;
    QPointer<ChatMessageList> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            self->m_webScheduled = false;
            self->updateWebViews();
        },
        Qt::QueuedConnection);
}

void ChatMessageList::updateWebViews()
{
    // A hidden list holds on to what it has and makes nothing new.
    if (!m_scroller->isVisible())
        return;
    QWidget *viewport = m_scroller->viewport();
    const int visible = qMax(1, viewport->height());
    const double attachAbove = -attachMargin * visible;
    const double attachBelow = visible + attachMargin * visible;
    const double releaseAbove = -releaseMargin * visible;
    const double releaseBelow = visible + releaseMargin * visible;
    for (const Item &item : std::as_const(m_items)) {
        for (const QPointer<ChatRichMessageView> &rich : item.rich) {
            if (!rich || !rich->wantsWeb())
                continue;
            const int top = rich->mapTo(viewport, QPoint(0, 0)).y();
            const int bottom = top + rich->height();
            if (bottom > attachAbove && top < attachBelow) {
                if (!rich->hasWeb())
                    rich->attachWeb();
            } else if ((bottom < releaseAbove || top > releaseBelow) && rich->hasWeb()) {
                rich->releaseWeb();
            }
        }
    }
}

void ChatMessageList::rangeChanged(int, int maximum)
{
    QScrollBar *bar = m_scroller->verticalScrollBar();
    m_adjusting = true;
    if (m_stick)
        bar->setValue(maximum);
    else if (m_anchor)
        bar->setValue(m_anchor->y() - m_anchorOffset);
    m_adjusting = false;
    scheduleWebViews();
}

void ChatMessageList::valueChanged(int value)
{
    if (!m_adjusting) {
        m_stick = value >= m_scroller->verticalScrollBar()->maximum() - bottomSlack;
        rememberAnchor();
    }
    scheduleWebViews();
}

void ChatMessageList::rememberAnchor()
{
    // The first entry that reaches into the visible part; entries are in order from the top.
    const int value = m_scroller->verticalScrollBar()->value();
    for (const Item &item : std::as_const(m_items)) {
        if (item.widget && item.widget->y() + item.widget->height() > value) {
            m_anchor = item.widget;
            m_anchorOffset = item.widget->y() - value;
            return;
        }
    }
    m_anchor.clear();
}

bool ChatMessageList::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == m_scroller->viewport() && event->type() == QEvent::Resize)
        || (watched == m_scroller && event->type() == QEvent::Show))
        scheduleWebViews();
    return QObject::eventFilter(watched, event);
}
