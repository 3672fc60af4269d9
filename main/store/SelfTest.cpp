/*
 * Runs LocalStore and InputMerge through a fixed script inside a temporary folder named with a
 * fresh UUID, so no two runs share data. runSelfTests owns the folder through RemoveOnExit and
 * turns any thrown Failure or std::exception into a printed failure line. checks returns false at
 * the first result that does not match.
 */
#include "SelfTest.h"

#include "Identifiers.h"
#include "InputMerge.h"
#include "LocalStore.h"
#include "QuilFailure.h"

#include <QDir>

#include <cstdio>

namespace {

void printLine(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    // Writes the raw UTF-8 bytes and flushes at once, so the line is on standard output even if
    // the process exits right after.
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// Removes the folder on every way out of the test.
struct RemoveOnExit {
    QString path;
    ~RemoveOnExit() { QDir(path).removeRecursively(); }
};

bool checks(const QString &directory)
{
    LocalStore a(directory);

    const MemoryEntry m1 = a.remember(QStringLiteral("原文"), QStringLiteral("测试应用"));
    a.updateMemory(m1.id, {.text = QStringLiteral("补充内容")});
    a.updateMemory(m1.id, {.text = QStringLiteral("手动修订"), .userEdited = true});
    a.finishTranscript(m1.id, QStringLiteral("较迟到达的识别"), true);
    // A transcript that arrives after a manual edit must not replace the edited text, and
    // originalText must still hold the first text.
    if (a.state().memories.isEmpty() || a.state().memories.first().text != QStringLiteral("手动修订")
        || a.state().memories.first().originalText != QStringLiteral("原文"))
        return false;

    const Timestamp t0 = Timestamp::fromUnixSeconds(1700000000);
    const MemoryEntry m2 = a.remember(QStringLiteral("整理后的文字"), QStringLiteral("合成转写"),
                                      {.originalText = QStringLiteral("原始识别文字"), .at = t0});
    if (m2.originalText != QStringLiteral("原始识别文字") || !m2.userEdited || m2.createdAt != t0)
        return false;
    // m2 is removed before the store is reopened, so m1 is the newest entry that b must find
    // first.
    a.deleteMemory(m2.id);

    {
        // A second store over the same folder reads what the first one saved.
        const LocalStore b(directory);
        if (b.state().memories.isEmpty() || b.state().memories.first().source != QStringLiteral("测试应用"))
            return false;
    }

    const AgentTask task = a.addTask(QStringLiteral("研究"), QStringLiteral("上下文"), QStringLiteral("测试"));
    if (task.state != QStringLiteral("draft"))
        return false;
    a.removeTask(task.id);
    a.deleteMemory(m1.id);
    if (!a.state().memories.isEmpty() || !a.state().tasks.isEmpty())
        return false;

    // The emoji takes two UTF-16 units, so {4, 2} starts after 你好😀 (units 0 to 3) and covers 草稿,
    // which is replaced by 世界.
    const auto merged = InputMerge::merge(QStringLiteral("你好😀草稿"), {4, 2}, QStringLiteral("世界"));
    if (!merged || merged->text != QStringLiteral("你好😀世界"))
        return false;
    // A range starting at 8 lies past the end of the two-unit "hi", so merge must refuse it.
    if (InputMerge::merge(QStringLiteral("hi"), {8, 0}, QStringLiteral("x")))
        return false;
    return true;
}

} // namespace

bool runSelfTests()
{
    // Declared outside the try, so the folder is removed after a failed check and after a caught
    // exception as well.
    const RemoveOnExit cleanup{QDir::tempPath() + QStringLiteral("/tavi-desktop-test-") + Identifiers::newUuid()};
    try {
        if (!checks(cleanup.path))
            return false;
    } catch (const Failure &failure) {
        printLine(QStringLiteral("FAIL self-test: ") + failure.description());
        return false;
    } catch (const std::exception &error) {
        printLine(QStringLiteral("FAIL self-test: ") + QString::fromLocal8Bit(error.what()));
        return false;
    }
    printLine(QStringLiteral("PASS local persistence, immutable original transcript, manual edit preservation, "
                             "source preservation, draft tasks, deletion, UTF-16 insertion and invalid range"));
    return true;
}
