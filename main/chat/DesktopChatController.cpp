#include "DesktopChatController.h"

#include "chat/ChatControllerSupport.h"
#include "chat/ChatRules.h"
#include "store/TextUnits.h"
#include "store/WalletRules.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QPointer>
#include <QTimeZone>

using namespace ChatControllerSupport;

namespace {

const QString reconnectText = QStringLiteral("请重新连接 Tavi。");

} // namespace

DesktopChatController::DesktopChatController(DesktopChatPort port, QObject *parent)
    : QObject(parent), m_port(std::move(port)), m_disk(m_port.dataDirectory)
{
    if (!m_port.timeZone)
        m_port.timeZone = [] { return QString::fromUtf8(QTimeZone::systemTimeZoneId()); };
    m_api = std::make_unique<DesktopChatAPI>(m_port.session, m_port.clock, m_port.limits);
    m_poll.setSingleShot(true);
    m_poll.setInterval(m_port.pollDelay);
    connect(&m_poll, &QTimer::timeout, this, &DesktopChatController::backgroundPoll);
    m_draftSave.setSingleShot(true);
    m_draftSave.setInterval(m_port.draftDelay);
    connect(&m_draftSave, &QTimer::timeout, this, [this] {
        if (const auto error = attempt([&] { persistDraft(); }))
            fail(*error);
    });
    // The last keystrokes are still waiting for their delayed save when the application quits.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &DesktopChatController::flushDraft);
}

DesktopChatController::~DesktopChatController() = default;

std::optional<QJsonObject> DesktopChatController::item(const QString &thread) const
{
    const QJsonValue value = m_data.value(QStringLiteral("pending")).toObject().value(thread);
    return value.isObject() ? std::optional(value.toObject()) : std::nullopt;
}

std::optional<QJsonObject> DesktopChatController::snapshot() const
{
    const QJsonValue value = m_data.value(QStringLiteral("snapshots")).toObject().value(m_currentThread);
    return value.isObject() ? std::optional(value.toObject()) : std::nullopt;
}

void DesktopChatController::paint()
{
    if (m_port.changed)
        m_port.changed();
}

void DesktopChatController::fail(const ChatError &error)
{
    m_notice = error.text;
    m_busy = false;
    paint();
}

void DesktopChatController::failWith(const std::exception &error)
{
    fail(errorFrom(error));
}

bool DesktopChatController::current(const NativeSession &session) const
{
    const std::optional<NativeSession> stored = m_port.session();
    const Timestamp now = m_port.clock();
    return stored && WalletRules::same(session, *stored, now) && stored->expiresAt > now;
}

void DesktopChatController::restoreCompose()
{
    const auto entry = [this](const char *key) {
        return m_data.value(QLatin1String(key)).toObject().value(m_currentThread);
    };
    m_draft = entry("drafts").isString() ? entry("drafts").toString() : QString();
    m_voiceProof.clear();
    const QJsonValue proofValue = entry("voice_proofs");
    const QJsonObject proof = proofValue.toObject();
    bool textMap = proofValue.isObject();
    for (const QJsonValue &value : proof)
        textMap = textMap && value.isString();
    if (textMap)
        for (auto it = proof.constBegin(); it != proof.constEnd(); ++it)
            m_voiceProof.insert(it.key(), it.value().toString());
    m_publicResearch = entry("research_drafts") == QJsonValue(true);
}

std::optional<NativeSession> DesktopChatController::bind()
{
    const std::optional<NativeSession> session = m_port.session();
    const Timestamp now = m_port.clock();
    if (!session || !(session->expiresAt > now)) {
        if (m_owner)
            invalidate();
        return std::nullopt;
    }
    if (m_owner && WalletRules::same(*m_owner, *session, now))
        return session;

    ++m_generation;
    ++m_composeNonce;
    m_api->cancel();
    m_poll.stop();
    m_draftSave.stop();
    clearChatNotices(WalletRules::hash(ChatRules::scope(*session)));
    m_owner = session;
    m_data = {};
    m_currentThread.clear();
    m_draft.clear();
    m_notice.clear();
    m_voiceProof.clear();
    // Nothing of the previous account's compose state survives, even when the new document
    // cannot be read.
    m_publicResearch = false;
    m_busy = false;
    try {
        m_data = m_disk.read(*session);
    } catch (const std::exception &error) {
        m_notice = errorFrom(error).text;
        proactive().start(*session);
        return session;
    }
    const QJsonValue selected = m_data.value(QStringLiteral("selected"));
    // Stored ids are keys in lower case; a selection that is not an id opens a new conversation.
    if (selected.isString() && !selected.toString().isEmpty())
        attempt([&] { m_currentThread = ChatRules::uuid(selected); });
    restoreCompose();
    proactive().start(*session);
    return session;
}

void DesktopChatController::invalidate()
{
    // Saved while the account is still the keychain's. Once the keychain holds another (or
    // none), the draft is not written anywhere: it must never land in another account's
    // document, and the refusal is no news for the user who just changed the account.
    if (m_owner && current(*m_owner))
        flushDraft();
    proactive().invalidate();
    clearChatNotices(std::nullopt);
    ++m_generation;
    ++m_composeNonce;
    m_api->cancel();
    m_poll.stop();
    m_draftSave.stop();
    m_owner.reset();
    m_data = {};
    m_currentThread.clear();
    m_draft.clear();
    m_voiceProof.clear();
    m_publicResearch = false;
    m_busy = false;
    paint();
}

QSet<QString> DesktopChatController::evictable(const QJsonObject &document) const
{
    QSet<QString> keys;
    const QJsonObject snapshots = document.value(QStringLiteral("snapshots")).toObject();
    const QJsonObject pendingRecords = document.value(QStringLiteral("pending")).toObject();
    const QString selected = document.value(QStringLiteral("selected")).toString();
    for (auto it = snapshots.constBegin(); it != snapshots.constEnd(); ++it)
        if (it.key() != m_currentThread && it.key() != selected && !pendingRecords.contains(it.key()))
            keys.insert(it.key());
    return keys;
}

void DesktopChatController::mutate(const std::function<void(QJsonObject &)> &change)
{
    QJsonObject copy = m_data;
    change(copy);
    if (!m_owner || !current(*m_owner))
        throw QuilFailure(reconnectText);
    m_data = m_disk.save(copy, *m_owner, evictable(copy));
}

void DesktopChatController::put(const QJsonObject &record, const QString &thread)
{
    mutate([&](QJsonObject &document) {
        QJsonObject records = document.value(QStringLiteral("pending")).toObject();
        records.insert(thread, record);
        document.insert(QStringLiteral("pending"), records);
    });
}

void DesktopChatController::ask(const QString &path, const QString &method, const std::optional<QJsonObject> &body,
                                const NativeSession &session, const QSet<int> &statuses, Handler handler,
                                std::function<bool()> stillWanted)
{
    const QPointer<DesktopChatController> self(this);
    const qint64 run = m_generation;
    m_api->request(path, method, body, session, statuses,
                   [self, run, session, handler = std::move(handler), stillWanted = std::move(stillWanted)](
                       const ChatReply &reply) {
                       if (!self || self->m_generation != run || !self->current(session)
                           || (stillWanted && !stillWanted()))
                           return;
                       try {
                           handler(*self, reply);
                       } catch (const std::exception &error) {
                           if (self)
                               self->failWith(error);
                       }
                   });
}

void DesktopChatController::refresh()
{
    const std::optional<NativeSession> session = bind();
    if (!session || m_busy) {
        paint();
        return;
    }
    m_busy = true;
    const qint64 run = m_generation;
    m_notice = QStringLiteral("正在核对对话…");
    paint();
    // The capabilities are not used; whatever the answer, the thread list follows.
    ask(QStringLiteral("/capabilities"), QStringLiteral("GET"), std::nullopt, *session, {200},
        [session = *session, run](DesktopChatController &self, const ChatReply &) { self.loadThreads(session, run); });
}

void DesktopChatController::loadThreads(const NativeSession &session, qint64 run)
{
    if (run != m_generation)
        return;
    ask(QStringLiteral("/threads?limit=30"), QStringLiteral("GET"), std::nullopt, session, {200},
        [session](DesktopChatController &self, const ChatReply &reply) {
            if (!reply.ok())
                return self.fail(reply.error);
            const auto error = attempt([&] {
                const QJsonValue rows = reply.object->value(QStringLiteral("threads"));
                bool objects = rows.isArray() && rows.toArray().size() <= 100;
                for (const QJsonValue &row : rows.toArray())
                    objects = objects && row.isObject();
                if (!objects)
                    throw QuilFailure(QStringLiteral("历史会话无法验证。"));
                for (const QJsonValue &row : rows.toArray())
                    ChatRules::thread(row.toObject(), session);
                self.mutate([&](QJsonObject &document) { document.insert(QStringLiteral("threads"), rows); });
            });
            if (error)
                return self.fail(*error);
            self.m_busy = false;
            if (!self.m_currentThread.isEmpty())
                return self.loadSelected();
            self.m_notice.clear();
            self.paint();
        });
}

void DesktopChatController::loadSelected()
{
    const std::optional<NativeSession> session = bind();
    if (!session || m_currentThread.isEmpty()) {
        paint();
        return;
    }
    const QString thread = m_currentThread;
    ask(QStringLiteral("/threads/") + thread, QStringLiteral("GET"), std::nullopt, *session, {200},
        [session = *session, thread](DesktopChatController &self, const ChatReply &reply) {
            std::optional<ChatError> error = reply.ok() ? std::nullopt : std::optional(reply.error);
            if (reply.ok())
                error = attempt([&] { self.apply(ChatRules::thread(*reply.object, session, thread)); });
            if (error && error->is(DesktopChatError::Kind::NotFound))
                return self.recover(thread);
            if (error)
                return self.fail(*error);
            self.m_notice.clear();
            self.paint();
            self.recover(thread);
        },
        [self = QPointer<DesktopChatController>(this), thread] { return self && self->m_currentThread == thread; });
}

void DesktopChatController::apply(const QJsonObject &thread)
{
    const QString id = ChatRules::uuid(thread.value(QStringLiteral("thread_id")));
    const qint64 version = ChatRules::version(thread);
    const QJsonValue stored = m_data.value(QStringLiteral("snapshots")).toObject().value(id);
    if (stored.isObject()) {
        // A stored snapshot whose version cannot be read is simply replaced.
        qint64 storedVersion = -1;
        attempt([&] { storedVersion = ChatRules::version(stored.toObject()); });
        if (version < storedVersion)
            return;
    }
    mutate([&](QJsonObject &document) {
        QJsonObject snapshots = document.value(QStringLiteral("snapshots")).toObject();
        snapshots.insert(id, thread);
        document.insert(QStringLiteral("snapshots"), snapshots);
    });
}

void DesktopChatController::persistDraft()
{
    m_draftSave.stop();
    QJsonObject proof;
    for (auto it = m_voiceProof.constBegin(); it != m_voiceProof.constEnd(); ++it)
        proof.insert(it.key(), it.value());
    mutate([&](QJsonObject &document) {
        const auto set = [&](const char *key, const QJsonValue &value) {
            QJsonObject entries = document.value(QLatin1String(key)).toObject();
            entries.insert(m_currentThread, value);
            document.insert(QLatin1String(key), entries);
        };
        set("drafts", m_draft);
        set("voice_proofs", proof);
        set("research_drafts", m_publicResearch);
    });
}

void DesktopChatController::flushDraft()
{
    if (!m_draftSave.isActive())
        return;
    m_draftSave.stop();
    if (const auto error = attempt([&] { persistDraft(); }))
        fail(*error);
}

void DesktopChatController::editDraft(const QString &text)
{
    m_draft = text;
    ++m_composeNonce;
    if (TextUnits::trimmed(text).isEmpty())
        m_voiceProof.clear();
    m_draftSave.start();
}

void DesktopChatController::setPublicResearch(bool on)
{
    m_publicResearch = on;
    m_draftSave.start();
    paint();
}

void DesktopChatController::pickThread(const QString &thread)
{
    QString id;
    if (m_busy || (!thread.isEmpty() && attempt([&] { id = ChatRules::uuid(thread); })))
        return;
    if (!bind())
        return;
    if (const auto error = attempt([&] { persistDraft(); }))
        return fail(*error);
    ++m_generation;
    ++m_composeNonce;
    m_currentThread = id;
    restoreCompose();
    if (const auto error = attempt([&] {
            mutate([&](QJsonObject &document) { document.insert(QStringLiteral("selected"), id); });
        }))
        return fail(*error);
    loadSelected();
}

void DesktopChatController::newThread()
{
    pickThread(QString());
}
