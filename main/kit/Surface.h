#pragma once

#include "Palette.h"

#include <QWidget>

// The rounded card behind every grouped block: a filled rounded rectangle, with an optional
// light rim (the "soft shadow" look of cards). Children are laid out by the caller, usually
// with pin() or card().
class Surface final : public QWidget {
    Q_OBJECT
public:
    explicit Surface(const QColor &color = Palette::warmWhite(), qreal radius = 22, bool shadow = false,
                     QWidget *parent = nullptr);

    QColor fill() const { return m_fill; }
    qreal radius() const { return m_radius; }
    bool softShadow() const { return m_softShadow; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const QColor m_fill;
    const qreal m_radius;
    const bool m_softShadow;
};
