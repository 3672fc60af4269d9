#pragma once

#include "platform/GlobalHotKeys.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>

// A keyboard with no display behind it. Keys "taken by another application" refuse to be
// grabbed; press() and releaseKey() play the user, and reach onKey only for grabbed ids,
// as the desktop would. Every call is written to `calls`, which outlives the fake, so a test
// can check the order even of the calls made while its owner is destroyed.
class FakeGlobalHotKeys final : public GlobalHotKeys {
public:
    Availability availability = Availability::Ready;
    // Keys another application holds: grabbing a chord of one of these fails.
    QSet<Key> takenElsewhere;

    std::shared_ptr<QStringList> calls = std::make_shared<QStringList>();

    Availability install() override
    {
        calls->append(QStringLiteral("install"));
        m_installed = availability == Availability::Ready;
        return availability;
    }

    bool grab(quint32 id, const Chord &chord) override
    {
        calls->append(QStringLiteral("grab %1").arg(id));
        m_grabs.remove(id);
        if (!m_installed || takenElsewhere.contains(chord.key))
            return false;
        m_grabs.insert(id, chord);
        return true;
    }

    void release(quint32 id) override
    {
        calls->append(QStringLiteral("release %1").arg(id));
        m_grabs.remove(id);
    }

    void uninstall() override
    {
        calls->append(QStringLiteral("uninstall"));
        m_grabs.clear();
        m_installed = false;
    }

    bool installed() const { return m_installed; }
    bool isGrabbed(quint32 id) const { return m_grabs.contains(id); }
    QList<quint32> grabbedIds() const { return m_grabs.keys(); }
    Chord chordOf(quint32 id) const { return m_grabs.value(id); }

    // The user presses or lets go of the combination of `id`: reported only while grabbed.
    bool press(quint32 id) { return deliver(id, true); }
    bool releaseKey(quint32 id) { return deliver(id, false); }

private:
    bool deliver(quint32 id, bool down)
    {
        if (!m_installed || !m_grabs.contains(id) || !onKey)
            return false;
        onKey(id, down);
        return true;
    }

    bool m_installed = false;
    QMap<quint32, Chord> m_grabs;
};
