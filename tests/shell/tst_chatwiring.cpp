// How the application carries the chat below its page: built by the first tick of the poll
// (which binds the connected account), told when the account is dropped, and asked to save a
// draft still waiting when the application quits. Against the fake service on loopback with
// the keychain in memory.
#include "ShellTesting.h"

#include "LoopbackAccount.h"
#include "chat/DesktopChatController.h"
#include "cloud/TokenStore.h"

#include <QtTest>
#include <memory>

namespace {

const QString draftText = QStringLiteral("明天上午和设计组对一下稿子");

} // namespace

class ChatWiringTest final : public QObject {
    Q_OBJECT

    LoopbackAccount m_service;

    void arm(ShellFixture &fixture)
    {
        fixture.app->openInBrowser = [](const QUrl &) {};
        fixture.app->presentConfirmation = [](const ShellServices::Confirmation &) { return true; };
        fixture.app->start();
    }

    // Another chat over the same folder and keychain: what a later launch would read.
    static std::optional<QString> draftOnDisk(ShellFixture &fixture)
    {
        DesktopChatPort port;
        port.session = [] { return tokens().session(); };
        port.dataDirectory = fixture.store->directory();
        DesktopChatController reader(port);
        if (!reader.bind())
            return std::nullopt;
        return reader.draft();
    }

private slots:
    void init() { m_service.start(); }

    void cleanup() { m_service.stop(); }

    // Launching builds no chat; the first tick does, after the tasks' poll, and binds the
    // account the keychain holds.
    void firstTickBuildsAndBindsTheChat()
    {
        ShellFixture fixture;
        arm(fixture);
        const NativeSession session = m_service.paired();
        QVERIFY(!fixture.app->hasChat());
        fixture.app->pollTasks();
        QVERIFY(fixture.app->hasChat());
        QCOMPARE(fixture.app->chat().owner(), std::optional(session));
        // The tasks' share of the same tick went out too.
        QTRY_VERIFY(m_service.fake->requests().size() > 0);
    }

    // Dropping the account: the chat forgets it, and a draft still waiting for its delayed
    // save is kept for that account first, whether the account stays in the keychain
    // (connecting again) or not.
    void droppingTheAccountInvalidatesTheChat()
    {
        ShellFixture fixture;
        arm(fixture);
        m_service.paired();
        fixture.app->pollTasks();
        DesktopChatController &chat = fixture.app->chat();
        chat.editDraft(draftText);
        const qint64 generation = chat.generation();

        fixture.app->connectCloud();
        QVERIFY(!chat.owner());
        QCOMPARE(chat.draft(), QString());
        QVERIFY(chat.generation() > generation);
        QCOMPARE(draftOnDisk(fixture), std::optional(draftText));
    }

    // Neither the chat nor the subscription card is built just to be told of a drop.
    void dropBuildsNothing()
    {
        ShellFixture fixture;
        arm(fixture);
        m_service.paired();
        fixture.app->connectCloud();
        QVERIFY(!fixture.app->hasChat());
        QVERIFY(!fixture.app->hasSubscription());
    }

    // Quitting saves a draft still waiting for its delayed save.
    void quittingSavesAWaitingDraft()
    {
        ShellFixture fixture;
        arm(fixture);
        m_service.paired();
        fixture.app->pollTasks();
        fixture.app->chat().editDraft(draftText);
        QCOMPARE(draftOnDisk(fixture), std::optional(QString()));
        fixture.app->willTerminate();
        QCOMPARE(draftOnDisk(fixture), std::optional(draftText));
    }
};

QTEST_MAIN(ChatWiringTest)
#include "tst_chatwiring.moc"
