#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// A modal alert of the chat that shows a long outside text for reading (the action under
// review, a synced mail) below its question. `detail` is shown read-only and scrolls; an empty
// `accept` leaves only `cancel`. The answer is true only for `accept`.
struct ChatAlert {
    QString message;
    QString informative;
    QString detail;
    QString accept;
    QString cancel;
};

// How an action card proposed by the agent reads and is drawn, without any widget: which of
// the card and its stored receipt is shown, whether it is drawn in full or as a compact earlier
// proposal, its texts and its buttons, and the texts of its review.
namespace ChatActions {

inline const QString documentApprovals = QStringLiteral("approvals");
inline const QString documentReceipts = QStringLiteral("action_receipts");

// The card's status, "proposed" when absent or not text.
QString statusOf(const QJsonObject &card);
// The card's type, "delegation" when absent or not text.
QString typeOf(const QJsonObject &card);
// The label of a full card's status; a status without one is shown as it is.
QString statusLabel(const QString &status);
// The key under which a card's approval and receipt are kept: the id in lower case, so that a
// card the service once sends in upper case still finds what an approval stored. An id that is
// not text gives an empty key (nothing is looked up), one that is not an id is kept as it is.
QString key(const QJsonValue &actionId);

// The stored receipt for the card when it is at least as new as the card (a receipt whose
// version cannot be read counts as -1), else the card itself.
QJsonObject shown(const QJsonObject &card, const QJsonObject &receipts);

// Everything a card view draws.
struct Face {
    // A proposal that may no longer be acted on: title and note only, no buttons.
    bool compact = false;
    QString title;
    // The mail draft or the instruction (full), the note (compact).
    QString body;
    // The status label (full only).
    QString status;
    // Title of the primary button that approves `card`; empty when there is none.
    QString approve;
    // "连接邮箱" for a card whose mailbox is not connected.
    bool connectMail = false;
    // "查看任务进度" for a card with a task.
    bool task = false;
    // The card the face was made from (the receipt when it won).
    QJsonObject card;
};
// `card` is what shown() chose; `allowProposal` is whether its message may still offer its
// proposals.
Face face(const QJsonObject &card, bool allowProposal);

// The mail draft as the card shows it, the sender "尚未核实" until the service names it.
QString draftText(const QJsonObject &draft);
// The full text the user approves: the draft with every field, or the instruction.
QString reviewText(const QJsonObject &card);
// The review alert for a fetched card.
ChatAlert review(const QJsonObject &card);

// Sentences of the approval.
inline const QString newerReceiptText = QStringLiteral("原操作已有更新回执，未重新批准旧卡片。");
inline const QString loadedStateText = QStringLiteral("已加载真实操作状态，请勿重复提交。");
inline const QString unverifiedSenderText = QStringLiteral("尚未核实实际发件账号，不能批准发送。");
inline const QString otherApprovalText = QStringLiteral("先核对先前批准的回执，不能覆盖原批准内容。");
inline const QString unconfirmedText = QStringLiteral("尚未确认操作接收，请先核对。");
inline const QString receivedText = QStringLiteral("已收到真实操作回执，执行结果将继续核对。");
inline const QString conflictText = QStringLiteral("卡片版本或发件账号已变化，请重新查看并批准。");
inline const QString notSentSuffix = QStringLiteral("；先核对原操作，未另建发送。");
inline const QString stillOpenText = QStringLiteral("原操作仍待核对，没有另建操作。");

}
