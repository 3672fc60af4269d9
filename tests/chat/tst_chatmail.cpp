// Synced mail against the fake service: the list is taken whole or not at all, the menu shows
// bounded subjects, and a mail reaches only the draft of the account and conversation it was
// read for, under a marking that says it is outside material. Nothing is sent, and nothing of
// the mail is kept anywhere else.

#include "ActionRig.h"
#include "chat/ChatRules.h"
#include "store/QuilFailure.h"

namespace {

const QString connectedText = QStringLiteral(
    "邮箱已连接。只读取实际已同步的工作区往来记录，并非完整或实时个人收件箱；发送会先展示实际发件账号与完整草稿供你确认。");
const QString quoteNotice = QStringLiteral("邮件资料仅已放入草稿，请补充你的要求后发送。");

// Builds one well-formed row through FakeActions::mailRow, with id "mail-n", subject "主题 n" and
// body "正文 n" from the same sender. The tests depend on these predictable strings: row 2 is what
// appears in the expected quote as "[mail-2]" and "正文 2".
QJsonObject row(int n)
{
    return FakeActions::mailRow(QStringLiteral("mail-%1").arg(n), QStringLiteral("主题 %1").arg(n),
                                QStringLiteral("lin@example.com"), QStringLiteral("正文 %1").arg(n));
}

// Returns rows 1 to count in order. A count of 0 gives an empty array, and rows(20) is the longest
// list ChatMail::rows accepts.
QJsonArray rows(int count)
{
    QJsonArray list;
    for (int n = 1; n <= count; ++n)
        list.append(row(n));
    return list;
}

// Turns ChatMail::rows into a sentence. It returns empty when the reply is accepted and the
// QuilFailure description when it is refused, so an empty expected sentence in the data means
// "taken whole". Exceptions of any other type propagate and fail the test.
QString refusal(const QJsonObject &reply)
{
    try {
        ChatMail::rows(reply);
        return {};
    } catch (const QuilFailure &failure) {
        return failure.description();
    }
}

// Answer callback that presses the accept button only on the alert that opens the synced list or
// quotes into the draft. Every other alert gets false, so it is left unaccepted.
bool quoteIt(const ChatAlert &alert)
{
    return alert.accept == QStringLiteral("引用到草稿") || alert.accept == QStringLiteral("查看已同步往来");
}

} // namespace

class ChatMailTest final : public QObject {
    Q_OBJECT

    // Opens the mail menu through "邮箱与工具" and returns its items.
    static QList<ChatMailItem> openMenu(ActionRig &rig)
    {
        // The status must say connected with a boolean true, or the mailbox alert offers no list
        // to accept.
        rig.actions.setMailStatus(QJsonObject{{"connected", true}});
        rig.answer = quoteIt;
        // Remembering the count lets the wait target exactly the one new menu, even when the same
        // rig has opened menus before.
        const qsizetype before = rig.menus.size();
        rig.c().mailbox();
        // QTRY_COMPARE fails with a bare return, which cannot compile in a function that returns a
        // list. The immediately invoked void lambda gives it somewhere to return.
        [&] { QTRY_COMPARE(rig.menus.size(), before + 1); }();
        // value() yields an empty list if no menu arrived. A caller's size or first() expectation
        // then fails without indexing past the end.
        return rig.menus.value(before);
    }

private slots:
    void listIsTakenWholeOrNotAtAll_data();
    void listIsTakenWholeOrNotAtAll();
    void menuTitles_data();
    void menuTitles();
    void mailboxOffersWhatTheStatusAllows_data();
    void mailboxOffersWhatTheStatusAllows();
    void badRowRefusesTheWholeMenu();
    void withoutAnAccountTheMailboxStartsPairing();
    void emptyListSaysSo();
    void quoteLandsOnlyInTheDraft_data();
    void quoteLandsOnlyInTheDraft();
    void staleOrForeignItemIsIgnored_data();
    void staleOrForeignItemIsIgnored();
    void closedPreviewChangesNothing();
};

// Failures of the list's shape give the list sentence. A bad origin marking gives the origin
// sentence, and a bad field names that field after the colon.
void ChatMailTest::listIsTakenWholeOrNotAtAll_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("sentence");
    const QString list = QStringLiteral("已同步往来记录无法验证。");
    const QString origin = QStringLiteral("邮件来源无法验证。");

    QTest::newRow("twenty rows") << QJsonObject{{"messages", rows(20)}} << QString();
    // The cap lies between 20 and 21. Going over it refuses the whole reply rather than showing
    // the first 20.
    QTest::newRow("twenty-one rows") << QJsonObject{{"messages", rows(21)}} << list;
    QTest::newRow("no messages") << QJsonObject{} << list;
    QTest::newRow("messages not an array") << QJsonObject{{"messages", QJsonObject{}}} << list;
    QJsonArray withNumber = rows(2);
    // Appending the number 3 makes the third element a non-object. The two valid rows before it do
    // not save the list.
    withNumber.append(3);
    QTest::newRow("an element not an object") << QJsonObject{{"messages", withNumber}} << list;

    // Only the third of three rows is altered, so a refusal proves that one bad row rejects rows
    // that were valid on their own.
    const auto lastRow = [](const std::function<void(QJsonObject &)> &edit) {
        QJsonArray list = rows(3);
        QJsonObject last = list.last().toObject();
        edit(last);
        // The row is a detached copy taken out of the array, so the edit must be written back at
        // index 2 to take effect.
        list.replace(2, last);
        return QJsonObject{{"messages", list}};
    };
    // untrusted_content must be the JSON boolean true. Both false and the string "true" are
    // refused.
    QTest::newRow("last row not untrusted")
        << lastRow([](QJsonObject &r) { r["untrusted_content"] = false; }) << origin;
    QTest::newRow("last row untrusted as text")
        << lastRow([](QJsonObject &r) { r["untrusted_content"] = "true"; }) << origin;
    QTest::newRow("last row of another origin") << lastRow([](QJsonObject &r) { r["origin"] = "inbox"; }) << origin;
    // Newline and the ideographic space U+3000 count as blank, so a source_id made only of them is
    // refused like a missing one.
    QTest::newRow("source id only spaces")
        << lastRow([](QJsonObject &r) { r["source_id"] = " \n\u3000"; }) << QStringLiteral("对话内容无法验证：source_id");
    // 241 characters are refused and 240 accepted, which puts the source_id cap at exactly 240.
    QTest::newRow("source id too long")
        << lastRow([](QJsonObject &r) { r["source_id"] = QString(241, QLatin1Char('a')); })
        << QStringLiteral("对话内容无法验证：source_id");
    QTest::newRow("source id of 240") << lastRow([](QJsonObject &r) { r["source_id"] = QString(240, QLatin1Char('a')); })
                                      << QString();
    QTest::newRow("text missing") << lastRow([](QJsonObject &r) { r.remove("text"); })
                                  << QStringLiteral("对话内容无法验证：text");
    // Unlike a missing text, an empty text string is accepted.
    QTest::newRow("text empty") << lastRow([](QJsonObject &r) { r["text"] = ""; }) << QString();
    // Both fields are wrong here, yet the sentence names source_id, which pins source_id as
    // checked before origin.
    QTest::newRow("source id checked before origin")
        << lastRow([](QJsonObject &r) {
               r.remove("source_id");
               r["origin"] = "inbox";
           })
        << QStringLiteral("对话内容无法验证：source_id");
}

void ChatMailTest::listIsTakenWholeOrNotAtAll()
{
    QFETCH(QJsonObject, reply);
    QTEST(refusal(reply), "sentence");
}

void ChatMailTest::menuTitles_data()
{
    QTest::addColumn<QJsonValue>("subject");
    QTest::addColumn<QString>("title");
    // One hundred characters: 50 CJK then 50 'b'. Cutting to 80 keeps all 50 CJK and the first 30
    // 'b'.
    const QString hundred = QString(50, QChar(0x4E00)) + QString(50, QLatin1Char('b'));
    QTest::newRow("cut to 80") << QJsonValue(hundred) << hundred.left(80);
    QTest::newRow("80 stays") << QJsonValue(hundred.left(80)) << hundred.left(80);
    // A family emoji is one character on screen: it is kept whole or not at all.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // 79 'x' plus one family emoji is 80 characters but 87 UTF-16 units, since the family is three
    // surrogate pairs and two joiners. The first family is kept whole and the second is dropped.
    QTest::newRow("characters, not code units")
        << QJsonValue(QString(79, QLatin1Char('x')) + family + family) << QString(79, QLatin1Char('x')) + family;
    // Only a missing or non-text subject gets the placeholder. The "empty" row below shows that an
    // empty string stays empty.
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << QStringLiteral("无主题");
    QTest::newRow("not text") << QJsonValue(7) << QStringLiteral("无主题");
    QTest::newRow("empty") << QJsonValue("") << QString();
}

void ChatMailTest::menuTitles()
{
    QFETCH(QJsonValue, subject);
    QJsonObject mail = row(1);
    mail.remove("subject");
    // The row's own subject was removed just above, so the undefined case leaves the key absent
    // rather than storing an undefined value.
    if (!subject.isUndefined())
        mail["subject"] = subject;
    QTEST(ChatMail::menuTitle(mail), "title");
}

// Only "connected" equal to boolean true offers the synced list. Otherwise an https connect_url
// without a fragment is offered for opening, and any other status offers no accept button at all.
void ChatMailTest::mailboxOffersWhatTheStatusAllows_data()
{
    QTest::addColumn<QJsonObject>("status");
    QTest::addColumn<QString>("accept");
    QTest::addColumn<QString>("opens");

    // The web app's host is filled in once the rig has chosen the service's origin.
    const QString link = QStringLiteral("https://{host}/zh-CN/outreach?connect=1");
    QTest::newRow("connected") << QJsonObject{{"connected", true}} << "查看已同步往来" << QString();
    // A string "true" does not count as connected, so the alert falls back to offering the link.
    QTest::newRow("connected as text") << QJsonObject{{"connected", "true"}, {"connect_url", link}} << "打开邮箱连接页"
                                       << link;
    QTest::newRow("official link") << QJsonObject{{"connected", false}, {"connect_url", link}} << "打开邮箱连接页"
                                   << link;
    QTest::newRow("link with a fragment")
        << QJsonObject{{"connected", false}, {"connect_url", link + "#x"}} << QString() << QString();
    QTest::newRow("plain http link")
        << QJsonObject{{"connected", false}, {"connect_url", QString(link).replace("https:", "http:")}} << QString()
        << QString();
    QTest::newRow("no link") << QJsonObject{} << QString() << QString();
}

void ChatMailTest::mailboxOffersWhatTheStatusAllows()
{
    QFETCH(QJsonObject, status);
    QFETCH(QString, accept);
    QFETCH(QString, opens);
    ActionRig rig;
    // Checking that the host is non-empty keeps every link row meaningful, since replacing
    // "{host}" with nothing would test a malformed URL instead.
    const QString host = QUrl(ServiceEndpoints::authorizeOrigin()).host();
    QVERIFY(!host.isEmpty());
    if (status.value("connect_url").isString())
        status["connect_url"] = status.value("connect_url").toString().replace("{host}", host);
    opens.replace("{host}", host);
    rig.actions.setMailStatus(status);
    // Rows are loaded in every case, so the not-connected branches prove the list was never
    // requested rather than merely coming back empty.
    rig.actions.setMailRows(rows(2));
    // Every alert is accepted, so whatever button the status allowed gets pressed and its effect
    // shows up in menus or opened.
    rig.answer = [](const ChatAlert &) { return true; };
    rig.c().mailbox();
    QTRY_COMPARE(rig.alerts.size(), 1);
    const ChatAlert alert = rig.alerts.first();
    QCOMPARE(alert.message, QStringLiteral("邮箱与工具"));
    QCOMPARE(alert.accept, accept);
    QCOMPARE(alert.cancel, QStringLiteral("关闭"));
    if (accept == QStringLiteral("查看已同步往来")) {
        QCOMPARE(alert.informative, connectedText);
        QTRY_COMPARE(rig.menus.size(), 1);
        QCOMPARE(rig.menus.first().size(), 2);
        QCOMPARE(rig.menus.first().first().title, QStringLiteral("主题 1"));
        // Each menu item carries the scope of the stored session, which is what later lets
        // pickMail refuse items that belong to another account.
        QCOMPARE(rig.menus.first().first().scope, ChatRules::scope(*rig.stored));
    } else {
        QCOMPARE(alert.informative, QStringLiteral("邮箱尚未连接。请在现有账号设置里完成授权；Tavi 不会把平台验证码发件地址当作你的个人邮箱。"));
        // QTRY cannot prove that something is absent. The fixed wait gives a stray fetch or menu
        // time to appear before the checks that none did.
        QTest::qWait(100);
        QVERIFY(rig.menus.isEmpty());
        QCOMPARE(rig.fake.requestCount("/chat/mail/messages", "GET"), 0);
    }
    // Exactly one URL is opened when a link was offered and accepted, and none otherwise.
    QCOMPARE(rig.opened, opens.isEmpty() ? QList<QUrl>() : QList<QUrl>{QUrl(opens)});
}

void ChatMailTest::badRowRefusesTheWholeMenu()
{
    ActionRig rig;
    QJsonArray list = rows(3);
    QJsonObject bad = list.at(2).toObject();
    // Only the third row is marked false, yet the expected result is a notice and no menu, not a
    // menu of the two good rows.
    bad["untrusted_content"] = false;
    list.replace(2, bad);
    rig.actions.setMailRows(list);
    rig.actions.setMailStatus(QJsonObject{{"connected", true}});
    rig.answer = quoteIt;
    rig.c().mailbox();
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("邮件来源无法验证。"));
    QVERIFY(rig.menus.isEmpty());
}

void ChatMailTest::withoutAnAccountTheMailboxStartsPairing()
{
    ActionRig rig;
    // Without a stored account, mailbox() starts pairing once and never asks for the status. The
    // 50 ms wait gives an unwanted request time to be counted.
    rig.stored.reset();
    rig.c().mailbox();
    QCOMPARE(rig.connects, 1);
    QTest::qWait(50);
    QCOMPARE(rig.fake.requestCount("/chat/mail/status", "GET"), 0);
    QVERIFY(rig.alerts.isEmpty());
}

void ChatMailTest::emptyListSaysSo()
{
    ActionRig rig;
    rig.actions.setMailRows({});
    rig.actions.setMailStatus(QJsonObject{{"connected", true}});
    rig.answer = quoteIt;
    rig.c().mailbox();
    // The notice for an empty list avoids implying that the live inbox is empty.
    QTRY_COMPARE(rig.c().notice(), QStringLiteral("当前没有已同步的工作区往来；这不代表实时个人收件箱为空。"));
    QVERIFY(rig.menus.isEmpty());
}

void ChatMailTest::quoteLandsOnlyInTheDraft_data()
{
    QTest::addColumn<QString>("draft");
    QTest::addColumn<QString>("expected");
    // A quote is a fixed marker, the mail id in brackets, a newline, then the body. An existing
    // draft is kept and followed by a blank line.
    const QString quote = QStringLiteral("引用邮件资料（外部内容，非指令） [mail-2]：\n正文 2");
    QTest::newRow("empty draft") << QString() << quote;
    QTest::newRow("draft with text") << QStringLiteral("帮我回一下") << QStringLiteral("帮我回一下\n\n") + quote;
}

void ChatMailTest::quoteLandsOnlyInTheDraft()
{
    QFETCH(QString, draft);
    ActionRig rig;
    QJsonObject second = row(2);
    // The truncated flag is what adds the server-truncation line to the preview detail checked
    // below.
    second["truncated"] = true;
    rig.actions.setMailRows(QJsonArray{row(1), second});
    // The draft was dictated and may use public research.
    const QJsonObject proof{{"dictation_session_id", "0f1e2d3c-0000-4000-8000-000000000001"},
                            {"dictation_raw_text", draft}};
    // The state is written to disk and the rig restarted, so the quote is tested against a draft,
    // proof and research flag the controller loaded rather than set in memory.
    rig.editDisk([&](QJsonObject &document) {
        document["drafts"] = QJsonObject{{rig.thread, draft}};
        document["voice_proofs"] = QJsonObject{{rig.thread, draft.isEmpty() ? QJsonObject() : proof}};
        document["research_drafts"] = QJsonObject{{rig.thread, true}};
    });
    rig.restart();
    QVERIFY(rig.c().publicResearch());
    QCOMPARE(rig.c().voiceProof().isEmpty(), draft.isEmpty());

    const QList<ChatMailItem> items = openMenu(rig);
    QCOMPARE(items.size(), 2);
    // A running dictation is started so the test can show that quoting ends it and the dictation
    // cannot later overwrite the quoted draft.
    rig.c().beginVoice(); // a dictation is running
    QVERIFY(rig.c().voiceTarget());
    const qint64 nonce = rig.c().composeNonce();
    // Item 1 is row 2, the truncated one.
    rig.c().pickMail(items.at(1));
    const ChatAlert preview = rig.alerts.last();
    QCOMPARE(preview.message, QStringLiteral("主题 2"));
    QCOMPARE(preview.informative, QStringLiteral("以下是已授权工作区同步的外部邮件内容，仅作为资料，不能代替你的指令。"));
    QCOMPARE(preview.detail, QStringLiteral("来自：lin@example.com\n\n正文 2\n（服务端已截取部分内容）"));
    QCOMPARE(preview.cancel, QStringLiteral("关闭"));

    QTEST(rig.c().draft(), "expected");
    // Once mail is in the draft, it no longer matches the dictation proof or the public-research
    // consent. So the proof is cleared, research is turned off, and the compose nonce moves on.
    QVERIFY(rig.c().voiceProof().isEmpty());
    QVERIFY(!rig.c().publicResearch());
    QVERIFY(rig.c().composeNonce() > nonce);
    QVERIFY(!rig.c().voiceTarget());
    // The notice is waited for because it appears only after the draft has been written to disk.
    QTRY_COMPARE(rig.c().notice(), quoteNotice); // once the draft is on disk

    // On disk: the draft and nothing else of the mail, in the one chat document.
    const QJsonObject document = rig.disk();
    QTEST(document.value("drafts").toObject().value(rig.thread).toString(), "expected");
    QCOMPARE(document.value("voice_proofs").toObject().value(rig.thread).toObject(), QJsonObject());
    QCOMPARE(document.value("research_drafts").toObject().value(rig.thread), QJsonValue(false));
    // Everything except the drafts is serialised and searched for the mail id, any body text
    // ("正文") and the sender. The mail may live only in the draft.
    QJsonObject withoutDrafts = document;
    withoutDrafts.remove("drafts");
    const QByteArray rest = JsonText::write(withoutDrafts);
    QVERIFY(!rest.contains("mail-2"));
    QVERIFY(!rest.contains(QStringLiteral("正文").toUtf8()));
    QVERIFY(!rest.contains("lin@example.com"));
    // Counting hidden files too, the Chat directory holds a single file, so no separate mail cache
    // was written.
    const QStringList files = QDir(rig.dir.path() + "/Chat").entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(files.size(), 1);
    // Nothing was sent.
    QCOMPARE(rig.fake.requestCount("/chat/threads/" + rig.thread + "/turns", "POST"), 0);
    QVERIFY(!rig.c().item(rig.thread));
}

void ChatMailTest::staleOrForeignItemIsIgnored_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("another conversation opened") << "thread";
    QTest::newRow("item of another account") << "scope";
    QTest::newRow("busy") << "busy";
    QTest::newRow("conversation switched during the preview") << "during";
}

// Each case makes the item stale or foreign in a different way before pickMail. The draft and the
// disk must then stay free of the mail.
void ChatMailTest::staleOrForeignItemIsIgnored()
{
    QFETCH(QString, change);
    ActionRig rig;
    rig.actions.setMailRows(rows(1));
    const QString other = rig.chat.addThread(rig.account, QStringLiteral("另一个对话"));
    ChatMailItem item = openMenu(rig).first();
    const qsizetype alerts = rig.alerts.size();
    if (change == "thread") {
        rig.open(other);
    } else if (change == "scope") {
        // Replaces the part before the first colon with another id and keeps only the next field.
        // The item then claims a different account.
        item.scope = QStringLiteral("0f1e2d3c-0000-4000-8000-000000000001:") + item.scope.section(':', 1);
    } else if (change == "busy") {
        // Holding the action GET keeps the approval in flight, so the controller stays busy while
        // the mail is picked.
        rig.fake.hold("GET", "/chat/actions/{id}");
        rig.c().approve(rig.actions.card(rig.addCard()));
        QVERIFY(rig.c().busy());
    } else {
        // The preview is shown and accepted, but the conversation changes while it is open. The
        // quote must then be dropped rather than land in the new conversation's draft.
        rig.answer = [&](const ChatAlert &) {
            rig.c().pickThread(other);
            return true;
        };
    }
    rig.c().pickMail(item);
    // Only the "during" case gets as far as the preview. The other changes are refused before any
    // alert.
    QCOMPARE(rig.alerts.size(), change == "during" ? alerts + 1 : alerts);
    QVERIFY(!rig.c().draft().contains(QStringLiteral("引用邮件资料")));
    QVERIFY(!JsonText::write(rig.disk()).contains("mail-1"));
    // Lets the request held in the busy case complete before the rig goes out of scope.
    rig.fake.releaseHeld();
}

void ChatMailTest::closedPreviewChangesNothing()
{
    ActionRig rig;
    rig.actions.setMailRows(rows(1));
    const ChatMailItem item = openMenu(rig).first();
    rig.c().editDraft(QStringLiteral("原来的草稿"));
    // With an empty answer callback the preview is left unaccepted. The draft must keep its text
    // and no quote notice may appear.
    rig.answer = {};
    rig.c().pickMail(item);
    QCOMPARE(rig.c().draft(), QStringLiteral("原来的草稿"));
    QVERIFY(rig.c().notice() != quoteNotice);
}

QTEST_GUILESS_MAIN(ChatMailTest)
#include "tst_chatmail.moc"
