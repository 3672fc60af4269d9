// The chat's dictation end to end inside the application: the chat's voice button opens the
// input panel listening, and the confirmed text goes back into the chat's draft, never into
// another application's field, and only while the account, conversation and draft are those
// it was started for. Over the pretend desktop and the fake service on loopback.
#include "ShellTesting.h"

#include "LoopbackAccount.h"
#include "chat/DesktopChatController.h"
#include "cloud/TokenStore.h"
#include "shell/WorkspaceController.h"
#include "voice/QuilPanel.h"

#include <QtTest>

namespace {

const QString said = QStringLiteral("明天上午和设计组对一下稿子");
const QString filled = QStringLiteral("已填入草稿，请核对后发送。");
const QString moved = QStringLiteral("语音所属会话已经变化，未填入其他对话。");
const QString accountChanged = QStringLiteral("账号已变化，语音未填入新的对话。");
const QString dictationSession = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f");

// A dictation by the service, ended by the test.
class ServiceDictation final : public DictationSession {
public:
    std::optional<QString> sessionID;
    bool stopped = false;
    void start(const QString &) override
    {
        if (const auto ready = onReady)
            ready();
    }
    void stop() override { stopped = true; }
    void cancel() override {}
    std::optional<QString> completedSessionID() const override { return sessionID; }
};

} // namespace

class ChatDictationTest final : public QObject {
    Q_OBJECT

    LoopbackAccount m_service;
    QList<QUrl> m_opened;

    // A launched application whose chat is bound to a paired account, dictating in Chinese
    // with the system recogniser; another application's field has the focus.
    std::unique_ptr<ShellFixture> launched(bool review = false)
    {
        auto fixture = std::make_unique<ShellFixture>();
        fixture->store->updateSettings([review](DesktopSettings &settings) {
            settings.language = QStringLiteral("zh-CN");
            settings.cloudSpeech = false;
            settings.formatSpeech = false;
            settings.previewBeforeInsert = review;
        });
        fixture->app->openInBrowser = [this](const QUrl &url) { m_opened.append(url); };
        fixture->app->presentConfirmation = [](const ShellServices::Confirmation &) { return true; };
        fixture->app->start();
        m_field = fixture->desk.focusField(QStringLiteral("别处的草稿"));
        return fixture;
    }

    std::shared_ptr<FakeAccessibleText> m_field;

    static FakeSpeechRecognizer *recognizer(ShellFixture &fixture) { return fixture.desk.speech.recognizer.data(); }

    // The user stops talking and the recogniser's final words arrive.
    static void finish(ShellFixture &fixture, const QString &words)
    {
        fixture.app->input().finishSpeech();
        QVERIFY(recognizer(fixture));
        recognizer(fixture)->finalText(words);
    }

private slots:
    void init()
    {
        m_service.start();
        m_opened.clear();
    }
    void cleanup()
    {
        m_field.reset();
        m_service.stop();
    }

    void theWordsLandInTheChatDraft()
    {
        auto fixture = launched();
        m_service.paired();
        fixture->app->pollTasks();
        DesktopChatController &chat = fixture->app->chat();

        chat.beginVoice();
        QVERIFY(fixture->app->panel().isVisible());
        QVERIFY(fixture->app->input().speechRunning());
        QVERIFY(fixture->app->input().returningChatVoice());
        finish(*fixture, said);

        QCOMPARE(chat.draft(), said);
        QTRY_COMPARE(chat.notice(), filled); // once the draft is on disk
        QVERIFY(!fixture->app->panel().isVisible());
        QCOMPARE(fixture->workspace().page(), QStringLiteral("chat"));
        // The field of the application in front is never written, and nothing is copied.
        fixture->desk.time->advance(std::chrono::seconds(1));
        QCOMPARE(m_field->text, QStringLiteral("别处的草稿"));
        QCOMPARE(m_field->writes, 0);
        QVERIFY(fixture->alerts.isEmpty());
    }

    // A reviewed dictation goes back to the chat when the user confirms it in the panel.
    void aReviewedDictationGoesBackOnConfirm()
    {
        auto fixture = launched(true);
        m_service.paired();
        fixture->app->pollTasks();
        DesktopChatController &chat = fixture->app->chat();
        chat.beginVoice();
        finish(*fixture, said);
        QVERIFY(fixture->app->panel().isVisible());
        QCOMPARE(fixture->app->panel().editorText(), said);
        QCOMPARE(chat.draft(), QString());

        const QString edited = said + QStringLiteral("，带上样稿");
        fixture->app->input().commit(QuilSubmission{edited, QuilMode::input, fixture->app->panel().target(), {}, {},
                                                    RecordValues::contextSharedText, {}, false});
        QCOMPARE(chat.draft(), edited);
        QTRY_COMPARE(chat.notice(), filled); // once the draft is on disk
        QCOMPARE(m_field->writes, 0);
    }

    // The service's complete dictation carries its proof into a blank draft.
    void aCloudDictationBringsItsProof()
    {
        auto fixture = launched();
        QPointer<ServiceDictation> dictation;
        fixture->desk.cloudDictation = [&dictation]() -> std::unique_ptr<DictationSession> {
            auto made = std::make_unique<ServiceDictation>();
            dictation = made.get();
            return made;
        };
        fixture->store->updateSettings([](DesktopSettings &settings) { settings.cloudSpeech = true; });
        m_service.paired();
        fixture->app->pollTasks();
        DesktopChatController &chat = fixture->app->chat();
        chat.beginVoice();
        QVERIFY(dictation);
        fixture->app->input().finishSpeech();
        QVERIFY(dictation->stopped);
        dictation->sessionID = dictationSession;
        dictation->onFinish(said, std::nullopt);

        QCOMPARE(chat.draft(), said);
        QCOMPARE(chat.voiceProof(), (ChatOutbox::Proof{{QStringLiteral("dictation_session_id"), dictationSession},
                                                      {QStringLiteral("dictation_raw_text"), said}}));
    }

    // Typing into the chat, or switching its conversation, while the dictation runs: the
    // words land nowhere, neither there nor in the other application.
    void theWordsLandNowhereOnceTheChatMovedOn_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("typed into the draft") << "type";
        QTest::newRow("a new conversation") << "new";
        QTest::newRow("another conversation") << "pick";
    }
    void theWordsLandNowhereOnceTheChatMovedOn()
    {
        QFETCH(QString, change);
        auto fixture = launched();
        m_service.paired();
        fixture->app->pollTasks();
        DesktopChatController &chat = fixture->app->chat();
        chat.editDraft(QStringLiteral("正在写的一句"));
        chat.beginVoice();
        const qint64 generation = chat.generation();
        if (change == QLatin1String("type"))
            chat.editDraft(QStringLiteral("正在写的一句，改了"));
        else if (change == QLatin1String("new"))
            chat.newThread();
        else
            chat.pickThread(QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
        // A switch happens once the draft left behind is on disk.
        if (change != QLatin1String("type"))
            QTRY_VERIFY(chat.generation() > generation);
        const QString before = chat.draft();
        finish(*fixture, said);

        QCOMPARE(chat.draft(), before);
        QCOMPARE(chat.notice(), moved);
        QVERIFY(!fixture->app->panel().isVisible());
        fixture->desk.time->advance(std::chrono::seconds(1));
        QCOMPARE(m_field->writes, 0);
    }

    // The account changed between the dictation and its confirmation: the toast, and the text
    // goes nowhere.
    void anotherAccountGetsNothing()
    {
        auto fixture = launched();
        const NativeSession first = m_service.paired();
        fixture->app->pollTasks();
        DesktopChatController &chat = fixture->app->chat();
        chat.beginVoice();
        NativeSession refreshed = first;
        refreshed.accessToken = QStringLiteral("another-token");
        tokens().save(refreshed);
        finish(*fixture, said);

        QCOMPARE(fixture->app->toaster().current() ? fixture->app->toaster().current()->text() : QString(), accountChanged);
        QCOMPARE(chat.draft(), QString());
        QVERIFY(chat.notice() != filled);
        fixture->desk.time->advance(std::chrono::seconds(1));
        QCOMPARE(m_field->writes, 0);
    }

    // Without a usable account the voice button connects one; no panel opens.
    void withoutAnAccountTheButtonConnects()
    {
        auto fixture = launched();
        fixture->app->pollTasks();
        fixture->app->chat().beginVoice();
        QCOMPARE(m_opened.size(), 1);
        QVERIFY(!fixture->app->input().hasPanel() || !fixture->app->panel().isVisible());
        QVERIFY(!fixture->app->input().speechRunning());

        // So does the application's own operation, for an account that has expired.
        m_service.fake->addAccount();
        const NativeSession expired = FakeService::sessionFor(m_service.fake->addAccount(), Timestamp::now().addingSeconds(-1));
        tokens().save(expired);
        fixture->app->startChatVoice();
        QCOMPARE(m_opened.size(), 2);
        QVERIFY(!fixture->app->input().speechRunning());
    }

    // A new session opened by the hot key forgets the chat dictation: its words go to the
    // field in front.
    void aHotKeySessionIsNoChatDictation()
    {
        auto fixture = launched();
        m_service.paired();
        fixture->app->pollTasks();
        DesktopChatController &chat = fixture->app->chat();
        chat.beginVoice();
        fixture->app->cancelQuil();
        QVERIFY(!fixture->app->input().returningChatVoice());
        fixture->app->showQuil(QuilMode::input, true);
        finish(*fixture, said);
        fixture->desk.time->advance(std::chrono::seconds(1));
        QCOMPARE(m_field->text, QStringLiteral("别处的草稿") + said);
        QCOMPARE(chat.draft(), QString());
    }
};

QTEST_MAIN(ChatDictationTest)
#include "tst_chatdictation.moc"
