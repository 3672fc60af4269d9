#include "chatpage/ChatRichMessageView.h"

#include <QLabel>
#include <QVBoxLayout>

// Placeholder until the web rendering lands: the plain label only.
struct ChatRichMessageView::Web {};

ChatRichMessageView::ChatRichMessageView(const QString &text, const QString &resources,
                                         std::function<void(const QUrl &)> openLink, QWidget *parent)
    : QWidget(parent), m_original(text), m_folder(resources), m_openLink(std::move(openLink))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_plain = new QLabel(text, this);
    m_plain->setTextFormat(Qt::PlainText);
    m_plain->setWordWrap(true);
    m_plain->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_plain);
}

ChatRichMessageView::~ChatRichMessageView() = default;

bool ChatRichMessageView::hasWeb() const { return m_web != nullptr; }
void ChatRichMessageView::setRememberedHeight(int) {}
void ChatRichMessageView::attachWeb() {}
void ChatRichMessageView::releaseWeb() {}
void ChatRichMessageView::measure(const QString &) {}
