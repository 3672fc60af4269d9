// The cloud memory's dialogs, run offscreen and answered by the test: the consent dialog's
// boxes and durations as the user leaves them, the question returned exactly as typed or
// nothing when the user goes back, and the sources window that cannot be edited.
#include "memorycloud/MemoryCloudDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace {

// Once the modal dialog is up, `answer` acts on it; the test then waits for exec() to return.
void whenShown(const std::function<void(QDialog *)> &answer)
{
    // A zero-delay single shot runs only once the event loop turns, and that happens inside the
    // dialog's exec(). The answer therefore meets a dialog that is already shown, so it must be
    // queued before the run call.
    QTimer::singleShot(0, [answer] {
        // The cast yields null when the top modal widget is not a QDialog. QVERIFY then records
        // the failure and returns from this lambda only, so `answer` is never called.
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        answer(dialog);
    });
}

// Searches all descendants and matches the button text exactly. It returns nullptr when no button
// has that title.
QPushButton *buttonTitled(QWidget *root, const QString &title)
{
    for (QPushButton *button : root->findChildren<QPushButton *>()) {
        if (button->text() == title)
            return button;
    }
    return nullptr;
}

}

class MemoryCloudDialogsTest final : public QObject {
    Q_OBJECT

private slots:
    // "manual only, 7 days" clicks every box once, which flips microphone on→off and manual
    // off→on, then clicks "7 天", expected as segment 1. An empty segment keeps the default
    // duration, expected as 0.
    void consentChoices_data()
    {
        QTest::addColumn<QString>("press");
        QTest::addColumn<bool>("toggleBoxes");
        QTest::addColumn<QString>("segment");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<int>("chosen");
        QTest::newRow("defaults") << "开启云记忆" << false << "" << true << true << false << 0;
        QTest::newRow("manual only, 7 days") << "开启云记忆" << true << "7 天" << true << false << true << 1;
        QTest::newRow("not now") << "暂不开启" << false << "" << false << true << false << 0;
    }
    void consentChoices()
    {
        QFETCH(QString, press);
        QFETCH(bool, toggleBoxes);
        QFETCH(QString, segment);
        QFETCH(bool, accepted);
        QFETCH(bool, microphone);
        QFETCH(bool, manual);
        QFETCH(int, chosen);
        QStringList boxes;
        // Capturing by reference is sound here, because the lambda runs while the consent dialog
        // blocks inside this test's frame.
        whenShown([&](QDialog *dialog) {
            for (QCheckBox *box : dialog->findChildren<QCheckBox *>()) {
                // Each state is read before that box is clicked, so `boxes` holds the defaults
                // whatever the row toggles.
                boxes << box->text() + (box->isChecked() ? QStringLiteral(" on") : QStringLiteral(" off"));
                if (toggleBoxes)
                    box->click();
            }
            if (!segment.isEmpty())
                buttonTitled(dialog, segment)->click();
            buttonTitled(dialog, press)->click();
        });
        // Returns only after one of the queued clicks closes the dialog.
        const MemoryCloudConsentChoice choice = runMemoryCloudConsentDialog(QStringLiteral("问题"), QStringLiteral("说明"));
        QCOMPARE(boxes, (QStringList{QStringLiteral("现场麦克风录音的转写 on"), QStringLiteral("我手动保存的文字或语音记忆 off")}));
        QCOMPARE(choice.accepted, accepted);
        QCOMPARE(choice.microphone, microphone);
        QCOMPARE(choice.manual, manual);
        QCOMPARE(choice.segment, chosen);
    }

    // The typed question comes back untrimmed, with its surrounding spaces kept.
    void questionAsTyped()
    {
        QString placeholder;
        whenShown([&](QDialog *dialog) {
            QLineEdit *field = dialog->findChild<QLineEdit *>();
            placeholder = field->placeholderText();
            field->setText(QStringLiteral("  客户什么时候付款？ "));
            buttonTitled(dialog, QStringLiteral("问 Tavi"))->click();
        });
        QCOMPARE(runMemoryQuestionDialog(QStringLiteral("问问这段记忆"), QStringLiteral("说明")),
                 std::optional<QString>(QStringLiteral("  客户什么时候付款？ ")));
        QCOMPARE(placeholder, QStringLiteral("昨天那个客户答应什么时候付款？"));

        // Cancelling yields nullopt even though the field holds text.
        whenShown([](QDialog *dialog) {
            dialog->findChild<QLineEdit *>()->setText(QStringLiteral("不问了"));
            buttonTitled(dialog, QStringLiteral("取消"))->click();
        });
        QCOMPARE(runMemoryQuestionDialog(QStringLiteral("问问这段记忆"), QStringLiteral("说明")), std::nullopt);
    }

    void sourcesAreReadOnly()
    {
        bool readOnly = false;
        QString shown;
        whenShown([&](QDialog *dialog) {
            QPlainTextEdit *editor = dialog->findChild<QPlainTextEdit *>();
            readOnly = editor->isReadOnly();
            shown = editor->toPlainText();
            // A single push button means the sources window offers nothing but closing.
            QCOMPARE(dialog->findChildren<QPushButton *>().size(), 1);
            buttonTitled(dialog, QStringLiteral("收起"))->click();
        });
        runMemorySourcesDialog(QStringLiteral("整理"), QStringLiteral("<b>来源</b> & 原文"));
        QVERIFY(readOnly);
        // The markup and the ampersand come back literally, so the text is shown as plain text and
        // not rendered.
        QCOMPARE(shown, QStringLiteral("<b>来源</b> & 原文"));
    }
};

// The full application object is needed here, since the dialogs under test are widgets.
QTEST_MAIN(MemoryCloudDialogsTest)
#include "tst_memoryclouddialogs.moc"
