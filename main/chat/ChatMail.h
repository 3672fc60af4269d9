#pragma once

#include "chat/ChatActions.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

// One entry of the synced-mail menu. It is good only for the account and the generation it was
// read for: a mail read before a thread switch or for another account is never quoted.
struct ChatMailItem {
    QString title;
    QJsonObject row;
    QString scope;
    qint64 generation = 0;
};

// Mail the service synced from the user's connected workspace mailbox. It is outside material:
// read strictly (one row that fails refuses the whole list), shown for reading, and only ever
// placed in the draft under a marking that says so, never as the user's own words.
namespace ChatMail {

inline constexpr qsizetype maxRows = 20;
inline constexpr qsizetype maxSourceScalars = 240;
inline constexpr qsizetype maxTextScalars = 80000;
inline constexpr qsizetype menuTitleGraphemes = 80;

// Only the JSON value true counts as connected.
bool connected(const QJsonObject &status);
// The connect page when the service offered an official one.
std::optional<QUrl> connectLink(const QJsonObject &status);
// The informative text of the mailbox alert.
ChatAlert mailboxAlert(const QJsonObject &status);

// The rows of a mail list reply, every one checked; throws the sentence of the first refusal.
QList<QJsonObject> rows(const QJsonObject &reply);
// The menu title: the first 80 characters of the subject, or "无主题".
QString menuTitle(const QJsonObject &row);
// The preview alert.
ChatAlert preview(const QJsonObject &row);
// The marked quote of the mail, and the draft with the quote appended.
QString quote(const QJsonObject &row);
QString quoted(const QString &draft, const QJsonObject &row);

inline const QString listText = QStringLiteral("已同步往来记录无法验证。");
inline const QString originText = QStringLiteral("邮件来源无法验证。");
inline const QString emptyText = QStringLiteral("当前没有已同步的工作区往来；这不代表实时个人收件箱为空。");
inline const QString quotedText = QStringLiteral("邮件资料仅已放入草稿，请补充你的要求后发送。");

}
