#pragma once

#include <QColor>
#include <QHash>
#include <QLabel>

// A label of the chat's cards: plain text, wrapping, like the design kit's labels, but it
// remembers its height for each width it was asked about. A long thread asks each label for
// its height several times per layout, and every answer of a plain QLabel lays the whole text
// out again.
class ChatLabel final : public QLabel {
    Q_OBJECT
public:
    ChatLabel(const QString &text, int size, const QColor &color, bool serif = false);

    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void changeEvent(QEvent *event) override;

private:
    mutable QHash<int, int> m_heights;
    mutable QSize m_hint;
};
