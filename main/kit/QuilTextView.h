#pragma once

#include <QPlainTextEdit>

// The plain-text editor of the input panel and the memory dialog. While it is empty it
// shows its prompt in faded muted text.
class QuilTextView final : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit QuilTextView(QWidget *parent = nullptr);

    static QString placeholder();
    // Top-left of the prompt, in this widget's coordinates.
    static QPoint placeholderOrigin() { return QPoint(10, 14); }

    // Space around the text: it starts `horizontal` + 5 px from the left (the usual line
    // padding) and `vertical` px from the top.
    void setTextInset(int horizontal, int vertical);

protected:
    void paintEvent(QPaintEvent *event) override;
};
