/*
 * Turns the user's cloud memory commands into engine calls and tells the user the outcome through
 * the shell's notices and error alerts. Dialogs, the session and source dates come through the
 * ports, and each command checks that its port is set before using it. refused wraps engine calls
 * so that a thrown failure becomes an alert, and request adds the notice for a call that made no
 * task. sourcesText reads the engine's records and the store's memories to describe what a task
 * sent.
 */
#include "memorycloud/MemoryCloudCommands.h"

#include "memorycloud/MemoryCloudEngine.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"

#include <QStringList>

MemoryCloudCommands::MemoryCloudCommands(MemoryCloudEngine &engine, LocalStore &store, ShellServices &shell,
                                         MemoryCloudCommandPorts ports, Clock clock)
    : m_engine(engine), m_store(store), m_shell(shell), m_ports(std::move(ports)), m_clock(std::move(clock))
{
}

bool MemoryCloudCommands::live(const std::optional<NativeSession> &session) const
{
    // A missing session, or one whose expiry is not strictly later than the clock, is not live.
    return session && session->expiresAt.sinceReference > m_clock().sinceReference;
}

QString MemoryCloudCommands::consentInformative(const QString &workspaceID)
{
    // Only the first 8 characters of the workspace id are shown in the consent text.
    return QStringLiteral("仅上传你选定范围内、从现在起新产生且已转写或手动保存的文字。原音留在本机；不会自动开启录音。"
                          "Tavi 每 15 分钟整理一次，并可生成每日回顾、回答记忆问题。\n\n授权绑定当前账号与工作区 ")
        + workspaceID.left(8)
        + QStringLiteral("，到期自动停止。公开检索关闭。停止、改删只阻止后续外发；已经发出或被云端接受的内容不会因此撤回。");
}

void MemoryCloudCommands::enableMemoryCloud()
{
    // A missing session port counts as no session, which sends the user to settings.
    const std::optional<NativeSession> before = m_ports.session ? m_ports.session() : std::nullopt;
    if (!live(before)) {
        m_shell.openPage(QStringLiteral("settings"));
        m_shell.notice(noSessionText);
        return;
    }
    // Without a consent dialog the command does nothing and shows no notice.
    if (!m_ports.consentDialog)
        return;
    const MemoryCloudConsentChoice choice = m_ports.consentDialog(QStringLiteral("让 Tavi 整理接下来产生的新记忆？"),
                                                                  consentInformative(before->workspaceID));
    if (!choice.accepted)
        return;

    // The dialog may have stayed open across a pairing or a disconnection: the consent is
    // granted only to the account the user saw named in it.
    const std::optional<NativeSession> after = m_ports.session ? m_ports.session() : std::nullopt;
    // User, workspace and device must all match the session read before the dialog. An expiry or
    // any change in between aborts with a notice.
    if (!live(after) || after->userID != before->userID || after->workspaceID != before->workspaceID
        || after->deviceID != before->deviceID) {
        m_shell.notice(sessionChangedText);
        return;
    }
    if (!choice.microphone && !choice.manual) {
        m_shell.notice(noSourceText);
        return;
    }
    // Both boxes checked gives Both; a single box gives its own scope.
    const MemoryCloudScope scope = choice.microphone && choice.manual
        ? MemoryCloudScope::Both
        : (choice.microphone ? MemoryCloudScope::Microphone : MemoryCloudScope::Manual);
    // Segment 1 asks for 168 hours (7 days) and any other value for 24. A refusal has already been
    // shown as an error, so the success notice is skipped.
    if (refused([&] { m_engine.start(scope, choice.segment == 1 ? 168 : 24); }))
        return;
    m_shell.notice(enabledText);
}

void MemoryCloudCommands::stopMemoryCloud()
{
    m_engine.stop(QStringLiteral("用户停止"));
    m_shell.notice(stoppedText);
}

bool MemoryCloudCommands::refused(const std::function<void()> &call)
{
    // A Failure shows its own description; other standard exceptions show their what() text.
    try {
        call();
        return false;
    } catch (const Failure &refusal) {
        m_shell.showError(refusal.description());
    } catch (const std::exception &error) {
        m_shell.showError(QString::fromUtf8(error.what()));
    }
    return true;
}

void MemoryCloudCommands::request(const std::function<std::optional<QString>()> &call, const QString &nothingText)
{
    std::optional<QString> taskID;
    if (refused([&] { taskID = call(); }))
        return;
    // A new task is already on its way through the dispatch; the next render shows it.
    if (!taskID)
        m_shell.notice(nothingText);
}

void MemoryCloudCommands::summarizeMemoryNow()
{
    request([this] { return m_engine.forceBatch(); }, nothingNewText);
}

void MemoryCloudCommands::reviewMemoryDay()
{
    request([this] { return m_engine.dailyReview(m_clock()); }, noSummaryText);
}

void MemoryCloudCommands::askMemory()
{
    if (!m_ports.questionDialog)
        return;
    const std::optional<QString> question = m_ports.questionDialog(
        QStringLiteral("问问这段记忆"), QStringLiteral("只选择当前授权范围内相关的实际来源。没有资料时不会编造答案。"));
    if (!question)
        return;
    // The question is copied into the call, so it outlives the dialog. It is passed exactly as
    // typed, even when empty.
    request([this, text = *question] { return m_engine.ask(text); }, noMatchText);
}

QString MemoryCloudCommands::sourcesText(const MemoryCloudRecord &record) const
{
    QStringList sections;
    if (!record.parentTaskIDs.isEmpty()) {
        QStringList lines;
        for (const QString &parent : record.parentTaskIDs) {
            QString title = QStringLiteral("关联摘要记录已删除");
            // Each parent is looked up among the engine's records by task id. A parent that is not
            // found keeps the "deleted" title but still counts in the number shown.
            for (const MemoryCloudRecord &other : m_engine.records()) {
                if (other.taskID == parent) {
                    title = other.title;
                    break;
                }
            }
            lines << title;
        }
        sections << QStringLiteral("这份回顾来自 ") + QString::number(record.parentTaskIDs.size())
                + QStringLiteral(" 条实际完成的整理。\n") + lines.join(QLatin1Char('\n'));
    }
    // found points into this local copy, so it stays valid while the section is built.
    const QList<MemoryEntry> memories = m_store.state().memories;
    for (const MemoryCloudSourceRef &ref : record.sourceRefs) {
        // Without a sourceDate port the date part is left empty between the separators.
        QString section = ref.label + QStringLiteral(" · ")
            + (m_ports.sourceDate ? m_ports.sourceDate(ref.createdAt) : QString()) + QStringLiteral(" · 版本 ")
            + QString::number(ref.revision);
        const MemoryEntry *found = nullptr;
        for (const MemoryEntry &memory : memories) {
            if (memory.id == ref.memoryID) {
                found = &memory;
                break;
            }
        }
        // Three cases: the memory is gone; the memory has the same revision, so its current text
        // is shown cut to 9000 graphemes; or its revision differs, so a note is shown instead of
        // the changed text.
        if (!found)
            section += QStringLiteral("\n原记录已经删除。已经被云端接受的结果不会因此自动撤回。");
        else if (found->revision == ref.revision)
            section += QLatin1Char('\n') + TextUnits::firstGraphemes(found->text, 9000);
        else
            section += QStringLiteral("\n原记录已经修改。此处不把当前版本当作当时提交的版本；旧结论保留为历史，不会因此重新上传旧来源。");
        sections << section;
    }
    // Reached only when the record has neither parents nor source refs.
    if (sections.isEmpty())
        return QStringLiteral("没有可展示的本机来源。");
    return sections.join(QStringLiteral("\n\n————\n\n"));
}

void MemoryCloudCommands::showMemorySources(const MemoryCloudRecord &record)
{
    // Without a sources dialog nothing is shown.
    if (m_ports.sourcesDialog)
        m_ports.sourcesDialog(record.title, sourcesText(record));
}

bool MemoryCloudCommands::hasSources(const QString &taskID) const
{
    for (const MemoryCloudRecord &record : m_engine.records()) {
        if (record.taskID == taskID)
            return true;
    }
    return false;
}

void MemoryCloudCommands::showTaskSources(const QString &taskID)
{
    // A copy: the dialog runs an event loop, during which the engine may rewrite its records.
    std::optional<MemoryCloudRecord> found;
    // The first record with a matching task id is copied.
    for (const MemoryCloudRecord &record : m_engine.records()) {
        if (record.taskID == taskID) {
            found = record;
            break;
        }
    }
    if (found)
        showMemorySources(*found);
}
