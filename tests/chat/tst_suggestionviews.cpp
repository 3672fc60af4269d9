// The chat page's pieces for proactive suggestions: the status line, the badge rule, which
// shown suggestions get read receipts, and the "主动建议" menu acting on the client.

#include "ChatRig.h"
#include "FakeServiceProactive.h"
#include "FakeNotifications.h"
#include "chatpage/ChatPage.h"
#include "chatpage/ChatSuggestionViews.h"

#include <QDateTime>
#include <QLabel>
#include <QTimeZone>
#include <QWidget>

namespace Views = ChatSuggestionViews;

namespace {

// Answers the way the client's read lookup does: "read" is known read (false), "unread" is known
// unread (true), and any other id is unknown (nullopt).
std::optional<bool> knows(const QString &id)
{
    if (id == QLatin1String("read"))
        return false;
    if (id == QLatin1String("unread"))
        return true;
    return std::nullopt;
}

// An assistant message with origin "proactive" by default. An Undefined id or unread leaves that
// key out, so rows can test missing fields.
QJsonObject message(const QJsonValue &id, const QJsonValue &unread = QJsonValue::Undefined,
                    const QString &origin = QStringLiteral("proactive"))
{
    QJsonObject m{{"role", "assistant"}, {"text", "建议"}, {"origin", origin}};
    if (!id.isUndefined())
        m.insert("message_id", id);
    if (!unread.isUndefined())
        m.insert("unread", unread);
    return m;
}

} // namespace

class TestSuggestionViews final : public QObject {
    Q_OBJECT

private slots:
    // A non-empty notice is shown as given. Without one, a count above zero picks the unread line
    // and zero picks the default line.
    void headline()
    {
        QCOMPARE(Views::headline(QStringLiteral("请重新连接 Tavi。"), 3), QStringLiteral("请重新连接 Tavi。"));
        QCOMPARE(Views::headline(QString(), 3), QStringLiteral("有 3 条未读建议 · 执行动作保留独立回执"));
        QCOMPARE(Views::headline(QString(), 0), QStringLiteral("高质量对话 · 执行动作会保留独立回执"));
    }

    // The client's answer wins over the message's own flag. The flag counts only when the id is
    // unknown, and only as JSON true, not the text "true". A missing or non-text message_id never
    // shows the badge.
    void badgeRule_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<bool>("badge");
        QTest::newRow("client says unread") << message("unread", false) << true;
        QTest::newRow("client says read") << message("read", true) << false;
        QTest::newRow("unknown, own flag true") << message("other", true) << true;
        QTest::newRow("unknown, own flag missing") << message("other") << false;
        QTest::newRow("unknown, own flag as text") << message("other", "true") << false;
        QTest::newRow("no id") << message(QJsonValue::Undefined, true) << false;
        QTest::newRow("id not text") << message(7, true) << false;
    }
    void badgeRule()
    {
        QFETCH(QJsonObject, input);
        QFETCH(bool, badge);
        QCOMPARE(Views::countsAsUnread(input, knows), badge);
    }

    // Only "unread" and "other" are asked for. "read" is known read, "other2" has the trigger
    // origin, and "asked" is already in the asked set. The second "unread" does not appear again,
    // so each id is requested once.
    void readRequests()
    {
        const QJsonArray messages{message("unread"), message("read"), message("other", true),
                                  message("other2", true, QStringLiteral("proactive_trigger")), message("asked", true),
                                  message("unread")};
        QCOMPARE(Views::readRequests(messages, knows, {QStringLiteral("asked")}),
                 (QStringList{QStringLiteral("unread"), QStringLiteral("other")}));
    }

    void badgeLooks()
    {
        // Plain text format keeps the badge's text from being read as rich text.
        std::unique_ptr<QLabel> badge(Views::unreadBadge());
        QCOMPARE(badge->text(), QStringLiteral("未读建议"));
        QCOMPARE(badge->textFormat(), Qt::PlainText);
    }

    // Only JSON true counts as enabled, and a missing paused counts as not paused. Every policy
    // that is not on offers the two consent lengths and cancel.
    void menuButtons_data()
    {
        QTest::addColumn<QJsonObject>("policy");
        QTest::addColumn<QStringList>("buttons");
        const QStringList off{"同意开启24小时", "同意开启7天", "取消"};
        QTest::newRow("nothing known") << QJsonObject() << off;
        QTest::newRow("off") << QJsonObject{{"enabled", false}} << off;
        QTest::newRow("enabled as text") << QJsonObject{{"enabled", "true"}} << off;
        QTest::newRow("on") << QJsonObject{{"enabled", true}, {"paused", false}}
                            << QStringList{"暂停（不延长期限）", "关闭授权", "取消"};
        QTest::newRow("on, paused missing") << QJsonObject{{"enabled", true}}
                                            << QStringList{"暂停（不延长期限）", "关闭授权", "取消"};
        QTest::newRow("paused") << QJsonObject{{"enabled", true}, {"paused", true}}
                                << QStringList{"恢复（不延长期限）", "关闭授权", "取消"};
    }
    void menuButtons()
    {
        QFETCH(QJsonObject, policy);
        QFETCH(QStringList, buttons);
        QCOMPARE(Views::menuButtons(policy), buttons);
    }

    // The menu over the fake service: the week button grants 168 hours; a consent then offers
    // pause; without an account the pairing starts and nothing is asked.
    void menuActs()
    {
        ChatRig rig;
        FakeProactive proactive(rig.fake);
        // The fake service's clock follows the rig's time, in milliseconds, so the granted period
        // is measured against the rig's clock.
        proactive.clock = [&] { return QDateTime::fromMSecsSinceEpoch(qint64(rig.now.unixSeconds() * 1000), QTimeZone::utc()); };
        QTRY_VERIFY(!rig.c().proactive().refreshing());
        // The menu is opened only after the first refresh has finished and a policy is known, so
        // it offers the consent buttons.
        QTRY_VERIFY(!rig.c().proactive().policySnapshot().isEmpty());
        QStringList asked;
        int connects = 0;
        // choose(index) makes a question callback that records the buttons offered and answers
        // with that index, without showing a dialog.
        const auto choose = [&](int index) {
            return [&asked, index](const QString &message, const QString &informative, const QStringList &buttons) {
                asked = buttons;
                Q_UNUSED(message)
                Q_UNUSED(informative)
                return std::optional<int>(index);
            };
        };
        Views::suggestions(rig.c(), choose(1), [&] { ++connects; });
        // Index 1 of the off menu is the seven-day consent; its PATCH carries 7 × 24 = 168 hours.
        QCOMPARE(asked.value(1), QStringLiteral("同意开启7天"));
        QTRY_VERIFY(!rig.c().proactive().isLocallyMuted());
        QCOMPARE(rig.fake.requestsTo("/chat/settings", "PATCH").last().jsonObject()->value("duration_hours"), QJsonValue(168));

        Views::suggestions(rig.c(), choose(0), [&] { ++connects; });
        // With consent on, index 0 is pause. The fake's settings then read paused, and the
        // client's state keeps no intent.
        QCOMPARE(asked.value(0), QStringLiteral("暂停（不延长期限）"));
        QTRY_COMPARE(proactive.settings(rig.account).value("paused"), QJsonValue(true));
        QTRY_VERIFY(rig.c().proactive().state().value("intent").isUndefined());

        // With no stored session, the menu calls the connect callback once and asks nothing.
        rig.stored.reset();
        asked.clear();
        Views::suggestions(rig.c(), choose(0), [&] { ++connects; });
        QCOMPARE(connects, 1);
        QVERIFY(asked.isEmpty());
    }

    // The page's hooks: an unread suggestion shown on a visible page is marked read once, on
    // the next turn; a hidden page marks nothing; the status line counts what is unread.
    void shownSuggestionsAreMarkedReadOnce()
    {
        ChatRig rig;
        FakeProactive proactive(rig.fake);
        FakeNotifications notes;
        proactive.clock = [&] { return QDateTime::fromMSecsSinceEpoch(qint64(rig.now.unixSeconds() * 1000), QTimeZone::utc()); };
        rig.notifications = &notes;
        // The restart follows setting the notifications, so the rebuilt controller runs with the
        // fake notifications.
        rig.restart();
        bool done = false;
        // Consent for 24 hours must be accepted before the suggestion is added and polled for.
        rig.c().proactive().setEnabled(true, false, 24, *rig.stored, [&](ChatReply reply) { done = reply.ok(); });
        QTRY_VERIFY(done);
        const QString id = QStringLiteral("bbbbbbbb-0000-4000-8000-000000000001");
        proactive.addSuggestion(rig.account, rig.chat.addThread(rig.account, QStringLiteral("建议")), id);
        rig.c().backgroundPoll();
        QTRY_COMPARE(rig.c().proactive().unread(id), std::optional<bool>(true));

        QWidget page;
        ChatPageHooks hooks;
        // The page getter returns the local widget, whose visibility decides whether a paint marks
        // anything read.
        Views::connectPage(hooks, rig.c(), [&page]() -> QWidget * { return &page; }, {});
        QCOMPARE(hooks.unreadCount(), 1);
        QCOMPARE(hooks.unread(id), std::optional<bool>(true));
        const QJsonArray shown{message(id)};

        hooks.painted(shown);
        // Painted while hidden: after 50 ms no read command has gone out.
        QTest::qWait(50);
        QVERIFY(proactive.readCommands().isEmpty());

        page.show();
        hooks.painted(shown);
        // Two paints of the same message once shown still send a single read command. The unread
        // answer then turns false and the count drops to zero.
        hooks.painted(shown);
        QTRY_COMPARE(proactive.readCommands().size(), 1);
        QTRY_COMPARE(hooks.unread(id), std::optional<bool>(false));
        QCOMPARE(hooks.unreadCount(), 0);
    }

    // A refused change reaches the status line.
    void refusalIsShown()
    {
        ChatRig rig;
        // Every settings GET fails with 503, so the notice the menu leads to carries the status
        // and the error code.
        rig.fake.answer("GET", "/chat/settings", FakeService::Reply::error(503, "unavailable"), FakeService::Times::Always);
        Views::suggestions(rig.c(), [](const QString &, const QString &, const QStringList &) { return std::optional<int>(0); }, {});
        QTRY_COMPARE(rig.c().notice(), QStringLiteral("请求未被接受（503 / unavailable）；文字已保留。"));
    }
};

QTEST_MAIN(TestSuggestionViews)
#include "tst_suggestionviews.moc"
