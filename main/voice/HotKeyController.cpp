#include "HotKeyController.h"

#include <QMetaObject>

namespace {

const GlobalHotKeys::Chord inputChord{GlobalHotKeys::Key::Space, GlobalHotKeys::Control | GlobalHotKeys::Alt};
const GlobalHotKeys::Chord agentChord{GlobalHotKeys::Key::Return, GlobalHotKeys::Control | GlobalHotKeys::Alt};
const GlobalHotKeys::Chord escapeChord{GlobalHotKeys::Key::Escape, GlobalHotKeys::NoModifier};

} // namespace

HotKeyController::HotKeyController(std::unique_ptr<GlobalHotKeys> keys, QObject *parent)
    : QObject(parent), m_platform(std::move(keys))
{
}

HotKeyController::~HotKeyController()
{
    if (!m_platform)
        return;
    m_platform->onKey = nullptr;
    if (m_escape)
        m_platform->release(escapeKey);
    for (quint32 id : std::as_const(m_keys))
        m_platform->release(id);
    if (m_installed)
        m_platform->uninstall();
}

void HotKeyController::registerKeys()
{
    // A second run would take the same keys twice over.
    if (!m_platform || m_installed)
        return;
    // The platform only reads the key and hands it over; the listener runs later, from the
    // event loop, so that it may take or give back keys (Escape) without re-entering the
    // platform's reading of its events. Queued calls on one thread keep their order, and a
    // call still queued when this controller goes is dropped.
    m_platform->onKey = [this](quint32 id, bool down) {
        QMetaObject::invokeMethod(
            this, [this, id, down] { emit taviHotKey(id, down); }, Qt::QueuedConnection);
    };
    m_availability = m_platform->install();
    if (m_availability != GlobalHotKeys::Availability::Ready) {
        m_platform->onKey = nullptr;
        return;
    }
    m_installed = true;
    const bool input = take(inputKey, inputChord);
    const bool agent = take(agentKey, agentChord);
    m_registered = input && agent;
}

bool HotKeyController::take(quint32 id, const GlobalHotKeys::Chord &chord)
{
    if (!m_platform->grab(id, chord))
        return false;
    m_keys.append(id);
    return true;
}

void HotKeyController::captureEscape(bool on)
{
    if (!m_platform)
        return;
    if (m_escape) {
        m_platform->release(escapeKey);
        m_escape = false;
    }
    if (on && m_installed)
        m_escape = m_platform->grab(escapeKey, escapeChord);
}
