#pragma once

#include "store/Records.h"
#include "voice/InputTarget.h"
#include "voice/QuilMode.h"
#include "voice/QuilPanelHost.h"

#include <QList>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

class ActionButton;
class FloatingPanel;
class QLabel;
class QuilTextView;
class StackView;
class Surface;
class VoiceMeter;
class QWidget;

// The floating input panel: the small window that comes up over any application for one
// input session. It shows live dictation, lets the user edit the text, switch between
// filling the other application's field and handing a task to Tavi, attach the selection
// the other application had, keep the text as a memory, and submit.
//
// One panel lives as long as the controller; it is built once and every session reuses it
// (show() resets it). Two layouts: listening (a compact strip with the level and the status
// line) and editing (the full panel). Every resize keeps the window's bottom edge and left
// edge where show() put them, so the panel grows upwards.
//
// Button actions hold the panel weakly and call the host last, so the host may end the
// session, or even destroy the panel, from inside any of them.
class QuilPanel final : public QObject {
    Q_OBJECT
public:
    explicit QuilPanel(QuilPanelHost &app, QObject *parent = nullptr);
    ~QuilPanel() override;

    QuilMode mode() const { return m_mode; }
    const std::optional<InputTarget> &target() const { return m_target; }

    // ---- Driven by the controller ----
    // Resets the panel for a new session in the editing layout, places it above the bottom
    // of the screen and shows it without taking the focus from the other application.
    void show(QuilMode mode, const std::optional<InputTarget> &target);
    // Hides the window; the session's data stays until the next show().
    void hide();
    void message(const QString &text);
    // Listening (active) or editing layout; `locked` picks the status of continuous
    // listening.
    void recording(bool active, bool locked = false);
    // Route line, submit title and whether the public-research toggle shows, for the mode
    // and the target. Meant for the editing layout.
    void updateRoute();
    // Live dictation into the editor; while listening the status line shows its tail.
    void updateText(const QString &text);
    void setContext(const QString &context, const QString &sourceID = {},
                    const QString &type = RecordValues::contextSharedText, const QString &sourceLabel = {});
    void updateLevel(double level);
    // The text for review, editable; an error sentence, when given, goes to the status line.
    void preview(const QString &text, const std::optional<QString> &error);
    // The polished text for review, with the raw one kept for the restore button.
    void previewFormatted(const QString &raw, const QString &formatted);
    void keepOriginal(const QString &text);
    void resetOriginal();
    // The panel's content as a PNG at twice its size. Throws QuilFailure (or the file
    // system's failure) when it cannot be rendered or written.
    void snapshot(const QString &path) const;
    QWidget *window() const;
    bool isVisible() const;

    // ---- Run by the panel's own buttons and editor (public so they can be driven) ----
    // Hands the trimmed editor text and the session's fields to the host.
    void commit();
    // Attaches the target's selected text as task context.
    void attachSelection();
    // Keeps the trimmed editor text as a local memory.
    void remember();
    // Puts the raw dictation back into the editor.
    void restoreOriginal();
    // Flips whether the task may use public web search.
    void toggleResearch();
    // A mode button: the host resets the session first, then the panel changes mode.
    void switchMode(QuilMode mode);

    // ---- What is on screen and in the session (tests, the controller) ----
    QString editorText() const;
    QString statusText() const;
    QString routeText() const;
    QString contextText() const;
    bool listening() const { return m_activeVoice; }
    bool editable() const;
    double level() const;
    const QString &attachedContext() const { return m_attachedContext; }
    const QString &contextSourceID() const { return m_contextSourceID; }
    const QString &contextType() const { return m_contextType; }
    const QString &contextSourceLabel() const { return m_contextSourceLabel; }
    bool researchAllowed() const { return m_researchAllowed; }
    const QString &original() const { return m_original; }

    // The views, for tests and the snapshot.
    QWidget *contentView() const;
    QWidget *headerRow() const { return m_headerRow; }
    StackView *switcher() const { return m_switcher; }
    QList<ActionButton *> modeButtons() const;
    QLabel *routeLabel() const { return m_route; }
    QWidget *editorCard() const { return m_editorCard; }
    QuilTextView *editor() const { return m_editor; }
    VoiceMeter *meter() const { return m_meter; }
    QLabel *statusLabel() const { return m_status; }
    QLabel *contextLabel() const { return m_contextLabel; }
    ActionButton *researchButton() const { return m_research; }
    QLabel *researchHelp() const { return m_researchHelp; }
    ActionButton *collapseButton() const { return m_collapse; }
    ActionButton *speakButton() const { return m_speak; }
    ActionButton *submitButton() const { return m_submit; }
    StackView *footer() const { return m_footer; }
    ActionButton *attachButton() const { return m_attach; }
    ActionButton *rememberButton() const { return m_remember; }
    ActionButton *subscriptionButton() const { return m_subscription; }
    ActionButton *restoreButton() const { return m_restore; }

    // Window sizes of the layouts.
    static constexpr QSize initialSize{510, 476};
    // The rounding of the panel's surface, and of its window where the desktop cannot show
    // see-through corners.
    static constexpr int cornerRadius = 25;
    static constexpr QSize listeningSize{430, 210};
    static constexpr QSize inputSize{510, 500};
    static constexpr QSize agentSize{510, 610};
    static constexpr int editorHeight = 130;
    static constexpr int listeningEditorHeight = 60;
    // Where show() puts the window's bottom-left corner on a screen with this available
    // area: centred for the editing width, 74 pixels above the bottom. The point's y is the
    // first row below the window.
    static QPoint placement(const QRect &availableArea);

    // How much of the selected text is attached, and how much of the live text the status
    // line shows, in user-perceived characters.
    static constexpr qsizetype attachLimit = 8000;
    static constexpr qsizetype liveTail = 52;
    // How much of the live text the editor holds while listening, in UTF-16 units: the end of
    // it, so that no text the dictation accepts (up to a megabyte in one message) stalls the
    // window laying it out. The final text is handed on whole.
    static constexpr qsizetype liveEditorLimit = 2000;
    // A text holding a run longer than this (UTF-16 units) with no place to break the line is
    // wrapped anywhere instead of at word boundaries.
    static constexpr qsizetype longestWordWrapped = 500;
    // The longest stretch of the text between two places where a line may break.
    static qsizetype longestUnbrokenRun(const QString &text);

    static inline const QString selectionSourcePrefix = QStringLiteral("macos:selection:");
    static inline const QString rememberOrigin = QStringLiteral("explicit_voice_or_text");
    static inline const QString defaultSource = QStringLiteral("Tavi Quil");

    static inline const QString idleStatus = QStringLiteral("麦克风关闭。只在你主动开启时聆听。");
    static inline const QString agentStatus = QStringLiteral("对 Tavi 交代一件事。提交前可编辑与附加上下文。");
    static inline const QString inputStatus = QStringLiteral("按住 Ctrl+Alt+Space 说话，松开输入；快速按两次可持续说。");
    static inline const QString editingStatus = QStringLiteral("识别结果可编辑，由你决定下一步。");
    static inline const QString lockedStatus = QStringLiteral("持续聆听中 · 再按快捷键结束 · Esc 取消");
    static inline const QString holdingStatus = QStringLiteral("正在听 · 松开快捷键完成 · Esc 取消");
    static inline const QString livePrefix = QStringLiteral("正在听：");
    static inline const QString emptyStatus = QStringLiteral("先说一句话，或在这里输入。");
    static inline const QString noSelectionStatus =
        QStringLiteral("先在原应用选中内容，再用快捷键唤起 Tavi。不会自动读取整页。");
    static inline const QString rememberedStatus = QStringLiteral("已保存在本机记忆中。");
    static inline const QString formattedStatus = QStringLiteral("已整理措辞。请检查后确认；可随时恢复原话。");
    static inline const QString restoredStatus = QStringLiteral("已恢复原始识别文字。");
    static inline const QString contextAttachedText = QStringLiteral("已附上你选择的记忆或内容");

    static inline const QString agentRoute = QStringLiteral("交给 Tavi · 当前上下文由你选择");
    static inline const QString copyRoute = QStringLiteral("输入模式 · 没有可用输入框时复制文字");
    static inline const QString agentSubmit = QStringLiteral("交给 Tavi");
    static inline const QString copySubmit = QStringLiteral("复制文字");
    static inline const QString fillSubmit = QStringLiteral("填入原输入框");

    static inline const QString speakTitle = QStringLiteral("开始说话");
    static inline const QString stopSpeakingTitle = QStringLiteral("结束说话");
    static inline const QString researchOffTitle = QStringLiteral("允许公开检索 · 关");
    static inline const QString researchOnTitle = QStringLiteral("允许公开检索 · 开");
    static inline const QString inputModeTitle = QStringLiteral("输入给当前 App");
    static inline const QString agentModeTitle = QStringLiteral("交给 Tavi");

private:
    void build();
    void buildModes();
    // Puts text into the editor without it counting as the user's edit.
    void setEditorText(const QString &text);
    void editorTextChanged();
    void applySize(const QSize &size);

    QuilPanelHost &m_app;
    QuilMode m_mode = QuilMode::input;
    std::optional<InputTarget> m_target;
    QString m_attachedContext;
    QString m_contextSourceID;
    QString m_contextType = RecordValues::contextSharedText;
    QString m_contextSourceLabel;
    bool m_researchAllowed = false;
    QString m_original;
    bool m_activeVoice = false;
    bool m_changingText = false;

    FloatingPanel *m_window = nullptr;
    Surface *m_surface = nullptr;
    QuilTextView *m_editor = nullptr;
    QLabel *m_route = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_contextLabel = nullptr;
    VoiceMeter *m_meter = nullptr;
    ActionButton *m_collapse = nullptr;
    ActionButton *m_speak = nullptr;
    ActionButton *m_submit = nullptr;
    StackView *m_switcher = nullptr;
    ActionButton *m_research = nullptr;
    QLabel *m_researchHelp = nullptr;
    ActionButton *m_restore = nullptr;
    ActionButton *m_attach = nullptr;
    ActionButton *m_remember = nullptr;
    ActionButton *m_subscription = nullptr;
    StackView *m_footer = nullptr;
    QWidget *m_headerRow = nullptr;
    QWidget *m_editorCard = nullptr;
};
