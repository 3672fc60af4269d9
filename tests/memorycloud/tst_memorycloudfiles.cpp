// The cloud memory's files: the document's form, what makes it unreadable, the read cap,
// the revocation marker, and an unreadable document left exactly as it was.
#include "CloudMemoryRig.h"
#include "../store/FileTrapTesting.h"

#include <QFileInfo>
#include <QDir>
#include <QJsonDocument>

#include <sys/stat.h>

namespace {

const QString unreadable = QStringLiteral("云端记忆授权记录无法读取，已停止自动上传；原文件保留，请先备份核查。");
const QString offText = QStringLiteral("云端记忆已关闭，原文仍留在本机。");

// A readable document with one consent and one record; `edit` damages it.
QByteArray sampleDocument(const std::function<void(QJsonObject &root)> &edit = {})
{
    QJsonObject ref{{"memoryID", "M"}, {"sourceID", "memory:M:segment:text"}, {"revision", 1}, {"hash", "00"},
                    {"label", "笔记"}, {"createdAt", 726000000.5}};
    QJsonObject record{{"taskID", "T"}, {"kind", "batch"}, {"createdAt", 726000001.0}, {"title", "记忆片段整理 · 2024-01-05"},
                       {"dayKey", "2024-01-05"}, {"sourceRefs", QJsonArray{ref}}, {"parentTaskIDs", QJsonArray{}},
                       {"consentID", "C"}, {"bodyHash", "ab"}, {"attempts", 0}};
    QJsonObject consent{{"id", "C"}, {"scope", "both"}, {"startedAt", 725999000.0}, {"expiresAt", 726600000.0},
                        {"ownerUserID", "user-1"}, {"ownerWorkspaceID", "ws-1"}, {"ownerDeviceID", "DEVICE-1"},
                        {"active", true}, {"timeZoneID", "Asia/Shanghai"}};
    QJsonObject root{{"consent", consent}, {"records", QJsonArray{record}}, {"lastBatchAt", 725999000.0}};
    if (edit)
        edit(root);
    return QJsonDocument(root).toJson();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

QStringList setAside(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("memory-cloud.disabled-*.json")}, QDir::Files);
}

// Every object's keys in sorted order, at every level of the text.
bool keysSorted(const QJsonValue &value, const QByteArray &text)
{
    if (value.isArray()) {
        for (const QJsonValue &v : value.toArray())
            if (!keysSorted(v, text))
                return false;
        return true;
    }
    if (!value.isObject())
        return true;
    const QJsonObject object = value.toObject();
    qsizetype last = -1;
    // QJsonObject iterates in sorted order; each key must appear after the one before it.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const qsizetype at = text.indexOf("\"" + it.key().toUtf8() + "\"", last + 1);
        if (at < 0 || at < last)
            return false;
        last = at;
        if (!keysSorted(it.value(), text))
            return false;
    }
    return true;
}

} // namespace

class MemoryCloudFilesTest final : public QObject {
    Q_OBJECT
private slots:
    // A granted consent and a record: pretty, sorted at every level, 0600, optional keys
    // left out, and the same values after a reload.
    void writtenDocument()
    {
        CloudMemoryRig rig;
        rig.grant();
        rig.advance(120);
        rig.note(QStringLiteral("和客户确认了付款日期"));
        const std::optional<QString> id = rig.engine->forceBatch();
        QVERIFY(id);
        const QByteArray text = rig.document();
        QVERIFY(text.contains("\n    \""));
        QVERIFY(keysSorted(JsonText::parseObject(text), text));
        QCOMPARE(modeOf(rig.path("memory-cloud.json")), 0600);
        QVERIFY(!text.contains("invalidatedAt"));
        QVERIFY(!text.contains("null"));

        const MemoryCloudDisk before{rig.engine->consent(), rig.engine->records(), rig.engine->lastBatchAt()};
        rig.reopen();
        const MemoryCloudDisk after{rig.engine->consent(), rig.engine->records(), rig.engine->lastBatchAt()};
        QCOMPARE(after, before);
        QCOMPARE(MemoryCloudFiles::encode(after), text);
    }

    void unreadableDocument_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not JSON") << QByteArray("{\"records\": [");
        QTest::newRow("records missing") << sampleDocument([](QJsonObject &r) { r.remove("records"); });
        QTest::newRow("scope all") << sampleDocument([](QJsonObject &r) {
            QJsonObject c = r["consent"].toObject();
            c["scope"] = "all";
            r["consent"] = c;
        });
        QTest::newRow("attempts as text") << sampleDocument([](QJsonObject &r) {
            QJsonArray list = r["records"].toArray();
            QJsonObject rec = list[0].toObject();
            rec["attempts"] = "1";
            list[0] = rec;
            r["records"] = list;
        });
        QTest::newRow("record without its hash") << sampleDocument([](QJsonObject &r) {
            QJsonArray list = r["records"].toArray();
            QJsonObject rec = list[0].toObject();
            rec.remove("bodyHash");
            list[0] = rec;
            r["records"] = list;
        });
        QTest::newRow("active as number") << sampleDocument([](QJsonObject &r) {
            QJsonObject c = r["consent"].toObject();
            c["active"] = 1;
            r["consent"] = c;
        });
        QByteArray large = sampleDocument();
        large.append(QByteArray(MemoryCloudFiles::documentLimit + 1 - large.size(), ' '));
        QTest::newRow("10 MiB + 1 byte") << large;
    }

    // Nothing in it is used, nothing goes out, and start, tick and stop leave the file as it
    // was: not rewritten, not moved aside.
    void unreadableDocument()
    {
        QFETCH(QByteArray, bytes);
        CloudMemoryRig rig;
        rig.close();
        writeFile(rig.path("memory-cloud.json"), bytes);
        rig.open();
        QCOMPARE(rig.engine->statusText(), unreadable);
        QCOMPARE(rig.engine->lastError(), std::optional(unreadable));
        QVERIFY(!rig.engine->consent());

        try {
            rig.grant();
            QFAIL("granted over an unreadable document");
        } catch (const QuilFailure &refusal) {
            QCOMPARE(refusal.description(), unreadable);
        }
        rig.engine->tick();
        rig.engine->stop();
        QCOMPARE(rig.document(), bytes);
        QVERIFY(setAside(rig.folder.path()).isEmpty());
        QVERIFY(QFile::exists(rig.path("memory-cloud.revoked")));
        QCOMPARE(rig.engine->statusText(), unreadable);
    }

    void readCapBoundary()
    {
        CloudMemoryRig rig;
        rig.close();
        QByteArray exact = sampleDocument();
        exact.append(QByteArray(MemoryCloudFiles::documentLimit - exact.size(), ' '));
        writeFile(rig.path("memory-cloud.json"), exact);
        rig.open();
        QVERIFY(!rig.engine->storageError());
        QCOMPARE(rig.engine->records().size(), 1);
        QVERIFY(!rig.engine->records().first().lastAttemptAt);
    }

    void emptyDocumentHasNoConsent()
    {
        CloudMemoryRig rig;
        rig.close();
        writeFile(rig.path("memory-cloud.json"), "{\"records\": []}");
        rig.open();
        QVERIFY(!rig.engine->storageError());
        QVERIFY(!rig.engine->consent());
        QCOMPARE(rig.engine->statusText(), offText);
    }

    // The marker found at launch turns an active consent off in memory only.
    void markerAtLaunch()
    {
        CloudMemoryRig rig;
        rig.grant();
        const QByteArray saved = rig.document();
        rig.close();
        MemoryCloudFiles::writeMarker(rig.path("memory-cloud.revoked"));
        rig.open();
        QCOMPARE(rig.engine->statusText(), offText);
        QVERIFY(!rig.engine->consent()->active);
        rig.engine->tick();
        QCOMPARE(rig.document(), saved);
        QVERIFY_THROWS_EXCEPTION(QuilFailure, rig.engine->validConsent());
    }

    void stopWritesTheMarker()
    {
        CloudMemoryRig rig;
        rig.grant();
        rig.engine->stop();
        QFile marker(rig.path("memory-cloud.revoked"));
        QVERIFY(marker.open(QIODevice::ReadOnly));
        QCOMPARE(marker.readAll(), QByteArray("Local automatic uploads revoked"));
        QCOMPARE(marker.size(), 31);
        QCOMPARE(modeOf(rig.path("memory-cloud.revoked")), 0600);
        QVERIFY(!JsonText::parseObject(rig.document())["consent"].toObject()["active"].toBool());
        // A new grant removes it.
        rig.grant();
        QVERIFY(!QFile::exists(rig.path("memory-cloud.revoked")));
    }

    void saveFailureSetsTheDocumentAside_data()
    {
        QTest::addColumn<bool>("granting");
        QTest::addColumn<QString>("opening");
        QTest::newRow("grant") << true << QStringLiteral("授权未能保存，自动上传没有开启。");
        QTest::newRow("stop") << false << QStringLiteral("当前自动上传已停；关闭记录保存失败，原证明已尽力隔离。");
    }

    // A consent whose document cannot be saved is off: the marker is written, what stands in
    // the document's place is moved aside, and the cause is shown.
    void saveFailureSetsTheDocumentAside()
    {
        QFETCH(bool, granting);
        QFETCH(QString, opening);
        CloudMemoryRig rig;
        if (!granting)
            rig.grant();
        // A folder in the document's place: the atomic replace cannot take its name.
        QFile::remove(rig.path("memory-cloud.json"));
        QVERIFY(QDir(rig.folder.path()).mkdir(QStringLiteral("memory-cloud.json")));
        if (granting)
            QVERIFY(refusal([&] { rig.grant(); }).startsWith(opening));
        else
            rig.engine->stop();
        QVERIFY(rig.engine->lastError()->startsWith(opening));
        QVERIFY(rig.engine->lastError()->size() > opening.size());
        QVERIFY(!rig.engine->consent()->active);
        QVERIFY(QFile::exists(rig.path("memory-cloud.revoked")));
        QVERIFY(!QFileInfo::exists(rig.path("memory-cloud.json")));
        QCOMPARE(rig.engine->statusText(), offText);
        QVERIFY_THROWS_EXCEPTION(QuilFailure, rig.engine->validConsent());
    }

    // A document that would outgrow the reader's cap is not written: the next launch could
    // not read it, and nothing in the application could get past that.
    void writeCapRefused()
    {
        CloudMemoryRig rig;
        rig.close();
        // A document just under the cap, whose one record no longer holds (its memory is
        // gone): marking it would push the document past the cap.
        MemoryCloudDisk disk = MemoryCloudFiles::decode(sampleDocument());
        const qsizetype base = MemoryCloudFiles::encode(disk).size();
        disk.records[0].title += repeated(QStringLiteral("旧"), (MemoryCloudFiles::documentLimit - 20 - base) / 3);
        const QByteArray bytes = MemoryCloudFiles::encode(disk);
        QVERIFY(bytes.size() <= MemoryCloudFiles::documentLimit);
        writeFile(rig.path("memory-cloud.json"), bytes);
        rig.open();
        QVERIFY(!rig.engine->storageError());

        rig.engine->tick();
        QVERIFY(rig.engine->lastError());
        QVERIFY(rig.engine->lastError()->contains(QStringLiteral("10 MiB")));
        QCOMPARE(rig.document(), bytes);
        rig.reopen();
        QVERIFY(!rig.engine->storageError());
    }

    // A document at its cap: "现在整理" reports the cap, stop cannot record its invalidation
    // and sets the document aside, and enabling again works at once, without a restart.
    void enablingAgainAfterTheCapNeedsNoRestart()
    {
        CloudMemoryRig rig;
        rig.outcome = CloudMemoryRig::Outcome::Hold;
        rig.grant();
        rig.advance(60);
        rig.note(QStringLiteral("第一条"));
        const QString waiting = *rig.engine->forceBatch();
        // An old invalidated proof brings the document to a few bytes under the cap.
        rig.editDocument([](MemoryCloudDisk &disk) {
            MemoryCloudRecord old;
            old.taskID = QStringLiteral("OLD");
            old.kind = QStringLiteral("question");
            old.consentID = QStringLiteral("EARLIER");
            old.invalidatedAt = Timestamp::fromUnixSeconds(1704000000);
            old.invalidatedReason = QStringLiteral("用户停止");
            disk.records.prepend(old);
            const qsizetype base = MemoryCloudFiles::encode(disk).size();
            disk.records.first().title = repeated(QStringLiteral("旧"), (MemoryCloudFiles::documentLimit - 40 - base) / 3);
        });
        QVERIFY(!rig.engine->storageError());
        rig.advance(60);
        rig.note(QStringLiteral("第二条"));
        QVERIFY(refusal([&] { rig.engine->forceBatch(); }).contains(QStringLiteral("10 MiB")));

        rig.engine->stop();
        QVERIFY(rig.engine->lastError()->startsWith(QStringLiteral("当前自动上传已停；关闭记录保存失败，原证明已尽力隔离。")));
        QVERIFY(!QFileInfo::exists(rig.path("memory-cloud.json")));
        const QStringList aside = setAside(rig.folder.path());
        QCOMPARE(aside.size(), 1);
        QFile moved(rig.path(aside.first()));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(MemoryCloudFiles::decode(moved.readAll()).records.size(), 2);
        // The waiting summary is stopped in the store although its proof could not be saved.
        QCOMPARE(rig.task(waiting)->state, QStringLiteral("cloud_memory_stopped"));
        QVERIFY(rig.task(waiting)->requestBody.isEmpty());

        QCOMPARE(refusal([&] { rig.grant(); }), QString());
        QVERIFY(rig.engine->consent()->active);
        QVERIFY(rig.engine->records().isEmpty());
        QVERIFY(!rig.engine->lastError());
        QVERIFY(rig.document().size() < 4096);
        rig.reopen();
        QVERIFY(!rig.engine->storageError());
        QCOMPARE(rig.engine->validConsent().id, rig.engine->consent()->id);
    }

    // A pipe under the document's name is an unreadable document, found without waiting,
    // and left where it is.
    void pipeAtTheDocumentIsUnreadableWithoutWaiting()
    {
        CloudMemoryRig rig;
        rig.close();
        QVERIFY(FileTraps::plantPipe(rig.path("memory-cloud.json")));
        rig.store = std::make_unique<LocalStore>(rig.folder.path(), rig.clock());
        QVERIFY(FileTraps::returnsWithoutBlocking(rig.path("memory-cloud.json"), [&] {
            rig.engine = std::make_unique<MemoryCloudEngine>(*rig.store, [&rig] { return rig.session; }, rig.clock());
        }));
        QCOMPARE(rig.engine->storageError(), std::optional<QString>(unreadable));
        QCOMPARE(rig.engine->statusText(), unreadable);
        rig.engine->stop();
        struct stat st {};
        QVERIFY(::lstat(QFile::encodeName(rig.path("memory-cloud.json")).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
    }

    // What a crash during a write left beside the document and the marker goes at the next
    // launch; names we never give and links stay.
    void staleTemporariesGoAtLaunch()
    {
        CloudMemoryRig rig;
        rig.grant();
        const QByteArray saved = rig.document();
        QTemporaryDir elsewhere;
        const FileTraps::Leftovers left = FileTraps::plantLeftovers(rig.path("memory-cloud.json"), elsewhere.path());
        const QString marker = rig.path("memory-cloud.revoked.tmp-Q1w2E3");
        const QString backup = rig.path("memory-cloud.json.bak.tmp-Q1w2E3");
        writeFile(marker, "Local automatic");
        writeFile(backup, "{}");
        rig.reopen();
        QVERIFY(FileTraps::onlyTheTemporaryRemoved(left));
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(QFileInfo::exists(backup));
        QCOMPARE(rig.document(), saved);
        QVERIFY(rig.engine->consent()->active);
    }
};

QTEST_GUILESS_MAIN(MemoryCloudFilesTest)
#include "tst_memorycloudfiles.moc"
