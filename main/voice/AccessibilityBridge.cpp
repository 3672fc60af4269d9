#include "AccessibilityBridge.h"

#include "platform/Clipboard.h"
#include "platform/SyntheticPaste.h"

#include <QCoreApplication>
#include <QTimer>

const QString AccessibilityBridge::copiedSentence = QStringLiteral("已复制。回到输入框粘贴，由你发送。");
const QString AccessibilityBridge::changedSentence = QStringLiteral("原输入位置或草稿已改变，文字已复制，未覆盖。");
const QString AccessibilityBridge::pastedSentence = QStringLiteral("已向原输入框粘贴，文字保留在剪贴板。由你发送。");
const QString AccessibilityBridge::manualSentence = QStringLiteral("已复制，请手动粘贴。");

QString AccessibilityBridge::writtenSentence(const QString &source)
{
    return QStringLiteral("已填入 ") + source + QStringLiteral("，由你发送。");
}

const QStringList AccessibilityBridge::refusedApplications = {
    // Lock screens and greeters. GNOME draws its unlock dialog inside the shell itself.
    QStringLiteral("gnome-shell"), QStringLiteral("gnome-screensaver"), QStringLiteral("mate-screensaver"),
    QStringLiteral("cinnamon-screensaver"), QStringLiteral("xscreensaver"), QStringLiteral("light-locker"),
    QStringLiteral("kscreenlocker_greet"), QStringLiteral("i3lock"), QStringLiteral("swaylock"),
    QStringLiteral("slock"), QStringLiteral("xsecurelock"), QStringLiteral("xlock"),
    QStringLiteral("lightdm*"), QStringLiteral("gdm*"), QStringLiteral("sddm*"),
    // Password and keyring prompts.
    QStringLiteral("gcr-prompter"), QStringLiteral("org.gnome.keyring.systemprompter"),
    QStringLiteral("org.gnome.keyring.privateprompter"), QStringLiteral("pinentry*"), QStringLiteral("polkit*"),
    QStringLiteral("lxpolkit"), QStringLiteral("mate-polkit"), QStringLiteral("xfce-polkit"),
    QStringLiteral("ssh-askpass*"), QStringLiteral("x11-ssh-askpass"), QStringLiteral("ksshaskpass"),
    QStringLiteral("kwalletd*"),
    // The keyring managers.
    QStringLiteral("seahorse"), QStringLiteral("org.gnome.seahorse.application"),
    QStringLiteral("kwalletmanager5"), QStringLiteral("kwalletmanager"), QStringLiteral("org.kde.kwalletmanager5"),
};

AccessibilityBridge::AccessibilityBridge(Platform platform, Self self)
    : AccessibilityBridge(
          platform, std::move(self), systemClock(), [] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds delay, std::function<void()> job) {
              QTimer::singleShot(delay, QCoreApplication::instance(), std::move(job));
          })
{
}

AccessibilityBridge::AccessibilityBridge(Platform platform, Self self, Clock clock, SteadyClock steady,
                                         Scheduler scheduler)
    : m_platform(platform), m_self(std::move(self)), m_clock(std::move(clock)), m_steady(std::move(steady)),
      m_scheduler(std::move(scheduler))
{
}

AccessibilityBridge::~AccessibilityBridge() = default;

bool AccessibilityBridge::allowed() const
{
    return m_platform.accessibility.trusted();
}

void AccessibilityBridge::request()
{
    m_platform.accessibility.requestTrust();
}

void AccessibilityBridge::copy(const QString &text)
{
    m_platform.clipboard.setText(text);
}

std::shared_ptr<AccessibleText> AccessibilityBridge::focused(const RunningApplication &application)
{
    // Never ask this process itself: the question would wait on the thread that asks it.
    if (application.pid == m_self.pid)
        return nullptr;
    return m_platform.accessibility.focusedElement(application);
}

bool AccessibilityBridge::safe(AccessibleText &element)
{
    switch (element.role()) {
    case TextRole::TextField:
    case TextRole::TextArea:
    case TextRole::ComboBox:
        return element.editable();
    case TextRole::Password:
    case TextRole::Terminal:
    case TextRole::Other:
        return false;
    }
    return false;
}

bool AccessibilityBridge::refused(const RunningApplication &application) const
{
    const auto matches = [](const QString &name) {
        if (name.isEmpty())
            return false;
        const QString lower = name.toLower();
        for (const QString &entry : refusedApplications) {
            if (entry.endsWith(u'*') ? lower.startsWith(entry.chopped(1)) : lower == entry)
                return true;
        }
        return false;
    };
    return matches(application.identifier) || matches(application.executable);
}

std::optional<InputTarget> AccessibilityBridge::capture()
{
    if (!m_platform.accessibility.trusted())
        return std::nullopt;
    std::optional<RunningApplication> front = m_platform.windows.frontmost();
    if (!front)
        return std::nullopt;
    // X11 has no window that can be typed into without becoming the active one: after a
    // click into the panel it is in front, yet the user's field is still the one under it.
    if (front->pid == m_self.pid && m_self.standsAside && m_self.standsAside(front->window)) {
        front = m_platform.windows.frontmostOtherThan(m_self.pid);
        if (!front)
            return std::nullopt;
    }
    // This program's own windows: by process, and by identifier (two absent ones are equal).
    if (front->pid == m_self.pid || front->identifier == m_self.identifier)
        return std::nullopt;
    if (refused(*front))
        return std::nullopt;
    const std::shared_ptr<AccessibleText> element = focused(*front);
    if (!element || !safe(*element))
        return std::nullopt;
    const std::optional<QString> value = element->value();
    if (!value || value->size() > maximumValueLength)
        return std::nullopt;
    TextRange selection{value->size(), 0};
    if (const std::optional<TextSpan> span = element->selection())
        selection = TextRange{span->location, span->length};
    if (!InputMerge::merge(*value, selection, QString()))
        return std::nullopt;
    return InputTarget{*front, element, *value, selection, m_clock(), m_steady()};
}

void AccessibilityBridge::insert(const QString &text, const std::optional<InputTarget> &target,
                                 std::function<void(const QString &)> completion)
{
    const bool copyOnly = !target || !target->element || !m_platform.accessibility.trusted()
        || m_steady() - target->capturedAt >= maximumAge || !m_platform.windows.running(target->application);
    if (copyOnly) {
        copy(text);
        if (completion)
            completion(copiedSentence);
        return;
    }
    m_platform.windows.activate(target->application);
    // Nothing cancels the re-check; once the bridge is gone it has nobody left to ask.
    std::weak_ptr<int> alive = m_alive;
    m_scheduler(settleDelay, [this, alive, text, target = *target, completion = std::move(completion)] {
        if (alive.expired())
            return;
        QString sentence;
        try {
            sentence = recheckAndWrite(text, target);
        } catch (...) {
            // A platform call that failed unexpectedly: the field is left as it is.
            copy(text);
            sentence = changedSentence;
        }
        if (completion) {
            const auto done = completion;
            done(sentence);
        }
    });
}

QString AccessibilityBridge::recheckAndWrite(const QString &text, const InputTarget &target)
{
    const auto changed = [&] {
        copy(text);
        return changedSentence;
    };
    const std::optional<RunningApplication> front = m_platform.windows.frontmost();
    if (!front || front->pid != target.application.pid)
        return changed();
    const std::shared_ptr<AccessibleText> element = focused(target.application);
    if (!element || !safe(*element) || !element->sameElement(*target.element))
        return changed();
    const std::optional<QString> value = element->value();
    if (!value || *value != target.original)
        return changed();
    const std::optional<TextSpan> span = element->selection();
    if (!span || span->location != target.selection.location || span->length != target.selection.length)
        return changed();
    const std::optional<MergeResult> merged = InputMerge::merge(*value, target.selection, text);
    if (!merged || merged->text.size() > maximumValueLength)
        return changed();

    // Some applications report success without taking the text, and a call that ran out of
    // time may still have been applied: the field's text read back is what counts.
    const AccessibleText::WriteResult written = element->setValue(merged->text);
    const std::optional<QString> after = element->value();
    if (after && *after == merged->text) {
        element->setCaret(merged->caret.location);
        return writtenSentence(target.source());
    }
    // Pasting over a write that may still land would insert the text twice.
    if (after && *after == target.original && written != AccessibleText::WriteResult::Unknown) {
        copy(text);
        return m_platform.paste.paste() ? pastedSentence : manualSentence;
    }
    return changed();
}
