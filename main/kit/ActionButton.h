#pragma once

#include <QAbstractButton>
#include <functional>

// The application's only button style: a 44-pixel pill, filled forest (primary) or soft
// (secondary), with an optional symbol at the leading edge. A click runs the stored action.
//
// The title is kept and painted by the button itself, never passed to setText(), so an "&"
// in a title (a source name, a file name) shows as typed and makes no keyboard shortcut.
// The action may hide the button and deleteLater() it (pages rebuild themselves from a
// click); it must never delete it directly.
class ActionButton final : public QAbstractButton {
    Q_OBJECT
public:
    explicit ActionButton(const QString &title, bool primary = false, const QString &symbol = QString(),
                          std::function<void()> action = {}, QWidget *parent = nullptr);

    static constexpr int pillHeight = 44;
    static constexpr int pillMinimumWidth = 96;
    static constexpr qreal cornerRadius = 13;
    static constexpr qreal disabledAlpha = 0.45;

    QString title() const { return m_title; }
    void setTitle(const QString &title);
    bool isPrimary() const { return m_primary; }
    bool hasSymbol() const { return !m_symbol.isEmpty(); }
    QString symbol() const { return m_symbol; }
    void setAction(std::function<void()> action) { m_action = std::move(action); }

    // A plain on/off state the owner may set and read; it does not change the drawing.
    bool state() const { return m_state; }
    void setState(bool on) { m_state = on; }

    // Runs the action, as a click does.
    void invoke();

    // max(96, title width + 58 with a symbol or + 32 without) × 44.
    QSize sizeHint() const override;
    // A button may be squeezed down to 96 wide; the title is then cut with an ellipsis.
    QSize minimumSizeHint() const override;

    // Where the title is drawn, and how much of it fits, for the current size.
    QRectF titleRect() const;
    QString visibleTitle() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor titleColor() const;

    QString m_title;
    bool m_primary;
    QString m_symbol;
    std::function<void()> m_action;
    bool m_state = false;
};
