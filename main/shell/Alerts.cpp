#include "Alerts.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

QMessageBox *makeAlert(const QString &message, const QString &informative, const QString &buttonTitle, QWidget *parent)
{
    auto *alert = new QMessageBox(parent);
    alert->setWindowTitle(QStringLiteral("Tavi Quil"));
    alert->setIcon(QMessageBox::Warning);
    alert->setTextFormat(Qt::PlainText);
    alert->setText(message);
    alert->setInformativeText(informative);
    if (buttonTitle.isEmpty()) {
        alert->setStandardButtons(QMessageBox::Ok);
    } else {
        QPushButton *button = alert->addButton(QStringLiteral("placeholder"), QMessageBox::AcceptRole);
        // setText() would turn an "&" into a shortcut marker; "&&" shows one "&".
        button->setText(QString(buttonTitle).replace(QLatin1Char('&'), QStringLiteral("&&")));
        alert->setDefaultButton(button);
        alert->setEscapeButton(button);
    }
    // The message box's informative label guesses the format from the text and would render
    // "<b>…" as markup; every label is made literal.
    for (QLabel *label : alert->findChildren<QLabel *>()) {
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    return alert;
}

void runErrorAlert(const QString &text)
{
    QMessageBox *alert = makeAlert(QStringLiteral("Tavi Quil"), text, errorAlertButton);
    alert->setAttribute(Qt::WA_DeleteOnClose, false);
    alert->exec();
    delete alert;
}

bool runConfirmation(const QString &message, const QString &informative, const QString &confirmTitle,
                     const QString &backTitle)
{
    QMessageBox *alert = makeAlert(message, informative, confirmTitle);
    alert->setIcon(QMessageBox::Question);
    QPushButton *back = alert->addButton(QStringLiteral("placeholder"), QMessageBox::RejectRole);
    back->setText(QString(backTitle).replace(QLatin1Char('&'), QStringLiteral("&&")));
    // Escape and the window's close button go back, never confirm.
    alert->setEscapeButton(back);
    QAbstractButton *confirmButton = alert->defaultButton();
    alert->exec();
    const bool confirmed = confirmButton && alert->clickedButton() == confirmButton;
    delete alert;
    return confirmed;
}
