/*
 * Builds the settings page from three parts: a segmented choice widget, the desktop hooks the page
 * depends on, and four cards. SettingsPage::page bundles the store, shell services, application,
 * actions and completed hooks into a Context. It returns a contribution whose blocks callback
 * builds the cards on demand and looks up the workspace at that moment. The card buttons copy
 * QPointer guards and check them before acting, because the page can be rebuilt, or the
 * application torn down, between building and clicking. Preferences are read from the store when
 * their card is built and are written only by the save button, which first ends any open input
 * session.
 */
#include "SettingsPage.h"

#include "WorkspaceController.h"
#include "kit/ActionButton.h"
#include "kit/Palette.h"
#include "kit/StackView.h"
#include "kit/Surface.h"
#include "kit/ViewFactory.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <cmath>

// ---- SegmentedChoice ----

namespace {

// A segment's width is its text width rounded up plus 28, but at least 64. A text 20.3 wide gives
// max(64, 21 + 28) = 64; one 50 wide gives 78.
constexpr int segmentPadding = 28;
constexpr int segmentMinimumWidth = 64;
constexpr qreal segmentRadius = 8;

QFont segmentFont() { return Palette::system(12, QFont::Medium); }

}

// The fixed size policy keeps layouts from stretching the widget beyond what sizeHint computes.
// Strong focus lets Tab or a click focus it, so the arrow keys reach keyPressEvent.
SegmentedChoice::SegmentedChoice(const QStringList &segments, QWidget *parent) : QWidget(parent), m_segments(segments)
{
    setFont(segmentFont());
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SegmentedChoice::setSelectedIndex(int index)
{
    // Any out-of-range index, including -1 or one past the end, becomes -1, meaning no segment is
    // selected. The widget repaints only when the selection really changes.
    const int selected = index >= 0 && index < m_segments.size() ? index : -1;
    if (selected == m_selected)
        return;
    m_selected = selected;
    update();
}

// Segments are laid out left to right from x = 0. Widths are recomputed from the current font on
// every call, so a font change shows at the next paint. An index outside the list gives an empty,
// invalid QRect.
QRect SegmentedChoice::segmentRect(int index) const
{
    const QFontMetricsF metrics(font());
    int x = 0;
    for (int i = 0; i < m_segments.size(); ++i) {
        const int width = qMax(segmentMinimumWidth, int(std::ceil(metrics.horizontalAdvance(m_segments.at(i)))) + segmentPadding);
        if (i == index)
            return QRect(x, 0, width, segmentHeight);
        x += width;
    }
    return {};
}

QSize SegmentedChoice::sizeHint() const
{
    // The last segment's right edge is the total width. With no segments the rect is invalid, and
    // the minimum width of 64 is used.
    const QRect last = segmentRect(int(m_segments.size()) - 1);
    return QSize(last.isValid() ? last.right() + 1 : segmentMinimumWidth, segmentHeight);
}

void SegmentedChoice::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline is inset half a pixel so its 1-pixel stroke falls on whole pixels inside the
    // widget. It is drawn to the hint's size.
    const QRectF whole = QRectF(QPointF(0, 0), QSizeF(sizeHint())).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(whole, segmentRadius, segmentRadius);
    painter.fillPath(outline, Palette::soft());
    // Clipping to the rounded outline keeps the square corners of the first and last segments'
    // fills from showing past it.
    painter.setClipPath(outline);
    for (int i = 0; i < m_segments.size(); ++i) {
        const QRect rect = segmentRect(i);
        const bool selected = i == m_selected;
        // A divider is drawn at a segment's left edge only when neither it nor the segment before
        // it is selected, so no line touches the dark fill. With segment 1 selected, segment 1 is
        // filled and segment 2 gets no divider.
        if (selected)
            painter.fillRect(rect, Palette::forest());
        else if (i > 0 && i - 1 != m_selected)
            painter.fillRect(QRectF(rect.left(), 6, 1, rect.height() - 12), Palette::line());
        painter.setPen(selected ? Palette::cream() : Palette::forest());
        painter.drawText(rect, Qt::AlignCenter, m_segments.at(i));
    }
    // Clipping is turned off so the border stroke, which straddles the outline, is drawn whole.
    painter.setClipping(false);
    painter.setPen(QPen(Palette::line(), 1));
    painter.drawPath(outline);
    // The focus ring sits one pixel inside the border, with its radius reduced by one so it runs
    // parallel to the border.
    if (hasFocus()) {
        painter.setPen(QPen(Palette::withAlpha(Palette::olive(), 0.8), 1.5));
        painter.drawRoundedRect(whole.adjusted(1, 1, -1, -1), segmentRadius - 1, segmentRadius - 1);
    }
}

void SegmentedChoice::mousePressEvent(QMouseEvent *event)
{
    // Only left clicks select; other buttons get QWidget's default handling. A left click outside
    // every segment changes nothing.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    for (int i = 0; i < m_segments.size(); ++i) {
        if (segmentRect(i).contains(event->position().toPoint())) {
            setSelectedIndex(i);
            return;
        }
    }
}

void SegmentedChoice::keyPressEvent(QKeyEvent *event)
{
    // The arrows move one segment and stop at the ends instead of wrapping. From no selection
    // (-1), either arrow selects the first segment. With no segments, both arrows fall through to
    // QWidget.
    const int last = int(m_segments.size()) - 1;
    if (event->key() == Qt::Key_Left && last >= 0)
        setSelectedIndex(m_selected <= 0 ? 0 : m_selected - 1);
    else if (event->key() == Qt::Key_Right && last >= 0)
        setSelectedIndex(m_selected < 0 ? 0 : qMin(m_selected + 1, last));
    else
        QWidget::keyPressEvent(event);
}

// ---- SettingsDesktop ----

SettingsDesktop SettingsDesktop::system()
{
    SettingsDesktop desktop;
    // The save dialog opens in the home directory with the suggested name filled in. Cancelling,
    // or accepting without a file, gives nullopt.
    desktop.chooseExportFile = [](QWidget *parent, const QString &suggestedName) -> std::optional<QString> {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDirectory(QDir::homePath());
        dialog.selectFile(suggestedName);
        // Application modal: the rest of the application takes no input while the dialog's exec
        // loop runs.
        dialog.setWindowModality(Qt::ApplicationModal);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        const QStringList chosen = dialog.selectedFiles();
        if (chosen.isEmpty() || chosen.first().isEmpty())
            return std::nullopt;
        return chosen.first();
    };
    desktop.openDirectory = [](const QString &directory) { QDesktopServices::openUrl(QUrl::fromLocalFile(directory)); };
    desktop.clock = systemClock();
    return desktop;
}

// Each listed hook left unset is taken from defaults, so a caller can supply only some hooks, such
// as just the clock, and keep the given defaults for the others.
SettingsDesktop SettingsDesktop::completedWith(const SettingsDesktop &defaults) const
{
    SettingsDesktop result = *this;
    if (!result.microphoneAllowed)
        result.microphoneAllowed = defaults.microphoneAllowed;
    if (!result.recognitionAllowed)
        result.recognitionAllowed = defaults.recognitionAllowed;
    if (!result.requestSpeech)
        result.requestSpeech = defaults.requestSpeech;
    if (!result.inputAssistanceAllowed)
        result.inputAssistanceAllowed = defaults.inputAssistanceAllowed;
    if (!result.requestInputAssistance)
        result.requestInputAssistance = defaults.requestInputAssistance;
    if (!result.chooseExportFile)
        result.chooseExportFile = defaults.chooseExportFile;
    if (!result.openDirectory)
        result.openDirectory = defaults.openDirectory;
    if (!result.clock)
        result.clock = defaults.clock;
    return result;
}

// ---- The page ----

namespace SettingsPage {

// The stored values of the styles, in the same order as their titles below: one segment index maps
// to both.
const QStringList &dictationStyles()
{
    static const QStringList styles{QStringLiteral("natural"), QStringLiteral("formal"), QStringLiteral("concise")};
    return styles;
}

const QStringList &styleTitles()
{
    static const QStringList titles{QStringLiteral("自然"), QStringLiteral("正式"), QStringLiteral("简洁")};
    return titles;
}

const QStringList &languageTitles()
{
    static const QStringList titles{QStringLiteral("中文"), QStringLiteral("English")};
    return titles;
}

// Any language beginning with zh selects the first segment, and every other value, including
// empty, selects the second. Saving maps them back to zh-CN or en-US, so a stored zh-TW becomes
// zh-CN after a save.
int languageSegment(const QString &language) { return language.startsWith(QLatin1String("zh")) ? 0 : 1; }

// An unknown style gives -1 from indexOf, which is raised to 0, so it shows as the first style.
int styleSegment(const QString &style) { return int(qMax<qsizetype>(0, dictationStyles().indexOf(style))); }

QString languageForSegment(int segment) { return segment <= 0 ? QStringLiteral("zh-CN") : QStringLiteral("en-US"); }

QString styleForSegment(int segment)
{
    const QStringList &styles = dictationStyles();
    // An index out of range, such as -1 for no selection, saves the first style.
    return segment >= 0 && segment < styles.size() ? styles.at(segment) : styles.first();
}

}

namespace {

using namespace SettingsPage;

ActionButton *button(const QString &title, bool primary, std::function<void()> action)
{
    return new ActionButton(title, primary, QString(), std::move(action));
}

StackView *buttonRow(const QList<QWidget *> &buttons)
{
    // A row of buttons keeps each at its own width, from the left.
    StackView *row = stack(buttons, false);
    row->addView(flexibleSpace());
    return row;
}

// The text colours are set in the box's own palette, overriding the application palette for this
// widget only.
QCheckBox *checkBox(const QString &text, bool on)
{
    auto *box = new QCheckBox(text);
    box->setFont(Palette::system(13));
    QPalette palette = box->palette();
    palette.setColor(QPalette::WindowText, Palette::forest());
    palette.setColor(QPalette::Text, Palette::forest());
    box->setPalette(palette);
    box->setChecked(on);
    return box;
}

SegmentedChoice *segmented(const QStringList &segments, int selected, const QString &name)
{
    auto *choice = new SegmentedChoice(segments);
    choice->setSelectedIndex(selected);
    choice->setAccessibleName(name);
    return choice;
}

QPlainTextEdit *wordsField(const QString &words)
{
    // Several lines, one entry a line: a one-line field would join the stored entries.
    auto *field = new QPlainTextEdit;
    field->setAccessibleName(QStringLiteral("settings-custom-words"));
    field->setFont(Palette::system(12));
    field->setPlaceholderText(QStringLiteral("词典：每行 原词 → 指定写法"));
    field->setPlainText(words);
    // Tab moves focus out of the field instead of inserting a tab character.
    field->setTabChangesFocus(true);
    field->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Text, Palette::forest());
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::PlaceholderText, Palette::muted());
    field->setPalette(palette);
    // The height is fixed at 84 pixels. Long lines wrap, and longer lists scroll vertically.
    field->setFixedHeight(84);
    field->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    return field;
}

QWidget *namedCard(QWidget *content, const QString &name)
{
    Surface *view = card(content);
    view->setAccessibleName(name);
    return view;
}

// The three states are read from the desktop hooks when the card is built, so the line changes
// only when the page is rendered again.
QString permissionStatus(const SettingsDesktop &desktop)
{
    const auto allowed = [](bool on) { return on ? QStringLiteral("已允许") : QStringLiteral("尚未允许"); };
    return QStringLiteral("麦克风 ") + allowed(desktop.microphoneAllowed()) + QStringLiteral(" · 语音识别 ")
        + allowed(desktop.recognitionAllowed()) + QStringLiteral(" · 输入辅助 ")
        + (desktop.inputAssistanceAllowed() ? QStringLiteral("已连接") : QStringLiteral("尚未连接"));
}

// Buttons copy this by value. The raw store and shell pointers are used only after a check of app
// shows their owner still exists.
struct Context {
    LocalStore *store = nullptr;
    ShellServices *shell = nullptr;
    // The owner of the store and the services: while it lives, so do they.
    QPointer<QObject> app;
    QPointer<WorkspaceController> workspace;
    SettingsDesktop desktop;
    SettingsActions actions;

    // Both guards must hold: app for the store and services, workspace for rendering and dialogs.
    bool alive() const { return app && workspace; }
};

QWidget *permissionsCard(const Context &context)
{
    QLabel *status = label(permissionStatus(context.desktop), 12, Palette::muted());
    status->setAccessibleName(QStringLiteral("settings-permission-status"));
    // The hooks and guards are copied out one by one, so each button lambda holds only what it
    // needs.
    const auto request = context.desktop.requestSpeech;
    const auto connect = context.desktop.requestInputAssistance;
    const QPointer<WorkspaceController> workspace = context.workspace;
    const QPointer<QObject> app = context.app;
    return namedCard(stack({label(QStringLiteral("开始前，留一小步。"), 23, Palette::forest(), true), status,
                            buttonRow({button(QStringLiteral("允许语音与麦克风"), true,
                                              [app, workspace, request] {
                                                  // If the application or the workspace has gone
                                                  // between building and clicking, the button does
                                                  // nothing.
                                                  if (!app || !workspace)
                                                      return;
                                                  // The answer shows on the page once the
                                                  // request has been settled.
                                                  request([workspace] {
                                                      // The completion may arrive after the workspace is
                                                      // gone, so it is checked again here.
                                                      if (workspace)
                                                          workspace->render();
                                                  });
                                              }),
                                       button(QStringLiteral("连接输入辅助"), false,
                                              [app, workspace, connect] {
                                                  if (!app || !workspace)
                                                      return;
                                                  connect();
                                                  // At once: the line changes only if access
                                                  // was granted meanwhile.
                                                  if (workspace)
                                                      workspace->render();
                                              })})},
                           true, 14),
                     QStringLiteral("settings-permissions"));
}

// Copies only the seven listed preferences into the stored settings and leaves every other stored
// field as it was. A failed write shows the error and skips the saved notice.
void save(const Context &context, const DesktopSettings &chosen)
{
    // An open input session would keep dictating with the old preferences.
    if (const auto endInput = context.actions.endInput)
        endInput();
    try {
        context.store->updateSettings([&chosen](DesktopSettings &settings) {
            settings.previewBeforeInsert = chosen.previewBeforeInsert;
            settings.preferOnDevice = chosen.preferOnDevice;
            settings.cloudSpeech = chosen.cloudSpeech;
            settings.formatSpeech = chosen.formatSpeech;
            settings.dictationStyle = chosen.dictationStyle;
            settings.customWords = chosen.customWords;
            settings.language = chosen.language;
        });
    } catch (const Failure &failure) {
        context.shell->showError(failure.description());
        return;
    }
    context.shell->notice(savedText);
}

QWidget *preferencesCard(const Context &context)
{
    // The controls start from the stored settings at build time. Nothing writes back until the
    // save button is pressed.
    const DesktopSettings settings = context.store->state().settings;
    QCheckBox *preview = checkBox(QStringLiteral("松开快捷键后先预览，再填入"), settings.previewBeforeInsert);
    QCheckBox *onDevice = checkBox(QStringLiteral("优先本机语音识别"), settings.preferOnDevice);
    QCheckBox *cloud = checkBox(QStringLiteral("使用 Tavi 云端语音（说话音频会实时上传识别）"), settings.cloudSpeech);
    SegmentedChoice *language = segmented(languageTitles(), languageSegment(settings.language),
                                          QStringLiteral("settings-language"));
    QCheckBox *format = checkBox(QStringLiteral("整理措辞与标点（文字交给 Tavi，结果先预览）"), settings.formatSpeech);
    SegmentedChoice *style = segmented(styleTitles(), styleSegment(settings.dictationStyle),
                                       QStringLiteral("settings-style"));
    QPlainTextEdit *words = wordsField(settings.customWords);

    const QPointer<QObject> app = context.app;
    // The save lambda holds QPointers, so a click after any control has been destroyed does
    // nothing instead of reading a deleted widget.
    const QPointer<QCheckBox> previewBox(preview), onDeviceBox(onDevice), cloudBox(cloud), formatBox(format);
    const QPointer<SegmentedChoice> languageChoice(language), styleChoice(style);
    const QPointer<QPlainTextEdit> wordsEdit(words);
    // The copy of context in the lambda is the one from build time, so save uses the store, shell
    // and end-input action given then.
    ActionButton *saveButton = button(QStringLiteral("保存偏好"), true, [=] {
        if (!app || !previewBox || !onDeviceBox || !cloudBox || !formatBox || !languageChoice || !styleChoice
            || !wordsEdit)
            return;
        // Fields of chosen that are not set below keep their DesktopSettings defaults, but save
        // copies only these seven, so those defaults never reach the store.
        DesktopSettings chosen;
        chosen.previewBeforeInsert = previewBox->isChecked();
        chosen.preferOnDevice = onDeviceBox->isChecked();
        chosen.cloudSpeech = cloudBox->isChecked();
        chosen.formatSpeech = formatBox->isChecked();
        chosen.dictationStyle = styleForSegment(styleChoice->selectedIndex());
        // The words are cut to customWordsLimit by TextUnits::firstGraphemes before being saved,
        // so a longer list is stored shortened.
        chosen.customWords = TextUnits::firstGraphemes(wordsEdit->toPlainText(), customWordsLimit);
        chosen.language = languageForSegment(languageChoice->selectedIndex());
        save(context, chosen);
    });

    return namedCard(
        stack({label(QStringLiteral("说话与输入"), 22, Palette::forest(), true), preview, onDevice, cloud, language, format,
               style, words,
               label(QStringLiteral("云端语音需连接账号，未就绪前不开麦克风；关闭后可使用系统识别。本机语言模型不可用时会"
                                    "提示；取消优先本机后系统语音可能联网。整理保留原话，可撤回。"),
                     12, Palette::muted()),
               saveButton},
              true, 13),
        QStringLiteral("settings-preferences"));
}

QWidget *accountCard(const Context &context)
{
    // Without a session hook, the account counts as disconnected.
    const std::optional<NativeSession> session = context.actions.session ? context.actions.session() : std::nullopt;
    // A session counts as connected only while the clock is strictly before its expiry. At the
    // expiry instant or after it, the card offers to connect rather than reconnect.
    const bool connected = session && context.desktop.clock() < session->expiresAt;
    const QPointer<QObject> app = context.app;
    // Each runs only while the application that gave it is alive.
    const auto guarded = [app](const std::function<void()> &action) {
        return [app, action] {
            if (app && action)
                action();
        };
    };
    QList<QWidget *> buttons{
        button(connected ? QStringLiteral("重新连接账号 ↗") : QStringLiteral("连接 Tavi 账号 ↗"), true,
               guarded(context.actions.connectCloud)),
        button(QStringLiteral("打开 Tavi 工作台 ↗"), false, guarded(context.actions.openWeb)),
    };
    // The disconnect button exists only while connected, so the row holds two or three buttons.
    if (connected)
        buttons << button(QStringLiteral("断开这台电脑"), false, guarded(context.actions.disconnectCloud));
    return namedCard(
        stack({label(connected ? QStringLiteral("已经连接 Tavi。") : QStringLiteral("把行动，交给 Tavi。"), 23,
                     Palette::forest(), true),
               label(connected ? QStringLiteral("设备已授权。任务只在你确认提交后离开本机。")
                               : QStringLiteral("在浏览器登录并授权这台电脑，再回到 Quil。未连接时，交代的事会保留为本机草稿。"),
                     12, Palette::muted()),
               label(QStringLiteral("授权保存在系统密钥环。原音不会自动上传；只提交你确认的文字与上下文。"), 12,
                     Palette::muted()),
               buttonRow(buttons)},
              true, 13),
        QStringLiteral("settings-account"));
}

void exportData(const Context &context)
{
    // Returns at once if the application or the workspace is gone, so workspace is non-null on the
    // next line.
    if (!context.alive())
        return;
    const QPointer<QObject> app = context.app;
    const QPointer<WorkspaceController> workspace = context.workspace;
    const auto choose = context.desktop.chooseExportFile;
    // The dialog runs its own event loop under the button that opened it: the page must not
    // be rebuilt (and that button deleted) meanwhile.
    workspace->holdRenders();
    const std::optional<QString> path = choose(workspace->window(), exportFileName);
    // The dialog's loop may have destroyed the workspace, so renders are released only if it still
    // exists.
    if (workspace)
        workspace->releaseRenders();
    // Nothing is exported if the application went away, or if the dialog was cancelled or returned
    // an empty path.
    if (!app || !path || path->isEmpty())
        return;
    try {
        // A failed export is shown as an error; success shows nothing here.
        context.store->exportData(*path);
    } catch (const Failure &failure) {
        context.shell->showError(failure.description());
    }
}

QWidget *localDataCard(const Context &context)
{
    const QPointer<QObject> app = context.app;
    const auto open = context.desktop.openDirectory;
    const auto allowNotifications = context.actions.allowNotifications;
    LocalStore *store = context.store;
    return namedCard(
        stack({label(QStringLiteral("本机保留的内容"), 22, Palette::forest(), true),
               label(QStringLiteral("原音留在本机。开启云记忆后，仅授权范围内的新文字交给 Tavi；已接受的云任务独立保留。关闭主"
                                    "窗口后系统托盘仍可工作，退出应用会停止录音。"),
                     12, Palette::muted()),
               buttonRow({button(QStringLiteral("允许任务通知"), false,
                                 [app, allowNotifications] {
                                     // The button acts only while the application lives and an
                                     // action was supplied; otherwise it does nothing.
                                     if (app && allowNotifications)
                                         allowNotifications();
                                 }),
                          button(QStringLiteral("导出本机文字记录"), false, [context] { exportData(context); }),
                          button(QStringLiteral("打开数据目录"), false,
                                 [app, open, store] {
                                     // The directory is read from the store at click time, not
                                     // when the card was built.
                                     if (app)
                                         open(store->directory());
                                 })})},
              true, 13),
        QStringLiteral("settings-local-data"));
}

// A dead application or a missing workspace gives an empty page instead of cards whose actions
// would do nothing.
QList<QWidget *> blocks(const Context &context)
{
    if (!context.alive())
        return {};
    return {pageHeading(QStringLiteral("YOUR QUIL, YOUR WAY"), QStringLiteral("靠近生活，也留有边界。"),
                                         QStringLiteral("全局入口、语音与本机记忆，由你决定。")),
            permissionsCard(context), preferencesCard(context), accountCard(context), localDataCard(context)};
}

}

PageContribution SettingsPage::page(LocalStore &store, ShellServices &shell, QObject &app,
                                    std::function<WorkspaceController *()> workspace, const SettingsActions &actions,
                                    const SettingsDesktop &desktop)
{
    // The desktop hooks are completed with the system ones once, when the page is registered. The
    // workspace guard starts empty and is filled at each build.
    Context context{&store,  &shell, QPointer<QObject>(&app), QPointer<WorkspaceController>(),
                    desktop.completedWith(SettingsDesktop::system()), actions};
    PageContribution result;
    result.key = key;
    result.title = QStringLiteral("偏好与权限");
    result.symbol = QStringLiteral("slider.horizontal.3");
    result.order = 50;
    // The workspace is looked up when the page is built: pages are registered before it exists.
    result.blocks = [context, workspace] {
        // Each build works on a copy, so the stored context keeps an empty workspace. The current
        // workspace, which may be null, is looked up each time.
        Context shown = context;
        shown.workspace = workspace ? workspace() : nullptr;
        return blocks(shown);
    };
    // The preferences take effect only on "保存偏好": a store change must not reset them.
    result.followsStore = false;
    return result;
}
