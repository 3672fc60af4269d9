#pragma once

#include <QString>

class QMessageBox;
class QWidget;

// Modal alerts. Their texts often come from outside (error sentences that quote a file
// name, a service's message), so every label of the alert shows its text literally: never
// as markup, never with mnemonics.

// An alert with the window title "Tavi Quil", the message, the informative text, and either
// the one button `buttonTitle` or, when it is empty, the platform's default OK button. The
// caller runs it (exec() or open()) and owns it.
QMessageBox *makeAlert(const QString &message, const QString &informative, const QString &buttonTitle = QString(),
                       QWidget *parent = nullptr);

// The alert for a failed explicit command: "Tavi Quil", the sentence, and "知道了". Returns
// once the user has dismissed it.
void runErrorAlert(const QString &text);

inline const QString errorAlertButton = QStringLiteral("知道了");

// A question with a confirming first button and a second button that goes back. Returns true
// when the first button was chosen; closing the alert counts as going back.
bool runConfirmation(const QString &message, const QString &informative, const QString &confirmTitle,
                     const QString &backTitle);
