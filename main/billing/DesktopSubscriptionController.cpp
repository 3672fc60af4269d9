#include "DesktopSubscriptionController.h"

#include "cloud/HttpsLink.h"
#include "cloud/SubscriptionAccess.h"
#include "kit/ActionButton.h"
#include "kit/Palette.h"
#include "kit/ViewFactory.h"
#include "store/WalletRules.h"

#include <QPointer>

DesktopSubscriptionController::DesktopSubscriptionController(DesktopSubscriptionPort port, QObject *parent)
    : QObject(parent), m_port(std::move(port))
{
    if (!m_port.clock)
        m_port.clock = systemClock();
}

std::optional<NativeSession> DesktopSubscriptionController::validSession() const
{
    std::optional<NativeSession> session = m_port.session ? m_port.session() : std::nullopt;
    if (!session || !(session->expiresAt > m_port.clock()))
        return std::nullopt;
    return session;
}

void DesktopSubscriptionController::refresh()
{
    const std::optional<NativeSession> current = validSession();
    if (!current) {
        invalidate();
        return;
    }
    // A request for this very session is already on its way. Another token, device or
    // account, or an owner that has expired since, asks again; the older reply is then stale.
    if (m_loading && m_owner && WalletRules::same(*current, *m_owner, m_port.clock()))
        return;

    m_owner = current;
    const qint64 generation = ++m_generation;
    m_loading = true;
    m_status = loadingText;
    changed();

    QPointer<DesktopSubscriptionController> weak(this);
    const NativeSession asked = *current;
    m_port.request([weak, generation, asked](Result<QString> reply) {
        if (weak)
            weak->answered(generation, asked, reply);
    });
}

void DesktopSubscriptionController::answered(qint64 generation, const NativeSession &asked,
                                             const Result<QString> &reply)
{
    if (generation != m_generation)
        return;
    // Read again: the account may have changed, or the session expired, while the request ran.
    // Nothing of the old account's status may stay on the card.
    const std::optional<NativeSession> current = m_port.session ? m_port.session() : std::nullopt;
    if (!current || !WalletRules::same(asked, *current, m_port.clock())) {
        invalidate();
        return;
    }
    m_loading = false;
    m_status = reply.ok() ? reply.value() : reply.error();
    changed();
}

void DesktopSubscriptionController::invalidate()
{
    ++m_generation;
    m_owner.reset();
    m_status.clear();
    m_loading = false;
    changed();
}

void DesktopSubscriptionController::changed()
{
    if (const auto callback = m_port.changed)
        callback();
}

void DesktopSubscriptionController::openBilling() const
{
    // The text as written must be an https address: a parsed URL would have lower-cased an
    // "HTTPS:" scheme and hidden user info in front of another host.
    const std::optional<QUrl> url = httpsLink(m_port.billingAddress);
    if (!url)
        return;
    if (const auto open = m_port.openLink)
        open(*url);
}

QWidget *DesktopSubscriptionController::view()
{
    const bool isConnected = connected();
    QPointer<DesktopSubscriptionController> weak(this);

    QList<QWidget *> buttons;
    buttons << new ActionButton(billingTitle, true, QString(), [weak] {
        if (weak)
            weak->openBilling();
    });
    if (isConnected) {
        auto *refreshButton = new ActionButton(refreshTitle, false, QString(), [weak] {
            if (weak)
                weak->refresh();
        });
        refreshButton->setEnabled(!m_loading);
        buttons << refreshButton;
    } else {
        buttons << new ActionButton(connectTitle, false, QString(), [weak] {
            if (weak && weak->m_port.connect) {
                const auto connect = weak->m_port.connect;
                connect();
            }
        });
    }

    QWidget *content = stack({label(SubscriptionAccess::title, 30, Palette::forest(), true),
                              label(SubscriptionAccess::price, 22, Palette::olive()),
                              label(noteText, 14, Palette::muted()),
                              label(isConnected ? m_status : notConnectedText, 14, Palette::forest()),
                              stack(buttons, false, 12)},
                             true, 14);
    QWidget *surface = card(content);
    surface->setAccessibleName(QStringLiteral("subscription-card"));
    return surface;
}
