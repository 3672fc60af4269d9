#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>

class QLabel;

// The toast: one sentence in a small floating panel that never takes focus from the window
// the user is working in, and goes away by itself.
class ToastPanel final : public QWidget {
    Q_OBJECT
public:
    explicit ToastPanel(const QString &text);

    static constexpr QSize panelSize{440, 88};
    static constexpr int cornerRadius = 18;
    QString text() const;
    QLabel *textLabel() const { return m_label; }

private:
    QLabel *m_label;
};

// Shows the application's toasts, one at a time: a new one replaces the one on screen at
// once, and each goes away four seconds after it appeared. An older toast's timer never
// touches a newer toast.
class Toaster final {
public:
    // Runs `work` after `delay` unless `context` is gone by then (tests step time by hand).
    using Scheduler = std::function<void(std::chrono::milliseconds delay, QObject *context, std::function<void()> work)>;

    explicit Toaster(Scheduler scheduler = {});
    ~Toaster();
    Toaster(const Toaster &) = delete;
    Toaster &operator=(const Toaster &) = delete;

    void show(const QString &text);
    // The toast shown last, while it is still on screen.
    ToastPanel *current() const;

    static constexpr std::chrono::milliseconds lifetime{4000};
    // Centred across the available area, 28 pixels above its bottom edge.
    static QPoint placement(const QRect &availableArea);

private:
    Scheduler m_schedule;
    QPointer<ToastPanel> m_toast;
};
