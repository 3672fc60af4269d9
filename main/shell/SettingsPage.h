#pragma once

#include "WorkspaceController.h"
#include "store/NativeSession.h"
#include "store/Timestamp.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class LocalStore;
class ShellServices;

// What the settings page asks of the desktop: the permission probes
// and requests, the save dialog of the export, the file manager and the clock that decides
// whether the stored session is still current. A member left empty uses the desktop's own.
struct SettingsDesktop {
    std::function<bool()> microphoneAllowed;
    std::function<bool()> recognitionAllowed;
    // The completion runs once, later, on the main thread.
    std::function<void(std::function<void()> completion)> requestSpeech;
    std::function<bool()> inputAssistanceAllowed;
    std::function<void()> requestInputAssistance;
    // Asks, modally, where the export goes, offering `suggestedName`; nothing when the user
    // cancels.
    std::function<std::optional<QString>(QWidget *parent, const QString &suggestedName)> chooseExportFile;
    // Shows the folder in the file manager.
    std::function<void(const QString &directory)> openDirectory;
    Clock clock;

    // The desktop's own save dialog, file manager and clock; the probes stay empty.
    static SettingsDesktop system();
    // Every empty member taken from `defaults`.
    SettingsDesktop completedWith(const SettingsDesktop &defaults) const;
};

// What the settings page's buttons ask of the application.
struct SettingsActions {
    // The stored device session, whatever its expiry.
    std::function<std::optional<NativeSession>()> session;
    // Ends an open input session, which would keep dictating with the old preferences.
    std::function<void()> endInput;
    std::function<void()> connectCloud;
    std::function<void()> disconnectCloud;
    std::function<void()> openWeb;
    std::function<void()> allowNotifications;
};

// A row of mutually exclusive choices of which at most one is selected (none until one is
// chosen or set). A click or the arrow keys select; reading the choice is left to its owner.
class SegmentedChoice final : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedChoice(const QStringList &segments, QWidget *parent = nullptr);

    QStringList segments() const { return m_segments; }
    int selectedIndex() const { return m_selected; }
    // An index outside the segments clears the selection.
    void setSelectedIndex(int index);
    // Where each segment is drawn and answers clicks.
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int segmentHeight = 28;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QStringList m_segments;
    int m_selected = -1;
};

// The settings page: permissions, the speech and input preferences, the account and the
// local data. It keeps no state of its own: every render builds its controls from the
// stored settings, and the preferences take effect only when "保存偏好" is pressed (the
// workspace does not rebuild this page on store changes, so nothing resets what the user is
// editing).
namespace SettingsPage {

inline const QString key = QStringLiteral("settings");
inline const QString savedText = QStringLiteral("偏好已保存。");
inline const QString exportFileName = QStringLiteral("Tavi-Quil-records.json");
// Custom words kept by a save, in user-perceived characters.
constexpr qsizetype customWordsLimit = 10000;

// Stored values and what the segments show, in segment order.
const QStringList &dictationStyles(); // "natural", "formal", "concise"
const QStringList &styleTitles();     // "自然", "正式", "简洁"
const QStringList &languageTitles();  // "中文", "English"

// The segment a stored value selects: the language's first segment for codes beginning with
// "zh", else the second; the style's position, or the first for a style not in the list.
int languageSegment(const QString &language);
int styleSegment(const QString &style);
// What a selected segment stores; no selection (-1) counts as the first segment.
QString languageForSegment(int segment);
QString styleForSegment(int segment);

// The page for the workspace that `workspace` returns when the page is built. Its buttons
// hold `app` (the owner of the store and the services) and the workspace weakly and do
// nothing once either is gone.
PageContribution page(LocalStore &store, ShellServices &shell, QObject &app,
                      std::function<WorkspaceController *()> workspace, const SettingsActions &actions,
                      const SettingsDesktop &desktop = {});

}
