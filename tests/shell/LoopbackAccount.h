#pragma once

// A fake service on loopback and an in-memory keychain for the application under test:
// start() in a test's init(), stop() in its cleanup(). Needs tavi_fake_service and tavi_fakes.

#include "FakeSecretStore.h"
#include "FakeService.h"
#include "TestTokens.h"
#include "cloud/ServiceEndpoints.h"
#include "store/ProcessArguments.h"

#include <QtTest>
#include <memory>

struct LoopbackAccount {
    std::unique_ptr<FakeService> fake;
    std::shared_ptr<FakeSecretStore> secrets;

    void start()
    {
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
        fake = std::make_unique<FakeService>();
        QVERIFY(fake->isListening());
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(fake->url()));
        secrets = std::make_shared<FakeSecretStore>();
        useKeychain(secrets);
    }

    void stop()
    {
        fake.reset();
        ServiceEndpoints::useBuiltInOrigins();
        useKeychain(nullptr);
    }

    // A live account of the fake whose session, valid for a day, the keychain now holds.
    NativeSession paired()
    {
        const NativeSession session = FakeService::sessionFor(fake->addAccount(), Timestamp::now().addingSeconds(86400));
        tokens().save(session);
        return session;
    }
};
