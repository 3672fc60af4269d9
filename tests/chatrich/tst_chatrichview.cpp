// The rich reply view with the real web engine and the page the build ships, on a private X
// server: a Markdown reply with a table and a formula takes the label's place at a sane
// height; nothing outside the page's folder is ever requested, whatever the reply or a
// script asks for; a script's navigation opens nothing; a real click on a valid link opens
// the browser once and leaves the page as it was.

#include "chatpage/ChatRichEngine.h"
#include "chatpage/ChatRichMessageView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QtTest>
#include <memory>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace {

// This is a string fixed at build time naming the folder that holds the shipped ChatRich page.
// `show()` uses it by default, and `scriptNavigationOpensNothing` copies from it.
const QString shippedResources = QStringLiteral(TAVI_TEST_RICH_RESOURCES);
// The web engine starts a renderer per page; on a loaded machine that takes a while.
constexpr int slow = 60000;

// Runs a script in the page and waits for its result.
QVariant evaluate(QWebEnginePage *page, const QString &script)
{
    // The callback holds its own `shared_ptr` to this state. If `qWaitFor` times out and
    // `evaluate` returns, an answer that arrives later writes into a live object rather than into
    // a frame that no longer exists.
    struct State {
        bool done = false;
        QVariant result;
    };
    auto state = std::make_shared<State>();
    page->runJavaScript(script, QWebEngineScript::MainWorld, [state](const QVariant &value) {
        state->result = value;
        state->done = true;
    });
    // On a timeout it returns a readable marker instead of an empty `QVariant`, so a failing
    // comparison shows "(no answer)" rather than a blank.
    if (!QTest::qWaitFor([state] { return state->done; }, slow))
        return QStringLiteral("(no answer)");
    return state->result;
}

// Copies the shipped page into a folder of the test's own, so a test can put other files
// beside it.
bool copyTree(const QString &from, const QString &to)
{
    // It copies recursively, taking files and folders but skipping "." and "..". It stops at the
    // first failure. `QFile::copy` refuses to overwrite a target that already exists, so the
    // destination should be a fresh folder.
    QDir source(from);
    if (!QDir().mkpath(to))
        return false;
    for (const QFileInfo &entry : source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString target = to + u'/' + entry.fileName();
        // A folder entry is handled by recursing into it, and a file entry by copying it. Either
        // one failing returns false at once.
        if (entry.isDir() ? !copyTree(entry.filePath(), target) : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

// A loopback server that only counts who knocks.
class Knocks final : public QObject {
public:
    // It listens on the loopback address on any free port. Every connection is counted and closed
    // without reading or answering, so a request that reaches it can never succeed.
    Knocks()
    {
        // The result of `listen` is not checked here. Callers check `server.isListening()` before
        // relying on the server.
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One `newConnection` signal can stand for several pending sockets, so the loop drains
            // them all and each one is counted.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                ++count;
                socket->close();
                socket->deleteLater();
            }
        });
    }
    // The port is the one `listen` picked, so the origin is only meaningful once the server is
    // listening.
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
    QTcpServer server;
    int count = 0;
};

}

// Every slot runs against the real web engine, and most build their view through `show()`. `main`
// prepares the engine's process before the `QApplication` exists.
class TestChatRichView final : public QObject {
    Q_OBJECT

private slots:
    void plainReplyStaysALabel();
    void missingPageStaysALabel();
    void tableAndFormulaRender();
    void pageRendering_data();
    void pageRendering();
    void heightReportsOnTheLiveView();
    void longReplyStaysReadable();
    void releasedViewKeepsItsHeight();
    void nothingOutsideThePageIsRequested();
    void scriptNavigationOpensNothing();
    void realClickOpensOnce();
    void returnOnAFocusedLinkOpensIt();
    void wheelOverAReplyScrollsTheList();

private:
    struct Shown;
    // This is built lazily by the first `pageRendering` row and reused by the later ones, so a
    // single renderer serves the whole table. It is destroyed together with the test object.
    std::unique_ptr<Shown> m_page; // one rendered view the page's cases reuse
    // `window` owns the layout and, through it, `view`, so `view` is a non-owning pointer.
    // `opened` collects every URL the view passes to its open callback, in order.
    struct Shown {
        std::unique_ptr<QWidget> window;
        ChatRichMessageView *view = nullptr;
        QList<QUrl> opened;
    };
    // A reply view in a window of its own, shown and, when it renders richly, rendered.
    std::unique_ptr<Shown> show(const QString &text, const QString &resources = shippedResources, int width = 600);
};

// It returns null if the window is never exposed or a rich view never renders within `slow`, which
// is why every caller checks the result with `QVERIFY`.
std::unique_ptr<TestChatRichView::Shown> TestChatRichView::show(const QString &text, const QString &resources, int width)
{
    auto shown = std::make_unique<Shown>();
    shown->window = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(shown->window.get());
    // The callback captures a raw pointer to the heap object instead of the `unique_ptr`, because
    // the `unique_ptr` is moved out on return. The `Shown` object itself does not move, so the
    // pointer stays valid for as long as the caller holds the result.
    Shown *raw = shown.get();
    shown->view = new ChatRichMessageView(text, resources, [raw](const QUrl &url) { raw->opened.append(url); });
    layout->addWidget(shown->view);
    layout->addStretch();
    shown->window->resize(width, 500);
    shown->window->show();
    // The web view is attached only after the window has been shown, and the render wait below
    // follows that step.
    shown->view->attachWeb();
    if (!QTest::qWaitForWindowExposed(shown->window.get()))
        return {};
    // A view that does not want the web engine, such as plain text or a missing page, is ready as
    // soon as it is exposed and is not waited on.
    if (shown->view->wantsWeb() && !QTest::qWaitFor([raw] { return raw->view->rendered(); }, slow))
        return {};
    return shown;
}

// Plain text with no markup keeps the label. Calling `attachWeb` again still adds no web view.
void TestChatRichView::plainReplyStaysALabel()
{
    auto shown = show(QStringLiteral("明天下午三点开会，记得带上报告。"));
    QVERIFY(shown);
    QVERIFY(!shown->view->wantsWeb());
    QVERIFY(!shown->view->hasWeb());
    shown->view->attachWeb();
    QVERIFY(!shown->view->hasWeb());
    QVERIFY(shown->view->findChild<QLabel *>()->isVisible());
}

// The reply is Markdown, but the empty folder has no ChatRich/index.html, so the view must not
// want the engine and the label stays visible.
void TestChatRichView::missingPageStaysALabel()
{
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    auto shown = show(QStringLiteral("## 计划\n- 一\n- 二"), empty.path());
    QVERIFY(shown);
    QVERIFY(!shown->view->wantsWeb());
    QVERIFY(!shown->view->hasWeb());
    QVERIFY(shown->view->findChild<QLabel *>()->isVisible());
}

// The reply contains a heading, a long paragraph, a two-row table with one inline formula in each
// row, one display formula, and dollar prices.
void TestChatRichView::tableAndFormulaRender()
{
    const QString reply = QStringLiteral(
        "## 结果\n\n这是一段较长的说明文字，用来在窗口变窄时折成更多的行，从而让回复的高度随之变化，"
        "页面应当把新的高度再报告一次。\n\n"
        "| 项目 | 数值 |\n|---|---|\n| 面积 | $x^2$ |\n| 积分 | \\(\\int_0^1 t\\,dt\\) |\n\n"
        "$$\\frac{1}{2} + \\sqrt{y}$$\n\n价格 $5 and $6 保持原样。");
    auto shown = show(reply);
    QVERIFY(shown);
    ChatRichMessageView *view = shown->view;
    QWebEngineView *web = view->webView();
    QVERIFY(web);
    QVERIFY(web->isVisible());
    QVERIFY(!view->findChild<QLabel *>()->isVisible());
    // The bounds 28 and 24000 are the ones the height parser enforces. The web view must also have
    // been resized to exactly the reported height.
    QVERIFY(view->renderedHeight() >= 28 && view->renderedHeight() <= 24000);
    QCOMPARE(web->height(), view->renderedHeight());

    const QString counts = evaluate(web->page(),
                                    QStringLiteral("document.querySelectorAll('#root table').length + ',' + "
                                                   "document.querySelectorAll('#root .katex').length + ',' + "
                                                   "document.querySelectorAll('#root .katex-display').length + ',' + "
                                                   "document.querySelectorAll('#root h2').length"))
                               .toString();
    // The three formulas are the two in the table plus the display formula, and only the display
    // one carries `.katex-display`. "$5 and $6" must not become a fourth formula.
    QCOMPARE(counts, QStringLiteral("1,3,1,1"));
    QVERIFY(evaluate(web->page(), QStringLiteral("document.getElementById('root').textContent")).toString().contains(
        QStringLiteral("价格 $5 and $6 保持原样")));

    // A narrower window wraps the text into more lines; the page says so again.
    const int wide = view->renderedHeight();
    // At 260 pixels wide, the long paragraph wraps into more lines. The test waits for a fresh
    // report taller than the old one and then for the web view to follow it.
    shown->window->resize(260, 500);
    QTRY_VERIFY_WITH_TIMEOUT(view->renderedHeight() > wide, slow);
    QTRY_COMPARE_WITH_TIMEOUT(web->height(), view->renderedHeight(), slow);
}

// Each probe is evaluated with `root` bound to the #root element and passed through `String()`.
// The text it produces must match `expected` exactly.
void TestChatRichView::pageRendering_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("probe"); // an expression over the rendered #root
    QTest::addColumn<QString>("expected");

    const QString maths = QStringLiteral("root.querySelectorAll('.katex').length");
    QTest::newRow("bare address becomes a link")
        << QStringLiteral("见 https://example.com/a 。") << QStringLiteral("root.querySelector('a').href")
        << QStringLiteral("https://example.com/a");
    QTest::newRow("line breaks kept") << QStringLiteral("第一行\n第二行\n**三**")
                                      << QStringLiteral("root.querySelectorAll('br').length") << QStringLiteral("2");
    // The raw tags must become text. No b, script or onclick element may exist, and the literal
    // "<script>" must show up in the text.
    QTest::newRow("raw HTML is text") << QStringLiteral("**x** <b onclick=\"x()\">y</b><script>z()</script>")
                                      << QStringLiteral("root.querySelectorAll('b, script, [onclick]').length + ':' + "
                                                        "root.textContent.includes('<script>')")
                                      << QStringLiteral("0:true");
    // A javascript: target must produce no anchor at all, not even one without a target.
    QTest::newRow("script link is no link") << QStringLiteral("[点我](javascript:alert(1)) **x**")
                                            << QStringLiteral("root.querySelectorAll('a').length") << QStringLiteral("0");
    QTest::newRow("prices stay text") << QStringLiteral("**价格** $5 and $6，以及 $5, $6") << maths << QStringLiteral("0");
    QTest::newRow("space inside the dollars") << QStringLiteral("**a** $ x $ 和 $x $") << maths << QStringLiteral("0");
    QTest::newRow("escaped dollar") << QStringLiteral("**a** \\$x$") << maths << QStringLiteral("0");
    QTest::newRow("inline forms") << QStringLiteral("$x$、$a_1 + b_2$ 与 \\(y^2\\)") << maths << QStringLiteral("3");
    QTest::newRow("display forms") << QStringLiteral("$$\\sum_{i=1}^n i$$\n\n\\[\n\\frac{a}{b}\n\\]")
                                   << QStringLiteral("root.querySelectorAll('.katex-display').length") << QStringLiteral("2");
    // Markdown must not read the underscores inside $…$ as emphasis. The result is no em element
    // and exactly one formula.
    QTest::newRow("underscores survive Markdown") << QStringLiteral("$a_1 b_2$ **x**")
                                                  << QStringLiteral("root.querySelectorAll('em').length + ':' + "
                                                                    "root.querySelectorAll('.katex').length")
                                                  << QStringLiteral("0:1");
    // Dollars inside inline code and fenced code stay literal. The probe joins each code element's
    // trimmed text with "|".
    QTest::newRow("code keeps its dollars") << QStringLiteral("`$x$` 和\n```\n$$y$$\n```")
                                            << QStringLiteral(
                                                   "root.querySelectorAll('.katex').length + ':' + "
                                                   "Array.from(root.querySelectorAll('code')).map(c => c.textContent.trim()).join('|')")
                                            << QStringLiteral("0:$x$|$$y$$");
    // The test accepts either a KaTeX error element or the source left visible as text.
    QTest::newRow("bad formula shows as text")
        << QStringLiteral("**a** $\\frac{1}{$") << QStringLiteral("root.querySelectorAll('.katex-error').length > 0 || "
                                                                  "root.textContent.includes('frac')")
        << QStringLiteral("true");
    // An image becomes a link whose text is the alt text, and `document.images` stays empty.
    QTest::newRow("picture is a link") << QStringLiteral("![图](https://example.com/p.png)")
                                       << QStringLiteral("document.images.length + ':' + root.querySelector('a').textContent")
                                       << QStringLiteral("0:图");
    // The table must sit directly inside a .tavi-scroll wrapper. Its one body row has two cells.
    QTest::newRow("table") << QStringLiteral("| a | b |\n|:--|--:|\n| 1 | 2 |")
                           << QStringLiteral("root.querySelectorAll('.tavi-scroll > table td').length") << QStringLiteral("2");
    // A reply that contains these private-use characters must still produce exactly one formula.
    QTest::newRow("our placeholders in the reply")
        << QStringLiteral("**a** \uE0000\uE001 $x$") << QStringLiteral("root.querySelectorAll('.katex').length")
        << QStringLiteral("1");
}

// Instead of loading a new page for each row, this calls the page's render function directly on
// the shared view. It then runs the probe against the new #root.
void TestChatRichView::pageRendering()
{
    QFETCH(QString, reply);
    QFETCH(QString, probe);
    QFETCH(QString, expected);
    if (!m_page) {
        m_page = show(QStringLiteral("**起**"));
        QVERIFY(m_page);
    }
    QWebEnginePage *page = m_page->view->webView()->page();
    // Compact JSON of the array is a valid JavaScript array literal with the reply quoted safely,
    // and `apply` spreads it into arguments.
    const QString arguments =
        QString::fromUtf8(QJsonDocument(QJsonArray{reply, 1, 1}).toJson(QJsonDocument::Compact));
    const QVariantMap result =
        evaluate(page, QStringLiteral("window.TaviRich.render.apply(null,") + arguments + QStringLiteral(")")).toMap();
    QVERIFY(result.value(QStringLiteral("height")).toDouble() >= 1);
    QCOMPARE(evaluate(page, QStringLiteral("(function () { const root = document.getElementById('root'); return String(")
                                + probe + QStringLiteral("); })()"))
                 .toString(),
             expected);
}

// This feeds title reports straight into `measure()`. `heightChanged` must fire only when the
// accepted height actually changes.
void TestChatRichView::heightReportsOnTheLiveView()
{
    auto shown = show(QStringLiteral("**一行**"));
    QVERIFY(shown);
    ChatRichMessageView *view = shown->view;
    QSignalSpy heights(view, &ChatRichMessageView::heightChanged);

    view->measure(QStringLiteral("tavi-rich:1:60"));
    QCOMPARE(view->renderedHeight(), 60);
    view->measure(QStringLiteral("tavi-rich:1:10"));
    QCOMPARE(view->renderedHeight(), 28);
    QCOMPARE(view->webView()->height(), 28);
    // These four reports are all invalid and must leave the height at 28. The second
    // "tavi-rich:1:10" is valid but repeats 28, so it emits nothing.
    view->measure(QStringLiteral("tavi-rich:2:300"));
    view->measure(QStringLiteral("tavi-rich:1:0.5"));
    view->measure(QStringLiteral("tavi-rich::300"));
    view->measure(QStringLiteral("tavi-rich:1:10"));
    QCOMPARE(view->renderedHeight(), 28);
    view->measure(QStringLiteral("tavi-rich:1:300.5"));
    QCOMPARE(view->renderedHeight(), 301);
    QCOMPARE(view->webView()->height(), 301);
    // Only the changes to 60, 28 and 301 emit the signal, which gives exactly three emissions.
    QCOMPARE(heights.count(), 3);
    QCOMPARE(heights.at(0).at(0).toInt(), 60);
    QCOMPARE(heights.at(1).at(0).toInt(), 28);
    QCOMPARE(heights.at(2).at(0).toInt(), 301);

    // Taller than the engine can draw: the label comes back and stays.
    view->measure(QStringLiteral("tavi-rich:1:50000"));
    QVERIFY(!view->hasWeb());
    QVERIFY(!view->wantsWeb());
    QVERIFY(view->findChild<QLabel *>()->isVisible());
    view->attachWeb();
    QVERIFY(!view->hasWeb());
}

void TestChatRichView::longReplyStaysReadable()
{
    // About 900 lines: far taller than the engine can draw in one view, which would come out
    // as a black block. The reply shows as text instead, all of it.
    QString reply = QStringLiteral("## 清单\n\n");
    for (int i = 1; i <= 900; ++i)
        reply += QStringLiteral("- 第 %1 项\n").arg(i);
    // The window is built by hand rather than through `show()`, because `show()` waits for
    // `rendered()`, which this reply never reaches.
    auto shown = std::make_unique<Shown>();
    shown->window = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(shown->window.get());
    auto *view = new ChatRichMessageView(reply, shippedResources, {});
    layout->addWidget(view);
    shown->window->resize(600, 500);
    shown->window->show();
    view->attachWeb();
    QVERIFY(QTest::qWaitForWindowExposed(shown->window.get()));
    // At first the view wants the engine. Only the height report from the rendered page turns
    // `wantsWeb` off.
    QVERIFY(view->wantsWeb());
    QTRY_VERIFY_WITH_TIMEOUT(!view->wantsWeb(), slow);
    QVERIFY(!view->hasWeb());
    QVERIFY(!view->rendered());
    QLabel *label = view->findChild<QLabel *>();
    QVERIFY(label->isVisible());
    // The label must show the whole reply unchanged.
    QCOMPARE(label->text(), reply);
}

void TestChatRichView::releasedViewKeepsItsHeight()
{
    auto shown = show(QStringLiteral("- 第一项\n- 第二项\n- 第三项"));
    QVERIFY(shown);
    ChatRichMessageView *view = shown->view;
    const int height = view->renderedHeight();

    // Releasing the engine must keep the measured height, so the widget keeps its size while it
    // has no web view.
    view->releaseWeb();
    QVERIFY(!view->hasWeb());
    QVERIFY(!view->rendered());
    QCOMPARE(view->renderedHeight(), height);
    QTRY_COMPARE(view->height(), height);
    // Without a web view, reports have nothing to resize.
    view->measure(QStringLiteral("tavi-rich:1:500"));
    QCOMPARE(view->renderedHeight(), height);

    view->attachWeb();
    QVERIFY(view->hasWeb());
    QTRY_VERIFY_WITH_TIMEOUT(view->rendered(), slow);
    // When the engine is attached again, the page renders again and the same reply reports the
    // same height.
    QCOMPARE(view->renderedHeight(), height);

    // A view made again for a reply measured before takes that height at once.
    ChatRichMessageView again(view->original(), shippedResources, {});
    again.setRememberedHeight(height);
    // Adding it to the layout gives it the window as parent. Because it was declared after
    // `shown`, it is destroyed first and leaves the window's children before the window goes.
    shown->window->layout()->addWidget(&again);
    QTRY_COMPARE(again.height(), height);
    QVERIFY(!again.hasWeb());
}

void TestChatRichView::nothingOutsideThePageIsRequested()
{
    Knocks knocks;
    QVERIFY(knocks.server.isListening());
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    // If this style sheet ever loaded, it would turn #root to rgb(1, 2, 3). The check after the
    // probe relies on that.
    const QString sheet = outside.filePath(QStringLiteral("outside.css"));
    {
        QFile file(sheet);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#root { color: rgb(1, 2, 3) !important; }");
    }

    const QString pixel = knocks.origin() + QStringLiteral("/pixel.png");
    // The reply asks for the loopback pixel twice, once as a Markdown image and once as a raw img
    // tag.
    auto shown = show(QStringLiteral("**看图**\n\n![追踪像素](%1)\n\n<img src=\"%1\">").arg(pixel));
    QVERIFY(shown);
    QWebEnginePage *page = shown->view->webView()->page();

    // The picture is shown as a link, and the raw HTML as text.
    QCOMPARE(evaluate(page, QStringLiteral("document.images.length")).toInt(), 0);
    QCOMPARE(evaluate(page, QStringLiteral("document.querySelector('#root a').getAttribute('href')")).toString(), pixel);
    QCOMPARE(evaluate(page, QStringLiteral("document.querySelector('#root a').textContent")).toString(),
             QStringLiteral("追踪像素"));

    // Whatever a script in the page tried: pictures, a style sheet from another local folder,
    // fetch, XMLHttpRequest, a frame, a background. Each attempt settles as refused.
    const QString probe = QStringLiteral(R"(
        window.probe = 'running';
        (function () {
          const remote = %1;
          const local = %2;
          function element(tag, attrs) {
            return new Promise(function (done) {
              const e = document.createElement(tag);
              e.onload = function () { done('loaded ' + tag); };
              e.onerror = function () { done('refused ' + tag); };
              for (const k in attrs) e.setAttribute(k, attrs[k]);
              document.body.appendChild(e);
              setTimeout(function () { done('silent ' + tag); }, 5000);
            });
          }
          const bg = document.createElement('div');
          bg.style.backgroundImage = 'url(' + remote + '?bg)';
          bg.style.width = '10px'; bg.style.height = '10px';
          document.body.appendChild(bg);
          const xhr = new Promise(function (done) {
            try {
              const r = new XMLHttpRequest();
              r.onload = function () { done('loaded xhr'); };
              r.onerror = function () { done('refused xhr'); };
              r.open('GET', remote + '?xhr'); r.send();
            } catch (e) { done('refused xhr'); }
          });
          Promise.all([
            element('img', { src: remote + '?img' }),
            element('img', { src: 'file://' + local }),
            element('link', { rel: 'stylesheet', href: 'file://' + local }),
            element('iframe', { src: remote + '?frame' }),
            fetch(remote + '?fetch').then(function () { return 'loaded fetch'; }, function () { return 'refused fetch'; }),
            fetch('file://' + local).then(function () { return 'loaded file'; }, function () { return 'refused file'; }),
            xhr
          ]).then(function (all) { window.probe = all.join(','); });
        })();
        'started';
    )")
                              .arg(QString::fromUtf8(QJsonDocument(QJsonObject{{"u", pixel}}).toJson(QJsonDocument::Compact)) + ".u",
                                   QString::fromUtf8(QJsonDocument(QJsonObject{{"u", sheet}}).toJson(QJsonDocument::Compact)) + ".u");
    // The probe answers "started" at once and writes its joined results to `window.probe` later.
    // Each element settles as loaded, refused or, after 5 seconds, silent, so `Promise.all`
    // finishes even when a request is swallowed.
    QCOMPARE(evaluate(page, probe).toString(), QStringLiteral("started"));
    QString outcome;
    // The test polls until `window.probe` is no longer "running". Any "loaded" entry fails the
    // test, while "refused" and "silent" both pass.
    QTRY_VERIFY_WITH_TIMEOUT((outcome = evaluate(page, QStringLiteral("window.probe")).toString()) != QStringLiteral("running"),
                             slow);
    QVERIFY2(!outcome.contains(QStringLiteral("loaded")), qPrintable(outcome));
    QVERIFY(evaluate(page, QStringLiteral("getComputedStyle(document.getElementById('root')).color")).toString()
            != QStringLiteral("rgb(1, 2, 3)"));
    // Nothing knocked on the loopback server, not even the background picture once laid out.
    QCoreApplication::processEvents();
    QCOMPARE(knocks.count, 0);
}

void TestChatRichView::scriptNavigationOpensNothing()
{
    QTemporaryDir copy;
    QVERIFY(copy.isValid());
    // The shipped page is copied so that other.html can sit in the same folder. A same-folder file
    // is then the target the script tries to reach.
    QVERIFY(copyTree(shippedResources + QStringLiteral("/ChatRich"), copy.filePath(QStringLiteral("ChatRich"))));
    {
        QFile other(copy.filePath(QStringLiteral("ChatRich/other.html")));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("<!DOCTYPE html><title>other</title><p>other</p>");
    }
    auto shown = show(QStringLiteral("看 [报告](https://example.com/report)。"), copy.path());
    QVERIFY(shown);
    ChatRichMessageView *view = shown->view;
    QWebEnginePage *page = view->webView()->page();
    const QUrl entry = page->url();
    const QString title = page->title();
    // The title carries the page's height report, which shows the page rendered before the
    // script's attempts.
    QVERIFY(title.startsWith(QStringLiteral("tavi-rich:1:")));

    // A script clicks the link, sends the page elsewhere, loads another file of the folder
    // and opens a window: none of it happens.
    evaluate(page, QStringLiteral("document.querySelector('#root a').click(); 1"));
    evaluate(page, QStringLiteral("location.href = 'https://example.com/elsewhere'; 1"));
    evaluate(page, QStringLiteral("location = 'other.html'; 1"));
    evaluate(page, QStringLiteral("window.open('https://example.com/window'); 1"));
    evaluate(page, QStringLiteral("const f = document.createElement('form'); f.action = 'https://example.com/form';"
                                  "document.body.appendChild(f); f.submit(); 1"));

    // A real click afterwards opens its link, and only that one reaches the browser.
    const QVariantMap box = evaluate(page, QStringLiteral("(function () { const r = document.querySelector('#root a')"
                                                          ".getBoundingClientRect(); return {x: r.x + r.width / 2,"
                                                          " y: r.y + r.height / 2}; })()"))
                                .toMap();
    // Real mouse input goes to the focus proxy. The click point is the centre of the link's client
    // box, cut down to integers.
    QWidget *target = view->webView()->focusProxy();
    QVERIFY(target);
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(int(box.value("x").toDouble()), int(box.value("y").toDouble())));
    // Exactly one URL is expected, so none of the script's attempts above may have reached the
    // open callback.
    QTRY_COMPARE_WITH_TIMEOUT(shown->opened.size(), 1, slow);
    QCOMPARE(shown->opened.at(0), QUrl(QStringLiteral("https://example.com/report")));
    QCOMPARE(page->url(), entry);
    QCOMPARE(page->title(), title);
    QCOMPARE(evaluate(page, QStringLiteral("document.getElementById('root') !== null")).toBool(), true);
}

void TestChatRichView::realClickOpensOnce()
{
    auto shown = show(QStringLiteral("1. [带用户名](https://user@example.com/secret)\n2. [报告](https://example.com/report)"));
    QVERIFY(shown);
    ChatRichMessageView *view = shown->view;
    QWebEnginePage *page = view->webView()->page();
    const QUrl entry = page->url();
    const QString rendered = evaluate(page, QStringLiteral("document.getElementById('root').innerHTML")).toString();

    // The lambda clicks the centre of the index-th link in #root, measured again each time.
    const auto click = [&](int index) {
        const QVariantMap box =
            evaluate(page, QStringLiteral("(function () { const r = document.querySelectorAll('#root a')[%1]"
                                          ".getBoundingClientRect(); return {x: r.x + r.width / 2,"
                                          " y: r.y + r.height / 2}; })()")
                               .arg(index))
                .toMap();
        QTest::mouseClick(view->webView()->focusProxy(), Qt::LeftButton, {},
                          QPoint(int(box.value("x").toDouble()), int(box.value("y").toDouble())));
    };

    // The link with a user name opens nothing; the valid one then opens exactly once per click.
    click(0);
    click(1);
    // Two clicks leave one open URL. That shows the link with a user name added nothing and the
    // valid link was opened once.
    QTRY_COMPARE_WITH_TIMEOUT(shown->opened.size(), 1, slow);
    QCOMPARE(shown->opened.at(0), QUrl(QStringLiteral("https://example.com/report")));
    click(1);
    QTRY_COMPARE_WITH_TIMEOUT(shown->opened.size(), 2, slow);
    QCOMPARE(shown->opened.at(1), QUrl(QStringLiteral("https://example.com/report")));

    // The page stays as it was.
    QCOMPARE(page->url(), entry);
    // Repeated clicks must not reload the page or re-render it. The address and the innerHTML both
    // match what they were before any click.
    QCOMPARE(evaluate(page, QStringLiteral("document.getElementById('root').innerHTML")).toString(), rendered);
    QVERIFY(view->rendered());
}

void TestChatRichView::returnOnAFocusedLinkOpensIt()
{
    auto shown = show(QStringLiteral("**阅读** [报告](https://example.com/report)"));
    QVERIFY(shown);
    QWebEngineView *web = shown->view->webView();
    QWidget *target = web->focusProxy();
    QVERIFY(target);
    // Activating the window and focusing the proxy lets the key event reach the page. The script
    // then moves focus onto the link.
    shown->window->activateWindow();
    target->setFocus();
    QCOMPARE(evaluate(web->page(), QStringLiteral("document.querySelector('#root a').focus();"
                                                  "document.activeElement.tagName"))
                 .toString(),
             QStringLiteral("A"));
    // Return on a focused link counts as the user's action, so the link opens exactly as a click
    // would.
    QTest::keyClick(target, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(shown->opened.size(), 1, slow);
    QCOMPARE(shown->opened.at(0), QUrl(QStringLiteral("https://example.com/report")));
}

void TestChatRichView::wheelOverAReplyScrollsTheList()
{
    // The reply sits in a long list; the page itself never scrolls, so turning the wheel over
    // it must move the list.
    QScrollArea area;
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    auto *view = new ChatRichMessageView(QStringLiteral("## 标题\n\n- 一\n- 二\n- 三"), shippedResources, {});
    column->addWidget(view);
    // The 3000 pixels of spacing make the content far taller than the 400-pixel area, so the list
    // has room to scroll.
    column->addSpacing(3000);
    area.setWidget(content);
    area.setWidgetResizable(true);
    area.resize(500, 400);
    area.show();
    view->attachWeb();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    QTRY_VERIFY_WITH_TIMEOUT(view->rendered(), slow);
    QWidget *target = view->webView()->focusProxy();
    QVERIFY(target);
    QCOMPARE(area.verticalScrollBar()->value(), 0);

    // A real wheel turn from the X server, over the middle of the reply.
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    QVERIFY(!xcb_connection_has_error(x));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const QPoint over = target->mapToGlobal(QPoint(target->width() / 2, target->height() / 2));
    const auto turn = [&] {
        // Each turn first moves the pointer over the centre of the reply and then presses and
        // releases button 5, which X11 treats as a downward wheel step.
        xcb_test_fake_input(x, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(over.x()), int16_t(over.y()), 0);
        xcb_test_fake_input(x, XCB_BUTTON_PRESS, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(x, XCB_BUTTON_RELEASE, 5, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(x);
    };
    turn();
    // The comma operator turns the wheel again on every poll until the scroll bar moves, so one
    // turn lost before the pointer settles does no harm.
    QTRY_VERIFY_WITH_TIMEOUT((turn(), area.verticalScrollBar()->value() > 0), slow);
    xcb_disconnect(x);
}

// A custom main lets `prepareProcess` run before the `QApplication` is constructed. Only after
// that are the test object and its slots run.
int main(int argc, char **argv)
{
    ChatRichEngine::prepareProcess();
    QApplication application(argc, argv);
    TestChatRichView test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_chatrichview.moc"
