#include "JsonWriter.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>

#include <charconv>
#include <cmath>

namespace JsonText {

namespace {

// Doubles up to this size in magnitude hold every whole number exactly; QJsonValue keeps a
// whole double in that range as an integer, so it is written without a fraction or exponent.
constexpr double exactDoubleLimit = 9007199254740992.0; // 2^53

constexpr char hexDigit(unsigned v)
{
    return char(v < 10 ? '0' + v : 'a' + (v - 10));
}

// Quoted and escaped, from UTF-16 or Latin-1 code units.
template <typename Unit>
void appendQuoted(QByteArray &bytes, const Unit *src, const Unit *const end)
{
    // Room for the worst case up front ("\uXXXX" for every unit, and the quotes), so the
    // loop writes through a plain pointer; the buffer grows geometrically, never per string.
    const qsizetype start = bytes.size();
    const qsizetype needed = start + (end - src) * 6 + 2;
    if (needed > bytes.capacity())
        bytes.reserve(std::max(needed, bytes.capacity() * 2));
    bytes.resize(needed);
    char *out = bytes.data() + start;

    *out++ = '"';
    while (src != end) {
        const char16_t u = *src++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\' && u != '/') {
                *out++ = char(u);
                continue;
            }
            *out++ = '\\';
            switch (u) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '/': *out++ = '/'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = hexDigit(u >> 4);
                *out++ = hexDigit(u & 0xf);
            }
        } else if (u < 0x800) {
            *out++ = char(0xc0 | (u >> 6));
            *out++ = char(0x80 | (u & 0x3f));
        } else if (u >= 0xd800 && u <= 0xdfff) {
            if (u <= 0xdbff && src != end && *src >= 0xdc00 && *src <= 0xdfff) {
                const char32_t c = 0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(*src++) - 0xdc00);
                *out++ = char(0xf0 | (c >> 18));
                *out++ = char(0x80 | ((c >> 12) & 0x3f));
                *out++ = char(0x80 | ((c >> 6) & 0x3f));
                *out++ = char(0x80 | (c & 0x3f));
            } else {
                // A lone surrogate has no UTF-8 form; it is kept as an escape.
                *out++ = '\\';
                *out++ = 'u';
                *out++ = hexDigit(u >> 12);
                *out++ = hexDigit((u >> 8) & 0xf);
                *out++ = hexDigit((u >> 4) & 0xf);
                *out++ = hexDigit(u & 0xf);
            }
        } else {
            *out++ = char(0xe0 | (u >> 12));
            *out++ = char(0x80 | ((u >> 6) & 0x3f));
            *out++ = char(0x80 | (u & 0x3f));
        }
    }
    *out++ = '"';
    bytes.resize(out - bytes.constData());
}

} // namespace

Writer::Writer(Layout layout, qsizetype expectedSize) : m_layout(layout)
{
    if (expectedSize > 0)
        m_out.reserve(expectedSize);
}

void Writer::indent(qsizetype depth)
{
    m_out.append(depth * 4, ' ');
}

void Writer::beforeValue()
{
    // Members of an object were separated by key(); only array elements need it here.
    if (!m_levels.isEmpty() && m_levels.last().isArray)
        separate();
}

void Writer::beginObject()
{
    beforeValue();
    m_out.append('{');
    m_levels.append(Level{false, true});
}

void Writer::beginArray()
{
    beforeValue();
    m_out.append('[');
    m_levels.append(Level{true, true});
}

void Writer::closeContainer(char bracket)
{
    m_levels.removeLast();
    // Also an empty container closes on a line of its own: "[\n<indent>]".
    if (m_layout == Layout::Pretty) {
        m_out.append('\n');
        indent(m_levels.size());
    }
    m_out.append(bracket);
    if (m_levels.isEmpty() && m_layout == Layout::Pretty)
        m_out.append('\n');
}

void Writer::endObject()
{
    closeContainer('}');
}

void Writer::endArray()
{
    closeContainer(']');
}

void Writer::key(QLatin1String name)
{
    separate();
    appendEscaped(name);
    m_out.append(m_layout == Layout::Pretty ? ": " : ":");
}

void Writer::key(QStringView name)
{
    separate();
    appendEscaped(name);
    m_out.append(m_layout == Layout::Pretty ? ": " : ":");
}

// Before each member or element: a comma after the first, and in the pretty layout a
// line of its own, indented by its depth.
void Writer::separate()
{
    Level &level = m_levels.last();
    if (!level.empty)
        m_out.append(',');
    level.empty = false;
    if (m_layout == Layout::Pretty) {
        m_out.append('\n');
        indent(m_levels.size());
    }
}

void Writer::string(QStringView text)
{
    beforeValue();
    appendEscaped(text);
}

void Writer::integer(qint64 value)
{
    beforeValue();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    m_out.append(digits, end - digits);
}

void Writer::number(double value)
{
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= exactDoubleLimit) {
        integer(static_cast<qint64>(value));
        return;
    }
    beforeValue();
    appendDouble(value);
}

void Writer::appendDouble(double value)
{
    // JSON has no form for infinities or NaN.
    if (!std::isfinite(value)) {
        m_out.append("null");
        return;
    }
    m_out.append(QByteArray::number(value, 'g', QLocale::FloatingPointShortest));
}

void Writer::boolean(bool value)
{
    beforeValue();
    m_out.append(value ? "true" : "false");
}

void Writer::null()
{
    beforeValue();
    m_out.append("null");
}

void Writer::value(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Object: {
        beginObject();
        const QJsonObject object = v.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            key(it.key());
            value(it.value());
        }
        endObject();
        break;
    }
    case QJsonValue::Array: {
        beginArray();
        const QJsonArray array = v.toArray();
        for (const QJsonValue &element : array)
            value(element);
        endArray();
        break;
    }
    case QJsonValue::String:
        string(v.toString());
        break;
    case QJsonValue::Bool:
        boolean(v.toBool());
        break;
    case QJsonValue::Double: {
        // A QJsonValue keeps integers and doubles apart, which toDouble() would blur above 2^53.
        const QCborValue number = QCborValue::fromJsonValue(v);
        if (number.isInteger()) {
            integer(number.toInteger());
        } else {
            beforeValue();
            appendDouble(number.toDouble());
        }
        break;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        null();
        break;
    }
}

void Writer::appendEscaped(QStringView text)
{
    appendQuoted(m_out, text.utf16(), text.utf16() + text.size());
}

void Writer::appendEscaped(QLatin1String text)
{
    const auto *begin = reinterpret_cast<const uchar *>(text.data());
    appendQuoted(m_out, begin, begin + text.size());
}

}
