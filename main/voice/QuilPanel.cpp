#include "QuilPanel.h"

#include "FloatingPanel.h"

#include "kit/ActionButton.h"
#include "kit/NativeRenderer.h"
#include "kit/Palette.h"
#include "kit/StackView.h"
#include "kit/Surface.h"
#include "kit/ViewFactory.h"
#include "kit/VoiceMeter.h"

#include "store/Identifiers.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QTextBoundaryFinder>

namespace {

// The last `count` user-perceived characters of the text (all of it when shorter).
QString lastGraphemes(const QString &text, qsizetype count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype start = text.size();
    for (qsizetype taken = 0; taken < count; ++taken) {
        const qsizetype previous = finder.toPreviousBoundary();
        if (previous < 0)
            return text;
        start = previous;
    }
    return text.mid(start);
}

// The end of the text, at most `limit` UTF-16 units of it, never starting inside a
// user-perceived character.
QString lastUnits(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    // The boundaries are found with a little of what comes before the cut, which decides
    // whether the cut falls inside a character.
    constexpr qsizetype context = 64;
    const qsizetype cut = text.size() - limit;
    const qsizetype from = qMax<qsizetype>(0, cut - context);
    const QString window = text.mid(from);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window);
    finder.setPosition(cut - from);
    qsizetype start = cut - from;
    if (!finder.isAtBoundary()) {
        start = finder.toNextBoundary();
        if (start < 0)
            return QString();
    }
    return window.mid(start);
}

}

QuilPanel::QuilPanel(QuilPanelHost &app, QObject *parent) : QObject(parent), m_app(app) { build(); }

QuilPanel::~QuilPanel()
{
    // The panel may be destroyed from one of its own buttons' actions: the window (and that
    // button) goes only once the click has been handled.
    if (m_window) {
        m_window->hide();
        m_window->deleteLater();
    }
}

void QuilPanel::build()
{
    const QPointer<QuilPanel> self(this);

    m_surface = new Surface(Palette::withAlpha(Palette::cream(), 0.98), cornerRadius, false);
    // Drawn on its own (the snapshot), the surface would be given the window colour behind
    // it; the corners outside its rounded shape must stay see-through.
    QPalette see = m_surface->palette();
    see.setColor(QPalette::Window, Qt::transparent);
    m_surface->setPalette(see);

    QLabel *title = label(QStringLiteral("Tavi Quil"), 23);
    title->setFont(Palette::italic(23));
    title->setWordWrap(false);
    m_collapse = new ActionButton(QStringLiteral("收起"), false, QString(), [self] {
        if (self)
            self->m_app.cancelQuil();
    });
    m_collapse->setFixedWidth(96);
    m_headerRow = stack({title, flexibleSpace(), m_collapse}, false, 12);

    m_switcher = stack({}, false, 12);
    m_switcher->setFillEqually(true);
    buildModes();

    m_route = label(QString(), 12, Palette::muted());

    m_editor = textEditor(editorHeight, 20);
    connect(m_editor, &QPlainTextEdit::textChanged, this, &QuilPanel::editorTextChanged);
    m_editorCard = new Surface(Palette::warmWhite(), 16, false);
    pin(m_editor, m_editorCard, 0);

    m_status = label(idleStatus, 11, Palette::muted());
    m_contextLabel = label(QString(), 11, Palette::olive());

    m_meter = new VoiceMeter;
    m_meter->setFixedHeight(4);

    m_speak = new ActionButton(speakTitle, false, QString(), [self] {
        if (!self)
            return;
        QuilPanelHost &app = self->m_app;
        if (app.speechRunning())
            app.finishSpeech();
        else
            app.startSpeechFromPanel();
    });
    m_submit = new ActionButton(QStringLiteral("填入"), true, QString(), [self] {
        if (self)
            self->commit();
    });
    StackView *actionRow = stack({m_speak, m_submit}, false, 12);
    actionRow->setFillEqually(true);

    m_attach = new ActionButton(QStringLiteral("附上所选内容"), false, QString(), [self] {
        if (self)
            self->attachSelection();
    });
    m_remember = new ActionButton(QStringLiteral("留作记忆"), false, QString(), [self] {
        if (self)
            self->remember();
    });
    m_restore = new ActionButton(QStringLiteral("恢复原话"), false, QString(), [self] {
        if (self)
            self->restoreOriginal();
    });
    m_restore->hide();
    m_subscription = new ActionButton(QStringLiteral("查看订阅"), false, QString(), [self] {
        if (self)
            self->m_app.openSubscription();
    });
    // A hidden button takes no share, so while restore is hidden the other three split the
    // row between them.
    m_footer = stack({m_attach, m_remember, m_subscription, m_restore}, false, 12);
    m_footer->setFillEqually(true);

    m_research = new ActionButton(researchOffTitle, false, QStringLiteral("globe"), [self] {
        if (self)
            self->toggleResearch();
    });
    m_research->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_researchHelp = label(QStringLiteral("开启后，任务关键词会用于网页搜索。"), 11, Palette::muted());

    StackView *column = stack({m_headerRow, m_switcher, m_route, m_editorCard, m_meter, m_status, m_contextLabel,
                               m_research, m_researchHelp, actionRow, m_footer},
                              true, 12);
    pin(column, m_surface, 24);

    m_window = new FloatingPanel(m_surface, cornerRadius);
    m_window->takeFocusOnClick(m_editor->viewport());
    m_window->setContentSize(initialSize);
}

void QuilPanel::buildModes()
{
    // The old buttons go later: one of them may be the button being clicked right now.
    m_switcher->removeAllViews();
    const QPointer<QuilPanel> self(this);
    const struct {
        QuilMode mode;
        QString title;
        QString symbol;
    } rows[] = {
        {QuilMode::input, inputModeTitle, QStringLiteral("keyboard")},
        {QuilMode::agent, agentModeTitle, QStringLiteral("arrow.up.right")},
    };
    for (const auto &row : rows) {
        const QuilMode mode = row.mode;
        m_switcher->addView(new ActionButton(row.title, m_mode == mode, row.symbol, [self, mode] {
            if (self)
                self->switchMode(mode);
        }));
    }
}

QList<ActionButton *> QuilPanel::modeButtons() const
{
    QList<ActionButton *> result;
    for (QWidget *view : m_switcher->arrangedViews()) {
        if (auto *button = qobject_cast<ActionButton *>(view))
            result << button;
    }
    return result;
}

void QuilPanel::switchMode(QuilMode mode)
{
    const QPointer<QuilPanel> self(this);
    // The controller ends the running dictation and resets the session before the mode
    // changes; it may also have closed the panel for good.
    m_app.modeChanged();
    if (!self)
        return;
    m_mode = mode;
    buildModes();
    recording(false, false);
    updateRoute();
}

QPoint QuilPanel::placement(const QRect &availableArea)
{
    const int middle = availableArea.x() + availableArea.width() / 2;
    return QPoint(middle - inputSize.width() / 2, availableArea.y() + availableArea.height() - 74);
}

void QuilPanel::show(QuilMode mode, const std::optional<InputTarget> &target)
{
    m_mode = mode;
    m_target = target;
    m_attachedContext.clear();
    m_contextSourceID.clear();
    m_contextSourceLabel.clear();
    m_contextType = RecordValues::contextSharedText;
    setEditorText(QString());
    m_editor->setReadOnly(false);
    m_contextLabel->clear();
    buildModes();
    m_researchAllowed = false;
    m_research->setTitle(researchOffTitle);
    m_original.clear();
    m_restore->hide();
    recording(false, false);
    updateRoute();
    m_status->setText(mode == QuilMode::agent ? agentStatus : inputStatus);

    if (const QScreen *screen = QGuiApplication::primaryScreen())
        m_window->placeBottomLeft(placement(screen->availableGeometry()));
    // A new session starts without the focus: the user may be about to speak into the
    // field that has it.
    m_window->refuseFocus();
    if (QWidget *focused = m_window->focusWidget())
        focused->clearFocus();
    m_window->orderFront();
}

void QuilPanel::hide() { m_window->orderOut(); }

void QuilPanel::message(const QString &text) { m_status->setText(text); }

void QuilPanel::recording(bool active, bool locked)
{
    m_activeVoice = active;
    m_headerRow->setVisible(!active);
    m_editorCard->setVisible(!active);
    m_editor->setReadOnly(active);
    m_speak->setTitle(active ? stopSpeakingTitle : speakTitle);
    m_submit->setEnabled(!active);
    if (!active)
        m_status->setText(editingStatus);
    else
        m_status->setText(locked ? lockedStatus : holdingStatus);
    if (!active)
        m_meter->setDoubleValue(0);
    m_editor->setFixedHeight(active ? listeningEditorHeight : editorHeight);
    m_footer->setVisible(!active);
    m_switcher->setVisible(!active);
    const bool researchHidden = active || m_mode != QuilMode::agent;
    m_research->setVisible(!researchHidden);
    m_researchHelp->setVisible(!researchHidden);
    m_contextLabel->setVisible(!active && !m_attachedContext.isEmpty());
    if (active) {
        // Keys typed while listening belong to the application being dictated into.
        m_window->refuseFocus();
        applySize(listeningSize);
    } else {
        applySize(m_mode == QuilMode::agent ? agentSize : inputSize);
    }
}

void QuilPanel::applySize(const QSize &size) { m_window->setContentSize(size); }

void QuilPanel::updateRoute()
{
    if (m_mode == QuilMode::agent) {
        m_route->setText(agentRoute);
        m_submit->setTitle(agentSubmit);
    } else if (!m_target) {
        m_route->setText(copyRoute);
        m_submit->setTitle(copySubmit);
    } else {
        m_route->setText(QStringLiteral("将填入「") + m_target->source() + QStringLiteral("」的原输入位置 · 不发送"));
        m_submit->setTitle(fillSubmit);
    }
    const bool research = m_mode == QuilMode::agent;
    m_research->setVisible(research);
    m_researchHelp->setVisible(research);
}

void QuilPanel::updateText(const QString &text)
{
    if (!m_activeVoice) {
        setEditorText(text);
        return;
    }
    const QString live = lastUnits(text, liveEditorLimit);
    setEditorText(live);
    if (!live.isEmpty())
        m_status->setText(livePrefix + lastGraphemes(live, liveTail));
}

void QuilPanel::setContext(const QString &context, const QString &sourceID, const QString &type,
                           const QString &sourceLabel)
{
    m_attachedContext = context;
    m_contextSourceID = sourceID;
    m_contextType = type;
    m_contextSourceLabel = sourceLabel;
    m_contextLabel->setText(context.isEmpty() ? QString() : contextAttachedText);
    m_contextLabel->setVisible(!context.isEmpty() && !m_activeVoice);
}

void QuilPanel::updateLevel(double level) { m_meter->setDoubleValue(level); }

void QuilPanel::preview(const QString &text, const std::optional<QString> &error)
{
    m_editor->setReadOnly(false);
    setEditorText(text);
    recording(false, false);
    if (error)
        m_status->setText(*error);
    m_window->orderFront();
}

void QuilPanel::previewFormatted(const QString &raw, const QString &formatted)
{
    m_original = raw;
    preview(formatted, std::nullopt);
    m_restore->show();
    m_status->setText(formattedStatus);
}

void QuilPanel::keepOriginal(const QString &text) { m_original = text; }

void QuilPanel::resetOriginal()
{
    m_original.clear();
    m_restore->hide();
}

void QuilPanel::restoreOriginal()
{
    const QPointer<QuilPanel> self(this);
    // Tells the controller first, so a polish still on its way no longer lands on the
    // restored text.
    m_app.editorChanged();
    if (!self)
        return;
    setEditorText(m_original);
    m_status->setText(restoredStatus);
}

void QuilPanel::toggleResearch()
{
    m_researchAllowed = !m_researchAllowed;
    m_research->setTitle(m_researchAllowed ? researchOnTitle : researchOffTitle);
}

void QuilPanel::setEditorText(const QString &text)
{
    // Laying out a long run of characters with no place to break the line (a stream's text of
    // a single 300,000-letter word) takes the editor's word wrapping quadratic time: seconds
    // of a frozen window. Such a text is wrapped anywhere, which lays it out in linear time;
    // any run that long is cut anywhere by either mode, so only the ordinary words of the same
    // text may now break mid-word.
    const QTextOption::WrapMode wrap = longestUnbrokenRun(text) > longestWordWrapped
        ? QTextOption::WrapAnywhere
        : QTextOption::WrapAtWordBoundaryOrAnywhere;
    m_changingText = true;
    if (m_editor->wordWrapMode() != wrap) {
        // Changed on an empty editor: changed on the old text, that text is laid out again
        // in the new mode first.
        m_editor->clear();
        m_editor->setWordWrapMode(wrap);
    }
    m_editor->setPlainText(text);
    m_changingText = false;
}

qsizetype QuilPanel::longestUnbrokenRun(const QString &text)
{
    if (text.size() <= longestWordWrapped)
        return text.size();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    qsizetype longest = 0;
    qsizetype previous = 0;
    for (qsizetype next = finder.toNextBoundary(); next >= 0; next = finder.toNextBoundary()) {
        longest = qMax(longest, next - previous);
        previous = next;
    }
    return qMax(longest, text.size() - previous);
}

void QuilPanel::editorTextChanged()
{
    // Only the user's own edits count: text the panel puts in, and whatever happens to the
    // read-only editor while listening, say nothing new about what the user wants.
    if (m_changingText || m_activeVoice)
        return;
    m_app.editorChanged();
}

void QuilPanel::commit()
{
    const QString text = TextUnits::trimmed(m_editor->toPlainText());
    if (text.isEmpty()) {
        m_status->setText(emptyStatus);
        return;
    }
    // A copy: the session resets or hides the panel while it delivers.
    const QuilSubmission submission{text,           m_mode,        m_target,          m_attachedContext,
                                    m_contextSourceID, m_contextType, m_contextSourceLabel, m_researchAllowed};
    m_app.commit(submission);
}

void QuilPanel::attachSelection()
{
    const QString selected = m_target ? m_target->selectedText() : QString();
    if (selected.isEmpty()) {
        m_status->setText(noSelectionStatus);
        return;
    }
    const QString source = m_target->source();
    m_attachedContext = TextUnits::firstGraphemes(selected, attachLimit);
    m_contextSourceID = selectionSourcePrefix + Identifiers::newUuid();
    m_contextType = RecordValues::contextSharedText;
    m_contextSourceLabel = source;
    // The count is of the whole selection, also when only its beginning was attached.
    m_contextLabel->setText(QStringLiteral("已附上 ") + source + QStringLiteral(" 中选中的 ")
                            + QString::number(TextUnits::graphemeCount(selected)) + QStringLiteral(" 字"));
    m_contextLabel->setVisible(!m_activeVoice);
}

void QuilPanel::remember()
{
    const QString text = TextUnits::trimmed(m_editor->toPlainText());
    if (text.isEmpty()) {
        m_status->setText(emptyStatus);
        return;
    }
    RememberOptions options;
    options.bundle = m_target ? m_target->application.identifier : QString();
    options.origin = rememberOrigin;
    if (!m_original.isEmpty())
        options.originalText = m_original;
    const QString source = m_target ? m_target->source() : defaultSource;

    const QPointer<QuilPanel> self(this);
    try {
        m_app.store().remember(text, source, options);
    } catch (const Failure &failure) {
        if (self)
            m_status->setText(failure.description());
        return;
    }
    // Saving announces the change synchronously, and whoever listens may have closed the
    // panel meanwhile.
    if (!self)
        return;
    m_status->setText(rememberedStatus);
    m_app.refresh();
}

void QuilPanel::snapshot(const QString &path) const
{
    if (!m_window || !m_surface)
        return;
    // A window that was resized while hidden has not laid its content out at the new size.
    if (QLayout *layout = m_window->layout()) {
        layout->invalidate();
        layout->activate();
    }
    renderNativeView(m_surface, path);
}

QWidget *QuilPanel::window() const { return m_window; }

bool QuilPanel::isVisible() const { return m_window && m_window->isVisible(); }

QWidget *QuilPanel::contentView() const { return m_surface; }

QString QuilPanel::editorText() const { return m_editor->toPlainText(); }

QString QuilPanel::statusText() const { return m_status->text(); }

QString QuilPanel::routeText() const { return m_route->text(); }

QString QuilPanel::contextText() const { return m_contextLabel->text(); }

bool QuilPanel::editable() const { return !m_editor->isReadOnly(); }

double QuilPanel::level() const { return m_meter->doubleValue(); }
