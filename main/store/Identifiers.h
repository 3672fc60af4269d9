#pragma once

#include <QString>
#include <QStringView>

namespace Identifiers {
// A fresh random UUID in upper-case canonical form (36 characters, hyphenated).
QString newUuid();
// True only for exactly 8-4-4-4-12 hexadecimal digits with hyphens, either case.
// Braces, surrounding text and other lengths are refused (QUuid::fromString accepts them).
bool isUuid(QStringView text);
}
