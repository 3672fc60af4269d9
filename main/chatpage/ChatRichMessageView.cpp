#include "chatpage/ChatRichMessageView.h"

#include "chat/ChatPresentation.h"
#include "chatpage/ChatLabel.h"
#include "chatpage/ChatRichEngine.h"
#include "chatpage/ChatRichPolicy.h"
#include "kit/Palette.h"

#include <QChildEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QApplication>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

namespace {

// The height of the hidden web view until the page has reported one.
constexpr int loadingHeight = 44;
class RichPage final : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;
    std::function<bool(const QUrl &, NavigationType)> decide;

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool) override
    {
        return decide ? decide(url, type) : false;
    }
    // Nothing the page does opens a window: not a script, not a middle click, not the menu.
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
};

}

struct ChatRichMessageView::Web {
    QWebEngineView *view = nullptr;
    RichPage *page = nullptr;
    // A steady clock for the gestures.
    QElapsedTimer clock;
    ChatRichPolicy::Gestures gestures;
};

ChatRichMessageView::ChatRichMessageView(const QString &text, const QString &resources,
                                         std::function<void(const QUrl &)> openLink, QWidget *parent)
    : QWidget(parent), m_original(text), m_openLink(std::move(openLink))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // A ChatLabel, like the user's own messages: a plain QLabel that is selectable measures
    // its whole text again each time the list asks for its height, several times per reply.
    m_plain = new ChatLabel(text, 15, Palette::forest());
    m_plain->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_plain);
    m_placeholder = new QWidget(this);
    m_placeholder->hide();
    layout->addWidget(m_placeholder);

    if (ChatPresentation::usesMarkdown(text)) {
        m_folder = ChatRichEngine::pageFolder(resources.isEmpty() ? ChatRichEngine::applicationResources() : resources);
        if (!m_folder.isEmpty()) {
            m_wantsWeb = true;
            m_entry = QUrl::fromLocalFile(m_folder + QStringLiteral("/index.html"));
        }
    }
}

ChatRichMessageView::~ChatRichMessageView()
{
    if (m_web) {
        m_web->page->decide = nullptr;
        disconnect(m_web->page, nullptr, this, nullptr);
        delete m_web;
        m_web = nullptr;
    }
}

bool ChatRichMessageView::hasWeb() const { return m_web != nullptr; }

QWebEngineView *ChatRichMessageView::webView() const { return m_web ? m_web->view : nullptr; }

void ChatRichMessageView::setRememberedHeight(int height)
{
    if (!m_wantsWeb)
        return;
    m_rememberedHeight = height > 0 ? qBound(ChatRichPolicy::minimumHeight, height, ChatRichPolicy::maximumHeight) : 0;
    if (!m_rendered)
        rest();
}

void ChatRichMessageView::rest()
{
    const int keep = m_renderedHeight > 0 ? m_renderedHeight : m_rememberedHeight;
    if (keep > 0) {
        m_plain->hide();
        m_placeholder->setFixedHeight(keep);
        m_placeholder->show();
    } else {
        m_placeholder->hide();
        m_plain->show();
    }
}

void ChatRichMessageView::attachWeb()
{
    if (!m_wantsWeb || m_web)
        return;
    ChatRichEngine::allowFolder(m_folder);
    m_web = new Web;
    m_web->clock.start();
    m_web->view = new QWebEngineView(this);
    m_web->page = new RichPage(ChatRichEngine::profile(), m_web->view);
    m_web->page->setUrlRequestInterceptor(ChatRichEngine::pageGuard(m_folder, m_web->page));
    m_web->page->setBackgroundColor(Qt::transparent);
    m_web->view->setPage(m_web->page);
    m_web->view->setAttribute(Qt::WA_TranslucentBackground);
    m_web->view->hide();
    // Hidden, it is outside the layout: give it the width it will have, so the page measures
    // its text at the right width before it is shown.
    m_web->view->setFixedHeight(loadingHeight);
    m_web->view->resize(width(), loadingHeight);
    layout()->addWidget(m_web->view);

    // Clicks and key presses reach the engine through the view's render child, which comes
    // and goes with the page's renderer.
    m_web->view->installEventFilter(this);
    for (QObject *child : m_web->view->children())
        watchInput(child);

    QPointer<ChatRichMessageView> self(this);
    m_web->page->decide = [self](const QUrl &url, QWebEnginePage::NavigationType type) {
        return self ? self->navigate(url, int(type)) : false;
    };
    connect(m_web->page, &QWebEnginePage::loadFinished, this, &ChatRichMessageView::loaded);
    connect(m_web->page, &QWebEnginePage::titleChanged, this, &ChatRichMessageView::measure);
    m_web->page->load(m_entry);
}

void ChatRichMessageView::releaseWeb()
{
    if (!m_web)
        return;
    Web *web = m_web;
    m_web = nullptr;
    web->page->decide = nullptr;
    disconnect(web->page, nullptr, this, nullptr);
    web->view->removeEventFilter(this);
    for (QObject *child : web->view->children())
        child->removeEventFilter(this);
    layout()->removeWidget(web->view);
    web->view->hide();
    web->view->deleteLater();
    delete web;
    m_rendered = false;
    rest();
}

void ChatRichMessageView::measure(const QString &report)
{
    const std::optional<int> height = ChatRichPolicy::parseReport(report);
    if (!height || !m_web)
        return;
    if (!ChatRichPolicy::drawable(*height, devicePixelRatioF())) {
        // Too tall for the engine to draw: the whole reply as plain text beats a black block
        // (or, past the height limit, a cut-off page). It stays plain from now on.
        releaseWeb();
        m_wantsWeb = false;
        m_renderedHeight = 0;
        m_rememberedHeight = 0;
        rest();
        return;
    }
    const bool changed = !m_rendered || *height != m_renderedHeight;
    m_rendered = true;
    m_renderedHeight = *height;
    m_web->view->setFixedHeight(*height);
    m_plain->hide();
    m_placeholder->hide();
    m_web->view->show();
    if (changed)
        emit heightChanged(*height);
}

void ChatRichMessageView::loaded(bool ok)
{
    if (!m_web)
        return;
    if (!ok) {
        // The page did not load: the label stays, and takes back any place kept for the web view.
        if (!m_rendered) {
            m_rememberedHeight = 0;
            rest();
        }
        return;
    }
    const QByteArray arguments =
        QJsonDocument(QJsonArray{m_original, ChatRichPolicy::revision, 1}).toJson(QJsonDocument::Compact);
    const QString script = QStringLiteral("window.TaviRich.render.apply(null,") + QString::fromUtf8(arguments)
        + QStringLiteral(")");
    QPointer<ChatRichMessageView> self(this);
    QPointer<QWebEnginePage> page(m_web->page);
    m_web->page->runJavaScript(script, QWebEngineScript::MainWorld, [self, page](const QVariant &result) {
        if (!self || !self->m_web || self->m_web->page != page)
            return;
        const QVariant height = result.typeId() == QMetaType::QVariantMap ? result.toMap().value(QStringLiteral("height"))
                                                                          : QVariant();
        const int type = height.typeId();
        if (type == QMetaType::Double || type == QMetaType::Int || type == QMetaType::LongLong
            || type == QMetaType::UInt || type == QMetaType::ULongLong) {
            self->measure(QStringLiteral("tavi-rich:%1:").arg(ChatRichPolicy::revision)
                          + QString::number(height.toDouble(), 'g', 12));
        } else if (!self->m_rendered) {
            // The page failed to render: the reply stays readable as plain text.
            self->m_rememberedHeight = 0;
            self->rest();
        }
    });
}

bool ChatRichMessageView::navigate(const QUrl &url, int type)
{
    const bool link = type == QWebEnginePage::NavigationTypeLinkClicked;
    bool userActed = false;
    if (link && m_web) {
        // One click opens at most one link, whatever a script does after it.
        userActed = m_web->gestures.take(m_web->clock.elapsed());
    }
    const ChatRichPolicy::Decision decision = ChatRichPolicy::decide(
        url, link ? ChatRichPolicy::Navigation::Link : ChatRichPolicy::Navigation::Other, userActed, m_entry);
    if (decision.openExternal && m_openLink) {
        // Outside the engine's callback: the opener may do anything, even drop this view.
        QPointer<ChatRichMessageView> self(this);
        QTimer::singleShot(0, this, [self, url] {
            if (!self || !self->m_openLink)
                return;
            const std::function<void(const QUrl &)> open = self->m_openLink;
            open(url);
        });
    }
    return decision.allow;
}

void ChatRichMessageView::watchInput(QObject *child)
{
    if (child && child->isWidgetType()) {
        child->removeEventFilter(this);
        child->installEventFilter(this);
    }
}

bool ChatRichMessageView::eventFilter(QObject *watched, QEvent *event)
{
    if (m_web) {
        if (watched == m_web->view) {
            if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished)
                watchInput(static_cast<QChildEvent *>(event)->child());
        } else if (watched->parent() == m_web->view) {
            switch (event->type()) {
            case QEvent::MouseButtonRelease:
                // The page's click comes with the release: one click, one gesture.
                if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
                    m_web->gestures.note(m_web->clock.elapsed());
                break;
            case QEvent::Wheel:
                return passWheelUp(static_cast<QWheelEvent *>(event));
            case QEvent::KeyPress: {
                const int key = static_cast<QKeyEvent *>(event)->key();
                if (key == Qt::Key_Return || key == Qt::Key_Enter)
                    m_web->gestures.note(m_web->clock.elapsed());
                break;
            }
            default:
                break;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool ChatRichMessageView::passWheelUp(QWheelEvent *wheel)
{
    // The page is exactly as tall as its content and never scrolls up or down, yet the engine
    // keeps every wheel turn over it, so the message list would stop scrolling under the
    // pointer (and Ctrl+wheel would zoom the page away from its measured height). Vertical
    // turns go to the list; sideways ones stay with the page for its wide tables.
    const QPoint angle = wheel->angleDelta();
    const QPoint pixels = wheel->pixelDelta();
    const bool vertical = qAbs(angle.y()) + qAbs(pixels.y()) >= qAbs(angle.x()) + qAbs(pixels.x());
    if (!vertical && !(wheel->modifiers() & Qt::ControlModifier))
        return false;
    // Qt hands a wheel event that was sent, not received, to its receiver only; walk up to
    // the widget that takes it, as Qt does with the user's own.
    for (QWidget *up = parentWidget(); up; up = up->parentWidget()) {
        QWheelEvent copy(up->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(), pixels, angle,
                         wheel->buttons(), wheel->modifiers() & ~Qt::ControlModifier, wheel->phase(), wheel->inverted(),
                         wheel->source());
        QApplication::sendEvent(up, &copy);
        if (copy.isAccepted() || up->isWindow())
            break;
    }
    return true;
}

void ChatRichMessageView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_web && m_web->view->isHidden())
        m_web->view->resize(width(), loadingHeight);
}
