#pragma once

// A chat controller over the fake service with its action cards and synced mail, a temporary
// data folder, a keychain session the test can swap, alerts answered by the test, and a
// controller it can destroy and build again over the same folder (a crash and a restart).
// The rig opens one existing conversation, as the user would before acting on its cards.

#include "FakeService.h"
#include "FakeServiceActions.h"
#include "FakeServiceChat.h"
#include "chat/ChatActions.h"
#include "chat/ChatMail.h"
#include "chat/DesktopChatController.h"
#include "chat/DesktopChatStore.h"
#include "cloud/ServiceEndpoints.h"
#include "store/JsonText.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>
#include <memory>

class ActionRig final {
public:
    ActionRig()
    {
        QVERIFY(fake.isListening());
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(fake.url()));
        account = fake.addAccount();
        stored = FakeService::sessionFor(account, now.addingSeconds(86400));
        thread = chat.addThread(account, QStringLiteral("本周安排"));
        turn = QUuid::createUuid().toString(QUuid::WithoutBraces);
        build();
        open(thread);
    }
    ~ActionRig()
    {
        controller.reset();
        ServiceEndpoints::useBuiltInOrigins();
    }

    void build()
    {
        DesktopChatPort port;
        port.session = [this] { return stored; };
        port.clock = [this] { return now; };
        port.dataDirectory = dir.path();
        port.connect = [this] { ++connects; };
        port.changed = [this] {
            if (!controller)
                return;
            notices.append(controller->notice());
            if (onPaint)
                onPaint();
        };
        port.timeZone = [] { return QStringLiteral("Asia/Shanghai"); };
        port.alert = [this](const ChatAlert &alert) {
            alerts.append(alert);
            return answer ? answer(alert) : false;
        };
        port.openLink = [this](const QUrl &link) { opened.append(link); };
        port.showMail = [this](const QList<ChatMailItem> &items) { menus.append(items); };
        port.pollDelay = std::chrono::milliseconds(100);
        port.draftDelay = std::chrono::milliseconds(50);
        NativeHTTPPolicy::Limits limits = DesktopChatAPI::defaultLimits();
        limits.total = std::chrono::milliseconds(3000);
        port.limits = limits;
        controller = std::make_unique<DesktopChatController>(port);
        controller->bind();
    }
    // The process ends without any goodbye, and a new one starts over the same folder.
    void restart()
    {
        controller.reset();
        build();
        if (!thread.isEmpty())
            QTRY_COMPARE(c().currentThread(), thread);
    }
    // Opens the conversation and waits until the service's copy is loaded.
    void open(const QString &id)
    {
        const int before = fake.requestCount(QStringLiteral("/chat/threads/") + id, "GET");
        controller->pickThread(id);
        QTRY_COMPARE(fake.requestCount(QStringLiteral("/chat/threads/") + id, "GET"), before + 1);
        QTRY_VERIFY(c().snapshot().has_value());
    }

    DesktopChatController &c() { return *controller; }

    QString addCard(const QJsonObject &fields = {}) { return actions.addCard(account, thread, turn, fields); }

    // What is on disk once every write the controller asked for has landed.
    QJsonObject disk() const { return diskOf(*stored); }
    QJsonObject diskOf(const NativeSession &session) const
    {
        if (controller)
            controller->flushWrites();
        return DesktopChatStore(dir.path()).read(session);
    }
    // The file as it is this moment, while a write may still be on its way (nothing is
    // delivered, and the writer's temporary file is left alone).
    QJsonObject fileNow() const
    {
        QFile file(DesktopChatStore(dir.path()).documentPath(*stored));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    // Changes the document on disk (the controller reads it again only when rebuilt).
    void editDisk(const std::function<void(QJsonObject &)> &change)
    {
        QJsonObject document = disk();
        change(document);
        DesktopChatStore(dir.path()).save(document, *stored);
    }
    QJsonObject approvalOnDisk(const QString &action) const
    {
        return disk().value(QStringLiteral("approvals")).toObject().value(action.toLower()).toObject();
    }
    QJsonObject receiptOnDisk(const QString &action) const
    {
        return disk().value(QStringLiteral("action_receipts")).toObject().value(action.toLower()).toObject();
    }
    int approvalPosts(const QString &action) const
    {
        return fake.requestCount(QStringLiteral("/chat/actions/") + action + QStringLiteral("/approve"), "POST");
    }
    // Approval bodies as they went out, also those the test answered in the service's place.
    QList<QJsonObject> posted(const QString &action) const
    {
        QList<QJsonObject> bodies;
        for (const FakeService::Request &request :
             fake.requestsTo(QStringLiteral("/chat/actions/") + action + QStringLiteral("/approve"), "POST"))
            bodies.append(request.jsonObject().value_or(QJsonObject()));
        return bodies;
    }
    int cardGets(const QString &action) const
    {
        return fake.requestCount(QStringLiteral("/chat/actions/") + action, "GET");
    }
    static QString commandOf(const QJsonObject &body) { return body.value(QStringLiteral("command_id")).toString(); }

    FakeService fake;
    FakeChat chat{fake};
    FakeActions actions{fake};
    FakeService::Account account;
    Timestamp now{800'000'000};
    std::optional<NativeSession> stored;
    QTemporaryDir dir;
    QString thread;
    QString turn;
    std::function<bool(const ChatAlert &)> answer;
    std::function<void()> onPaint;
    QList<ChatAlert> alerts;
    QStringList notices;
    QList<QUrl> opened;
    QList<QList<ChatMailItem>> menus;
    int connects = 0;
    std::unique_ptr<DesktopChatController> controller;
};
