#pragma once

#include <QLayout>
#include <QList>

// Lays every view it holds over the whole container, each inset by its own margin on all
// four sides. Views pinned into the same container overlap, the later one above.
class PinLayout final : public QLayout {
    Q_OBJECT
public:
    explicit PinLayout(QWidget *container);
    ~PinLayout() override;

    void pin(QWidget *view, int inset);
    int insetOf(const QWidget *view) const;

    void addItem(QLayoutItem *item) override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    QSize maximumSize() const override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect &rect) override;

private:
    struct Entry {
        QLayoutItem *item;
        int inset;
    };
    QList<Entry> m_entries;
};
