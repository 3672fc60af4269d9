// The proactive client's binding, freshness guard and its two files.
#include "DesktopChatProactive.h"

#include "chat/ChatProactiveRules.h"
#include "chat/ChatRules.h"
#include "chat/ProactiveSupport.h"
#include "store/DataFiles.h"
#include "store/JsonText.h"
#include "store/QuilFailure.h"
#include "store/WalletRules.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

using namespace ProactiveSupport;

namespace {

// There are two kinds of failure: bytes that are not JSON throw a PlatformFailure carrying the
// parser's message, while valid JSON that is not an object throws a QuilFailure with the caller's
// text.
QJsonObject parseFile(const QByteArray &bytes, const QString &notObjectText)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw PlatformFailure(error.errorString());
    if (!document.isObject())
        throw QuilFailure(notObjectText);
    return document.object();
}

} // namespace

// Any unset write, timeZone or clock callback gets a default here, so later code calls them
// without checking; the files live in the ChatProactive folder under the data directory.
DesktopChatProactive::DesktopChatProactive(Setup setup, QObject *parent)
    : QObject(parent), m_setup(std::move(setup)),
      m_directory(QDir(m_setup.dataDirectory).filePath(QStringLiteral("ChatProactive")))
{
    if (!m_setup.write)
        m_setup.write = [](const QByteArray &bytes, const QString &path) { DataFiles::writeAtomically(path, bytes); };
    if (!m_setup.timeZone)
        m_setup.timeZone = [] {
            // The system's zone id is used only when ChatProactiveRules knows it; anything else,
            // including an empty id, becomes UTC.
            const QString id = QString::fromUtf8(QTimeZone::systemTimeZoneId());
            // Containers often have no zone configured at all.
            return ChatProactiveRules::knownTimeZone(id) ? id : QStringLiteral("UTC");
        };
    if (!m_setup.clock)
        m_setup.clock = systemClock();
    m_timer.setInterval(m_setup.refreshInterval);
    // A tick refreshes only while an account is bound; invalidate() stops the timer and clears
    // m_owner, so a late tick does nothing.
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_owner)
            refresh(*m_owner);
    });
}

DesktopChatProactive::~DesktopChatProactive() = default;

QString DesktopChatProactive::digest(const NativeSession &session)
{
    // Both file names come from this hash of the account scope, so sessions with the same scope
    // share the same state and stop files.
    return WalletRules::hash(ChatRules::scope(session));
}

QString DesktopChatProactive::statePath(const NativeSession &session) const
{
    return QDir(m_directory).filePath(digest(session) + QStringLiteral(".json"));
}

QString DesktopChatProactive::stopPath(const NativeSession &session) const
{
    return QDir(m_directory).filePath(digest(session) + QStringLiteral(".muted"));
}

QJsonObject DesktopChatProactive::policySnapshot() const
{
    const QJsonValue policy = m_state.value(QStringLiteral("policy"));
    return policy.isObject() ? policy.toObject() : QJsonObject();
}

bool DesktopChatProactive::isLocallyMuted() const
{
    const QJsonValue muted = m_state.value(QStringLiteral("muted"));
    // A missing or non-boolean "muted" counts as muted, so the empty state left by invalidate()
    // reads as muted.
    return muted.isBool() ? muted.toBool() : true;
}

void DesktopChatProactive::changed()
{
    if (m_setup.changed)
        m_setup.changed();
}

// A session is fresh only while the keychain still holds it, it matches the bound owner, the
// keychain's copy has not expired, and, when a run is given, the epoch is unchanged; e.g. a reply
// started at epoch 3 is stale once invalidate() made it 4.
bool DesktopChatProactive::fresh(const NativeSession &session, std::optional<qint64> run) const
{
    const std::optional<NativeSession> stored = m_setup.currentOwner ? m_setup.currentOwner() : std::nullopt;
    const Timestamp moment = now();
    return stored && m_owner && WalletRules::same(session, *stored, moment) && WalletRules::same(session, *m_owner, moment)
        && stored->expiresAt > moment && (!run || *run == m_epoch);
}

void DesktopChatProactive::bind(const NativeSession &session)
{
    const std::optional<NativeSession> stored = m_setup.currentOwner ? m_setup.currentOwner() : std::nullopt;
    const Timestamp moment = now();
    // Binding requires the keychain to hold this same session; anything else throws before any
    // state is touched.
    if (!stored || !WalletRules::same(*stored, session, moment))
        throw QuilFailure(changedSessionText);
    // Binding the same owner again does nothing while storage is healthy; after a load that threw,
    // m_owner stays set but unhealthy, so this throws instead of reading the files again.
    if (m_owner && WalletRules::same(*m_owner, session, moment)) {
        if (m_storageHealthy)
            return;
        throw QuilFailure(unreadableText);
    }
    // The previous account's state and timer go first, and the epoch bump turns its in-flight
    // replies stale.
    invalidate();
    m_owner = session;

    const QString scope = ChatRules::scope(session);
    // This is the state for an account without files: muted, cursor 0, and no events, reads or
    // notified ids.
    QJsonObject document{{QStringLiteral("scope"), scope},
                         {QStringLiteral("device_id"), session.deviceID},
                         {QStringLiteral("muted"), true},
                         {QStringLiteral("cursor"), 0},
                         {QStringLiteral("events"), QJsonObject()},
                         {QStringLiteral("reads"), QJsonObject()},
                         {QStringLiteral("notified"), QJsonArray()}};

    const QString state = statePath(session);
    const QString stop = stopPath(session);
    // What a write cut short left beside the files goes before anything is read or written.
    DataFiles::removeStaleTemporaries(state);
    DataFiles::removeStaleTemporaries(stop);
    // A stored state replaces the default only if its scope matches; the WalletRules and
    // ChatProactiveRules calls below act on its fields with their results unused.
    if (DataFiles::exists(state)) {
        const QJsonObject file = parseFile(readDocument(state, maxStateBytes, stateInvalidText), stateInvalidText);
        if (file.value(QStringLiteral("scope")) != QJsonValue(scope))
            throw QuilFailure(stateInvalidText);
        document = file;
        WalletRules::number(document, QStringLiteral("cursor"), 0, ChatProactiveRules::maxCursor);
        WalletRules::boolean(document, QStringLiteral("muted"));
        const QJsonValue policy = document.value(QStringLiteral("policy"));
        if (policy.isObject())
            ChatProactiveRules::policy(policy.toObject(), session);
        const QJsonValue eventsValue = document.value(QStringLiteral("events"));
        const QJsonObject events = eventsValue.toObject();
        // A state holds at most maxEvents (1000) events, and each must be an object before
        // ChatProactiveRules::event sees it.
        if (!eventsValue.isObject() || events.size() > maxEvents)
            throw QuilFailure(eventsInvalidText);
        for (const QJsonValue &event : events)
            if (!event.isObject())
                throw QuilFailure(eventsInvalidText);
        for (auto it = events.constBegin(); it != events.constEnd(); ++it) {
            const QJsonObject event = ChatProactiveRules::event(it.value().toObject());
            // Each key must equal the uuid form of its event's message_id, so an event cannot sit
            // under another event's key.
            if (ChatRules::uuid(event.value(QStringLiteral("message_id"))) != it.key())
                throw QuilFailure(eventKeyText);
        }
        // A state written on another computer never speaks for this one.
        if (document.value(QStringLiteral("device_id")) != QJsonValue(session.deviceID)) {
            document.insert(QStringLiteral("muted"), true);
            document.insert(QStringLiteral("device_id"), session.deviceID);
        }
    }

    // A stop record always mutes, whatever the state file says.
    if (DataFiles::exists(stop)) {
        const QJsonObject fence = parseFile(readDocument(stop, maxStopBytes, stopInvalidText), stopInvalidText);
        if (fence.value(QStringLiteral("scope")) != QJsonValue(scope))
            throw QuilFailure(stopInvalidText);
        const qint64 generation =
            WalletRules::number(fence, QStringLiteral("intent_generation"), 0, ChatProactiveRules::maxCursor);
        document.insert(QStringLiteral("muted"), true);
        const qint64 stateGeneration =
            JsonText::exactInteger(document.value(QStringLiteral("intent_generation"))).value_or(0);
        // The record's generation wins when it is at least the state's, and a missing state
        // generation counts as 0; e.g. record 5 against state 4 adopts 5, while record 3 against
        // state 4 leaves the state's intent as it was.
        if (generation >= stateGeneration) {
            document.insert(QStringLiteral("intent_generation"), generation);
            // Only this computer's own outstanding change is carried over; another device's
            // stop record just mutes.
            if (fence.value(QStringLiteral("device_id")) == QJsonValue(session.deviceID)) {
                // For this device's record, intent and pending mirror the record exactly: keys it
                // has are copied, and keys it lacks are removed from the state.
                for (const char *key : {"intent", "pending"}) {
                    const QString name = QLatin1String(key);
                    if (fence.contains(name))
                        document.insert(name, fence.value(name));
                    else
                        document.remove(name);
                }
            }
        }
    }

    // The state becomes current and healthy only after every check passed; an exception above
    // leaves the empty state from invalidate().
    m_state = document;
    m_storageHealthy = true;
    m_lastError.clear();
}

void DesktopChatProactive::invalidate()
{
    // Bumping the epoch makes every reply tagged with an older run fail fresh(), so callbacks for
    // the forgotten account drop their results.
    ++m_epoch;
    m_timer.stop();
    m_owner.reset();
    m_state = {};
    m_storageHealthy = false;
    m_refreshing = false;
    m_historyBusy = false;
    m_historyCursor = 0;
    m_readBusy.clear();
    m_readWanted.clear();
}

void DesktopChatProactive::persist(const QJsonObject &document)
{
    // A write is refused unless the bound account loaded without error and is still the keychain's
    // unexpired session.
    if (!m_storageHealthy || !m_owner || !fresh(*m_owner))
        throw QuilFailure(persistRefusedText);
    const QByteArray bytes = JsonText::write(document);
    // The limit is checked on the serialized bytes before anything is written, so an oversized
    // state leaves the old file as it was.
    if (bytes.size() > maxStateBytes)
        throw QuilFailure(stateFullText);
    const QString path = statePath(*m_owner);
    DataFiles::ensureDirectory(m_directory);
    m_setup.write(bytes, path);
    DataFiles::setMode(path, DataFiles::privateFileMode);
}

QJsonObject DesktopChatProactive::fenceOf(const QJsonObject &document) const
{
    // The stop record takes the owner's scope and device id, the document's intent_generation (0
    // when absent), and its intent and pending: the keys bind() reads back. The owner must be
    // bound.
    QJsonObject fence{{QStringLiteral("scope"), ChatRules::scope(*m_owner)},
                      {QStringLiteral("device_id"), m_owner->deviceID}};
    const QJsonValue generation = document.value(QStringLiteral("intent_generation"));
    fence.insert(QStringLiteral("intent_generation"), document.contains(QStringLiteral("intent_generation")) ? generation : QJsonValue(0));
    for (const char *key : {"intent", "pending"})
        if (document.contains(QLatin1String(key)))
            fence.insert(QLatin1String(key), document.value(QLatin1String(key)));
    return fence;
}

void DesktopChatProactive::writeFence(const QJsonObject &document)
{
    // Unlike persist(), this needs no healthy storage, only a fresh owner.
    if (!m_owner || !fresh(*m_owner))
        throw QuilFailure(fenceRefusedText);
    const QByteArray bytes = JsonText::write(fenceOf(document));
    if (bytes.size() > maxStopBytes)
        throw QuilFailure(fenceFullText);
    const QString path = stopPath(*m_owner);
    DataFiles::ensureDirectory(m_directory);
    m_setup.write(bytes, path);
    DataFiles::setMode(path, DataFiles::privateFileMode);
}

void DesktopChatProactive::persistSettings(const QJsonObject &document)
{
    if (!m_owner)
        throw QuilFailure(notConnectedText);
    // A stop intent always writes the stop record first. Otherwise the record is rewritten from
    // this document only when the document is muted, a record already exists and no intent is
    // outstanding.
    const bool stop = isStop(document.value(QStringLiteral("intent")));
    if (stop) {
        writeFence(document);
    } else {
        const QJsonValue muted = document.value(QStringLiteral("muted"));
        const bool isMuted = muted.isBool() ? muted.toBool() : true;
        if (isMuted && DataFiles::exists(stopPath(*m_owner)) && !document.contains(QStringLiteral("intent")))
            writeFence(document);
    }
    // For a stop whose record was already written, a failed state save is swallowed; every other
    // failure propagates, including a failed record write, which throws before this point.
    try {
        persist(document);
    } catch (const std::exception &) {
        // The stop record already holds a stop or pause; that is what must survive.
        if (!stop)
            throw;
    }
}

void DesktopChatProactive::record(const std::exception &error)
{
    // A Failure's non-empty description is shown as it is; any other exception, or an empty
    // description, shows fallbackText.
    const auto *failure = dynamic_cast<const Failure *>(&error);
    m_lastError = failure && !failure->description().isEmpty() ? failure->description() : fallbackText;
    changed();
}

void DesktopChatProactive::record(const ChatError &error)
{
    // An empty error text falls back to fallbackText, so lastError is never set to empty here.
    m_lastError = error.text.isEmpty() ? fallbackText : error.text;
    changed();
}
