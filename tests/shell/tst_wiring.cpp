// How the controller wires the input session and the task sync: the status menu opens the
// panel without listening, a task handed over from the panel is sent, and the 20-second poll
// runs from launch. Against the fake service on loopback with an in-memory keychain.
#include "ShellTesting.h"

#include "FakeSecretStore.h"
#include "FakeService.h"
#include "cloud/ServiceEndpoints.h"
#include "cloud/TokenStore.h"
#include "store/ProcessArguments.h"
#include "voice/QuilPanel.h"

#include <QAction>
#include <QMenu>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>

Q_DECLARE_METATYPE(QuilMode)

class WiringTest final : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeService> m_service;

    // The fake service, with a live account whose session the keychain holds.
    void connectService()
    {
        m_service = std::make_unique<FakeService>();
        QVERIFY(m_service->isListening());
        QVERIFY(ServiceEndpoints::useLoopbackOrigin(m_service->url()));
        tokens().save(FakeService::sessionFor(m_service->addAccount(), Timestamp::now().addingSeconds(3600)));
    }

private slots:
    void init()
    {
        ProcessArguments::set(QStringList{QStringLiteral("tavi-quil")});
        useKeychain(std::make_shared<FakeSecretStore>());
    }

    void cleanup()
    {
        m_service.reset();
        ServiceEndpoints::useBuiltInOrigins();
        useKeychain(nullptr);
    }

    void menuOpensWithoutListening_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QuilMode>("mode");
        QTest::newRow("menu input") << QStringLiteral("唤起输入  Ctrl+Alt+Space") << QuilMode::input;
        QTest::newRow("menu agent") << QStringLiteral("交给 Tavi  Ctrl+Alt+Return") << QuilMode::agent;
    }

    void menuOpensWithoutListening()
    {
        QFETCH(QString, entry);
        QFETCH(QuilMode, mode);
        ShellFixture s(QByteArray(), true);
        s.app->start();
        s.desk.focusField();
        QAction *action = nullptr;
        for (QAction *candidate : s.app->statusItem()->menu()->actions()) {
            if (candidate->text() == entry)
                action = candidate;
        }
        QVERIFY(action);
        action->trigger();
        QVERIFY(s.app->panel().isVisible());
        QCOMPARE(s.app->panel().mode(), mode);
        QVERIFY(s.app->panel().target());
        QVERIFY(!s.app->panel().listening());
        QVERIFY(!s.app->input().speechRunning());
        QCOMPARE(s.desk.speech.recognizersMade, 0);
        QVERIFY(s.app->hotKeys().escapeHeld());
    }

    // A task handed over from the panel goes to the service at once.
    void agentCommitIsSubmitted()
    {
        connectService();
        ShellFixture s(QByteArray(), true);
        s.app->start();
        s.app->showQuil(QuilMode::agent, false);
        s.app->input().commit(QuilSubmission{QStringLiteral("整理本周的会议纪要"), QuilMode::agent, std::nullopt, {}, {},
                                             QStringLiteral("shared_text"), {}, false});
        QCOMPARE(s.store->state().tasks.size(), 1);
        const auto submitted = [this] {
            const auto requests = m_service->requests();
            return std::any_of(requests.cbegin(), requests.cend(), [](const FakeService::Request &request) {
                return request.method == "POST" && request.path == QLatin1String("/delegations");
            });
        };
        QTRY_VERIFY(submitted());
    }

    // The poll is a 20-second repeating timer from launch; a snapshot run has none.
    void pollTimer_data()
    {
        QTest::addColumn<bool>("snapshot");
        QTest::newRow("normal launch") << false;
        QTest::newRow("snapshot run") << true;
    }

    void pollTimer()
    {
        QFETCH(bool, snapshot);
        connectService();
        if (snapshot)
            ProcessArguments::set({QStringLiteral("tavi-quil"), QStringLiteral("--qa-snapshot")});
        ShellFixture s;
        QVERIFY(!s.app->pollTimer());
        s.app->start();
        if (snapshot) {
            QVERIFY(!s.app->pollTimer());
            return;
        }
        QTimer *timer = s.app->pollTimer();
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        QVERIFY(!timer->isSingleShot());
        QCOMPARE(timer->interval(), 20000);
        QVERIFY(QMetaObject::invokeMethod(timer, "timeout"));
        QTRY_COMPARE(m_service->requestCount(QStringLiteral("/events")), 1);
        QCOMPARE(m_service->requestsTo(QStringLiteral("/events")).first().query, QStringLiteral("after=0&limit=100"));
    }
};

QTEST_MAIN(WiringTest)
#include "tst_wiring.moc"
