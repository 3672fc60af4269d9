// The rich reply view's own rules, without a web engine: which height reports it takes and
// what height they give, what a navigation the page asks for may do, which requests the
// page may make at all, and where a program finds the page.

#include "chatpage/ChatRichEngine.h"
#include "chatpage/ChatRichPolicy.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using ChatRichPolicy::Navigation;

// Each `_data` slot fills a table of named rows. The slot of the same name then fetches one row at
// a time and checks one function of `ChatRichPolicy` or `ChatRichEngine` against it, with no
// widget or web engine involved.
class TestChatRichPolicy final : public QObject {
    Q_OBJECT

private slots:
    void heightReport_data();
    void heightReport();
    void navigation_data();
    void navigation();
    void gestures_data();
    void gestures();
    void pageRequests_data();
    void pageRequests();
    void pageFoundBesideTheProgram();
    void drawableHeights_data();
    void drawableHeights();
};

// The rows set out the report grammar the parser must keep. After empty pieces are dropped there
// must be exactly three colon-separated pieces. The first is the lowercase name. The second is an
// integer equal to 1, where a sign or leading zero is allowed but a decimal or an overflowing
// number is not. The third is a finite decimal height of at least 1. That height is rounded up and
// held between 28 and 24000, for example 300.2 → 301, 1.5e3 → 1500, 10 → 28, 50000 → 24000.
void TestChatRichPolicy::heightReport_data()
{
    QTest::addColumn<QString>("report");
    QTest::addColumn<int>("height"); // 0: ignored

    QTest::newRow("ordinary") << QStringLiteral("tavi-rich:1:300") << 300;
    QTest::newRow("fraction rounds up") << QStringLiteral("tavi-rich:1:300.2") << 301;
    QTest::newRow("exponent") << QStringLiteral("tavi-rich:1:1.5e3") << 1500;
    QTest::newRow("too low is raised") << QStringLiteral("tavi-rich:1:10") << 28;
    QTest::newRow("one is the least accepted") << QStringLiteral("tavi-rich:1:1") << 28;
    QTest::newRow("too high is capped") << QStringLiteral("tavi-rich:1:50000") << 24000;
    // Splitting on ':' leaves several empty pieces here. Once those are dropped, what remains is
    // "tavi-rich", "1", "42", so the height is 42.
    QTest::newRow("empty pieces dropped") << QStringLiteral("::tavi-rich::1::42:") << 42;
    QTest::newRow("revision with sign") << QStringLiteral("tavi-rich:+1:42") << 42;
    QTest::newRow("revision with leading zero") << QStringLiteral("tavi-rich:01:42") << 42;
    QTest::newRow("other revision") << QStringLiteral("tavi-rich:2:300") << 0;
    QTest::newRow("revision not a number") << QStringLiteral("tavi-rich:one:300") << 0;
    QTest::newRow("revision as decimal") << QStringLiteral("tavi-rich:1.0:300") << 0;
    QTest::newRow("huge revision") << QStringLiteral("tavi-rich:99999999999999999999999:300") << 0;
    // A height below 1 is refused outright rather than raised to 28. The floor only lifts heights
    // that were accepted, as the rows for 10 and 1 show.
    QTest::newRow("below one") << QStringLiteral("tavi-rich:1:0.5") << 0;
    QTest::newRow("zero") << QStringLiteral("tavi-rich:1:0") << 0;
    QTest::newRow("negative") << QStringLiteral("tavi-rich:1:-300") << 0;
    QTest::newRow("missing revision") << QStringLiteral("tavi-rich::300") << 0;
    // A fourth piece makes the whole report invalid, even though the first three would be
    // acceptable on their own.
    QTest::newRow("four pieces") << QStringLiteral("tavi-rich:1:300:1") << 0;
    QTest::newRow("other name") << QStringLiteral("tavi-rick:1:300") << 0;
    QTest::newRow("name in capitals") << QStringLiteral("TAVI-RICH:1:300") << 0;
    // Blanks are not trimmed, in the height or in the revision, so one space is enough to refuse
    // the report.
    QTest::newRow("blank around the height") << QStringLiteral("tavi-rich:1: 300") << 0;
    QTest::newRow("blank around the revision") << QStringLiteral("tavi-rich: 1:300") << 0;
    QTest::newRow("infinite") << QStringLiteral("tavi-rich:1:inf") << 0;
    QTest::newRow("not a number") << QStringLiteral("tavi-rich:1:nan") << 0;
    // 1e999 overflows a double to infinity, so it is refused just like the literal "inf".
    QTest::newRow("overflowing exponent") << QStringLiteral("tavi-rich:1:1e999") << 0;
    QTest::newRow("hexadecimal") << QStringLiteral("tavi-rich:1:0x20") << 0;
    QTest::newRow("units") << QStringLiteral("tavi-rich:1:300px") << 0;
    // Before rendering, the page's title is the bare name. That is one piece, so it must give no
    // height.
    QTest::newRow("the page's own title before rendering") << QStringLiteral("tavi-rich") << 0;
    QTest::newRow("empty") << QString() << 0;
}

// `value_or(0)` folds "no value" into the 0 column. A row expecting 0 therefore passes when
// `parseReport` returns an empty optional, and would also pass if it returned 0.
void TestChatRichPolicy::heightReport()
{
    QFETCH(QString, report);
    QFETCH(int, height);
    const std::optional<int> parsed = ChatRichPolicy::parseReport(report);
    QCOMPARE(parsed.value_or(0), height);
}

// `allow` means the page may load the URL in place, and `open` means the URL goes to the external
// browser. Together the rows require three things. Only a clicked Link with an http or https
// scheme and no user name is opened. No Link ever loads in place. Only an Other navigation to
// exactly the entry file may load.
void TestChatRichPolicy::navigation_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<Navigation>("kind");
    QTest::addColumn<bool>("userActed");
    QTest::addColumn<bool>("allow");
    QTest::addColumn<bool>("open");

    // This entry must stay identical to the one `navigation()` passes to `decide`, because the
    // "page loads" rows depend on the two matching.
    const QUrl entry = QUrl::fromLocalFile(QStringLiteral("/opt/tavi/ChatRich/index.html"));
    const QUrl web(QStringLiteral("https://example.com/report"));

    QTest::newRow("clicked web link opens in the browser") << web << Navigation::Link << true << false << true;
    QTest::newRow("clicked http link") << QUrl(QStringLiteral("http://example.com")) << Navigation::Link << true
                                       << false << true;
    // A Link with `userActed` false counts as driven by a script. It is neither loaded nor handed
    // to the browser.
    QTest::newRow("link without a click: a script") << web << Navigation::Link << false << false << false;
    QTest::newRow("clicked link with a user name")
        << QUrl(QStringLiteral("https://user@example.com/")) << Navigation::Link << true << false << false;
    QTest::newRow("clicked mail link") << QUrl(QStringLiteral("mailto:a@example.com")) << Navigation::Link << true
                                       << false << false;
    QTest::newRow("clicked file link") << QUrl(QStringLiteral("file:///etc/passwd")) << Navigation::Link << true
                                       << false << false;
    // Even the entry page itself is refused when it comes as a clicked Link, so a link can never
    // reload the view.
    QTest::newRow("clicked link to the page itself") << entry << Navigation::Link << true << false << false;
    QTest::newRow("no address") << QUrl() << Navigation::Other << true << false << false;
    QTest::newRow("no address as a link") << QUrl() << Navigation::Link << true << false << false;
    // The page's own load is allowed although `userActed` is false: Other navigations to the entry
    // do not need a gesture.
    QTest::newRow("the page loads") << entry << Navigation::Other << false << true << false;
    // The path goes through "vendor/.." and ends at the entry. It is allowed, so the comparison
    // must happen after the path is resolved.
    QTest::newRow("the page by a winding path")
        << QUrl::fromLocalFile(QStringLiteral("/opt/tavi/ChatRich/vendor/../index.html")) << Navigation::Other << false
        << true << false;
    QTest::newRow("another file of the folder")
        << QUrl::fromLocalFile(QStringLiteral("/opt/tavi/ChatRich/other.html")) << Navigation::Other << false << false
        << false;
    // A query string makes the URL differ from the entry, so the load is refused even though the
    // file is the same.
    QTest::newRow("the page with a query")
        << QUrl(QStringLiteral("file:///opt/tavi/ChatRich/index.html?x=1")) << Navigation::Other << false << false
        << false;
    // An Other navigation to a web address stays refused even when the user acted. Only the Link
    // kind can reach the browser.
    QTest::newRow("a script sends the page away") << web << Navigation::Other << true << false << false;
    QTest::newRow("the page's address on another host")
        << QUrl(QStringLiteral("https://opt/tavi/ChatRich/index.html")) << Navigation::Other << false << false << false;
    QTest::newRow("a data document") << QUrl(QStringLiteral("data:text/html,<p>x</p>")) << Navigation::Other << false
                                     << false << false;
}

// `decide` returns both verdicts at once, and each is checked separately against its own column.
void TestChatRichPolicy::navigation()
{
    QFETCH(QUrl, url);
    QFETCH(Navigation, kind);
    QFETCH(bool, userActed);
    QFETCH(bool, allow);
    QFETCH(bool, open);
    const QUrl entry = QUrl::fromLocalFile(QStringLiteral("/opt/tavi/ChatRich/index.html"));
    const ChatRichPolicy::Decision decision = ChatRichPolicy::decide(url, kind, userActed, entry);
    QCOMPARE(decision.allow, allow);
    QCOMPARE(decision.openExternal, open);
}

void TestChatRichPolicy::gestures_data()
{
    // In time order: "c@t" a real click or key press at t ms, "l@t" a link the engine reports
    // at t; `opened` has one letter per link, "y" when it counts as the user's.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("opened");

    QTest::newRow("a click, its link") << QStringLiteral("c@0 l@30") << QStringLiteral("y");
    QTest::newRow("no click: a script") << QStringLiteral("l@0 l@5000") << QStringLiteral("nn");
    // One click pays for one link only. The later links a script fires at 25 and 30 ms find
    // nothing left to spend.
    QTest::newRow("a script clicks more links after the user's click")
        << QStringLiteral("c@0 l@20 l@25 l@30") << QStringLiteral("ynn");
    // A link taken before any click returns false and consumes nothing. The click that comes later
    // still pays for the link at 40 ms.
    QTest::newRow("a script before the click spends nothing")
        << QStringLiteral("l@0 c@10 l@40") << QStringLiteral("ny");
    // Clicks add up. Two clicks pay for two late links, and a third link finds nothing left.
    QTest::newRow("two clicks reported after both") << QStringLiteral("c@0 c@40 l@900 l@950 l@960")
                                                     << QStringLiteral("yyn");
    QTest::newRow("a loaded engine reports seconds late") << QStringLiteral("c@0 l@9000") << QStringLiteral("y");
    // The window is inclusive: a link exactly 10000 ms after the click still counts, and one at
    // 10001 ms does not.
    QTest::newRow("at the end of the window") << QStringLiteral("c@0 l@10000") << QStringLiteral("y");
    QTest::newRow("after the window") << QStringLiteral("c@0 l@10001") << QStringLiteral("n");
    // At 12000 ms the click from 0 ms is 12000 ms old and has expired. The click from 9000 ms is
    // 3000 ms old, so it pays for the first link, and the second link finds nothing.
    QTest::newRow("an old click expires, a fresh one counts")
        << QStringLiteral("c@0 c@9000 l@12000 l@12001") << QStringLiteral("yn");
    // The link's time is earlier than the click's, so the elapsed time is negative. That must not
    // count as within the window.
    QTest::newRow("a clock that went back counts nothing") << QStringLiteral("c@5000 l@100") << QStringLiteral("n");
}

// Each step is replayed in order against one `Gestures` object. Every link appends "y" or "n"
// depending on what `take` returns, and the resulting string is compared with `opened`.
void TestChatRichPolicy::gestures()
{
    QFETCH(QString, script);
    QFETCH(QString, opened);
    ChatRichPolicy::Gestures gestures;
    QString got;
    for (const QString &step : script.split(QLatin1Char(' '))) {
        // `mid(2)` drops the "c@" or "l@" prefix and leaves the millisecond number. For example,
        // "l@10001" gives 10001.
        const qint64 at = step.mid(2).toLongLong();
        if (step.startsWith(QLatin1Char('c')))
            gestures.note(at);
        else
            got += gestures.take(at) ? QLatin1Char('y') : QLatin1Char('n');
    }
    QCOMPARE(got, opened);
}

// The rows require that a request is allowed only when it is a file URL with no host whose
// resolved path lies strictly inside the folder given to `mayRequest`. The folder itself does not
// count, and other schemes are refused.
void TestChatRichPolicy::pageRequests_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("the page") << QUrl(QStringLiteral("file:///opt/tavi/ChatRich/index.html")) << true;
    QTest::newRow("a font") << QUrl(QStringLiteral("file:///opt/tavi/ChatRich/vendor/katex/fonts/KaTeX_Main-Regular.woff2"))
                            << true;
    QTest::newRow("remote image") << QUrl(QStringLiteral("http://127.0.0.1:8080/track.png")) << false;
    QTest::newRow("remote page") << QUrl(QStringLiteral("https://example.com/")) << false;
    QTest::newRow("file outside") << QUrl(QStringLiteral("file:///etc/passwd")) << false;
    QTest::newRow("climbing out") << QUrl(QStringLiteral("file:///opt/tavi/ChatRich/../secret.txt")) << false;
    // The percent-encoded form of ".." must be refused just as the literal form on the line above
    // is.
    QTest::newRow("climbing out, encoded") << QUrl(QStringLiteral("file:///opt/tavi/ChatRich/%2e%2e/secret.txt")) << false;
    // A plain string prefix test against "/opt/tavi/ChatRich" would let "ChatRichX" through. This
    // row requires the match to stop at a folder boundary.
    QTest::newRow("a neighbour sharing the prefix") << QUrl(QStringLiteral("file:///opt/tavi/ChatRichX/a.js")) << false;
    QTest::newRow("the folder itself") << QUrl(QStringLiteral("file:///opt/tavi/ChatRich/")) << false;
    // The path is the right one, but a host part in the file URL is enough to refuse it.
    QTest::newRow("a file on another host") << QUrl(QStringLiteral("file://server/opt/tavi/ChatRich/index.html")) << false;
    QTest::newRow("data") << QUrl(QStringLiteral("data:image/png;base64,AAAA")) << false;
    QTest::newRow("blob") << QUrl(QStringLiteral("blob:file:///x")) << false;
}

void TestChatRichPolicy::pageRequests()
{
    QFETCH(QUrl, url);
    QFETCH(bool, allowed);
    QCOMPARE(ChatRichPolicy::mayRequest(url, QStringLiteral("/opt/tavi/ChatRich")), allowed);
}

// `resourcesBeside` looks for a ChatRich/index.html regular file, first in the program's folder
// and then in share/tavi-quil beside that folder. It returns the folder where the file was found,
// or an empty string if neither has it.
void TestChatRichPolicy::pageFoundBesideTheProgram()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The helper creates the folders and an empty index.html. The file is created by opening it
    // for writing and is closed when the `QFile` goes out of scope.
    const auto place = [&](const QString &folder) {
        QVERIFY(QDir().mkpath(root.filePath(folder + QStringLiteral("/ChatRich"))));
        QFile page(root.filePath(folder + QStringLiteral("/ChatRich/index.html")));
        QVERIFY(page.open(QIODevice::WriteOnly));
    };
    const QString bin = root.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));

    // Nowhere yet: no page, and the replies stay plain.
    QCOMPARE(ChatRichEngine::resourcesBeside(bin), QString());
    // An installation: <prefix>/share/tavi-quil beside <prefix>/bin.
    place(QStringLiteral("share/tavi-quil"));
    // The file has been placed under share/tavi-quil while the program folder itself still has
    // none, so the share folder is the answer.
    QCOMPARE(ChatRichEngine::resourcesBeside(bin), root.filePath(QStringLiteral("share/tavi-quil")));
    // A build tree: the page next to the program wins.
    place(QStringLiteral("bin"));
    // Both places now hold a page, and the one in the program folder wins.
    QCOMPARE(ChatRichEngine::resourcesBeside(bin), bin);
    // A folder where the page should be is not a page.
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("elsewhere/bin/ChatRich/index.html"))));
    QCOMPARE(ChatRichEngine::resourcesBeside(root.filePath(QStringLiteral("elsewhere/bin"))), QString());
}

// The rows require that `drawable(height, ratio)` is true only when height × max(ratio, 1) is at
// most 16384. For example, 8192 × 2 = 16384 passes, 8193 × 2 = 16386 fails, 10000 × 1.5 = 15000
// passes, and a ratio of 0.5 counts as 1.
void TestChatRichPolicy::drawableHeights_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<bool>("drawable");

    QTest::newRow("ordinary") << 800 << 1.0 << true;
    QTest::newRow("at the limit") << 16384 << 1.0 << true;
    QTest::newRow("past the limit") << 16385 << 1.0 << false;
    // The parser's upper cap of 24000 is itself over the limit. A height the parser accepts can
    // therefore still be one that cannot be drawn.
    QTest::newRow("the height cap itself") << 24000 << 1.0 << false;
    QTest::newRow("double density halves it") << 8193 << 2.0 << false;
    QTest::newRow("double density within") << 8192 << 2.0 << true;
    QTest::newRow("fractional scale") << 10000 << 1.5 << true;
    QTest::newRow("a ratio below one counts as one") << 16384 << 0.5 << true;
}

void TestChatRichPolicy::drawableHeights()
{
    QFETCH(int, height);
    QFETCH(double, ratio);
    QFETCH(bool, drawable);
    QCOMPARE(ChatRichPolicy::drawable(height, ratio), drawable);
}

// A core application is enough, because nothing in these tests creates a widget.
QTEST_GUILESS_MAIN(TestChatRichPolicy)
#include "tst_chatrichpolicy.moc"
