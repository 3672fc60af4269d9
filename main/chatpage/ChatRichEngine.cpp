#include "chatpage/ChatRichEngine.h"

#include "chatpage/ChatRichPolicy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>

#include <unistd.h>

namespace ChatRichEngine {

namespace {

// Refuses every request that is not a file of one of its folders. The web engine may ask
// from another thread, so the folder list is guarded.
class RequestGuard final : public QWebEngineUrlRequestInterceptor {
public:
    explicit RequestGuard(QObject *parent) : QWebEngineUrlRequestInterceptor(parent) {}

    void add(const QString &folder)
    {
        QMutexLocker lock(&m_mutex);
        if (!folder.isEmpty() && !m_folders.contains(folder))
            m_folders.append(folder);
    }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QUrl url = info.requestUrl();
        QMutexLocker lock(&m_mutex);
        for (const QString &folder : std::as_const(m_folders)) {
            if (ChatRichPolicy::mayRequest(url, folder))
                return;
        }
        info.block(true);
    }

private:
    QMutex m_mutex;
    QStringList m_folders;
};

RequestGuard *profileGuard = nullptr;

}

void prepareProcess()
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

QString resourcesBeside(const QString &program)
{
    const QDir folder(program);
    for (const QString &candidate :
         {folder.absolutePath(), folder.absoluteFilePath(QStringLiteral(TAVI_RICH_INSTALLED_RELATIVE))}) {
        if (QFileInfo(candidate + QStringLiteral("/ChatRich/index.html")).isFile())
            return QDir::cleanPath(candidate);
    }
    return {};
}

QString applicationResources()
{
    static const QString found = resourcesBeside(QCoreApplication::applicationDirPath());
    return found;
}

QString pageFolder(const QString &resources)
{
    static QHash<QString, QString> known;
    if (resources.isEmpty())
        return {};
    const auto it = known.constFind(resources);
    if (it != known.constEnd())
        return it.value();
    const QFileInfo entry(resources + QStringLiteral("/ChatRich/index.html"));
    const QString folder = entry.isFile() ? QFileInfo(entry.absolutePath()).canonicalFilePath() : QString();
    known.insert(resources, folder);
    return folder;
}

QWebEngineProfile *profile()
{
    static QWebEngineProfile *shared = nullptr;
    if (shared)
        return shared;
    // No storage name: off the record, nothing reaches the disk.
    shared = new QWebEngineProfile(QCoreApplication::instance());
    QWebEngineSettings *settings = shared->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    // The page needs its own scripts, style sheets and fonts, which the engine refuses to a
    // file page without this; the request guard below narrows it to the page's folder (the
    // page's content policy cannot: on a file page its 'self' takes in every local file).
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    profileGuard = new RequestGuard(shared);
    shared->setUrlRequestInterceptor(profileGuard);
    return shared;
}

void allowFolder(const QString &folder)
{
    profile();
    profileGuard->add(folder);
}

QWebEngineUrlRequestInterceptor *pageGuard(const QString &folder, QObject *parent)
{
    auto *guard = new RequestGuard(parent);
    guard->add(folder);
    return guard;
}

}
