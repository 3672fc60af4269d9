// The workspace's settings page: controls drawn from the stored settings, the save that
// writes exactly the preferences and nothing else, the account card for each state of the
// stored session, the permission requests, and the export of the local records.
#include "ShellTesting.h"

#include "kit/ActionButton.h"
#include "FakeSecretStore.h"
#include "shell/SettingsPage.h"
#include "kit/StackView.h"
#include "cloud/TokenStore.h"
#include "store/ProcessArguments.h"
#include "store/TextUnits.h"
#include "voice/QuilPanel.h"

#include <QCheckBox>
#include <QDir>
#include <QPlainTextEdit>
#include <QPointer>
#include <QtTest>

using namespace ShellTesting;

namespace {

// Fixed time for the page. Both the rig's desktop clock and the session expiries are built from
// it, so expiry is judged against this value and not the real clock.
const Timestamp now{800000000};

// Titles the rig uses to find the check boxes by their visible text; they must match the page's
// text exactly.
const QString previewTitle = QStringLiteral("松开快捷键后先预览，再填入");
const QString onDeviceTitle = QStringLiteral("优先本机语音识别");
const QString cloudTitle = QStringLiteral("使用 Tavi 云端语音（说话音频会实时上传识别）");
const QString formatTitle = QStringLiteral("整理措辞与标点（文字交给 Tavi，结果先预览）");

// Builds a stored session in which only the expiry varies; the other fields are fixed strings.
NativeSession sessionExpiringAt(Timestamp expiresAt)
{
    return {QStringLiteral("token"), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
            QStringLiteral("0A1B2C3D-4E5F-4A6B-8C9D-0E1F2A3B4C5D"), QStringLiteral("11111111-2222-4333-8444-555555555555"),
            expiresAt};
}

// The shell fixture with the settings page over a fake desktop: permission answers the test
// sets, requests it answers by hand, a scripted save dialog and a recorded file manager.
struct SettingsRig {
    // The shell with its store, app and workspace. The rig's other fields are what its fake
    // desktop answers or records.
    ShellFixture fixture;
    // Read by the desktop's lambdas on every call, so a test can change them after the page is
    // open and the next render sees the change.
    bool microphone = false;
    bool recognition = false;
    // Completions of speech requests, held here so that a test decides when the answer arrives, or
    // whether it arrives at all.
    QList<std::function<void()>> speechCompletions;
    // The save dialog: the suggested names it was opened with, and what it answers.
    QStringList suggestedNames;
    // By default the dialog is cancelled; a test assigns its own function before pressing export.
    std::function<std::optional<QString>()> dialogAnswer = [] { return std::nullopt; };
    QStringList openedFolders;

    // An empty state gives the fixture a fresh store.
    explicit SettingsRig(const QByteArray &stateJson = QByteArray()) : fixture(stateJson)
    {
        // Input assistance is asked of the controller's own bridge, over the fake desktop.
        fixture.desk.accessibility->isTrusted = false;
    }

    WorkspaceController &workspace() { return fixture.workspace(); }
    QWidget *root() { return workspace().contentView(); }

    // The lambdas capture this, so the rig must outlive any page built with this desktop.
    SettingsDesktop desktop()
    {
        SettingsDesktop desktop;
        desktop.microphoneAllowed = [this] { return microphone; };
        desktop.recognitionAllowed = [this] { return recognition; };
        desktop.requestSpeech = [this](std::function<void()> completion) { speechCompletions << completion; };
        // Records each suggested file name, then lets dialogAnswer decide what comes back.
        desktop.chooseExportFile = [this](QWidget *, const QString &suggested) {
            suggestedNames << suggested;
            return dialogAnswer();
        };
        desktop.openDirectory = [this](const QString &folder) { openedFolders << folder; };
        desktop.clock = [] { return now; };
        return desktop;
    }

    // Registers the settings page with the app acting as its services. The rig's desktop is
    // combined through completedWith with the app's settings desktop; input assistance is not set
    // here, so it comes from the app's side, backed by fixture.desk.accessibility.
    void open()
    {
        fixture.app->registry().addPage(SettingsPage::page(*fixture.store, *fixture.app, *fixture.app,
                                                           [this] { return &workspace(); },
                                                           fixture.app->settingsActions(),
                                                           desktop().completedWith(fixture.app->settingsDesktop())));
        workspace().open(SettingsPage::key);
        // Settling lets the render and deferred work finish before the tests look for widgets.
        settle();
    }

    // First check box whose text matches exactly; null when none matches.
    QCheckBox *box(const QString &text)
    {
        for (QCheckBox *box : root()->findChildren<QCheckBox *>()) {
            if (box->text() == text)
                return box;
        }
        return nullptr;
    }
    // The segmented choices and the words editor are found by name through childNamed.
    SegmentedChoice *choice(const QString &name) { return childNamed<SegmentedChoice>(root(), name); }
    SegmentedChoice *language() { return choice(QStringLiteral("settings-language")); }
    SegmentedChoice *style() { return choice(QStringLiteral("settings-style")); }
    QPlainTextEdit *words() { return childNamed<QPlainTextEdit>(root(), QStringLiteral("settings-custom-words")); }
    QString status() { return childNamed<QLabel>(root(), QStringLiteral("settings-permission-status"))->text(); }
    QWidget *card(const QString &name) { return childNamed<QWidget>(root(), name); }

    // Buttons of the page still in the column (the ones a render replaced are on their way out).
    QList<ActionButton *> buttons(QWidget *within = nullptr)
    {
        QList<ActionButton *> found;
        // Walks only the blocks still arranged in the content column, so buttons of a block that a
        // render replaced but has not yet deleted are skipped.
        for (QWidget *block : workspace().content()->arrangedViews()) {
            for (ActionButton *button : block->findChildren<ActionButton *>()) {
                // When within is given, only buttons inside that widget count.
                if (!within || within->isAncestorOf(button))
                    found << button;
            }
        }
        return found;
    }
    // First button with this title in column order; null when none.
    ActionButton *button(const QString &title)
    {
        for (ActionButton *button : buttons()) {
            if (button->title() == title)
                return button;
        }
        return nullptr;
    }
    void press(const QString &title)
    {
        ActionButton *target = button(title);
        // Fails the test, naming the title, instead of clicking a null button.
        QVERIFY2(target, qPrintable(title));
        QTest::mouseClick(target, Qt::LeftButton);
    }
    void pick(SegmentedChoice *choice, int segment)
    {
        // Clicks the centre of the segment's rectangle, so the choice's own mouse handling makes
        // the selection.
        QTest::mouseClick(choice, Qt::LeftButton, {}, choice->segmentRect(segment).center());
    }
    QString toast()
    {
        // Text of the toast now showing; empty when there is none.
        const ToastPanel *shown = fixture.app->toaster().current();
        return shown ? shown->text() : QString();
    }
};

}

// A fresh fake keychain is installed before each test, so a session saved by one row never reaches
// the next.
class SettingsPageTest : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeSecretStore> m_keychain;

private slots:
    void init()
    {
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
        m_keychain = std::make_shared<FakeSecretStore>();
        useKeychain(m_keychain);
    }

    // Removes the fake keychain once every test has run.
    void cleanupTestCase() { useKeychain(nullptr); }

    void pageOrder()
    {
        SettingsRig rig;
        rig.open();
        // The page lays out five blocks: a heading, then permissions, preferences, account and
        // local data, each identified by its accessible name.
        const QList<QWidget *> blocks = rig.workspace().content()->arrangedViews();
        QCOMPARE(blocks.size(), 5);
        QCOMPARE(labelsWithText(blocks.at(0), QStringLiteral("YOUR QUIL, YOUR WAY")).size(), 1);
        QCOMPARE(labelsWithText(blocks.at(0), QStringLiteral("靠近生活，也留有边界。")).size(), 1);
        QCOMPARE(blocks.at(1)->accessibleName(), QStringLiteral("settings-permissions"));
        QCOMPARE(blocks.at(2)->accessibleName(), QStringLiteral("settings-preferences"));
        QCOMPARE(blocks.at(3)->accessibleName(), QStringLiteral("settings-account"));
        QCOMPARE(blocks.at(4)->accessibleName(), QStringLiteral("settings-local-data"));

        // The preference controls in their order down the card.
        const QList<QWidget *> controls{rig.box(previewTitle), rig.box(onDeviceTitle), rig.box(cloudTitle),
                                        rig.language(), rig.box(formatTitle), rig.style(), rig.words(),
                                        rig.button(QStringLiteral("保存偏好"))};
        // Each control must sit strictly lower than the one before it, measured from the top of
        // the preferences card. Starting at -1 lets the first control pass at y 0.
        int lastY = -1;
        for (QWidget *control : controls) {
            QVERIFY(control);
            const int y = control->mapTo(blocks.at(2), QPoint(0, 0)).y();
            QVERIFY(y > lastY);
            lastY = y;
        }
        QCOMPARE(rig.language()->segments(), (QStringList{QStringLiteral("中文"), QStringLiteral("English")}));
        QCOMPARE(rig.style()->segments(),
                 (QStringList{QStringLiteral("自然"), QStringLiteral("正式"), QStringLiteral("简洁")}));
        QCOMPARE(rig.words()->placeholderText(), QStringLiteral("词典：每行 原词 → 指定写法"));
        QCOMPARE(rig.words()->font().pixelSize(), 12);
        QVERIFY(rig.button(QStringLiteral("保存偏好"))->isPrimary());

        QStringList dataButtons;
        for (ActionButton *button : rig.buttons(blocks.at(4))) {
            dataButtons << button->title();
            // None of the local-data buttons is primary.
            QVERIFY(!button->isPrimary());
        }
        QCOMPARE(dataButtons, (QStringList{QStringLiteral("允许任务通知"), QStringLiteral("导出本机文字记录"),
                                           QStringLiteral("打开数据目录")}));
    }

    // The controls show what is stored; a save without touching them writes the values the
    // controls stand for, so a code they cannot show is replaced by the one they select.
    void controlsShowTheStoredSettings_data()
    {
        // Each row gives the stored language and style, the flag pattern, the segments expected to
        // be selected, and what a save without edits writes. For example, en-GB selects English
        // (segment 1) and is saved as en-US. Upper-case ZH-CN and an empty language also select
        // English. An unknown style, or one with different letter case, selects segment 0 and is
        // saved as natural.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("style");
        QTest::addColumn<bool>("flags");
        QTest::addColumn<int>("languageSegment");
        QTest::addColumn<int>("styleSegment");
        QTest::addColumn<QString>("savedLanguage");
        QTest::addColumn<QString>("savedStyle");
        QTest::newRow("defaults") << "zh-CN" << "natural" << false << 0 << 0 << "zh-CN" << "natural";
        QTest::newRow("British English") << "en-GB" << "formal" << true << 1 << 1 << "en-US" << "formal";
        QTest::newRow("traditional Chinese") << "zh-TW" << "concise" << false << 0 << 2 << "zh-CN" << "concise";
        QTest::newRow("bare zh") << "zh" << "natural" << true << 0 << 0 << "zh-CN" << "natural";
        QTest::newRow("upper-case ZH is not zh") << "ZH-CN" << "natural" << false << 1 << 0 << "en-US" << "natural";
        QTest::newRow("empty language") << "" << "natural" << false << 1 << 0 << "en-US" << "natural";
        QTest::newRow("unknown style") << "zh-CN" << "poetic" << true << 0 << 0 << "zh-CN" << "natural";
        QTest::newRow("style letter case") << "zh-CN" << "Formal" << false << 0 << 0 << "zh-CN" << "natural";
    }

    void controlsShowTheStoredSettings()
    {
        QFETCH(QString, language);
        QFETCH(QString, style);
        QFETCH(bool, flags);
        QFETCH(int, languageSegment);
        QFETCH(int, styleSegment);
        QFETCH(QString, savedLanguage);
        QFETCH(QString, savedStyle);
        SettingsRig rig;
        const QString words = QStringLiteral("tavi → Tavi\n奎尔 → Quil");
        // flags drives the four boxes in alternation: preview and cloud follow it, while on-device
        // and formatting take its opposite. So each row checks both states.
        rig.fixture.store->updateSettings([&](DesktopSettings &settings) {
            settings.language = language;
            settings.dictationStyle = style;
            settings.previewBeforeInsert = flags;
            settings.preferOnDevice = !flags;
            settings.cloudSpeech = flags;
            settings.formatSpeech = !flags;
            settings.customWords = words;
        });
        rig.open();
        QCOMPARE(rig.box(previewTitle)->isChecked(), flags);
        QCOMPARE(rig.box(onDeviceTitle)->isChecked(), !flags);
        QCOMPARE(rig.box(cloudTitle)->isChecked(), flags);
        QCOMPARE(rig.box(formatTitle)->isChecked(), !flags);
        QCOMPARE(rig.language()->selectedIndex(), languageSegment);
        QCOMPARE(rig.style()->selectedIndex(), styleSegment);
        QCOMPARE(rig.words()->toPlainText(), words);

        // Snapshot taken after the update, so the expected settings differ from it only in
        // language and style.
        const DesktopSettings before = rig.fixture.store->state().settings;
        rig.press(QStringLiteral("保存偏好"));
        DesktopSettings expected = before;
        expected.language = savedLanguage;
        expected.dictationStyle = savedStyle;
        // The whole struct is compared, so a save that changed any other field fails the test.
        QCOMPARE(rig.fixture.store->state().settings, expected);
        QVERIFY(rig.fixture.alerts.isEmpty());
    }

    // A save writes the seven preferences from the controls, keeps the account and feed
    // settings as they were, lands on disk, and says so.
    void saveWritesThePreferencesAndKeepsTheRest()
    {
        SettingsRig rig;
        // These fields lie outside the preferences card; the save must leave them unchanged.
        rig.fixture.store->updateSettings([](DesktopSettings &settings) {
            settings.gateway = QStringLiteral("https://gateway.example");
            settings.webURL = QStringLiteral("https://web.example/zh-CN");
            settings.notifications = true;
            settings.eventCursor = 4242;
        });
        const DesktopSettings before = rig.fixture.store->state().settings;
        rig.open();

        // Each click flips its box, so the expected values are the negations of the ones before.
        rig.box(previewTitle)->click();
        rig.box(onDeviceTitle)->click();
        rig.box(cloudTitle)->click();
        rig.box(formatTitle)->click();
        rig.pick(rig.language(), 1);
        rig.pick(rig.style(), 2);
        rig.words()->setPlainText(QStringLiteral("塔维 → Tavi"));
        // A change stored elsewhere meanwhile rebuilds other pages, never this one.
        rig.fixture.store->remember(QStringLiteral("一条记忆"), QStringLiteral("测试"));
        QVERIFY(rig.box(previewTitle)->isChecked());
        QCOMPARE(rig.language()->selectedIndex(), 1);
        rig.press(QStringLiteral("保存偏好"));

        DesktopSettings expected = before;
        expected.previewBeforeInsert = !before.previewBeforeInsert;
        expected.preferOnDevice = !before.preferOnDevice;
        expected.cloudSpeech = !before.cloudSpeech;
        expected.formatSpeech = !before.formatSpeech;
        expected.language = QStringLiteral("en-US");
        expected.dictationStyle = QStringLiteral("concise");
        expected.customWords = QStringLiteral("塔维 → Tavi");
        QCOMPARE(rig.fixture.store->state().settings, expected);
        // Reading the folder with a new LocalStore shows the save reached the disk and not only
        // memory.
        LocalStore reopened(rig.fixture.folder.path());
        QCOMPARE(reopened.state().settings, expected);
        QCOMPARE(rig.toast(), SettingsPage::savedText);
        QVERIFY(rig.fixture.alerts.isEmpty());
    }

    // An open input session ends before the new preferences are written: it would otherwise
    // go on dictating with the old ones.
    void saveClosesTheInputPanelFirst()
    {
        SettingsRig rig;
        rig.open();
        rig.fixture.app->showQuil(QuilMode::input, false);
        QVERIFY(rig.fixture.app->panel().isVisible());
        std::optional<bool> panelAtSave;
        // The listener runs on every store change and records whether the panel was still visible
        // at the moment the settings were written.
        rig.fixture.store->addChangeListener([&rig, &panelAtSave] { panelAtSave = rig.fixture.app->panel().isVisible(); });
        // A preference that really changes, so that the save is written.
        QCheckBox *preview = rig.box(QStringLiteral("松开快捷键后先预览，再填入"));
        QVERIFY(preview);
        // Flips the preview box so the save has something to write.
        preview->setChecked(!preview->isChecked());
        rig.press(QStringLiteral("保存偏好"));
        // false means the panel was hidden before the write; an empty optional would mean nothing
        // was written.
        QCOMPARE(panelAtSave, std::optional<bool>(false));
        QVERIFY(!rig.fixture.app->panel().isVisible());
        QCOMPARE(rig.toast(), SettingsPage::savedText);
    }

    // Custom words are kept up to 10000 user-perceived characters, however many UTF-16 units
    // those take.
    void customWordsAreCut_data()
    {
        // Each row repeats a unit count times and gives the number of graphemes kept. For example,
        // 10001 emoji of two UTF-16 units each are 20002 units, cut to 10000 graphemes (20000
        // units). 6000 copies of a character plus a line break make 12000 graphemes, cut to 10000.
        QTest::addColumn<QString>("unit");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("kept");
        QTest::newRow("12000 letters") << QStringLiteral("a") << 12000 << 10000;
        QTest::newRow("exactly the limit") << QStringLiteral("词") << 10000 << 10000;
        QTest::newRow("one over, emoji of two units") << QStringLiteral("😀") << 10001 << 10000;
        QTest::newRow("flags of four units") << QStringLiteral("🇨🇳") << 10002 << 10000;
        QTest::newRow("letter with a combining accent") << QStringLiteral("e\u0301") << 10500 << 10000;
        QTest::newRow("line breaks count too") << QStringLiteral("词\n") << 6000 << 10000;
    }

    void customWordsAreCut()
    {
        QFETCH(QString, unit);
        QFETCH(int, count);
        QFETCH(int, kept);
        SettingsRig rig;
        rig.open();
        const QString typed = unit.repeated(count);
        rig.words()->setPlainText(typed);
        rig.press(QStringLiteral("保存偏好"));
        const QString saved = rig.fixture.store->state().settings.customWords;
        // graphemeCount counts user-perceived characters, so a cut inside a surrogate pair or a
        // combining cluster would change the count.
        QCOMPARE(TextUnits::graphemeCount(saved), qsizetype(kept));
        // What is kept is a prefix of what was typed: the cut only drops the tail.
        QVERIFY(typed.startsWith(saved));
        QCOMPARE(rig.toast(), SettingsPage::savedText);
    }

    // A save that cannot be written is reported, and what the user entered stays on screen to
    // be saved again.
    void failedSaveShowsTheAlert_data()
    {
        QTest::addColumn<bool>("unreadable");
        QTest::newRow("store that could not be read") << true;
        QTest::newRow("state file cannot be replaced") << false;
    }

    void failedSaveShowsTheAlert()
    {
        QFETCH(bool, unreadable);
        // The unreadable case gives the store a truncated JSON document that it fails to read. In
        // the other case reading works but writing fails.
        SettingsRig rig(unreadable ? QByteArray("{\"memories\": [") : QByteArray());
        if (!unreadable) {
            // A folder where the state file goes: the atomic replacement cannot land.
            QFile::remove(rig.fixture.store->file());
            // A folder that holds an entry now takes the state file's path, so replacing it with a
            // new file cannot succeed.
            QVERIFY(QDir().mkpath(rig.fixture.store->file() + QStringLiteral("/held")));
        }
        rig.open();
        rig.box(cloudTitle)->click();
        rig.words()->setPlainText(QStringLiteral("未保存的词"));
        rig.press(QStringLiteral("保存偏好"));

        // Exactly one alert. For the unreadable store it is the store's own message; otherwise any
        // non-empty text is accepted.
        QCOMPARE(rig.fixture.alerts.size(), 1);
        if (unreadable)
            QCOMPARE(rig.fixture.alerts.first(), LocalStore::unreadableMessage);
        else
            QVERIFY(!rig.fixture.alerts.first().isEmpty());
        // A failed save shows no saved toast.
        QCOMPARE(rig.toast(), QString());
        // The edits stay on the page for another attempt.
        QVERIFY(rig.box(cloudTitle)->isChecked());
        QCOMPARE(rig.words()->toPlainText(), QStringLiteral("未保存的词"));
    }

    // Connected means a stored session that has not expired by now.
    void accountCardFollowsTheSession_data()
    {
        // expiresIn is the number of seconds from now to the expiry, empty for no stored session.
        // An expiry that equals now already counts as not connected.
        QTest::addColumn<std::optional<double>>("expiresIn");
        QTest::addColumn<bool>("connected");
        QTest::newRow("no session") << std::optional<double>() << false;
        QTest::newRow("current session") << std::optional<double>(3600) << true;
        QTest::newRow("expires this moment") << std::optional<double>(0) << false;
        QTest::newRow("expired") << std::optional<double>(-60) << false;
    }

    void accountCardFollowsTheSession()
    {
        QFETCH(std::optional<double>, expiresIn);
        QFETCH(bool, connected);
        // Saved before the rig is built, so the page reads the session on its first render.
        if (expiresIn)
            tokens().save(sessionExpiringAt(now.addingSeconds(*expiresIn)));
        SettingsRig rig;
        rig.open();
        QWidget *card = rig.card(QStringLiteral("settings-account"));
        QVERIFY(card);
        const QString heading = connected ? QStringLiteral("已经连接 Tavi。") : QStringLiteral("把行动，交给 Tavi。");
        const QString sentence = connected
            ? QStringLiteral("设备已授权。任务只在你确认提交后离开本机。")
            : QStringLiteral("在浏览器登录并授权这台电脑，再回到 Quil。未连接时，交代的事会保留为本机草稿。");
        QCOMPARE(labelsWithText(card, heading).size(), 1);
        QCOMPARE(labelsWithText(card, sentence).size(), 1);
        QCOMPARE(labelsWithText(card, QStringLiteral("授权保存在系统密钥环。原音不会自动上传；只提交你确认的文字与上下文。"))
                     .size(),
                 1);
        QStringList titles;
        QList<bool> primary;
        // Collects titles and primary flags of the account card's buttons in column order.
        for (ActionButton *button : rig.buttons(card)) {
            titles << button->title();
            primary << button->isPrimary();
        }
        if (connected) {
            QCOMPARE(titles, (QStringList{QStringLiteral("重新连接账号 ↗"), QStringLiteral("打开 Tavi 工作台 ↗"),
                                          QStringLiteral("断开这台电脑")}));
            QCOMPARE(primary, (QList<bool>{true, false, false}));
        } else {
            QCOMPARE(titles, (QStringList{QStringLiteral("连接 Tavi 账号 ↗"), QStringLiteral("打开 Tavi 工作台 ↗")}));
            QCOMPARE(primary, (QList<bool>{true, false}));
        }
    }

    // The account card's buttons run the controller's account commands.
    void accountButtonsReachTheController()
    {
        // A session that expires an hour from now, so the card shows the connected buttons.
        tokens().save(sessionExpiringAt(now.addingSeconds(3600)));
        SettingsRig rig;
        QList<QUrl> opened;
        // Browser openings and questions are recorded instead of acted on, and every question is
        // answered no.
        rig.fixture.app->openInBrowser = [&opened](const QUrl &url) { opened << url; };
        QStringList asked;
        rig.fixture.app->presentConfirmation = [&asked](const ShellServices::Confirmation &confirmation) {
            asked << confirmation.message;
            return false;
        };
        rig.fixture.store->updateSettings(
            [](DesktopSettings &settings) { settings.webURL = QStringLiteral("https://web.example/zh-CN"); });
        rig.open();

        rig.press(QStringLiteral("打开 Tavi 工作台 ↗"));
        // The workbench button opens the stored web URL unchanged.
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://web.example/zh-CN"))});
        // Disconnecting asks first; keeping the connection leaves the session stored.
        rig.press(QStringLiteral("断开这台电脑"));
        QCOMPARE(asked.size(), 1);
        // Declining the question leaves the session stored.
        QVERIFY(tokens().session());
        rig.press(QStringLiteral("重新连接账号 ↗"));
        QCOMPARE(opened.size(), 2);
        // Reconnecting opens a second URL whose path ends in /quil-connect.
        QVERIFY(opened.last().path().endsWith(QStringLiteral("/quil-connect")));
        QVERIFY(rig.fixture.alerts.isEmpty());
    }

    void permissionStatusLine_data()
    {
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<bool>("recognition");
        QTest::addColumn<bool>("assistance");
        QTest::addColumn<QString>("status");
        // Each row gives the three permission answers and the status line they produce; each part
        // of the line reflects only its own answer.
        QTest::newRow("nothing yet") << false << false << false
                                     << QStringLiteral("麦克风 尚未允许 · 语音识别 尚未允许 · 输入辅助 尚未连接");
        QTest::newRow("everything") << true << true << true
                                    << QStringLiteral("麦克风 已允许 · 语音识别 已允许 · 输入辅助 已连接");
        QTest::newRow("microphone without a recogniser")
            << true << false << false << QStringLiteral("麦克风 已允许 · 语音识别 尚未允许 · 输入辅助 尚未连接");
        QTest::newRow("only input assistance")
            << false << false << true << QStringLiteral("麦克风 尚未允许 · 语音识别 尚未允许 · 输入辅助 已连接");
    }

    void permissionStatusLine()
    {
        QFETCH(bool, microphone);
        QFETCH(bool, recognition);
        QFETCH(bool, assistance);
        QFETCH(QString, status);
        SettingsRig rig;
        rig.microphone = microphone;
        rig.recognition = recognition;
        // Input assistance comes from the fixture's accessibility fake, not from the rig's fields.
        rig.fixture.desk.accessibility->isTrusted = assistance;
        rig.open();
        QCOMPARE(rig.status(), status);
    }

    // The speech request answers later: the page shows the answer when it comes, and not
    // before. The input-assistance request re-renders at once, showing whatever holds by then.
    void permissionRequestsRenderTheAnswer()
    {
        SettingsRig rig;
        rig.open();
        QVERIFY(rig.button(QStringLiteral("允许语音与麦克风"))->isPrimary());
        QVERIFY(!rig.button(QStringLiteral("连接输入辅助"))->isPrimary());
        rig.box(previewTitle)->click();

        rig.press(QStringLiteral("允许语音与麦克风"));
        // The press only records the request; nothing renders until its completion runs.
        QCOMPARE(rig.speechCompletions.size(), 1);
        rig.microphone = true;
        rig.recognition = true;
        // The answers have changed but have not been delivered yet, so the line still shows the
        // old state.
        QVERIFY(rig.status().startsWith(QStringLiteral("麦克风 尚未允许")));
        const auto completion = rig.speechCompletions.takeFirst();
        // Running the completion renders the page, which now reads the new answers.
        completion();
        QCOMPARE(rig.status(), QStringLiteral("麦克风 已允许 · 语音识别 已允许 · 输入辅助 尚未连接"));

        // Not granted by the time the page comes back: the line stays as it was.
        QPointer<QWidget> before = rig.card(QStringLiteral("settings-permissions"));
        rig.press(QStringLiteral("连接输入辅助"));
        QCOMPARE(rig.fixture.desk.accessibility->trustRequests, 1);
        // The press rendered at once: a different card now stands in the column.
        QVERIFY(rig.card(QStringLiteral("settings-permissions")) != before.data());
        QCOMPARE(rig.status(), QStringLiteral("麦克风 已允许 · 语音识别 已允许 · 输入辅助 尚未连接"));
        // Granted meanwhile: the next press shows it.
        rig.fixture.desk.accessibility->isTrusted = true;
        rig.press(QStringLiteral("连接输入辅助"));
        QCOMPARE(rig.status(), QStringLiteral("麦克风 已允许 · 语音识别 已允许 · 输入辅助 已连接"));
        // The old buttons go once the click has returned.
        QTRY_VERIFY(!before);
    }

    // An answer that arrives after the workspace is gone does nothing.
    void lateSpeechAnswerAfterTheControllerIsGone()
    {
        SettingsRig rig;
        rig.open();
        rig.press(QStringLiteral("允许语音与麦克风"));
        QCOMPARE(rig.speechCompletions.size(), 1);
        // Destroys the controller while a speech answer is still pending.
        rig.fixture.app.reset();
        // Running the completion now must not touch the destroyed controller; the test passes if
        // nothing goes wrong.
        rig.speechCompletions.takeFirst()();
    }

    void exportData_data()
    {
        QTest::addColumn<int>("outcome"); // 0 cancelled, 1 written, 2 unwritable place
        QTest::newRow("cancelled") << 0;
        QTest::newRow("confirmed") << 1;
        QTest::newRow("place under a regular file") << 2;
    }

    void exportData()
    {
        QFETCH(int, outcome);
        SettingsRig rig;
        rig.fixture.store->remember(QStringLiteral("要导出的记忆"), QStringLiteral("测试"));
        rig.open();
        QTemporaryDir target;
        // A plain file whose path is then used as a folder, so for outcome 2 the chosen path
        // cannot be created.
        QFile blocker(target.path() + QStringLiteral("/plain-file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString chosen = outcome == 2 ? blocker.fileName() + QStringLiteral("/records.json")
                                            : target.path() + QStringLiteral("/records.json");
        QPointer<ActionButton> exportButton = rig.button(QStringLiteral("导出本机文字记录"));
        bool keptUnderDialog = false;
        // The dialog's answer function also simulates a render that arrives while the dialog is
        // open.
        rig.dialogAnswer = [&]() -> std::optional<QString> {
            // A render asked for while the dialog is open (a permission answer, a page
            // change) must not take the page away from under the dialog's button.
            rig.workspace().render();
            // Deferred deletes are flushed, so a button dropped by the render would be gone by the
            // next check.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // The export button must still exist and still be in the column at this point.
            keptUnderDialog = exportButton && rig.buttons().contains(exportButton.data());
            if (outcome == 0)
                return std::nullopt;
            return chosen;
        };
        QTest::mouseClick(exportButton, Qt::LeftButton);

        QCOMPARE(rig.suggestedNames, QStringList{QStringLiteral("Tavi-Quil-records.json")});
        QVERIFY(keptUnderDialog);
        // The render held back runs once the dialog is closed.
        QVERIFY(!rig.buttons().contains(exportButton.data()));
        switch (outcome) {
        case 0:
            // Cancelled: only the blocking file is in the folder.
            QCOMPARE(QDir(target.path()).entryList(QDir::Files), QStringList{QStringLiteral("plain-file")});
            QVERIFY(rig.fixture.alerts.isEmpty());
            break;
        case 1: {
            QFile written(chosen);
            QVERIFY(written.open(QIODevice::ReadOnly));
            QFile state(rig.fixture.store->file());
            QVERIFY(state.open(QIODevice::ReadOnly));
            // Confirmed: the export is byte for byte the store's state file.
            QCOMPARE(written.readAll(), state.readAll());
            QVERIFY(rig.fixture.alerts.isEmpty());
            break;
        }
        default:
            // Unwritable place: exactly one non-empty alert.
            QCOMPARE(rig.fixture.alerts.size(), 1);
            QVERIFY(!rig.fixture.alerts.first().isEmpty());
        }
        // No toast in any of the three outcomes.
        QCOMPARE(rig.toast(), QString());
    }

    void openDataFolder()
    {
        SettingsRig rig;
        rig.open();
        rig.press(QStringLiteral("打开数据目录"));
        // The data-folder button opens the store's directory.
        QCOMPARE(rig.openedFolders, QStringList{rig.fixture.store->directory()});
    }

    void notificationButtonAsksForPermission()
    {
        SettingsRig rig;
        rig.open();
        rig.press(QStringLiteral("允许任务通知"));
        // Exactly one authorization request reached the notifier.
        QCOMPARE(rig.fixture.notifier->authorizationAnswers.size(), 1);
    }

    // The page's buttons hold the controller weakly: once it is gone they do nothing.
    void buttonsAfterTheControllerIsGone()
    {
        SettingsRig rig;
        // Builds the page's blocks outside the workspace, so they live on after the controller is
        // reset.
        const QList<QWidget *> blocks =
            SettingsPage::page(*rig.fixture.store, *rig.fixture.app, *rig.fixture.app, [&rig] { return &rig.workspace(); },
                               rig.fixture.app->settingsActions(),
                               rig.desktop().completedWith(rig.fixture.app->settingsDesktop()))
                .blocks();
        // The unique_ptrs own the blocks and delete them when the test ends.
        std::vector<std::unique_ptr<QWidget>> owned(blocks.cbegin(), blocks.cend());
        QList<ActionButton *> buttons;
        for (QWidget *block : blocks)
            buttons << block->findChildren<ActionButton *>();
        // With no stored session there are 8 buttons: 2 permission buttons, the save button, 2
        // account buttons and 3 local-data buttons.
        QCOMPARE(buttons.size(), 8);
        // Resetting the app destroys the controller that the buttons hold only weakly.
        rig.fixture.app.reset();
        for (ActionButton *button : buttons)
            button->invoke();
        QVERIFY(rig.openedFolders.isEmpty());
        QVERIFY(rig.suggestedNames.isEmpty());
        QVERIFY(rig.speechCompletions.isEmpty());
    }
};

QTEST_MAIN(SettingsPageTest)
#include "tst_settingspage.moc"
