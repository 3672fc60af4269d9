// The hot-key controller over a fake keyboard: which keys it takes and when, what a taken or
// missing key does to the outcome, and how presses reach the listener.
#include "FakeGlobalHotKeys.h"
#include "voice/HotKeyController.h"

#include <QSignalSpy>
#include <QtTest>

using Availability = GlobalHotKeys::Availability;
using Key = GlobalHotKeys::Key;
using KeyEvents = QList<QPair<quint32, bool>>;

Q_DECLARE_METATYPE(Availability)
Q_DECLARE_METATYPE(QSet<GlobalHotKeys::Key>)

namespace {

struct Fixture {
    FakeGlobalHotKeys *keyboard = new FakeGlobalHotKeys;
    std::shared_ptr<QStringList> calls = keyboard->calls;
    std::unique_ptr<HotKeyController> controller{new HotKeyController(std::unique_ptr<GlobalHotKeys>(keyboard))};
    KeyEvents heard;

    Fixture()
    {
        QObject::connect(controller.get(), &HotKeyController::taviHotKey,
                         [this](quint32 id, bool down) { heard.append({id, down}); });
    }
};

} // namespace

class HotKeyControllerTest final : public QObject {
    Q_OBJECT
private slots:
    void registration_data();
    void registration();
    void eventsReachTheListenerLaterAndInOrder();
    void escapeIsHeldOnlyWhileCaptured();
    void aListenerCanTakeEscapeFromItsOwnPress();
    void destructionGivesEverythingBack_data();
    void destructionGivesEverythingBack();
    void eventsStillQueuedWhenTheControllerGoesAreDropped();
};

void HotKeyControllerTest::registration_data()
{
    QTest::addColumn<Availability>("availability");
    QTest::addColumn<QSet<Key>>("taken");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QList<quint32>>("keys");

    QTest::newRow("both free") << Availability::Ready << QSet<Key>{} << true << QList<quint32>{1, 2};
    QTest::newRow("return taken elsewhere") << Availability::Ready << QSet<Key>{Key::Return} << false
                                            << QList<quint32>{1};
    QTest::newRow("space taken elsewhere") << Availability::Ready << QSet<Key>{Key::Space} << false
                                           << QList<quint32>{2};
    QTest::newRow("both taken elsewhere") << Availability::Ready << QSet<Key>{Key::Space, Key::Return} << false
                                          << QList<quint32>{};
    QTest::newRow("no display") << Availability::NoDisplay << QSet<Key>{} << false << QList<quint32>{};
    QTest::newRow("wayland") << Availability::Wayland << QSet<Key>{} << false << QList<quint32>{};
}

void HotKeyControllerTest::registration()
{
    QFETCH(Availability, availability);
    QFETCH(QSet<Key>, taken);
    QFETCH(bool, registered);
    QFETCH(QList<quint32>, keys);

    Fixture f;
    f.keyboard->availability = availability;
    f.keyboard->takenElsewhere = taken;
    QVERIFY(!f.controller->registered());
    f.controller->registerKeys();

    QCOMPARE(f.controller->registered(), registered);
    QCOMPARE(f.controller->keys(), keys);
    QCOMPARE(f.controller->availability(), availability);
    if (availability != Availability::Ready) {
        // Without a keyboard to talk to, nothing is even tried, Escape included.
        f.controller->captureEscape(true);
        QCOMPARE(*f.calls, QStringList{QStringLiteral("install")});
        QVERIFY(!f.controller->escapeHeld());
        return;
    }

    // The keys that were taken are the documented combinations, and they work even when the
    // other one could not be taken.
    const unsigned controlAlt = GlobalHotKeys::Control | GlobalHotKeys::Alt;
    if (keys.contains(1)) {
        QCOMPARE(f.keyboard->chordOf(1).key, Key::Space);
        QCOMPARE(f.keyboard->chordOf(1).modifiers, controlAlt);
    }
    if (keys.contains(2)) {
        QCOMPARE(f.keyboard->chordOf(2).key, Key::Return);
        QCOMPARE(f.keyboard->chordOf(2).modifiers, controlAlt);
    }
    for (quint32 id : {1u, 2u}) {
        QCOMPARE(f.keyboard->press(id), keys.contains(id));
        f.keyboard->releaseKey(id);
    }
    KeyEvents expected;
    for (quint32 id : keys)
        expected << qMakePair(id, true) << qMakePair(id, false);
    QTRY_COMPARE(f.heard, expected);
}

void HotKeyControllerTest::eventsReachTheListenerLaterAndInOrder()
{
    Fixture f;
    f.controller->registerKeys();
    f.controller->captureEscape(true);
    // A double press of the input key with the agent key and Escape in between, all read from
    // the keyboard in one go.
    f.keyboard->press(1);
    f.keyboard->releaseKey(1);
    f.keyboard->press(2);
    f.keyboard->press(9);
    f.keyboard->releaseKey(9);
    f.keyboard->releaseKey(2);
    f.keyboard->press(1);
    f.keyboard->releaseKey(1);
    // Nothing reaches the listener while the keyboard is still being read.
    QVERIFY(f.heard.isEmpty());
    const KeyEvents expected{{1, true}, {1, false}, {2, true}, {9, true}, {9, false}, {2, false}, {1, true}, {1, false}};
    QTRY_COMPARE(f.heard, expected);
}

void HotKeyControllerTest::escapeIsHeldOnlyWhileCaptured()
{
    Fixture f;
    f.controller->registerKeys();
    QVERIFY(!f.keyboard->isGrabbed(9));

    f.controller->captureEscape(true);
    QVERIFY(f.controller->escapeHeld());
    QCOMPARE(f.keyboard->chordOf(9).key, Key::Escape);
    QCOMPARE(f.keyboard->chordOf(9).modifiers, unsigned(GlobalHotKeys::NoModifier));

    // Opening a session while one holds Escape gives it back before taking it again.
    f.calls->clear();
    f.controller->captureEscape(true);
    QCOMPARE(*f.calls, (QStringList{QStringLiteral("release 9"), QStringLiteral("grab 9")}));

    f.controller->captureEscape(false);
    QVERIFY(!f.controller->escapeHeld());
    QVERIFY(!f.keyboard->isGrabbed(9));
    QVERIFY(!f.keyboard->press(9));
    // Giving back what is not held asks nothing of the keyboard.
    f.calls->clear();
    f.controller->captureEscape(false);
    QVERIFY(f.calls->isEmpty());

    // Escape held by another application: silently not held, and the other keys still work.
    f.keyboard->takenElsewhere = {Key::Escape};
    f.controller->captureEscape(true);
    QVERIFY(!f.controller->escapeHeld());
    QVERIFY(f.controller->registered());
    f.calls->clear();
    f.controller->captureEscape(false);
    QVERIFY(f.calls->isEmpty());
}

void HotKeyControllerTest::aListenerCanTakeEscapeFromItsOwnPress()
{
    // The usual flow: the input key opens a session, the session takes Escape, and the very
    // next Escape cancels it.
    Fixture f;
    HotKeyController *controller = f.controller.get();
    QObject::connect(controller, &HotKeyController::taviHotKey, controller, [controller](quint32 id, bool down) {
        if (id == HotKeyController::inputKey && down)
            controller->captureEscape(true);
        if (id == HotKeyController::escapeKey && !down)
            controller->captureEscape(false);
    });
    f.controller->registerKeys();
    f.keyboard->press(1);
    QTRY_VERIFY(f.controller->escapeHeld());
    f.keyboard->releaseKey(1);
    QVERIFY(f.keyboard->press(9));
    f.keyboard->releaseKey(9);
    QTRY_COMPARE(f.heard, (KeyEvents{{1, true}, {1, false}, {9, true}, {9, false}}));
    QVERIFY(!f.controller->escapeHeld());
    QVERIFY(!f.keyboard->press(9));
}

void HotKeyControllerTest::destructionGivesEverythingBack_data()
{
    QTest::addColumn<QSet<Key>>("taken");
    QTest::addColumn<bool>("escape");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("escape held") << QSet<Key>{} << true
                                 << QStringList{"release 9", "release 1", "release 2", "uninstall"};
    QTest::newRow("escape not held") << QSet<Key>{} << false << QStringList{"release 1", "release 2", "uninstall"};
    QTest::newRow("only the agent key taken") << QSet<Key>{Key::Space} << false
                                              << QStringList{"release 2", "uninstall"};
}

void HotKeyControllerTest::destructionGivesEverythingBack()
{
    QFETCH(QSet<Key>, taken);
    QFETCH(bool, escape);
    QFETCH(QStringList, calls);

    Fixture f;
    f.keyboard->takenElsewhere = taken;
    f.controller->registerKeys();
    f.controller->captureEscape(escape);
    f.calls->clear();
    f.controller.reset();
    QCOMPARE(*f.calls, calls);
}

void HotKeyControllerTest::eventsStillQueuedWhenTheControllerGoesAreDropped()
{
    Fixture f;
    f.controller->registerKeys();
    f.keyboard->press(1);
    f.controller.reset();
    QCoreApplication::processEvents();
    QVERIFY(f.heard.isEmpty());

    // A controller that never registered gives nothing back, since it took nothing.
    Fixture idle;
    idle.controller->captureEscape(true);
    idle.controller.reset();
    QVERIFY(idle.calls->isEmpty());
}

QTEST_GUILESS_MAIN(HotKeyControllerTest)
#include "tst_hotkeycontroller.moc"
