#pragma once

#include <QString>
#include <QUrl>
#include <optional>

// How a chat reply is presented and saved: whether it reads as Markdown (rich rendering and
// the ".md" extension), the file name offered when it is saved, whether a message may offer
// its proposed actions, which links may go to the browser, and how a reply is written out.
// Pure functions without state, so the page and the rich view agree on every decision.
namespace ChatPresentation {

bool usesMarkdown(const QString &text);
// The name the save dialog proposes: the first line without characters a file name cannot
// hold, at most 70 user-perceived characters, then ".md" or ".txt".
QString filename(const QString &text);
// Only the last message, an assistant's, offers its proposals, and none while a message is
// pending.
bool currentProposal(qsizetype index, qsizetype count, const std::optional<QString> &role, bool hasPending);
// A web address with a host and without a user name or password.
bool validLink(const QUrl &url);
// Writes the reply as UTF-8 in one step, replacing any file there, with the system's default
// permissions. Throws QuilFailure("请选择本机文档保存位置。") for anything but a local file,
// and QuilFailure with the system's description when the write fails.
void writeDocument(const QString &text, const QUrl &url);

}
