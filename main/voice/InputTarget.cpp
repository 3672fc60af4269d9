/*
 * Names the captured field's application for the panel and cuts the selected part out of the text
 * captured with it.
 */
#include "InputTarget.h"

QString InputTarget::source() const
{
    if (!application.name.isEmpty())
        return application.name;
    if (!application.identifier.isEmpty())
        return application.identifier;
    return QStringLiteral("当前应用");
}

QString InputTarget::selectedText() const
{
    // A selection reaching past the end is refused: with 5 units, location 3 and length 3 leaves 2
    // < 3, so the result is empty.
    if (selection.length <= 0 || selection.location < 0
        || original.size() - selection.location < selection.length)
        return QString();
    return original.mid(selection.location, selection.length);
}
