#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>

namespace JsonText {

enum class Layout { Compact, Pretty };

// Writes canonical JSON text straight into a byte buffer, in one pass: no value tree is
// built and no second pass escapes "/". The bytes are the program's one canonical form:
// "/" written as "\/", integers exact, control characters and lone surrogates escaped,
// everything else raw UTF-8, and in the pretty layout four spaces per level, ": " after
// a key and a final line break. Callers that write members by hand give the keys in
// sorted order (by UTF-16 code units); value() sorts nothing either, because a
// QJsonObject already iterates in that order.
class Writer final {
public:
    explicit Writer(Layout layout = Layout::Compact, qsizetype expectedSize = 0);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();

    // The name of the next member of the open object.
    void key(QLatin1String name);
    void key(QStringView name);

    void string(QStringView text);
    void integer(qint64 value);
    // A double in the form a QJsonValue holding it is written: a whole value up to 2^53
    // as a plain integer, any other finite value in the shortest form that reads back
    // to the same double, and a value that is not finite as null.
    void number(double value);
    void boolean(bool value);
    void null();
    // Any value, containers included, with the members of each object in its own order.
    void value(const QJsonValue &value);

    const QByteArray &bytes() const { return m_out; }
    QByteArray take() { return std::move(m_out); }

private:
    void beforeValue();
    void closeContainer(char bracket);
    void indent(qsizetype depth);
    void separate();
    void appendEscaped(QStringView text);
    void appendEscaped(QLatin1String text);
    void appendDouble(double value);

    struct Level {
        bool isArray = false;
        bool empty = true;
    };

    Layout m_layout;
    QByteArray m_out;
    QVarLengthArray<Level, 16> m_levels;
};

}
