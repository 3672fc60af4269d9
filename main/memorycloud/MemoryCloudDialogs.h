#pragma once

#include "memorycloud/MemoryCloudCommands.h"

#include <QString>
#include <optional>

// The modal dialogs of the cloud memory commands. Each returns once the user has chosen;
// closing a dialog counts as its second button.

// The consent: the two source boxes ("现场麦克风录音的转写" on, "我手动保存的文字或语音记忆"
// off) and the duration ("24 小时" or "7 天"), with "开启云记忆" and "暂不开启".
MemoryCloudConsentChoice runMemoryCloudConsentDialog(const QString &message, const QString &informative);

// A one-line question with "问 Tavi" and "取消"; the text exactly as typed.
std::optional<QString> runMemoryQuestionDialog(const QString &message, const QString &informative);

// "这次交给 Tavi 的来源": the record's title and the sources in a read-only, selectable
// editor, with the one button "收起".
void runMemorySourcesDialog(const QString &title, const QString &text);

// What the dialogs are made of, for tests that look at them without running them.
class QDialog;
class QPushButton;
namespace MemoryCloudDialogs {
struct Frame {
    QDialog *dialog = nullptr;
    QPushButton *first = nullptr;
    QPushButton *second = nullptr;
};
// A dialog with the message, the informative text, `accessory` below them and one or two
// buttons; the first is the default. The caller owns the dialog.
Frame make(const QString &message, const QString &informative, QWidget *accessory, const QString &firstTitle,
           const QString &secondTitle = QString());
}
