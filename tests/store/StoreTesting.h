/*
 * Shared helpers for the store's tests. StoreFixture builds a LocalStore over a data folder inside
 * a temporary directory; its clock lambda returns the fixture's own `now`, and its change listener
 * counts notifications. openWith writes state.json before opening, so a test can start from any
 * bytes. The full* builders make a complete document with one memory, one task holding one source,
 * and settings. documentWith copies that document and changes or removes one key of one record.
 * The file helpers report failure as a marker value, and thrownBy turns a thrown failure into text
 * that can be compared.
 */
#pragma once

// Small shared pieces for the store's tests: a store in a private folder with a clock the
// test moves by hand, complete documents to break on purpose, and file helpers.

#include "store/LocalStore.h"
#include "store/QuilFailure.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <sys/stat.h>

namespace StoreTesting {

inline const QString unreadable =
    QStringLiteral("本机记录暂时无法读取。原文件仍保留，可在数据目录中备份 state.json。");

inline QByteArray readBytes(const QString &path)
{
    // If the file cannot be opened, this returns a marker text rather than empty bytes, so a
    // comparison with real contents fails visibly instead of matching an empty file.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<unreadable>");
    return file.readAll();
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Success needs both the open and a write of every byte, so a short write gives false;
    // Truncate drops any longer old contents.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Permission bits of `path` (without following a final symlink), or -1 when it is missing.
inline int modeOf(const QString &path)
{
    // Zero-initialised, and lstat rather than stat, so a symlink is described itself rather than
    // its target.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file-type
    // bits: a 0600 file gives 384.
    return int(st.st_mode & 07777);
}

inline QStringList entriesOf(const QString &folder)
{
    // Hidden and system entries are included so dot-files show up; "." and ".." are left out.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    // Sorted so a comparison does not depend on the order the folder lists in.
    names.sort();
    return names;
}

// `count` copies of one user-perceived character.
inline QString repeated(const QString &grapheme, qsizetype count)
{
    // Works in UTF-16 units, not characters: three copies of thumbsUp have length 12.
    return grapheme.repeated(count);
}

// "👍🏽": one user-perceived character, two code points, four UTF-16 units.
inline const QString thumbsUp = QStringLiteral("\U0001F44D\U0001F3FD");

inline bool isUpperCaseUuid(const QString &text)
{
    // Static, so the pattern is compiled once. It is anchored at both ends and allows only
    // uppercase hex, so a lowercase UUID, or one in braces, does not match.
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return pattern.match(text).hasMatch();
}

// What an operation threw: the QuilFailure's sentence, "platform: …" for any other
// failure, or "(nothing)". Comparing this text shows both the kind and the words.
template <typename Operation>
QString thrownBy(Operation &&operation)
{
    try {
        operation();
    } catch (const QuilFailure &failure) {
        return failure.description();
    } catch (const Failure &failure) {
        return QStringLiteral("platform: ") + failure.description();
    }
    // Reached only when the operation returns normally.
    return QStringLiteral("(nothing)");
}

inline bool throwsPlatformFailure(const QString &thrown)
{
    // Depends on the exact prefix thrownBy puts before failures that are not a QuilFailure.
    return thrown.startsWith(QStringLiteral("platform: "));
}

// A store in a fresh private folder, with a clock that only moves when the test says so
// and a count of completed saves.
struct StoreFixture {
    QTemporaryDir temp;
    // A fixed starting instant; tests assign to it to move the clock, and the store sees each new
    // value because the lambda reads the field on every call.
    Timestamp now{721692800.25};
    // Not reset when open runs again, so the count carries across reopenings.
    int changes = 0;
    std::unique_ptr<LocalStore> store;

    QString dataDirectory() const { return temp.path() + QStringLiteral("/data"); }
    QString stateFile() const { return dataDirectory() + QStringLiteral("/state.json"); }
    QString audioDirectory() const { return dataDirectory() + QStringLiteral("/Audio"); }
    QByteArray fileBytes() const { return readBytes(stateFile()); }

    LocalStore &open()
    {
        // The old store is destroyed before the new one is built, so two stores never exist over
        // the same folder at the same time.
        store.reset();
        // The lambda captures this, so the fixture must outlive the store it owns.
        store = std::make_unique<LocalStore>(dataDirectory(), [this] { return now; });
        store->addChangeListener([this] { ++changes; });
        return *store;
    }

    // Writes `bytes` as the document before the store is opened.
    LocalStore &openWith(const QByteArray &bytes)
    {
        // writeBytes does not create folders, so the data folder is made first; the result of the
        // write is not checked.
        QDir().mkpath(dataDirectory());
        writeBytes(stateFile(), bytes);
        return open();
    }
};

// Complete records as JSON, every key present, to be broken one key at a time.
inline QJsonObject fullSource()
{
    return QJsonObject{{QStringLiteral("title"), QStringLiteral("标题")},
                       {QStringLiteral("url"), QStringLiteral("https://example.org/a/b")},
                       {QStringLiteral("id"), QStringLiteral("source-1")}};
}

inline QJsonObject fullTask(const QString &id = QStringLiteral("6A1C2E64-9A43-4C1B-8E4B-7A3F6F5D2B10"))
{
    // remoteID is the id lowercased, so by default it differs from id only in letter case.
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("text"), QStringLiteral("研究")},
        {QStringLiteral("context"), QStringLiteral("上下文")},
        {QStringLiteral("source"), QStringLiteral("测试")},
        {QStringLiteral("createdAt"), 721692800.5},
        {QStringLiteral("remoteID"), id.toLower()},
        {QStringLiteral("state"), QStringLiteral("draft")},
        {QStringLiteral("result"), QString()},
        {QStringLiteral("error"), QString()},
        {QStringLiteral("version"), 3},
        {QStringLiteral("stage"), QString()},
        {QStringLiteral("ownerUserID"), QStringLiteral("user-1")},
        {QStringLiteral("ownerWorkspaceID"), QStringLiteral("workspace-1")},
        {QStringLiteral("contextSourceID"), QString()},
        {QStringLiteral("contextType"), QStringLiteral("shared_text")},
        {QStringLiteral("sources"), QJsonArray{fullSource()}},
        {QStringLiteral("resultKind"), QString()},
        {QStringLiteral("reminderTitle"), QString()},
        {QStringLiteral("reminderDue"), QString()},
        {QStringLiteral("reminderZone"), QString()},
        {QStringLiteral("reminderState"), QString()},
        {QStringLiteral("commandID"), QString()},
        {QStringLiteral("commandAction"), QString()},
        {QStringLiteral("commandVersion"), 0},
        {QStringLiteral("allowPublicResearch"), false},
        {QStringLiteral("requestBody"), QString()},
        {QStringLiteral("memoryCloudConsentID"), QStringLiteral("consent-1")},
        {QStringLiteral("memoryCloudAttempts"), 2},
    };
}

inline QJsonObject fullSettings()
{
    return QJsonObject{
        {QStringLiteral("previewBeforeInsert"), false},
        {QStringLiteral("preferOnDevice"), true},
        {QStringLiteral("language"), QStringLiteral("zh-CN")},
        {QStringLiteral("gateway"), QString()},
        {QStringLiteral("webURL"), QStringLiteral("https://app.example")},
        {QStringLiteral("notifications"), false},
        {QStringLiteral("installationID"), QStringLiteral("0F8E7A52-3B1D-4C09-9E2A-5D6B7C8D9E0F")},
        {QStringLiteral("eventCursor"), 12},
        {QStringLiteral("cloudSpeech"), false},
        {QStringLiteral("formatSpeech"), false},
        {QStringLiteral("dictationStyle"), QStringLiteral("natural")},
        {QStringLiteral("customWords"), QString()},
    };
}

inline QJsonObject fullMemory()
{
    return QJsonObject{
        {QStringLiteral("id"), QStringLiteral("3C0F6B8E-2D4A-4E71-9B55-1A2B3C4D5E6F")},
        {QStringLiteral("text"), QStringLiteral("手动修订")},
        {QStringLiteral("source"), QStringLiteral("测试应用")},
        {QStringLiteral("sourceBundle"), QStringLiteral("org.example.app")},
        {QStringLiteral("origin"), QStringLiteral("explicit")},
        {QStringLiteral("createdAt"), 721692800.123456789},
        {QStringLiteral("audioFiles"), QJsonArray{QStringLiteral("a.m4a")}},
        {QStringLiteral("state"), QStringLiteral("saved")},
        {QStringLiteral("userEdited"), true},
        {QStringLiteral("originalText"), QStringLiteral("原文")},
        {QStringLiteral("revision"), 3},
        {QStringLiteral("transcribedAt"), 721692900.5},
        {QStringLiteral("endedAt"), 721692860},
    };
}

inline QJsonObject fullDocument()
{
    // Each array holds exactly one record, so an edit to "memory" or "task" replaces the only one.
    return QJsonObject{{QStringLiteral("memories"), QJsonArray{fullMemory()}},
                       {QStringLiteral("tasks"), QJsonArray{fullTask()}},
                       {QStringLiteral("settings"), fullSettings()}};
}

inline QByteArray compact(const QJsonObject &object)
{
    // No whitespace, which gives the form openWith expects as raw bytes.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The document with one member of one record replaced (or removed when `value` is
// undefined). `record` is "root", "memory", "task", "source" or "settings".
inline QJsonObject documentWith(const QString &record, const QString &key, const QJsonValue &value)
{
    // The object is taken by value, so only the copy is edited and the full* builders stay
    // unchanged. An undefined value removes the key; for example, "task", "state", Undefined gives
    // a task with no state.
    const auto edit = [&](QJsonObject object) {
        if (value.isUndefined())
            object.remove(key);
        else
            object.insert(key, value);
        return object;
    };
    QJsonObject document = fullDocument();
    // Edits a top-level key, for example removing "settings" entirely.
    if (record == QLatin1String("root"))
        return edit(document);
    if (record == QLatin1String("memory")) {
        document.insert(QStringLiteral("memories"), QJsonArray{edit(fullMemory())});
    } else if (record == QLatin1String("task")) {
        document.insert(QStringLiteral("tasks"), QJsonArray{edit(fullTask())});
    } else if (record == QLatin1String("source")) {
        // The source sits inside the task's sources array, so the whole task is rebuilt around one
        // edited source.
        QJsonObject task = fullTask();
        task.insert(QStringLiteral("sources"), QJsonArray{edit(fullSource())});
        document.insert(QStringLiteral("tasks"), QJsonArray{task});
    } else if (record == QLatin1String("settings")) {
        document.insert(QStringLiteral("settings"), edit(fullSettings()));
    }
    // A record name outside the five listed returns the full document unchanged.
    return document;
}

} // namespace StoreTesting
