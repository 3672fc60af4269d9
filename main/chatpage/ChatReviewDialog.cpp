/*
 * Builds the chat's modal review alert from a ChatAlert: a shortened heading, an informative line,
 * an optional read-only detail view, and one or two buttons. run() makes the dialog on the stack,
 * runs it modally and reports whether it was accepted.
 */
#include "ChatReviewDialog.h"

#include "kit/Palette.h"
#include "kit/ViewFactory.h"
#include "store/TextUnits.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Doubling each ampersand makes Qt show it as text, so "Save & send" becomes "Save && send" and
// still reads "Save & send".
QString buttonText(const QString &title)
{
    // A title never makes a keyboard shortcut.
    return QString(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

ChatReviewDialog::ChatReviewDialog(const ChatAlert &alert, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Tavi Quil"));
    setModal(true);
    QString heading = TextUnits::firstGraphemes(alert.message, messageGraphemes);
    // The ellipsis is added only when the cut really dropped text; a heading within the limit
    // stays as it is.
    if (heading.size() < alert.message.size())
        heading += QStringLiteral("…");
    m_message = label(heading, 15, Palette::forest(), false, QFont::DemiBold);
    m_message->setAccessibleName(QStringLiteral("chat-review-message"));
    QLabel *informative = label(alert.informative, 13, Palette::muted());

    m_detail = new QPlainTextEdit;
    m_detail->setReadOnly(true);
    m_detail->setPlainText(alert.detail);
    m_detail->setFont(Palette::system(13));
    m_detail->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_detail->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_detail->setFixedSize(510, 280);
    m_detail->setAccessibleName(QStringLiteral("chat-review-detail"));

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(buttonText(alert.cancel));
    // The cancel button never takes the default role when it has focus, so Return stays with the
    // accept button.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_cancel);
    // With no accept text, m_accept stays null and the alert has only its closing button.
    if (!alert.accept.isEmpty()) {
        m_accept = new QPushButton(buttonText(alert.accept));
        m_accept->setDefault(true);
        connect(m_accept, &QPushButton::clicked, this, &QDialog::accept);
        buttons->addWidget(m_accept);
    }

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(10);
    layout->addWidget(m_message);
    layout->addWidget(informative);
    // An alert without a text to read (the mailbox's) is the question alone.
    if (!alert.detail.isEmpty())
        layout->addWidget(m_detail);
    else
        m_detail->hide();
    layout->addLayout(buttons);
}

bool ChatReviewDialog::run(const ChatAlert &alert, QWidget *parent)
{
    ChatReviewDialog dialog(alert, parent);
    // Accepted also needs an accept button, so a closing-only alert always returns false.
    return dialog.exec() == QDialog::Accepted && dialog.m_accept;
}
