#include "memory/MemoryEditDialog.h"

#include "kit/ViewFactory.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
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

QPushButton *addButton(QHBoxLayout *row, QDialog *dialog, const QString &title)
{
    auto *button = new QPushButton(dialog);
    // setText() would turn an "&" into a shortcut marker; "&&" shows one "&".
    button->setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    button->setAutoDefault(false);
    row->addWidget(button);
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

    // In this order whatever the desktop's habit, which a button box would follow instead.
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *save = addButton(buttons, &dialog, QStringLiteral("保存文字"));
    QPushButton *cancel = addButton(buttons, &dialog, QStringLiteral("取消"));
    QPushButton *remove = addButton(buttons, &dialog, QStringLiteral("删除这条"));
    layout->addLayout(buttons);

    MemoryEditResult result;
    const auto choose = [&](MemoryEditResult::Choice choice) {
        result.choice = choice;
        dialog.done(0);
    };
    QObject::connect(save, &QPushButton::clicked, &dialog, [&] { choose(MemoryEditResult::Choice::save); });
    QObject::connect(cancel, &QPushButton::clicked, &dialog, [&] { choose(MemoryEditResult::Choice::cancel); });
    QObject::connect(remove, &QPushButton::clicked, &dialog, [&] { choose(MemoryEditResult::Choice::remove); });
    // What the document made of the text, to tell later what the user changed in it.
    const QString shown = editor->document()->toRawText();
    editor->setFocus();
    dialog.exec();
    result.text = MemoryEditText::asTyped(text, shown, editor->document()->toRawText());
    return result;
}

namespace MemoryEditText {

namespace {

bool startsParagraph(QChar c)
{
    // What the document takes for the end of a paragraph when the text is put in.
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator || c == QChar(0xFDD0)
        || c == QChar(0xFDD1);
}

QString fromDocument(QString raw)
{
    return raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

}

QString asTyped(const QString &original, const QString &shown, const QString &edited)
{
    if (shown == edited)
        return original;
    // The document's raw text for `original`, and where each of its characters came from.
    QString expected;
    QList<qsizetype> from;
    expected.reserve(original.size());
    from.reserve(original.size() + 1);
    for (qsizetype at = 0; at < original.size();) {
        from.append(at);
        const QChar c = original.at(at);
        if (startsParagraph(c)) {
            expected.append(QChar::ParagraphSeparator);
            at += c == QLatin1Char('\r') && at + 1 < original.size() && original.at(at + 1) == QLatin1Char('\n') ? 2 : 1;
        } else {
            expected.append(c);
            ++at;
        }
    }
    from.append(original.size());
    // A document that did not show the text as expected: all of it is taken as typed.
    if (expected != shown)
        return fromDocument(edited);

    qsizetype prefix = 0;
    const qsizetype shorter = qMin(shown.size(), edited.size());
    while (prefix < shorter && shown.at(prefix) == edited.at(prefix))
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < shorter - prefix && shown.at(shown.size() - 1 - suffix) == edited.at(edited.size() - 1 - suffix))
        ++suffix;
    const QString typed = edited.mid(prefix, edited.size() - suffix - prefix);
    return original.left(from.at(prefix)) + fromDocument(typed) + original.mid(from.at(shown.size() - suffix));
}

}
