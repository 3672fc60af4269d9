// A small Qt application holding text fields for the insertion tests: a line edit, a text
// edit and a password line edit. It takes commands on standard input, one per line, and
// answers each on standard output, so a test can arrange and read its fields without
// going through the accessibility service it is testing. Texts travel in base64 (UTF-8),
// offsets in UTF-16 units.
//   focus NAME             give the field keyboard focus          -> ok
//   set NAME TEXT          replace the field's text               -> ok
//   select NAME START LEN  select a range (LEN 0: the caret)      -> ok
//   get NAME               -> text TEXT CARET
// NAME is line, area or password. "ready" is printed once the window is shown.
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

void answer(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("qt-fields"));
    auto *layout = new QVBoxLayout(&window);
    auto *line = new QLineEdit(&window);
    line->setAccessibleName(QStringLiteral("line"));
    auto *area = new QTextEdit(&window);
    area->setAccessibleName(QStringLiteral("area"));
    auto *password = new QLineEdit(&window);
    password->setEchoMode(QLineEdit::Password);
    password->setAccessibleName(QStringLiteral("password"));
    layout->addWidget(line);
    layout->addWidget(area);
    layout->addWidget(password);
    window.resize(400, 300);
    window.show();

    const auto lineEdit = [&](const QByteArray &name) -> QLineEdit * {
        return name == "line" ? line : name == "password" ? password : nullptr;
    };

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = pending.left(end).split(' ');
            pending.remove(0, end + 1);
            const QByteArray command = words.value(0);
            const QByteArray name = words.value(1);
            QWidget *field = name == "area" ? static_cast<QWidget *>(area) : lineEdit(name);
            if (!field) {
                answer("error");
                continue;
            }
            if (command == "focus") {
                window.activateWindow();
                field->setFocus(Qt::OtherFocusReason);
                answer("ok");
            } else if (command == "set") {
                const QString text = QString::fromUtf8(QByteArray::fromBase64(words.value(2)));
                if (QLineEdit *edit = lineEdit(name))
                    edit->setText(text);
                else
                    area->setPlainText(text);
                answer("ok");
            } else if (command == "select") {
                const int start = words.value(2).toInt();
                const int length = words.value(3).toInt();
                if (QLineEdit *edit = lineEdit(name)) {
                    if (length > 0)
                        edit->setSelection(start, length);
                    else
                        edit->setCursorPosition(start);
                } else {
                    QTextCursor cursor = area->textCursor();
                    cursor.setPosition(start);
                    cursor.setPosition(start + length, QTextCursor::KeepAnchor);
                    area->setTextCursor(cursor);
                }
                answer("ok");
            } else if (command == "get") {
                QString text;
                int caret = 0;
                if (QLineEdit *edit = lineEdit(name)) {
                    text = edit->text();
                    caret = edit->cursorPosition();
                } else {
                    text = area->toPlainText();
                    caret = area->textCursor().position();
                }
                answer("text " + text.toUtf8().toBase64() + ' ' + QByteArray::number(caret));
            } else {
                answer("error");
            }
        }
    });
    answer("ready");
    return app.exec();
}
