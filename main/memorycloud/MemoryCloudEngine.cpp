// The consent lifecycle: reading the document, granting and revoking a consent, the validity
// rule every upload relies on, the status line, and saving or setting the document aside.
#include "memorycloud/MemoryCloudEngine.h"

#include "store/DataFiles.h"
#include "store/Identifiers.h"
#include "store/LocalStore.h"
#include "store/QuilFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

namespace {

const QString unreadableDocument =
    QStringLiteral("云端记忆授权记录无法读取，已停止自动上传；原文件保留，请先备份核查。");
const QString consentInvalid = QStringLiteral("云端记忆授权已关闭、到期或设备连接变化，请重新核对范围。");
const QString startWhileBusy = QStringLiteral("正在整理来源，请稍后重新核对授权。");
const QString badDuration = QStringLiteral("请选择 24 小时或 7 天的授权期限。");
const QString noSessionForStart = QStringLiteral("请先连接当前 Tavi 账号，再明确授权云端记忆。");
const QString grantNotSaved = QStringLiteral("授权未能保存，自动上传没有开启。");
const QString markerNotSaved = QStringLiteral("当前自动上传已停，关闭标记保存失败：");
const QString stopNotSaved = QStringLiteral("当前自动上传已停；关闭记录保存失败，原证明已尽力隔离。");
const QString documentTooLarge =
    QStringLiteral("云端记忆记录已达 10 MiB 上限，本次没有保存；请停止云端记忆，备份并清理 memory-cloud.json 后再开启。");
const QString rescoped = QStringLiteral("授权范围已重新选择");

} // namespace

MemoryCloudEngine::MemoryCloudEngine(LocalStore &store, SessionProvider sessionProvider, Clock clock)
    : systemZone([] { return QTimeZone::systemTimeZoneId(); }), m_store(store),
      m_sessionProvider(std::move(sessionProvider)), m_clock(clock ? std::move(clock) : systemClock()),
      m_file(QDir(store.directory()).filePath(MemoryCloudFiles::documentName)),
      m_revocationFile(QDir(store.directory()).filePath(MemoryCloudFiles::markerName))
{
    // A write cut short by a crash leaves its temporary copy beside the document and the
    // marker; nothing else would ever remove it.
    DataFiles::removeStaleTemporaries(m_file);
    DataFiles::removeStaleTemporaries(m_revocationFile);
    if (!QFileInfo::exists(m_file))
        return;
    try {
        m_disk = MemoryCloudFiles::decode(MemoryCloudFiles::readDocument(m_file));
    } catch (const std::exception &) {
        m_disk = MemoryCloudDisk();
        m_storageError = unreadableDocument;
        m_lastError = unreadableDocument;
        return;
    }
    if (markerExists()) {
        // Off at launch, in memory only: the file is not rewritten for that.
        if (m_disk.consent)
            m_disk.consent->active = false;
    } else if (m_disk.consent && m_disk.consent->active) {
        m_durableConsentID = m_disk.consent->id;
    }
}

QString MemoryCloudEngine::describe(const std::exception &error)
{
    if (const auto *failure = dynamic_cast<const Failure *>(&error))
        return failure->description();
    return QString::fromUtf8(error.what());
}

bool MemoryCloudEngine::markerExists() const { return QFileInfo::exists(m_revocationFile); }

std::optional<NativeSession> MemoryCloudEngine::liveSession() const
{
    if (!m_sessionProvider)
        return std::nullopt;
    std::optional<NativeSession> session = m_sessionProvider();
    if (!session || !(now() < session->expiresAt))
        return std::nullopt;
    return session;
}

void MemoryCloudEngine::changed() const
{
    if (!onChange)
        return;
    try {
        onChange();
    } catch (const std::exception &) {
        // The owner's refresh has nothing to tell the engine.
    }
}

MemoryCloudConsent MemoryCloudEngine::validConsent() const
{
    if (m_storageError)
        throw QuilFailure(*m_storageError);
    const std::optional<MemoryCloudConsent> &consent = m_disk.consent;
    if (markerExists() || !consent || !consent->active || m_durableConsentID != consent->id)
        throw QuilFailure(consentInvalid);
    const Timestamp at = now();
    if (at < consent->startedAt || !(at < consent->expiresAt))
        throw QuilFailure(consentInvalid);
    const std::optional<NativeSession> session = liveSession();
    if (!session)
        throw QuilFailure(consentInvalid);
    if (session->userID != consent->ownerUserID || session->workspaceID != consent->ownerWorkspaceID
        || session->deviceID != consent->ownerDeviceID)
        throw QuilFailure(consentInvalid);
    return *consent;
}

QString MemoryCloudEngine::statusText() const
{
    if (m_storageError)
        return *m_storageError;
    const std::optional<MemoryCloudConsent> &consent = m_disk.consent;
    if (!consent || !consent->active)
        return QStringLiteral("云端记忆已关闭，原文仍留在本机。");
    const Timestamp at = now();
    if (at < consent->startedAt)
        return QStringLiteral("设备时间发生变化，自动上传暂停，请核对时间。");
    if (!(at < consent->expiresAt))
        return QStringLiteral("云端记忆授权已到期。");
    const std::optional<NativeSession> session = liveSession();
    if (!session || session->userID != consent->ownerUserID || session->workspaceID != consent->ownerWorkspaceID
        || session->deviceID != consent->ownerDeviceID)
        return QStringLiteral("设备连接已变化，自动上传已停止，请重新核对授权。");
    return QStringLiteral("云端记忆已开启 · 仅授权后新增范围 · 文字每 15 分钟整理");
}

void MemoryCloudEngine::start(MemoryCloudScope scope, int durationHours)
{
    if (m_busy)
        throw QuilFailure(startWhileBusy);
    if (m_storageError)
        throw QuilFailure(*m_storageError);
    if (durationHours != 24 && durationHours != 168)
        throw QuilFailure(badDuration);
    if (!liveSession())
        throw QuilFailure(noSessionForStart);
    if (m_disk.consent && m_disk.consent->active)
        stop(rescoped);

    // The stop above may have moved the clock on, and the keychain may have changed.
    const std::optional<NativeSession> session = liveSession();
    if (!session)
        throw QuilFailure(noSessionForStart);
    const Timestamp started = now();
    MemoryCloudConsent consent;
    consent.id = Identifiers::newUuid();
    consent.scope = scope;
    consent.startedAt = started;
    consent.expiresAt = std::min(started.addingSeconds(durationHours * 3600.0), session->expiresAt);
    consent.ownerUserID = session->userID;
    consent.ownerWorkspaceID = session->workspaceID;
    consent.ownerDeviceID = session->deviceID;
    consent.active = true;
    consent.timeZoneID = QString::fromUtf8(systemZone ? systemZone() : QTimeZone::systemTimeZoneId());

    m_disk.consent = consent;
    m_disk.lastBatchAt = started;
    m_durableConsentID.reset();
    try {
        persist();
        if (markerExists() && !QFile::remove(m_revocationFile))
            throw PlatformFailure(QStringLiteral("memory-cloud.revoked could not be removed"));
    } catch (const std::exception &error) {
        m_disk.consent->active = false;
        quarantineConsent();
        const QString text = grantNotSaved + describe(error);
        m_lastError = text;
        throw QuilFailure(text);
    }
    m_durableConsentID = consent.id;
    m_lastError.reset();
    changed();
}

void MemoryCloudEngine::stop(const QString &reason)
{
    const bool wasBusy = m_busy;
    m_durableConsentID.reset();
    if (m_disk.consent)
        m_disk.consent->active = false;

    std::optional<QString> markerError;
    try {
        MemoryCloudFiles::writeMarker(m_revocationFile);
    } catch (const std::exception &error) {
        markerError = markerNotSaved + describe(error);
        m_lastError = markerError;
    }

    // An unreadable document stays exactly where it is: the user was told the original is
    // kept for inspection. The marker alone keeps every upload off.
    if (m_storageError) {
        changed();
        return;
    }

    if (wasBusy) {
        try {
            persist();
        } catch (const std::exception &) {
        }
        changed();
        return;
    }

    {
        MemoryCloudBusy guard(*this, false);
        try {
            persist();
            invalidateSources(reason);
            m_lastError = markerError;
        } catch (const std::exception &error) {
            // The proofs are dropped with the document below; their unsent tasks are
            // stopped in the store first, which does not need the document to be saved.
            try {
                invalidateSources(reason);
            } catch (const std::exception &) {
            }
            quarantineConsent();
            m_lastError = stopNotSaved + describe(error);
        }
    }
    changed();
}

void MemoryCloudEngine::persist()
{
    if (m_storageError)
        throw QuilFailure(*m_storageError);
    const QByteArray bytes = MemoryCloudFiles::encode(m_disk);
    // The reader refuses anything larger; a document written past the cap would lock the
    // cloud memory out at the next launch.
    if (bytes.size() > MemoryCloudFiles::documentLimit)
        throw QuilFailure(documentTooLarge);
    MemoryCloudFiles::writeDocument(m_file, bytes);
}

void MemoryCloudEngine::quarantineConsent()
{
    m_durableConsentID.reset();
    try {
        MemoryCloudFiles::writeMarker(m_revocationFile);
    } catch (const std::exception &) {
    }
    if (m_storageError)
        return;
    MemoryCloudFiles::setAside(m_file);
    // What was set aside goes from memory too, as a restart would drop it: held here, the
    // proofs that filled the document to its cap would make the next grant fail the same
    // way, and the user's remedy (stop, then enable again) would need a restart. The
    // consent stays, inactive, for the status line.
    if (m_disk.consent)
        m_disk.consent->active = false;
    m_disk.records.clear();
    m_disk.lastBatchAt.reset();
}
