#pragma once

#include "chat/ChatActions.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

// The chat's modal alert with a text to read: the complete action before it is approved, or a
// synced mail before it is quoted. The text is outside material and is only ever shown as
// plain text, read-only, in a scrolling view of 510 × 280. Escape and closing the window count
// as the second button; only the first one accepts.
class ChatReviewDialog final : public QDialog {
    Q_OBJECT
public:
    explicit ChatReviewDialog(const ChatAlert &alert, QWidget *parent = nullptr);

    // Runs the alert modally; true only when its accepting button was chosen.
    static bool run(const ChatAlert &alert, QWidget *parent = nullptr);

    QLabel *message() const { return m_message; }
    QPlainTextEdit *detail() const { return m_detail; }
    // Null when the alert has only its closing button.
    QPushButton *acceptButton() const { return m_accept; }
    QPushButton *cancelButton() const { return m_cancel; }

    // Longest heading shown (a mail's subject is the service's text, of any length).
    static constexpr qsizetype messageGraphemes = 200;

private:
    QLabel *m_message = nullptr;
    QPlainTextEdit *m_detail = nullptr;
    QPushButton *m_accept = nullptr;
    QPushButton *m_cancel = nullptr;
};
