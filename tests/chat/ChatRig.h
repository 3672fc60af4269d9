#pragma once

// A chat controller over the fake service and a temporary data folder, with a keychain
// session the test can swap and a controller it can destroy and build again over the same
// folder (what a crash and a restart leave behind).

#include "FakeService.h"
#include "FakeServiceChat.h"
#include "chat/DesktopChatController.h"
#include "chat/DesktopChatStore.h"
#include "cloud/ServiceEndpoints.h"
#include "store/Identifiers.h"
#include "store/JsonText.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

class ChatRig final {
public:
    ChatRig()
    {
        QVERIFY(fake.isListening());
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(fake.url()));
        account = fake.addAccount();
        stored = FakeService::sessionFor(account, now.addingSeconds(86400));
        build();
    }
    ~ChatRig()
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
        port.confirm = [this](const QString &message, const QString &, const QString &, const QString &) {
            questions.append(message);
            return answer ? answer() : false;
        };
        port.connect = [this] { ++connects; };
        port.startVoice = [this] { ++voiceStarts; };
        port.changed = [this] { ++paints; };
        port.timeZone = [] { return QStringLiteral("Asia/Shanghai"); };
        port.pollDelay = pollDelay;
        port.notifications = notifications;
        port.openChat = [this] { ++chatOpens; };
        port.draftDelay = std::chrono::milliseconds(50);
        NativeHTTPPolicy::Limits limits = DesktopChatAPI::defaultLimits();
        limits.total = std::chrono::milliseconds(3000);
        port.limits = limits;
        controller = std::make_unique<DesktopChatController>(port);
        // As the page does when it is shown.
        controller->bind();
    }
    // The process ends without any goodbye, and a new one starts over the same folder.
    void restart()
    {
        controller.reset();
        build();
    }

    DesktopChatController &c() { return *controller; }

    // Types the text and sends it.
    void send(const QString &text)
    {
        controller->editDraft(text);
        controller->submit();
    }

    // What is on disk once every write the controller asked for has landed.
    QJsonObject disk() const
    {
        if (controller)
            controller->flushWrites();
        return DesktopChatStore(dir.path()).read(*stored);
    }
    QString documentPath() const { return DesktopChatStore(dir.path()).documentPath(*stored); }
    QByteArray documentBytes() const
    {
        if (controller)
            controller->flushWrites();
        QFile file(documentPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QJsonObject pendingOnDisk(const QString &thread) const
    {
        return disk().value(QStringLiteral("pending")).toObject().value(thread).toObject();
    }
    QString turnOf(const QJsonObject &record) const
    {
        return record.value(QStringLiteral("body")).toObject().value(QStringLiteral("turn_id")).toString();
    }
    int posts(const QString &pattern) const { return fake.requestCount(pattern, "POST"); }
    int gets(const QString &pattern) const { return fake.requestCount(pattern, "GET"); }
    int turnPosts(const QString &thread) const { return posts(QStringLiteral("/chat/threads/") + thread + QStringLiteral("/turns")); }

    FakeService fake;
    FakeChat chat{fake};
    FakeService::Account account;
    Timestamp now{800'000'000};
    std::optional<NativeSession> stored;
    QTemporaryDir dir;
    std::chrono::milliseconds pollDelay{100};
    std::function<bool()> answer;
    QStringList questions;
    int connects = 0;
    int voiceStarts = 0;
    Notifications *notifications = nullptr;
    int chatOpens = 0;
    int paints = 0;
    std::unique_ptr<DesktopChatController> controller;
};
