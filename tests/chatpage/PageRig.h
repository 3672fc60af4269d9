#pragma once

// The chat page over a chat controller, the fake service on loopback, a temporary data
// folder and a keychain session the test can swap; the shell is a recorder, the save dialog
// and the clipboard are the test's.

#include "FakeService.h"
#include "FakeServiceChat.h"
#include "shell/ShellServices.h"
#include "chat/DesktopChatController.h"
#include "chat/DesktopChatStore.h"
#include "chatpage/ChatInputView.h"
#include "chatpage/ChatPage.h"
#include "cloud/ServiceEndpoints.h"
#include "kit/ActionButton.h"

#include <QApplication>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

// The shell as the page sees it, recording what it was asked; a question may run something
// while it is open, as a modal alert runs the event loop.
class RigShell final : public ShellServices {
public:
    QList<Confirmation> confirmations;
    QList<QUrl> links;
    QStringList pages;
    bool confirmAnswer = true;
    std::function<void()> whileAsking;

    void notice(const QString &) override {}
    void showError(const QString &) override {}
    bool confirm(const Confirmation &confirmation) override
    {
        confirmations.append(confirmation);
        if (const auto run = whileAsking)
            run();
        return confirmAnswer;
    }
    void openLink(const QUrl &url) override { links.append(url); }
    void openPage(const QString &key) override { pages.append(key); }
};

class PageRig final {
public:
    // `resources`: the folder that holds the rich reply page ("ChatRich"); empty for the
    // application's own.
    explicit PageRig(QString resources = {}) : richResources(std::move(resources))
    {
        QVERIFY(fake.isListening());
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(fake.url()));
        account = fake.addAccount();
        stored = FakeService::sessionFor(account, now.addingSeconds(86400));
        build();
    }
    ~PageRig()
    {
        page.reset();
        controller.reset();
        ServiceEndpoints::useBuiltInOrigins();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void build()
    {
        DesktopChatPort port;
        port.session = [this] { return stored; };
        port.clock = [this] { return now; };
        port.dataDirectory = dir.path();
        port.confirm = [this](const QString &message, const QString &, const QString &, const QString &) {
            questions.append(message);
            return true;
        };
        port.connect = [this] { ++connects; };
        port.changed = [this] {
            if (page)
                page->schedulePaint();
        };
        port.timeZone = [] { return QStringLiteral("Asia/Shanghai"); };
        port.pollDelay = std::chrono::milliseconds(100);
        port.draftDelay = draftDelay;
        NativeHTTPPolicy::Limits limits = DesktopChatAPI::defaultLimits();
        limits.total = std::chrono::milliseconds(5000);
        port.limits = limits;
        controller = std::make_unique<DesktopChatController>(port);
        ChatPageHooks hooks;
        hooks.beginVoice = [this] { ++voices; };
        hooks.openSubscription = [this] { ++subscriptions; };
        hooks.connect = [this] { ++connects; };
        hooks.copy = [this](const QString &text) { clipboard = text; };
        hooks.resources = richResources;
        hooks.chooseSaveFile = [this](QWidget *, const QString &name, bool markdown) -> std::optional<QString> {
            offeredNames << name;
            offeredMarkdown << markdown;
            return savePath;
        };
        page = std::make_unique<ChatPage>(*controller, shell, hooks);
    }

    DesktopChatController &c() { return *controller; }

    // The page in a window of its own, shown and laid out.
    QWidget *show(QSize size = QSize(900, 760))
    {
        QWidget *root = page->view();
        root->resize(size);
        root->show();
        if (!QTest::qWaitForWindowExposed(root))
            qWarning("the chat page's window was not exposed");
        settle();
        return root;
    }

    static void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        }
    }

    // What is on disk once every write the controller asked for has landed.
    QJsonObject disk() const
    {
        if (controller)
            controller->flushWrites();
        return DesktopChatStore(dir.path()).read(*stored);
    }
    QString draftOnDisk(const QString &thread) const
    {
        return disk().value(QStringLiteral("drafts")).toObject().value(thread).toString();
    }

    ActionButton *button(const QString &title) const
    {
        for (ActionButton *button : page->root()->findChildren<ActionButton *>()) {
            if (button->title() == title && button->isVisibleTo(page->root()))
                return button;
        }
        return nullptr;
    }
    QList<QLabel *> labels(const QString &text) const
    {
        QList<QLabel *> found;
        for (QLabel *label : page->root()->findChildren<QLabel *>()) {
            if (label->text() == text)
                found << label;
        }
        return found;
    }

    QString richResources;
    FakeService fake;
    FakeChat chat{fake};
    FakeService::Account account;
    Timestamp now = Timestamp::now();
    std::optional<NativeSession> stored;
    QTemporaryDir dir;
    std::chrono::milliseconds draftDelay{300};
    RigShell shell;
    QStringList questions;
    int connects = 0;
    int voices = 0;
    int subscriptions = 0;
    QString clipboard;
    std::optional<QString> savePath;
    QStringList offeredNames;
    QList<bool> offeredMarkdown;
    std::unique_ptr<DesktopChatController> controller;
    std::unique_ptr<ChatPage> page;
};
