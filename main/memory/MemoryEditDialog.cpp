#include "memory/MemoryEditDialog.h"

#include "kit/ViewFactory.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent, bool bold)
{
    auto *view = new QLabel(parent);
    // The text is the user's own or a source's name: never markup.
    view->setTextFormat(Qt::PlainText);
    view->setWordWrap(true);
    view->setText(text);
    if (bold) {
        QFont font = view->font();
        font.setBold(true);
        view->setFont(font);
    }
    return view;
}

QPushButton *addButton(QDialogButtonBox *box, const QString &title, QDialogButtonBox::ButtonRole role)
{
    QPushButton *button = box->addButton(QStringLiteral("placeholder"), role);
    // setText() would turn an "&" into a shortcut marker; "&&" shows one "&".
    button->setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    return button;
}

}

MemoryEditResult runMemoryEditDialog(const QString &message, const QString &informative, const QString &text)
{
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Tavi Quil"));
    dialog.setWindowModality(Qt::ApplicationModal);
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(plainLabel(message, &dialog, true));
    layout->addWidget(plainLabel(informative, &dialog, false));

    QuilTextView *editor = textEditor(180, 15);
    editor->setParent(&dialog);
    editor->setFixedSize(500, 180);
    editor->setPlainText(text);
    layout->addWidget(editor);

    auto *buttons = new QDialogButtonBox(&dialog);
    QPushButton *save = addButton(buttons, QStringLiteral("保存文字"), QDialogButtonBox::AcceptRole);
    addButton(buttons, QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    QPushButton *remove = addButton(buttons, QStringLiteral("删除这条"), QDialogButtonBox::DestructiveRole);
    layout->addWidget(buttons);

    MemoryEditResult result;
    QObject::connect(buttons, &QDialogButtonBox::clicked, &dialog, [&](QAbstractButton *clicked) {
        if (clicked == save)
            result.choice = MemoryEditResult::Choice::save;
        else if (clicked == remove)
            result.choice = MemoryEditResult::Choice::remove;
        else
            result.choice = MemoryEditResult::Choice::cancel;
        dialog.done(0);
    });
    editor->setFocus();
    dialog.exec();
    result.text = editor->toPlainText();
    return result;
}
