// The chat's dictation: the voice button records where the text must land, and the finished
// text fills only that draft (of that account, conversation and compose state), with its proof
// only when the draft was nothing but the dictation. Against the fake service on loopback.
#include "ChatRig.h"

#include "chat/ChatRules.h"

#include <QtTest>

namespace {

// The notices the chat's status line is compared against: starting when dictation begins (also
// kept when the button connects an account instead), filled once the dictated draft is on disk,
// and moved when text arrives for a target that no longer matches the compose state.
const QString starting = QStringLiteral("语音输入会先填入当前草稿，由你点击发送。");
const QString filled = QStringLiteral("已填入草稿，请核对后发送。");
const QString moved = QStringLiteral("语音所属会话已经变化，未填入其他对话。");
// A session id in UUID form, so a dictation carrying it can earn a proof; the rows "session id not
// a UUID" and "upper-case session id" show that a non-UUID id earns none and that letter case does
// not matter.
const QString dictationSession = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f");
// Two distinct thread ids, so picking the other one is a real change of conversation.
const QString threadA = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const QString threadB = QStringLiteral("1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e");

using Proof = ChatOutbox::Proof;

// The proof expected when the dictation alone filled the draft: exactly two keys, holding the
// session id and raw text as received (the upper-case row keeps its upper-case id); the on-disk
// size check of 2 relies on this count.
Proof proofOf(const QString &session, const QString &raw)
{
    return {{QStringLiteral("dictation_session_id"), session}, {QStringLiteral("dictation_raw_text"), raw}};
}

// A missing top-level map or thread key yields an undefined value, so toString() gives an empty
// string and toObject() an empty object, which is what the zero-size proof check relies on.
QJsonValue onDisk(const ChatRig &rig, const char *key, const QString &thread)
{
    return rig.disk().value(QLatin1String(key)).toObject().value(thread);
}

} // namespace

// Registered so QTest::addColumn and QFETCH can carry an optional, which tells an absent session
// id or raw text apart from an empty one, as the "empty raw text" and "no raw text" rows need.
Q_DECLARE_METATYPE(std::optional<QString>)

class ChatVoiceTest final : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the draft before dictating, the finished text, the recogniser's session id
    // and raw text, the draft expected after, and whether a proof is kept. A proof is kept only
    // when the draft was blank or whitespace and both a UUID session id and non-empty raw text
    // came; a draft with text gets the dictation on a new line, so "先说好：" becomes "先说好：\n" plus
    // the text.
    void theDictationFillsTheDraft_data()
    {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("session");
        QTest::addColumn<std::optional<QString>>("raw");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("proven");

        const QString said = QStringLiteral("明天下午三点提醒我给妈妈打电话");
        const std::optional<QString> session(dictationSession);
        const std::optional<QString> raw(QStringLiteral("明天下午三点 提醒我给妈妈打电话"));
        QTest::newRow("blank draft") << QString() << said << session << raw << said << true;
        QTest::newRow("draft of blanks is replaced") << QStringLiteral("  \n ") << said << session << raw << said << true;
        QTest::newRow("upper-case session id") << QString() << said << std::optional(dictationSession.toUpper()) << raw
                                               << said << true;
        QTest::newRow("a draft with text gets a new line, no proof")
            << QStringLiteral("先说好：") << said << session << raw << QStringLiteral("先说好：\n") + said << false;
        QTest::newRow("session id not a UUID") << QString() << said << std::optional(QStringLiteral("dictation-1")) << raw
                                               << said << false;
        QTest::newRow("no session id (the system recogniser)") << QString() << said << std::optional<QString>() << raw
                                                               << said << false;
        QTest::newRow("empty raw text") << QString() << said << session << std::optional(QString()) << said << false;
        QTest::newRow("no raw text") << QString() << said << session << std::optional<QString>() << said << false;
    }
    void theDictationFillsTheDraft()
    {
        QFETCH(QString, draft);
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, session);
        QFETCH(std::optional<QString>, raw);
        QFETCH(QString, expected);
        QFETCH(bool, proven);

        // An empty draft column leaves the draft untouched, so the blank rows start from the rig's
        // own empty draft.
        ChatRig rig;
        if (!draft.isEmpty())
            rig.c().editDraft(draft);
        // Dictation must start the recorder exactly once and pin a target whose scope equals
        // ChatRules::scope of the stored session, which is what later lets an account change be
        // detected.
        rig.c().beginVoice();
        QCOMPARE(rig.voiceStarts, 1);
        QCOMPARE(rig.c().notice(), starting);
        QVERIFY(rig.c().voiceTarget());
        QCOMPARE(rig.c().voiceTarget()->scope, ChatRules::scope(*rig.stored));

        rig.c().receiveVoice(text, session, raw);
        QCOMPARE(rig.c().draft(), expected);
        // session and raw are dereferenced only for proven rows, and every proven row supplies
        // both.
        const Proof proof = proven ? proofOf(*session, *raw) : Proof();
        QCOMPARE(rig.c().voiceProof(), proof);
        // Said once the draft is on disk.
        QTRY_COMPARE(rig.c().notice(), filled);
        QVERIFY(!rig.c().voiceTarget());
        // Saved at once, proof included; nothing was sent.
        QCOMPARE(onDisk(rig, "drafts", QString()).toString(), expected);
        QCOMPARE(onDisk(rig, "voice_proofs", QString()).toObject().size(), proven ? 2 : 0);
        if (proven)
            QCOMPARE(onDisk(rig, "voice_proofs", QString()).toObject().value("dictation_session_id").toString(), *session);
        // Dictation only fills the draft; no thread is ever posted.
        QCOMPARE(rig.posts(QStringLiteral("/chat/threads")), 0);

        // The target is used up: the same text again lands nowhere.
        rig.c().receiveVoice(text, session, raw);
        QCOMPARE(rig.c().draft(), expected);
        // The consumed target makes a repeated delivery report moved while leaving the draft as it
        // was.
        QCOMPARE(rig.c().notice(), moved);
    }

    // Dictated for conversation A with the compose state of that moment: after any change of
    // conversation, draft or account, the text lands nowhere.
    void aChangedComposeStateRefusesTheText_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("typed into the draft") << "type";
        QTest::newRow("another conversation") << "other";
        QTest::newRow("away and back to the same conversation") << "back";
        QTest::newRow("a new conversation") << "new";
        QTest::newRow("another account") << "account";
        QTest::newRow("a refreshed session of the same account") << "refreshed";
        QTest::newRow("no account any more") << "none";
        QTest::newRow("never started from the chat") << "unstarted";
    }
    void aChangedComposeStateRefusesTheText()
    {
        QFETCH(QString, change);
        ChatRig rig;
        // The draft is flushed to disk before dictating, so the "back" row can find it again after
        // leaving thread A.
        rig.c().pickThread(threadA);
        QCOMPARE(rig.c().currentThread(), threadA);
        rig.c().editDraft(QStringLiteral("A 的草稿"));
        rig.c().flushDraft();
        if (change != QLatin1String("unstarted")) {
            rig.c().beginVoice();
            QCOMPARE(rig.c().voiceTarget()->thread, threadA);
            // The target records the thread and the compose nonce of that moment; any later change
            // of either must refuse the text.
            QCOMPARE(rig.c().voiceTarget()->nonce, rig.c().composeNonce());
        }

        // The draft to expect afterwards: switching to B, starting a new conversation or losing
        // the account shows an empty draft, while "back" and "refreshed" show A's saved draft
        // again yet still refuse the text, because the target belongs to the earlier compose
        // moment.
        QString draftAfter = QStringLiteral("A 的草稿");
        if (change == QLatin1String("type")) {
            rig.c().editDraft(QStringLiteral("A 的草稿，再加一句"));
            draftAfter = rig.c().draft();
        } else if (change == QLatin1String("other")) {
            rig.c().pickThread(threadB);
            draftAfter = QString();
        } else if (change == QLatin1String("back")) {
            rig.c().pickThread(threadB);
            rig.c().pickThread(threadA);
        } else if (change == QLatin1String("new")) {
            rig.c().newThread();
            draftAfter = QString();
        } else if (change == QLatin1String("account")) {
            // A second account whose session expires 86400 seconds, one day, after the rig's
            // clock.
            rig.stored = FakeService::sessionFor(rig.fake.addAccount(), rig.now.addingSeconds(86400));
            draftAfter = QString();
        } else if (change == QLatin1String("refreshed")) {
            rig.stored->accessToken = QStringLiteral("refreshed-token");
        } else if (change == QLatin1String("none")) {
            rig.stored.reset();
            draftAfter = QString();
        }

        // Text and raw text are the same phrase, so the document check below catches either one
        // leaking into the saved file.
        rig.c().receiveVoice(QStringLiteral("不该落在这里的话"), dictationSession, QStringLiteral("不该落在这里的话"));
        QCOMPARE(rig.c().notice(), moved);
        QCOMPARE(rig.c().draft(), draftAfter);
        QCOMPARE(rig.c().voiceProof(), Proof());
        // Nothing of it reached the document either.
        QVERIFY(!QString::fromUtf8(rig.documentBytes()).contains(QStringLiteral("不该落在这里的话")));
    }

    // A dictation whose draft cannot be saved stays in the editor, and the status line says
    // the save failed instead of claiming the text was filled in.
    void aFailedSaveIsNotReportedAsFilled()
    {
        ChatRig rig;
        rig.c().editDraft(QStringLiteral("先说好："));
        rig.c().flushDraft();
        const QString path = rig.documentPath();
        // Moving the document aside and putting a directory at its path makes the next write fail.
        QVERIFY(QFile::rename(path, path + ".aside"));
        QVERIFY(QDir().mkdir(path));
        rig.c().beginVoice();
        rig.c().receiveVoice(QStringLiteral("写不进去的一句"), dictationSession, QStringLiteral("写不进去的一句"));
        QTRY_COMPARE(rig.c().notice(), QStringLiteral("本机对话记录暂时无法读取，原文件已保留；没有另建消息重发。"));
        // Waiting a little longer ensures no late filled notice overwrites the failure.
        QTest::qWait(100);
        QVERIFY(rig.c().notice() != filled);
        // The dictated text stays in the editor, appended on a new line to the earlier draft, even
        // though it could not be saved.
        QCOMPARE(rig.c().draft(), QStringLiteral("先说好：\n写不进去的一句"));
        QCOMPARE(rig.posts(QStringLiteral("/chat/threads")), 0);
        // The original file is put back so the rig's folder is as before.
        QVERIFY(QDir().rmdir(path));
        QVERIFY(QFile::rename(path + ".aside", path));
    }

    // Without an account the voice button connects one instead of dictating.
    void noAccountConnectsInstead()
    {
        ChatRig rig;
        // With no stored session the button must connect an account: no recording starts and no
        // target is kept.
        rig.stored.reset();
        rig.c().beginVoice();
        QCOMPARE(rig.connects, 1);
        QCOMPARE(rig.voiceStarts, 0);
        QVERIFY(!rig.c().voiceTarget());
        QCOMPARE(rig.c().notice(), starting);
    }
};

QTEST_MAIN(ChatVoiceTest)
#include "tst_chatvoice.moc"
