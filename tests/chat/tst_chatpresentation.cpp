// How a reply is presented and saved: which texts read as Markdown, the file name the save
// dialog proposes, which message may offer its proposals, which links may reach the browser,
// and how a reply document is written.

#include "chat/ChatPresentation.h"
#include "store/QuilFailure.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

class TestChatPresentation final : public QObject {
    Q_OBJECT

private slots:
    void markdownDetection_data();
    void markdownDetection();
    void proposedName_data();
    void proposedName();
    void proposalOffer_data();
    void proposalOffer();
    void linkCheck_data();
    void linkCheck();
    void documentWrittenAndReplaced();
    void documentElsewhereRefused_data();
    void documentElsewhereRefused();
    void documentWriteFailureReported();
};

void TestChatPresentation::markdownDetection_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("markdown");

    QTest::newRow("plain sentence") << QStringLiteral("明天下午三点开会。") << false;
    QTest::newRow("heading after three spaces") << QStringLiteral("   ## Plan") << true;
    QTest::newRow("heading after two spaces") << QStringLiteral("  ## Plan") << true;
    QTest::newRow("heading after four spaces") << QStringLiteral("    ## Plan") << false;
    QTest::newRow("hash tag is no heading") << QStringLiteral("#tavi rocks") << false;
    QTest::newRow("heading on a later line") << QStringLiteral("intro\n# Title") << true;
    QTest::newRow("numbered item") << QStringLiteral("1. item") << true;
    QTest::newRow("numbered with parenthesis") << QStringLiteral("2) item") << true;
    QTest::newRow("number glued to text") << QStringLiteral("1.item") << false;
    QTest::newRow("bullet") << QStringLiteral("- x") << true;
    QTest::newRow("dash glued to text") << QStringLiteral("-x") << false;
    QTest::newRow("quote") << QStringLiteral("> said") << true;
    QTest::newRow("code fence") << QStringLiteral("```\ncode\n```") << true;
    QTest::newRow("tilde fence") << QStringLiteral("~~~") << true;
    QTest::newRow("bold") << QStringLiteral("a **b** c") << true;
    QTest::newRow("bold across lines") << QStringLiteral("a **b\nc** d") << false;
    QTest::newRow("underscore bold") << QStringLiteral("__b__") << true;
    QTest::newRow("inline code") << QStringLiteral("run `make` now") << true;
    QTest::newRow("web link") << QStringLiteral("see [docs](https://example.com)") << true;
    QTest::newRow("other link") << QStringLiteral("see [docs](ftp://example.com)") << false;
    QTest::newRow("table with separator") << QStringLiteral("a | b\n---|---") << true;
    QTest::newRow("table with aligned separator") << QStringLiteral("| a | b |\n| :--- | ---: |") << true;
    QTest::newRow("dashes alone are no separator") << QStringLiteral("a | b\n---") << false;
    QTest::newRow("prices are no mathematics") << QStringLiteral("costs $5, $6 today") << false;
    QTest::newRow("variable") << QStringLiteral("$x$") << true;
    QTest::newRow("words between prices") << QStringLiteral("$5 and $6") << true;
    QTest::newRow("display mathematics") << QStringLiteral("$$1$$") << true;
    QTest::newRow("inline TeX") << QStringLiteral("\\(a\\)") << true;
    QTest::newRow("display TeX") << QStringLiteral("\\[a\\]") << true;
    QTest::newRow("lone dollar") << QStringLiteral("just $ sign") << false;
}

void TestChatPresentation::markdownDetection()
{
    QFETCH(QString, text);
    QFETCH(bool, markdown);
    QCOMPARE(ChatPresentation::usesMarkdown(text), markdown);
}

void TestChatPresentation::proposedName_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");

    QTest::newRow("forbidden characters") << QStringLiteral("Q3: report/plan?\nmore") << QStringLiteral("Q3 report plan.txt");
    QTest::newRow("heading marks dropped, Markdown kept")
        << QStringLiteral("## 周报\n- 一\n- 二") << QStringLiteral("周报.md");
    QTest::newRow("empty") << QString() << QStringLiteral("Tavi-回复.txt");
    QTest::newRow("only breaks") << QStringLiteral("\n\r\n\u2028") << QStringLiteral("Tavi-回复.txt");
    QTest::newRow("only forbidden, dots and spaces") << QStringLiteral(" .?*. \nbody") << QStringLiteral("Tavi-回复.txt");
    QTest::newRow("fallback keeps Markdown extension") << QStringLiteral("***\n**b**") << QStringLiteral("Tavi-回复.md");
    QTest::newRow("first non-empty line") << QStringLiteral("\n\n  second  \nthird") << QStringLiteral("second.txt");
    QTest::newRow("carriage return ends the line") << QStringLiteral("one\rtwo") << QStringLiteral("one.txt");
    QTest::newRow("next line ends the line") << QStringLiteral("one\u0085two") << QStringLiteral("one.txt");
    QTest::newRow("paragraph separator ends the line") << QStringLiteral("one\u2029two") << QStringLiteral("one.txt");
    QTest::newRow("white space collapsed") << QStringLiteral("a\t b  \u3000c\u00A0d") << QStringLiteral("a b c d.txt");
    QTest::newRow("control and format characters split")
        << QStringLiteral("a\u0007b\u200Bc\u202Ed") << QStringLiteral("a b c d.txt");
    QTest::newRow("dots and spaces trimmed at both ends")
        << QStringLiteral(". .hello. world.. .") << QStringLiteral("hello. world.txt");
    QTest::newRow("cut to seventy characters")
        << QString(80, u'a') << QString(70, u'a') + QStringLiteral(".txt");
    QTest::newRow("cut counts what a reader sees")
        << QStringLiteral("e\u0301🇨🇳").repeated(40) << QStringLiteral("e\u0301🇨🇳").repeated(35) + QStringLiteral(".txt");
    // The joiner inside an emoji sequence is a format character like any other.
    QTest::newRow("joiner splits") << QStringLiteral("👨‍👩‍👧") << QStringLiteral("👨 👩 👧.txt");
    QTest::newRow("cut before the extension")
        << QString(75, u'b') + QStringLiteral("\n**bold**") << QString(70, u'b') + QStringLiteral(".md");
}

void TestChatPresentation::proposedName()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QCOMPARE(ChatPresentation::filename(text), name);
}

void TestChatPresentation::proposalOffer_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("count");
    QTest::addColumn<std::optional<QString>>("role");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<bool>("offers");

    const std::optional<QString> assistant = QStringLiteral("assistant");
    QTest::newRow("last assistant message") << 2 << 3 << assistant << false << true;
    QTest::newRow("only message") << 0 << 1 << assistant << false << true;
    QTest::newRow("earlier assistant message") << 1 << 3 << assistant << false << false;
    QTest::newRow("while a message is pending") << 2 << 3 << assistant << true << false;
    QTest::newRow("last user message") << 2 << 3 << std::optional<QString>(QStringLiteral("user")) << false << false;
    QTest::newRow("role in capitals") << 2 << 3 << std::optional<QString>(QStringLiteral("Assistant")) << false << false;
    QTest::newRow("no role") << 2 << 3 << std::optional<QString>() << false << false;
    QTest::newRow("empty thread") << -1 << 0 << assistant << false << false;
    QTest::newRow("index past the end") << 3 << 3 << assistant << false << false;
}

void TestChatPresentation::proposalOffer()
{
    QFETCH(int, index);
    QFETCH(int, count);
    QFETCH(std::optional<QString>, role);
    QFETCH(bool, pending);
    QFETCH(bool, offers);
    QCOMPARE(ChatPresentation::currentProposal(index, count, role, pending), offers);
}

void TestChatPresentation::linkCheck_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("valid");

    QTest::newRow("https") << QStringLiteral("https://example.com/a?b=c#d") << true;
    QTest::newRow("http") << QStringLiteral("http://example.com") << true;
    QTest::newRow("scheme in capitals") << QStringLiteral("HTTPS://EXAMPLE.COM/") << true;
    QTest::newRow("loopback with port") << QStringLiteral("http://127.0.0.1:8080/x") << true;
    QTest::newRow("user name") << QStringLiteral("https://user@example.com/") << false;
    QTest::newRow("user and password") << QStringLiteral("https://user:secret@example.com/") << false;
    QTest::newRow("password only") << QStringLiteral("https://:secret@example.com/") << false;
    QTest::newRow("no host") << QStringLiteral("https:///path") << false;
    QTest::newRow("mail") << QStringLiteral("mailto:someone@example.com") << false;
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
    QTest::newRow("script") << QStringLiteral("javascript:alert(1)") << false;
    QTest::newRow("ftp") << QStringLiteral("ftp://example.com/") << false;
    QTest::newRow("relative") << QStringLiteral("other.html") << false;
}

void TestChatPresentation::linkCheck()
{
    QFETCH(QString, address);
    QFETCH(bool, valid);
    QCOMPARE(ChatPresentation::validLink(QUrl(address)), valid);
}

void TestChatPresentation::documentWrittenAndReplaced()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("周报.md"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'x'));
    }
    const QString reply = QStringLiteral("# 周报\n\n| a | b |\n|---|---|\n| 1 | 2 |\n😀\n");
    ChatPresentation::writeDocument(reply, QUrl::fromLocalFile(path));

    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), reply.toUtf8());
    // The system's default permissions, as any document the user saves: not private.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0666 & ~mask);
    // Nothing is left beside it.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("周报.md")});
}

void TestChatPresentation::documentElsewhereRefused_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::newRow("web address") << QUrl(QStringLiteral("https://example.com/reply.md"));
    QTest::newRow("empty") << QUrl();
    QTest::newRow("remote share") << QUrl(QStringLiteral("smb://server/share/reply.md"));
}

void TestChatPresentation::documentElsewhereRefused()
{
    QFETCH(QUrl, url);
    try {
        ChatPresentation::writeDocument(QStringLiteral("text"), url);
        QFAIL("a document outside this computer was written");
    } catch (const QuilFailure &failure) {
        QCOMPARE(failure.description(), QStringLiteral("请选择本机文档保存位置。"));
    }
}

void TestChatPresentation::documentWriteFailureReported()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QUrl missing = QUrl::fromLocalFile(folder.filePath(QStringLiteral("no-such-folder/reply.txt")));
    bool failed = false;
    try {
        ChatPresentation::writeDocument(QStringLiteral("text"), missing);
    } catch (const Failure &failure) {
        failed = !failure.description().isEmpty();
    }
    QVERIFY(failed);
    QVERIFY(!QFileInfo::exists(missing.toLocalFile()));
}

QTEST_GUILESS_MAIN(TestChatPresentation)
#include "tst_chatpresentation.moc"
