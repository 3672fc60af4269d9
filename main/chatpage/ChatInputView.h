#pragma once

#include <QPlainTextEdit>
#include <functional>

// The chat's composer: plain text only, with its prompt drawn while empty. Return sends;
// Shift+Return breaks the line, the keypad's Enter key types as usual, and a Return that
// arrives while an input method is still composing never sends (the composition is not in
// the text yet, so sending would lose it).
class ChatInputView final : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ChatInputView(QWidget *parent = nullptr);

    static QString placeholder();
    // Top-left of the prompt, in this widget's coordinates.
    static QPoint placeholderOrigin() { return QPoint(14, 12); }

    // Run when Return asks to send; without it Return types a line break.
    std::function<void()> onSend;

    // Whether an input method shows text it has not committed yet.
    bool composing() const { return m_composing; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;

private:
    bool m_composing = false;
};
