// The proactive client's consent: the settings refresh, the user's changes (frozen once,
// resent unchanged until answered) and the rules for the service's answer.
#include "DesktopChatProactive.h"

#include "chat/ChatProactiveRules.h"
#include "chat/ChatRules.h"
#include "chat/ProactiveSupport.h"
#include "store/DataFiles.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"

#include <QFile>
#include <QPointer>

using namespace ProactiveSupport;

namespace {

// One path serves both the settings read (GET) and the frozen change (PATCH).
const QString settingsPath = QStringLiteral("/settings");

} // namespace

// The session is bound first, and a failed bind is recorded and ends the call. The timer is
// started only when it is not already running, so repeated starts keep its interval, and each
// start asks for an immediate refresh.
void DesktopChatProactive::start(const NativeSession &owner)
{
    try {
        bind(owner);
    } catch (const std::exception &error) {
        record(error);
        return;
    }
    if (!m_timer.isActive())
        m_timer.start();
    refresh(owner);
}

// Stopping is a change like any other: disabled and paused, with 24 hours because setEnabled
// refuses any duration other than 24 or 168.
void DesktopChatProactive::stop(const NativeSession &owner, Completion completion)
{
    setEnabled(false, true, 24, owner, std::move(completion));
}

// The reply of GET /settings taken into a copy of the state: a record never replaces a newer
// one, and a consent other than the one this computer confirmed keeps it muted.
void DesktopChatProactive::adoptSettings(const QJsonObject &reply)
{
    // The result is discarded, so this call acts only as a check. If it throws, nothing below runs
    // and m_state stays as it was.
    ChatProactiveRules::policy(reply, *m_owner);
    const qint64 version = ChatRules::version(reply);
    const QJsonValue storedValue = m_state.value(QStringLiteral("policy"));
    const QJsonObject stored = storedValue.toObject();
    // With no stored policy the current version counts as 0, so any reply is taken.
    const qint64 current = storedValue.isObject() ? ChatRules::version(stored) : 0;
    // Only a strictly older reply is ignored. With stored version 7, a reply of 6 changes nothing,
    // while 7 or 8 is adopted.
    if (version < current)
        return;
    // The change is built on a copy, and m_state takes it only after persistSettings returns. A
    // throwing save leaves memory and disk as they were.
    QJsonObject next = m_state;
    next.insert(QStringLiteral("policy"), reply);
    // Muted is cleared only by a change confirmed here, which stores that consent. A record
    // that is off, or carries another consent (granted again on another device), was never
    // confirmed on this computer.
    const QString consent = reply.value(QStringLiteral("consent_id")).toString().toLower();
    // All four conditions must hold, and consents compare after lowering case. A stored enabled
    // 'A' against a reply enabled 'a' matches. Consent 'B', an empty consent, or either side off
    // sets muted; nothing here clears it.
    const bool sameConsent = reply.value(QStringLiteral("enabled")) == QJsonValue(true)
        && stored.value(QStringLiteral("enabled")) == QJsonValue(true) && !consent.isEmpty()
        && stored.value(QStringLiteral("consent_id")).toString().toLower() == consent;
    if (!sameConsent)
        next.insert(QStringLiteral("muted"), true);
    // This save throws on failure, which the callers catch and record.
    persistSettings(next);
    m_state = next;
}

// Only one refresh runs at a time: m_refreshing blocks entry and is cleared on each failure path
// and once the intent flush settles. A stale callback returns without clearing it, and setEnabled,
// which bumps m_epoch, resets it itself.
void DesktopChatProactive::refresh(const NativeSession &owner)
{
    try {
        bind(owner);
    } catch (const std::exception &error) {
        record(error);
        return;
    }
    if (m_refreshing)
        return;
    m_refreshing = true;
    // This is the epoch at sending time. Each callback checks fresh(owner, run), so replies that
    // arrive after setEnabled bumped the epoch, or for another owner, are dropped.
    const qint64 run = m_epoch;
    // The guard turns into null if the object is destroyed before the reply arrives.
    QPointer<DesktopChatProactive> self(this);
    m_setup.request(settingsPath, QStringLiteral("GET"), std::nullopt, owner, {200}, [self, owner, run](ChatReply reply) {
        if (!self || !self->fresh(owner, run))
            return;
        if (!reply.ok()) {
            self->m_refreshing = false;
            self->record(reply.error);
            return;
        }
        try {
            self->adoptSettings(*reply.object);
        } catch (const std::exception &error) {
            self->m_refreshing = false;
            self->record(error);
            return;
        }
        // Settings are adopted before any queued intent is sent, so flushIntent can base a new
        // body on the version just read.
        self->flushIntent(owner, run, [self, owner, run] {
            if (!self || !self->fresh(owner, run))
                return;
            self->m_refreshing = false;
            // The feed is polled only after the intent settles, and as the live feed, not history.
            // Self and freshness are checked again before read receipts go out.
            self->pollEvents(owner, run, false);
            if (self && self->fresh(owner, run))
                self->flushReads(owner, run);
            // Listeners are told once the whole refresh has run.
            if (self)
                self->changed();
        });
    });
}

// A user's choice becomes a saved intent, then a settings read supplies the version that the PATCH
// is based on. completion gets one reply on every path except a stale callback, which returns
// silently. An empty completion is allowed.
void DesktopChatProactive::setEnabled(bool enabled, bool paused, qint64 durationHours, const NativeSession &owner,
                                      Completion completion)
{
    const auto complete = [completion](const ChatReply &reply) {
        if (completion)
            completion(reply);
    };
    try {
        bind(owner);
    } catch (const std::exception &error) {
        record(error);
        complete(ChatReply::failure(ChatError::message(m_lastError)));
        return;
    }
    // Only one day or one week is accepted. A value of 72, for example, fails here before any
    // state changes.
    if (durationHours != 24 && durationHours != 168) {
        m_lastError = durationText;
        changed();
        complete(ChatReply::failure(ChatError::message(durationText)));
        return;
    }
    // Bumping the epoch makes every earlier callback stale, so the busy flags those callbacks
    // would have cleared are reset here instead.
    ++m_epoch;
    m_refreshing = false;
    m_historyBusy = false;
    m_readBusy.clear();
    // Muted at once, in memory too, whatever happens to the saves below.
    m_state.insert(QStringLiteral("muted"), true);

    QJsonObject next = m_state;
    // Any body frozen for an earlier change is dropped, so the new intent is frozen against the
    // next settings version and not hidden behind the old body.
    next.remove(QStringLiteral("pending"));
    // A missing or non-integer generation counts as 0.
    const qint64 generation = JsonText::exactInteger(next.value(QStringLiteral("intent_generation"))).value_or(0);
    try {
        // The check runs before adding, so the new generation never exceeds maxCursor: a
        // generation of maxCursor - 1 becomes exactly maxCursor.
        if (generation > ChatProactiveRules::maxCursor - 1)
            throw QuilFailure(generationFullText);
        next.insert(QStringLiteral("intent_generation"), generation + 1);
        // Each call gets its own command_id, so two presses make two distinct intents.
        next.insert(QStringLiteral("intent"), QJsonObject{{QStringLiteral("command_id"), newId()},
                                                          {QStringLiteral("enabled"), enabled},
                                                          {QStringLiteral("paused"), paused},
                                                          {QStringLiteral("duration_hours"), durationHours},
                                                          {QStringLiteral("timezone"), m_setup.timeZone()}});
        // If the save throws, the copy is dropped and only the in-memory mute above remains.
        persistSettings(next);
    } catch (const std::exception &error) {
        record(error);
        complete(ChatReply::failure(ChatError::message(m_lastError)));
        return;
    }
    m_state = next;
    changed();

    const qint64 run = m_epoch;
    QPointer<DesktopChatProactive> self(this);
    // This is the same read as refresh, except that every failure also reaches completion.
    m_setup.request(settingsPath, QStringLiteral("GET"), std::nullopt, owner, {200},
                    [self, owner, run, complete](ChatReply reply) {
        if (!self || !self->fresh(owner, run))
            return;
        if (!reply.ok()) {
            self->record(reply.error);
            complete(ChatReply::failure(reply.error));
            return;
        }
        try {
            self->adoptSettings(*reply.object);
        } catch (const std::exception &error) {
            self->record(error);
            complete(ChatReply::failure(ChatError::message(self->m_lastError)));
            return;
        }
        self->flushIntent(owner, run, [self, owner, run, complete] {
            if (!self || !self->fresh(owner, run))
                return;
            const QJsonObject &state = self->m_state;
            // Success needs both intent and pending gone and no recorded error. An unanswered
            // PATCH, or an intent still waiting for a version, fails with unsettledText when no
            // error text exists.
            if (!state.contains(QStringLiteral("intent")) && !state.contains(QStringLiteral("pending"))
                && self->m_lastError.isEmpty())
                complete(ChatReply::success(self->policySnapshot()));
            else
                complete(ChatReply::failure(
                    ChatError::message(self->m_lastError.isEmpty() ? unsettledText : self->m_lastError)));
            self->changed();
        });
    });
}

// Sends the saved intent, if there is one, as a PATCH. The body is frozen once into "pending" and
// saved, and later calls resend that exact body until patchAnswered removes it. finished runs on
// each path that sends nothing, and after the answer otherwise, unless the answer comes back
// stale.
void DesktopChatProactive::flushIntent(const NativeSession &owner, qint64 run, Finished finished)
{
    const QJsonValue intentValue = m_state.value(QStringLiteral("intent"));
    if (!fresh(owner, run) || !intentValue.isObject()) {
        finished();
        return;
    }
    QJsonObject body;
    const QJsonValue pending = m_state.value(QStringLiteral("pending"));
    // A frozen body goes out unchanged even if the stored policy moved on. patchAnswered then
    // handles the conflict.
    if (pending.isObject()) {
        body = pending.toObject();
    } else {
        const QJsonValue policyValue = m_state.value(QStringLiteral("policy"));
        if (!policyValue.isObject()) {
            // A body needs a version to be based on; the change waits for the next refresh.
            finished();
            return;
        }
        const QJsonObject policy = policyValue.toObject();
        const QJsonObject intent = intentValue.toObject();
        try {
            body = intent;
            // expected_version ties the change to the last adopted policy version.
            body.insert(QStringLiteral("expected_version"), ChatRules::version(policy));
            body.insert(QStringLiteral("scope"), QStringLiteral("submitted_results"));
            body.insert(QStringLiteral("include_mail"), false);
            // The device zone from the intent wins only when turning on a policy that is
            // explicitly disabled. Otherwise the policy's zone is kept, and when the policy has
            // none, the intent's zone copied into body is removed.
            const bool fromDisabled = intent.value(QStringLiteral("enabled")) == QJsonValue(true)
                && policy.value(QStringLiteral("enabled")) == QJsonValue(false);
            const QJsonValue zone = fromDisabled ? intent.value(QStringLiteral("timezone"))
                                                 : policy.value(QStringLiteral("timezone"));
            if (zone.isUndefined())
                body.remove(QStringLiteral("timezone"));
            else
                body.insert(QStringLiteral("timezone"), zone);
            // The policy's own values are kept, and a default fills in only a missing key. A
            // policy with daily_limit 5 sends 5; one without it sends 3.
            const auto orDefault = [&](const char *key, const QJsonValue &fallback) {
                const QJsonValue value = policy.value(QLatin1String(key));
                body.insert(QLatin1String(key), value.isUndefined() ? fallback : value);
            };
            orDefault("quiet_start", QStringLiteral("22:00"));
            orDefault("quiet_end", QStringLiteral("08:00"));
            orDefault("daily_limit", 3);
            // The body is saved before it is sent. If the save throws, nothing is sent and the
            // intent waits for the next attempt.
            QJsonObject next = m_state;
            next.insert(QStringLiteral("pending"), body);
            persistSettings(next);
            m_state = next;
        } catch (const std::exception &error) {
            record(error);
            finished();
            return;
        }
    }
    QPointer<DesktopChatProactive> self(this);
    // The body is captured so that the answer is judged against what was actually sent.
    m_setup.request(settingsPath, QStringLiteral("PATCH"), body, owner, {200},
                    [self, owner, run, body, finished](ChatReply reply) {
        if (!self || !self->fresh(owner, run))
            return;
        self->patchAnswered(owner, run, body, reply, finished);
    });
}

// On success the answered record becomes the policy, and the intent and the frozen body are
// cleared. Every failure mutes; a conflict also refreezes or drops the intent. The error is then
// recorded and finished runs.
void DesktopChatProactive::patchAnswered(const NativeSession &owner, qint64 run, const QJsonObject &body,
                                         const ChatReply &reply, const Finished &finished)
{
    std::optional<ChatError> failure;
    if (reply.ok()) {
        try {
            const QJsonObject record = ChatProactiveRules::policy(*reply.object, owner);
            const QJsonValue storedValue = m_state.value(QStringLiteral("policy"));
            // A receipt older than the stored policy is turned into a conflict error, so it takes
            // the conflict path below.
            if (storedValue.isObject() && ChatRules::version(record) < ChatRules::version(storedValue.toObject()))
                throw DesktopChatError::conflict(staleReceiptCode);
            // The record must echo the enabled value that was sent. A mismatch is a plain failure:
            // it mutes but keeps intent and pending for a resend.
            if (record.value(QStringLiteral("enabled")) != body.value(QStringLiteral("enabled")))
                throw QuilFailure(mismatchText);
            QJsonObject next = m_state;
            next.insert(QStringLiteral("policy"), record);
            next.remove(QStringLiteral("intent"));
            next.remove(QStringLiteral("pending"));
            // Unmuting needs a plain enable (enabled true, paused false) and a record that the
            // rules count as active now. A pause, a stop, or an inactive record stays muted.
            const bool enabling = body.value(QStringLiteral("enabled")) == QJsonValue(true)
                && body.value(QStringLiteral("paused")) == QJsonValue(false);
            const bool muted = !(enabling && ChatProactiveRules::active(record, now()));
            next.insert(QStringLiteral("muted"), muted);
            persistSettings(next);
            m_state = next;
            // The stop marker is removed only when this answer unmutes.
            if (!muted && DataFiles::exists(stopPath(owner)))
                QFile::remove(stopPath(owner));
            m_lastError.clear();
            finished();
            return;
        } catch (const DesktopChatError &error) {
            failure = ChatError::of(error);
        } catch (const std::exception &error) {
            // Failures that carry a description show it, and any other exception shows
            // fallbackText.
            const auto *described = dynamic_cast<const Failure *>(&error);
            failure = ChatError::message(described ? described->description() : fallbackText);
        }
    } else {
        failure = reply.error;
    }

    // This mute is saved only by the conflict branch below; other failures keep it in memory
    // alone.
    m_state.insert(QStringLiteral("muted"), true);
    if (failure->is(DesktopChatError::Kind::Conflict)) {
        QJsonObject next = m_state;
        next.remove(QStringLiteral("pending"));
        if (isStop(body)) {
            // The stop or pause still stands: frozen again, under a new command id, against the
            // newer version at the next refresh.
            QJsonObject intent = next.value(QStringLiteral("intent")).toObject();
            // Keys already on the current intent win. Keys found only on the sent body are copied
            // back, so an intent made meanwhile is not overwritten.
            for (const char *key : {"enabled", "paused", "duration_hours", "timezone"})
                if (!intent.contains(QLatin1String(key)) && body.contains(QLatin1String(key)))
                    intent.insert(QLatin1String(key), body.value(QLatin1String(key)));
            intent.insert(QStringLiteral("command_id"), newId());
            next.insert(QStringLiteral("intent"), intent);
        } else {
            // An enable or resume that lost to a change made elsewhere is dropped; the user asks again.
            next.remove(QStringLiteral("intent"));
        }
        try {
            persistSettings(next);
            m_state = next;
        } catch (const std::exception &) {
            // The body on disk is resent and answered the same way; nothing unmutes.
        }
    }
    // Both failure kinds end here, after the mute and any conflict handling.
    record(*failure);
    finished();
}
