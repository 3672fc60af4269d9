#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>

// The application's one colour and type vocabulary. Every window takes its colours and
// fonts from here, so they are decided in one place.
namespace Palette {

QColor cream();     // #F6F1E8: title and symbol tint of primary buttons
QColor forest();    // #153E2C: default text; primary fill; secondary title
QColor olive();     // #81924E: filled part of the voice meter
QColor muted();     // #737B68: secondary text, editor placeholder
QColor soft();      // #EAEBDE: fill of secondary buttons
QColor line();      // #DEDBD0
QColor warmWhite(); // #FFFBF5: default fill of cards and surfaces

// The colour with its alpha replaced (0…1).
QColor withAlpha(QColor color, qreal alpha);

// What this machine has installed: family names, and which of them have a real italic
// face. The font choices below are pure functions of it, so every branch of the chains can
// be exercised on any machine.
struct FontCatalog {
    QStringList families;
    QStringList italicFamilies;

    bool has(const QString &family) const;
    bool hasItalic(const QString &family) const;

    // The fonts QFontDatabase reports, read once per process.
    static const FontCatalog &installed();
};

// Serif faces, best first. The Chinese book face comes first because most serif text is
// Chinese; the Georgia-like faces stand in when no Chinese serif is installed. None of them
// found: the light system font.
QStringList serifCandidates();
// Faces whose real italic stands in for "Georgia-Italic", best first.
QStringList italicCandidates();
// Sans-serif faces with Simplified Chinese coverage, used as the system font when present
// and as the explicit fallback of every other face, so Chinese never renders as boxes.
QStringList chineseSansCandidates();

// All sizes are in pixels.
QFont serif(int pixelSize);
QFont serif(int pixelSize, const FontCatalog &catalog);
QFont italic(int pixelSize);
QFont italic(int pixelSize, const FontCatalog &catalog);
QFont system(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont system(int pixelSize, QFont::Weight weight, const FontCatalog &catalog);
QFont monospace(int pixelSize, QFont::Weight weight = QFont::Normal);

}
