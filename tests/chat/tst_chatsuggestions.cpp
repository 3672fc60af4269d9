// The chat controller's side of proactive suggestions over the fake service: a suggestion
// becomes one desktop notification with the chat's identifier and keys, a click opens its
// thread, and the notifications of an account that is no longer bound are removed while
// task notifications stay.

#include "ChatRig.h"
#include "FakeNotifications.h"
#include "FakeServiceProactive.h"
#include "chat/ChatRules.h"
#include "store/WalletRules.h"

#include <QDateTime>
#include <QTimeZone>

namespace {

QString messageId(int n) { return QStringLiteral("bbbbbbbb-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')); }

const QString taskNotice = QStringLiteral("task-0F2E4C6A-1B3D-4E5F-8A7B-9C0D1E2F3A4B");

struct Fixture {
    ChatRig rig;
    FakeProactive proactive{rig.fake};
    FakeNotifications notes;

    Fixture()
    {
        proactive.clock = [this] {
            return QDateTime::fromMSecsSinceEpoch(qint64(rig.now.unixSeconds() * 1000), QTimeZone::utc());
        };
        rig.notifications = &notes;
        rig.restart();
    }
    QString digest() const { return WalletRules::hash(ChatRules::scope(*rig.stored)); }

    // Consent given here and confirmed.
    void consent()
    {
        bool done = false;
        rig.c().proactive().setEnabled(true, false, 24, *rig.stored, [&](ChatReply reply) {
            QVERIFY2(reply.ok(), qPrintable(reply.error.text));
            done = true;
        });
        QTRY_VERIFY(done);
        QVERIFY(!rig.c().proactive().isLocallyMuted());
    }
    // A suggestion in a new thread, found by the next poll and added to the screen.
    QString suggest(int message)
    {
        const QString thread = rig.chat.addThread(rig.account, QStringLiteral("建议"));
        proactive.addSuggestion(rig.account, thread, messageId(message));
        const qsizetype before = notes.added.size();
        rig.c().backgroundPoll();
        [&] { QTRY_COMPARE(notes.added.size(), before + 1); }();
        return thread;
    }
};

} // namespace

class TestChatSuggestions final : public QObject {
    Q_OBJECT

private slots:
    void announcesOnceWithTheChatKeys()
    {
        Fixture f;
        f.consent();
        const QString thread = f.suggest(1);
        const NotificationRequest request = f.notes.added.last();
        const qint64 cursor = f.proactive.events(f.rig.account).last().value("cursor").toInteger();
        QCOMPARE(request.identifier, QStringLiteral("tavi-chat-%1-%2").arg(f.digest()).arg(cursor));
        QCOMPARE(request.title, QStringLiteral("Tavi 有一条新建议"));
        QCOMPARE(request.body, QStringLiteral("打开对应账号的对话查看来源与详情。"));
        QCOMPARE(request.userInfo.size(), 4);
        QCOMPARE(request.userInfo.value("tavi_chat"), NotificationValue(true));
        QCOMPARE(request.userInfo.value("thread_id"), NotificationValue(thread));
        QCOMPARE(request.userInfo.value("message_id"), NotificationValue(messageId(1)));
        QCOMPARE(request.userInfo.value("scope_hash"), NotificationValue(f.digest()));
        f.notes.answerAdd(true);
        QVERIFY(f.notes.removed.isEmpty());
        // Later polls do not announce it again.
        f.rig.c().backgroundPoll();
        QTRY_VERIFY(!f.rig.c().proactive().refreshing());
        QCOMPARE(f.notes.added.size(), 1);
        QCOMPARE(f.rig.c().proactive().unreadCount(), 1);
    }

    void clickOpensTheThread()
    {
        Fixture f;
        f.consent();
        const QString thread = f.suggest(1);
        f.notes.answerAdd(true);
        const int loads = f.rig.gets(QStringLiteral("/chat/threads/") + thread);
        // The draft of the conversation left behind is saved before the other one opens.
        const QString left = f.rig.c().currentThread();
        f.rig.c().editDraft(QStringLiteral("留给原来的对话"));
        f.rig.c().openNotification(f.notes.added.last().userInfo);
        QTRY_COMPARE(f.rig.c().currentThread(), thread);
        QCOMPARE(f.rig.chatOpens, 1);
        QCOMPARE(f.rig.c().draft(), QString());
        QTRY_COMPARE(f.rig.gets(QStringLiteral("/chat/threads/") + thread), loads + 1);
        QCOMPARE(f.rig.disk().value("selected").toString(), thread);
        QCOMPARE(f.rig.disk().value("drafts").toObject().value(left).toString(), QStringLiteral("留给原来的对话"));
    }

    void clickForAnotherAccountOrThread_data()
    {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("thread");
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("another account") << QString(64, QLatin1Char('0')) << "" << true;
        QTest::newRow("no thread") << "" << "-" << true;
        QTest::newRow("not an id") << "" << "{aaaaaaaa-0000-4000-8000-000000000001}" << true;
        QTest::newRow("signed out") << "" << "" << false;
    }
    void clickForAnotherAccountOrThread()
    {
        QFETCH(QString, scope);
        QFETCH(QString, thread);
        QFETCH(bool, signedIn);
        Fixture f;
        const QString real = f.rig.chat.addThread(f.rig.account);
        NotificationUserInfo info{{"tavi_chat", true},
                                  {"thread_id", thread.isEmpty() ? real : thread == "-" ? QString() : thread},
                                  {"scope_hash", scope.isEmpty() ? f.digest() : scope}};
        if (!signedIn)
            f.rig.stored.reset();
        f.rig.c().openNotification(info);
        QCOMPARE(f.rig.c().notice(), QStringLiteral("请在对应账号查看这条建议。"));
        QCOMPARE(f.rig.chatOpens, 0);
        QVERIFY(f.rig.c().currentThread().isEmpty());
    }

    // Added just before the account went: the check after the addition takes it away.
    void addedThenDisconnected()
    {
        Fixture f;
        f.consent();
        f.suggest(1);
        const QString identifier = f.notes.added.last().identifier;
        f.rig.stored.reset();
        f.notes.answerAdd(true);
        QCOMPARE(f.notes.removed, QStringList{identifier});
    }

    // Signing in as another account removes the first account's suggestions; dropping the
    // account removes its own. Task notifications are never touched.
    void clearingKeepsTasks()
    {
        Fixture f;
        f.consent();
        f.suggest(1);
        f.notes.answerAdd(true);
        const QString first = f.notes.added.last().identifier;
        f.notes.add({taskNotice, "任务", "完成", {{"task_id", QStringLiteral("0F2E4C6A")}}}, {});

        const FakeService::Account second = f.rig.fake.addAccount();
        f.rig.stored = FakeService::sessionFor(second, f.rig.now.addingSeconds(86400));
        f.rig.c().bind();
        QVERIFY(f.notes.removed.contains(first));
        QCOMPARE(f.notes.delivered(), QStringList{taskNotice});

        f.rig.account = second;
        f.consent();
        f.suggest(2);
        f.notes.answerAdd(true);
        const QString own = f.notes.added.last().identifier;
        QVERIFY(own.startsWith(QStringLiteral("tavi-chat-") + f.digest() + QLatin1Char('-')));
        f.rig.c().invalidate();
        QVERIFY(f.notes.removed.contains(own));
        QCOMPARE(f.notes.delivered(), QStringList{taskNotice});
    }

    // Read on the page: the receipt reaches the service once and the count drops.
    void readOnThePage()
    {
        Fixture f;
        f.consent();
        f.suggest(1);
        QCOMPARE(f.rig.c().proactive().unreadCount(), 1);
        f.rig.c().proactive().markRead({messageId(1)}, *f.rig.stored);
        QCOMPARE(f.rig.c().proactive().unreadCount(), 0);
        QTRY_COMPARE(f.proactive.readCommands().size(), 1);
        QTRY_VERIFY(f.rig.c().proactive().state().value("reads").toObject().isEmpty());
    }
};

QTEST_MAIN(TestChatSuggestions)
#include "tst_chatsuggestions.moc"
