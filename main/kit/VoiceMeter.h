#pragma once

#include <QWidget>

// The input panel's level bar: a faint forest track with an olive fill whose width follows
// the level (0…1; values outside are clamped when drawn).
class VoiceMeter final : public QWidget {
    Q_OBJECT
public:
    explicit VoiceMeter(QWidget *parent = nullptr);

    double doubleValue() const { return m_value; }
    void setDoubleValue(double value);

    // The width of the olive fill for a level on a bar of the given width.
    static qreal filledWidth(double value, qreal barWidth);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_value = 0;
};
