/*
 * Decides how a reply is rendered and saved. filename takes the first non-empty line, blanks out
 * characters a file name cannot hold, collapses white space, trims dots and spaces, caps the
 * length, and picks ".md" or ".txt" from usesMarkdown. The other functions are independent checks,
 * plus one atomic UTF-8 write.
 */
#include "chat/ChatPresentation.h"

#include "store/DataFiles.h"
#include "store/QuilFailure.h"
#include "store/TextUnits.h"

#include <QRegularExpression>
#include <QStringList>

namespace ChatPresentation {

namespace {

const QString fallbackName = QStringLiteral("Tavi-回复");

bool isLineBreak(char32_t c)
{
    // 10 to 13 are line feed, vertical tab, form feed and carriage return; 133 is next line;
    // 0x2028 and 0x2029 are the line and paragraph separators.
    return (c >= 10 && c <= 13) || c == 133 || c == 0x2028 || c == 0x2029;
}

bool isForbidden(char32_t c)
{
    static const QString marks = QStringLiteral("<>:\"/\\|?*#`");
    // All the marks lie below 0x10000, so only such characters are narrowed to char16_t and
    // compared.
    if (c < 0x10000 && marks.contains(QChar(char16_t(c))))
        return true;
    const auto category = QChar::category(c);
    // Control and format characters, zero-width ones included, are also replaced with a space.
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

QString firstLine(const QString &text)
{
    QString line;
    for (const char32_t c : text.toUcs4()) {
        // Leading blank lines are skipped. A line of spaces is still returned here, and filename
        // later trims it to nothing and uses the fallback name.
        if (isLineBreak(c)) {
            if (!line.isEmpty())
                return line;
            continue;
        }
        line.append(QString::fromUcs4(&c, 1));
    }
    // Empty text, or text that is only line breaks, gives the fallback name.
    return line.isEmpty() ? fallbackName : line;
}

}

bool usesMarkdown(const QString &text)
{
    // Block marks at a line start, inline marks, a table header with its separator, and
    // TeX-style mathematics; "$5 and $6" counts, "$5, $6" does not.
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral(R"((?m)^ {0,3}(?:#{1,6}\s|```|~~~|>\s|[-*+]\s|[0-9]+[.)]\s))")),
        QRegularExpression(QStringLiteral(R"(\*\*[^\n]+\*\*|__[^\n]+__|`[^`\n]+`|\[[^\]\n]+\]\(https?://)")),
        QRegularExpression(QStringLiteral(R"((?m)^\s*\|?.+\|.+\n\s*\|?\s*:?-{3,}:?\s*\|)")),
        QRegularExpression(QStringLiteral(R"(\\\(|\\\[|\$\$[^$]+\$\$|\$[^$\n]*[A-Za-z=+^][^$\n]*\$)")),
    };
    // One matching pattern is enough to count as Markdown.
    for (const QRegularExpression &pattern : patterns) {
        if (pattern.match(text).hasMatch())
            return true;
    }
    return false;
}

QString filename(const QString &text)
{
    QString cleaned;
    for (const char32_t c : firstLine(text).toUcs4())
        cleaned.append(isForbidden(c) ? QStringLiteral(" ") : QString::fromUcs4(&c, 1));
    // Every white-space character counts, the ideographic space of Chinese text included.
    static const QRegularExpression space(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    // Runs of any white space become one space; "a" and "b" separated by two ideographic spaces
    // give "a b".
    QString name = cleaned.split(space, Qt::SkipEmptyParts).join(u' ');
    qsizetype start = 0;
    qsizetype end = name.size();
    // Dots and spaces are cut from both ends, so "..notes.." becomes "notes" and "..." becomes
    // empty.
    while (start < end && (name.at(start) == u'.' || name.at(start) == u' '))
        ++start;
    while (end > start && (name.at(end - 1) == u'.' || name.at(end - 1) == u' '))
        --end;
    name = name.mid(start, end - start);
    if (name.isEmpty())
        name = fallbackName;
    // The 70-grapheme cap is applied after the fallback, so the name is never empty.
    name = TextUnits::firstGraphemes(name, 70);
    return name + (usesMarkdown(text) ? QStringLiteral(".md") : QStringLiteral(".txt"));
}

bool currentProposal(qsizetype index, qsizetype count, const std::optional<QString> &role, bool hasPending)
{
    // With count 3, index 2, role "assistant" and nothing pending the result is true; an absent
    // role or a count of 0 gives false.
    return role && *role == QStringLiteral("assistant") && !hasPending && count > 0 && index == count - 1;
}

bool validLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    // The scheme is lowercased, so "HTTPS" passes; any user name or password refuses the link.
    return url.isValid() && (scheme == QStringLiteral("https") || scheme == QStringLiteral("http"))
        && !url.host().isEmpty() && url.userName().isEmpty() && url.password().isEmpty();
}

void writeDocument(const QString &text, const QUrl &url)
{
    if (!url.isLocalFile() || url.toLocalFile().isEmpty())
        throw QuilFailure(QStringLiteral("请选择本机文档保存位置。"));
    // std::nullopt leaves the file with the system's default permissions.
    DataFiles::writeAtomically(url.toLocalFile(), text.toUtf8(), std::nullopt);
}

}
