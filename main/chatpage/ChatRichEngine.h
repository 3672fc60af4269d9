#pragma once

#include <QString>

class QObject;
class QWebEngineProfile;
class QWebEngineUrlRequestInterceptor;

// What every rich reply view shares: the process set-up the web engine needs, the folder the
// shipped page lives in, and the one off-the-record profile all views load through.
namespace ChatRichEngine {

// Call in main() before the QApplication exists. Shares OpenGL contexts between windows
// (the web engine needs it) and, only when the process runs as root, turns the web engine's
// sandbox off: Chromium's sandbox refuses to run as root, and the rich view would stay a
// plain label. A normal user's program keeps the sandbox.
void prepareProcess();

// The folder that holds "ChatRich/index.html" for this program: the program's own folder
// (a build tree), else the data folder of an installation (<prefix>/share/tavi-quil beside
// <prefix>/bin). Empty when neither has the page.
QString applicationResources();
// The same search from the folder `program` (applicationResources() uses the program's own).
QString resourcesBeside(const QString &program);

// The canonical path of `resources`/ChatRich when it holds "index.html", else empty.
// Remembered per folder, so making many views costs no repeated file look-ups.
QString pageFolder(const QString &resources);

// The profile every rich view's page uses: off the record (nothing is stored), no script-
// opened windows, no local storage, plugins or error pages, no remote access from the local
// page, local files only through a request guard that lets through only the files of
// registered page folders.
QWebEngineProfile *profile();

// Lets the profile's guard serve the files of `folder` (a result of pageFolder()).
void allowFolder(const QString &folder);

// A guard for one page: only files inside `folder` may be requested.
QWebEngineUrlRequestInterceptor *pageGuard(const QString &folder, QObject *parent);

}
