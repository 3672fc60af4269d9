/*
 * Keeps the process arguments in one lazily filled static list. set() fills it from main's argv or
 * from a test's list, and all(), has() and valueAfter() read it. When set() was never called, the
 * list is read once from /proc/self/cmdline.
 */
#include "ProcessArguments.h"

#include <QFile>

namespace ProcessArguments {

namespace {

std::optional<QStringList> &stored()
{
    static std::optional<QStringList> arguments;
    return arguments;
}

QStringList fromProc()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    const QByteArray bytes = file.readAll();
    for (const QByteArray &part : bytes.split('\0'))
        out.append(QFile::decodeName(part));
    // cmdline ends every argument with a NUL, so split() yields one empty trailing part, which is
    // dropped here.
    if (!out.isEmpty() && bytes.endsWith('\0'))
        out.removeLast();
    return out;
}

} // namespace

void set(int argc, char **argv)
{
    QStringList out;
    for (int i = 0; i < argc; ++i)
        out.append(QFile::decodeName(argv[i]));
    stored() = out;
}

void set(const QStringList &arguments)
{
    stored() = arguments;
}

QStringList all()
{
    // An empty result still counts as stored, so a failed read is not retried.
    if (!stored())
        stored() = fromProc();
    return *stored();
}

bool has(const QString &option)
{
    return all().contains(option);
}

std::optional<QString> valueAfter(const QString &option)
{
    const QStringList args = all();
    const qsizetype at = args.indexOf(option);
    if (at < 0 || at + 1 >= args.size())
        return std::nullopt;
    return args.at(at + 1);
}

}
