#pragma once

// A cloud dictation against the fake service over real TLS on loopback: the gateway's stream
// session, the fake stream server with a certificate authority made for this run, a paired
// session in an in-memory keychain, a fake microphone and a watchdog the test fires itself.

#include "FakeAudioInput.h"
#include "FakeDictationStream.h"
#include "FakeSecretStore.h"
#include "FakeService.h"
#include "cloud/CloudGateway.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
#include "store/ProcessArguments.h"
#include "voice/CloudDictation.h"

#include <QList>
#include <QPointer>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>

struct DictationEnding {
    QString text;
    std::optional<QString> error;
};

// The certificate authority of this test run, made once.
inline const std::optional<TestAuthority> &testAuthority()
{
    static QTemporaryDir directory;
    static const std::optional<TestAuthority> authority = TestAuthority::make(directory.path());
    return authority;
}

struct DictationRig {
    Timestamp now{700'000'000};
    FakeService service;
    FakeDictationStream stream{service, testAuthority() ? std::optional(testAuthority()->server) : std::nullopt};
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::shared_ptr<TokenStore> tokens = std::make_shared<TokenStore>(secrets);
    CloudGateway gateway{tokens, [this] { return now; }};
    FakeService::Account account;
    NativeSession session;
    bool microphoneAllowed = true;
    // The microphone of the latest session; an input to hand out instead, if set.
    QPointer<FakeAudioInput> microphone;
    int microphonesMade = 0;
    std::function<std::unique_ptr<AudioInput>()> audioInput;
    QList<std::function<void()>> watchdogs;

    DictationRig()
    {
        ProcessArguments::set({});
        ServiceEndpoints::useLoopbackOrigin(service.url());
        account = service.addAccount();
        session = FakeService::sessionFor(account, now.addingSeconds(3600));
        tokens->save(session);
    }
    ~DictationRig() { ServiceEndpoints::useBuiltInOrigins(); }

    bool ready() const { return testAuthority() && service.isListening() && stream.isListening(); }

    CloudDictationServices services()
    {
        CloudDictationServices made = CloudDictationServices::desktop(gateway, Desktop{});
        made.microphoneAllowed = [this] { return microphoneAllowed; };
        made.microphone = [this]() -> std::unique_ptr<AudioInput> {
            ++microphonesMade;
            if (audioInput)
                return audioInput();
            auto input = std::make_unique<FakeAudioInput>();
            microphone = input.get();
            return input;
        };
        made.schedule = [this](int milliseconds, std::function<void()> task) {
            if (milliseconds == CloudDictation::watchdogMilliseconds)
                watchdogs.append(std::move(task));
        };
        made.tls = testAuthority() ? std::optional(testAuthority()->client) : std::nullopt;
        return made;
    }

    // Another session replaces ours in the keychain.
    void replaceSession()
    {
        NativeSession other = session;
        other.accessToken = QStringLiteral("another-token");
        tokens->save(other);
    }

    void fireWatchdogs()
    {
        const auto due = std::exchange(watchdogs, {});
        for (const auto &task : due)
            task();
    }
};
