#pragma once

#include "store/Records.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

// The request and the reply check of the wording polish: the service rewords a dictated text,
// and its answer is used only when it proves, by echoing the text and its digest, that it was
// made from exactly the text that was sent.
namespace DictationWording {

inline constexpr qsizetype maxTextCharacters = 4000;
inline constexpr qsizetype maxReplyCharacters = 16000;
inline constexpr qsizetype maxCustomWordLines = 100;
inline constexpr qsizetype maxCustomWordSide = 100;

// Both end with "原话已保留。": the caller keeps the dictated text whenever wording fails.
inline const QString tooLong = QStringLiteral("内容超过单次整理长度，原话已保留。");
inline const QString proofFailed = QStringLiteral("整理结果未通过原文校验，原话已保留。");

struct CustomWord {
    QString from;
    QString to;
    friend bool operator==(const CustomWord &, const CustomWord &) = default;
};

// The user's replacement list, one "from → to" a line. Only the first 100 pieces between line
// breaks count (a CR LF pair leaves an empty piece between its two characters); a piece is
// kept when it splits at "→" into exactly two parts that are non-empty after trimming spaces
// and tabs and at most 100 characters each. The order of the lines is kept.
QList<CustomWord> customWords(const QString &text);

// The language when the service supports it (exact, case-sensitive), else "zh-CN".
QString locale(const QString &language);

// The request body. "dictation_session_id" is present only when the id is a UUID.
QJsonObject requestBody(const QString &text, const DesktopSettings &settings,
                        const std::optional<QString> &dictationSessionID, const QString &requestID);

// The reworded text when the reply echoes `sent` (canonically equal), carries `sentDigest`
// (lower-case hex SHA-256 of its UTF-8) exactly, and holds 1 to 16,000 characters of text;
// nothing otherwise.
std::optional<QString> provenText(const QJsonObject &reply, const QString &sent, const QString &sentDigest);

}
