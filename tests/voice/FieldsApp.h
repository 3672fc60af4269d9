#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <utility>

// The test applications holding text fields (tavi-qt-fields, and gtk-fields.py under Debian's
// own Python), for the end-to-end tests on a private desktop. QT_FIELDS_APP and, for the GTK
// one, GTK_FIELDS_APP name them.
// One of the field applications, driven through its standard input.
class FieldsApp {
public:
    explicit FieldsApp(const QString &kind)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("0"));
        environment.remove(QStringLiteral("GTK_MODULES"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (kind == QLatin1String("qt"))
            m_process.start(QStringLiteral(QT_FIELDS_APP), {});
        else
            // Debian's own interpreter, which holds the GTK bindings.
#ifdef GTK_FIELDS_APP
            m_process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(GTK_FIELDS_APP)});
#else
            return;
#endif
        m_ready = m_process.waitForStarted(30000) && readLine() == "ready";
    }
    ~FieldsApp()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    bool ready() const { return m_ready; }
    // Closes the application the way a user would quit it, and waits until it is gone.
    bool quit()
    {
        m_process.closeWriteChannel();
        return m_process.waitForFinished(10000);
    }
    qint64 pid() const { return m_process.processId(); }

    bool command(const QByteArray &line) { return send(line) == "ok"; }
    bool focus(const QByteArray &name) { return command("focus " + name); }
    bool set(const QByteArray &name, const QString &text) { return command("set " + name + ' ' + text.toUtf8().toBase64()); }
    bool select(const QByteArray &name, int start, int length)
    {
        return command("select " + name + ' ' + QByteArray::number(start) + ' ' + QByteArray::number(length));
    }
    // The field's text and caret as the application itself sees them.
    std::pair<QString, int> get(const QByteArray &name)
    {
        const QList<QByteArray> words = send("get " + name).split(' ');
        if (words.size() != 3 || words.at(0) != "text")
            return {QStringLiteral("<no answer>"), -1};
        return {QString::fromUtf8(QByteArray::fromBase64(words.at(1))), words.at(2).toInt()};
    }

private:
    QByteArray send(const QByteArray &line)
    {
        m_process.write(line + '\n');
        return readLine();
    }
    QByteArray readLine()
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(30000))
                return {};
        }
        return m_process.readLine().trimmed();
    }

    QProcess m_process;
    bool m_ready = false;
};
