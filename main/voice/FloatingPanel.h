#pragma once

#include <QPoint>
#include <QSize>
#include <QWidget>

// The input panel's window: frameless, above other windows, on every desktop, and shown
// without taking the keyboard focus, so the application the user speaks into keeps it.
//
// It refuses the focus until the user clicks into one of the areas given to
// takeFocusOnClick() (the editor): from then on it may be activated and typed into, until
// refuseFocus() is called again (a new session, or listening starts).
class FloatingPanel final : public QWidget {
    Q_OBJECT
public:
    // Holds `content` over its whole area; the corners `content` leaves unpainted stay
    // see-through, or, where the desktop cannot show that, are cut off along `cornerRadius`.
    explicit FloatingPanel(QWidget *content, int cornerRadius = 0, QWidget *parent = nullptr);

    // The window's bottom-left corner; y is the first row below the window.
    QPoint bottomLeft() const;
    // Moves the window so that its bottom-left corner is at `point`, size unchanged.
    void placeBottomLeft(const QPoint &point);
    // Resizes the window to exactly `size`, keeping its bottom-left corner.
    void setContentSize(const QSize &size);

    // Shows and raises the window without activating it.
    void orderFront();
    void orderOut();

    // Whether the window system may give this window the keyboard focus.
    bool acceptsFocus() const;
    void refuseFocus();
    void allowFocus();
    // A mouse press in `area` lets the window take the focus and asks for it.
    void takeFocusOnClick(QWidget *area);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setAcceptsFocus(bool accepts);
    // Asks an X11 window manager to show the window on every desktop.
    void stickToAllDesktops();

    int m_cornerRadius = 0;
    // Asked again each time the window is shown: a compositor may start or stop meanwhile.
    bool m_composited = true;
};
