/*
 * Holds the fixed RGB values of the named colours and the font choices built on them. Each font
 * function walks a candidate list against a FontCatalog and takes the first installed family;
 * fontWith then appends a Chinese sans face as a fallback. The functions taking no catalog use
 * FontCatalog::installed(), which queries QFontDatabase only once. serif falls back to the light
 * system font, italic falls back to a slanted serif, and system falls back to the desktop's
 * general font.
 */
#include "Palette.h"

#include <QFontDatabase>

namespace Palette {

QColor cream() { return QColor(246, 241, 232); }
QColor forest() { return QColor(21, 62, 44); }
QColor olive() { return QColor(129, 146, 78); }
QColor muted() { return QColor(115, 123, 104); }
QColor soft() { return QColor(234, 235, 222); }
QColor line() { return QColor(222, 219, 208); }
QColor warmWhite() { return QColor(255, 251, 245); }

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(qBound<qreal>(0, alpha, 1)));
    return color;
}

namespace {

// fontconfig reports a family that several foundries provide as "Family [Foundry]".
QString bareFamily(const QString &family)
{
    // For example, "Noto Sans [Foundry]" gives "Noto Sans", while a name without " [" comes back
    // whole.
    const qsizetype bracket = family.indexOf(QLatin1String(" ["));
    return bracket < 0 ? family : family.left(bracket);
}

bool containsFamily(const QStringList &list, const QString &family)
{
    for (const QString &entry : list) {
        // The bracket is stripped before comparing, and the comparison ignores case, so the entry
        // "georgia [x]" matches a candidate "Georgia".
        if (bareFamily(entry).compare(family, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString firstOf(const QStringList &candidates, const FontCatalog &catalog)
{
    // The order of the candidate list decides the result: the first installed family wins, and an
    // empty string means none is installed.
    for (const QString &family : candidates) {
        if (catalog.has(family))
            return family;
    }
    return {};
}

// The chosen face first, then a Chinese face: Qt tries the list in order for every
// character, so a Latin face still shows Chinese text with a known font instead of
// whatever fontconfig substitutes (or nothing at all).
QFont fontWith(const QString &family, int pixelSize, const FontCatalog &catalog)
{
    QStringList families;
    if (!family.isEmpty())
        families << family;
    const QString chinese = firstOf(chineseSansCandidates(), catalog);
    // system() passes the Chinese face itself as the chosen family, so this check keeps it from
    // being listed twice.
    if (!chinese.isEmpty() && !families.contains(chinese))
        families << chinese;
    QFont font;
    // With no family found at all, the font keeps Qt's default family.
    if (!families.isEmpty())
        font.setFamilies(families);
    // A zero or negative size becomes 1 pixel.
    font.setPixelSize(qMax(1, pixelSize));
    return font;
}

}

bool FontCatalog::has(const QString &family) const { return containsFamily(families, family); }
bool FontCatalog::hasItalic(const QString &family) const { return containsFamily(italicFamilies, family); }

const FontCatalog &FontCatalog::installed()
{
    // The static is built on the first call and then kept for the process, so fonts installed
    // later are not seen.
    static const FontCatalog catalog = [] {
        FontCatalog result;
        result.families = QFontDatabase::families();
        for (const QString &family : std::as_const(result.families)) {
            const QStringList styles = QFontDatabase::styles(family);
            for (const QString &style : styles) {
                // A single italic style is enough to count the family, so the scan stops at the
                // first one found.
                if (QFontDatabase::italic(family, style)) {
                    result.italicFamilies << family;
                    break;
                }
            }
        }
        return result;
    }();
    return catalog;
}

QStringList serifCandidates()
{
    return {QStringLiteral("Songti SC"), QStringLiteral("Noto Serif CJK SC"), QStringLiteral("Source Han Serif SC"),
            QStringLiteral("AR PL UMing CN"), QStringLiteral("Georgia"), QStringLiteral("Gelasio"),
            QStringLiteral("DejaVu Serif"), QStringLiteral("Liberation Serif")};
}

QStringList italicCandidates()
{
    return {QStringLiteral("Georgia"), QStringLiteral("Gelasio"), QStringLiteral("DejaVu Serif"),
            QStringLiteral("Liberation Serif")};
}

QStringList chineseSansCandidates()
{
    return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
            QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("WenQuanYi Zen Hei")};
}

QFont serif(int pixelSize) { return serif(pixelSize, FontCatalog::installed()); }

QFont serif(int pixelSize, const FontCatalog &catalog)
{
    const QString family = firstOf(serifCandidates(), catalog);
    // When no serif candidate is installed, the light system font stands in.
    if (family.isEmpty())
        return system(pixelSize, QFont::Light, catalog);
    return fontWith(family, pixelSize, catalog);
}

QFont italic(int pixelSize) { return italic(pixelSize, FontCatalog::installed()); }

QFont italic(int pixelSize, const FontCatalog &catalog)
{
    // A candidate counts only if it has a real italic face; being installed is not enough.
    for (const QString &family : italicCandidates()) {
        if (catalog.hasItalic(family)) {
            QFont font = fontWith(family, pixelSize, catalog);
            font.setStyle(QFont::StyleItalic);
            return font;
        }
    }
    // No face with a real italic: slant the serif face (Qt synthesises the oblique).
    QFont font = serif(pixelSize, catalog);
    font.setStyle(QFont::StyleItalic);
    return font;
}

QFont system(int pixelSize, QFont::Weight weight) { return system(pixelSize, weight, FontCatalog::installed()); }

QFont system(int pixelSize, QFont::Weight weight, const FontCatalog &catalog)
{
    // The interface is Chinese: a sans face drawn for Chinese is the system face when the
    // machine has one; otherwise the desktop's own general font, with the Chinese fallback.
    QString family = firstOf(chineseSansCandidates(), catalog);
    // With no Chinese sans face installed, the desktop's general font family is used, still given
    // the Chinese fallback.
    if (family.isEmpty())
        family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    QFont font = fontWith(family, pixelSize, catalog);
    font.setWeight(weight);
    return font;
}

QFont monospace(int pixelSize, QFont::Weight weight)
{
    const FontCatalog &catalog = FontCatalog::installed();
    // This function has no catalog overload, so it always checks against the fonts actually
    // installed.
    QFont font = fontWith(QFontDatabase::systemFont(QFontDatabase::FixedFont).family(), pixelSize, catalog);
    // The hint and fixed pitch make Qt's matching prefer a monospaced face if the fixed-font
    // family cannot be used.
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setWeight(weight);
    return font;
}

}
