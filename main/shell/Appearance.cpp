/*
 * Gives the whole application one light look: a palette is built from the design colours and
 * installed together with the Fusion style and a size-13 system font. The Active and Inactive
 * groups get identical colours. The Disabled group overrides only three backgrounds and three text
 * roles, so its other roles keep the default QPalette values. applyLightAppearance returns without
 * doing anything unless the running application object is a QApplication, so it can be called from
 * a start that has no widgets.
 */
#include "Appearance.h"

#include "kit/Palette.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

// Placeholder text and shadows are translucent forms of the muted and text colours, with alpha
// 0.55 and 0.3, not separate design colours.
QPalette lightPalette()
{
    const QColor text = Palette::forest();
    QPalette palette;
    // Focused and unfocused windows share one set of colours, so switching focus between windows
    // changes no colour.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, Palette::cream());
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Base, Palette::warmWhite());
        palette.setColor(group, QPalette::AlternateBase, Palette::soft());
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Button, Palette::soft());
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::BrightText, Qt::white);
        palette.setColor(group, QPalette::Highlight, Palette::olive());
        palette.setColor(group, QPalette::HighlightedText, Palette::warmWhite());
        palette.setColor(group, QPalette::ToolTipBase, Palette::warmWhite());
        palette.setColor(group, QPalette::ToolTipText, text);
        palette.setColor(group, QPalette::PlaceholderText, Palette::withAlpha(Palette::muted(), 0.55));
        palette.setColor(group, QPalette::Link, Palette::olive());
        palette.setColor(group, QPalette::Light, Palette::warmWhite());
        palette.setColor(group, QPalette::Midlight, Palette::soft());
        palette.setColor(group, QPalette::Mid, Palette::line());
        palette.setColor(group, QPalette::Dark, Palette::muted());
        palette.setColor(group, QPalette::Shadow, Palette::withAlpha(text, 0.3));
    }
    // Disabled widgets keep their light backgrounds. Only their text, the muted colour at alpha
    // 0.7, marks them as unavailable.
    const QColor faded = Palette::withAlpha(Palette::muted(), 0.7);
    palette.setColor(QPalette::Disabled, QPalette::Window, Palette::cream());
    palette.setColor(QPalette::Disabled, QPalette::Base, Palette::cream());
    palette.setColor(QPalette::Disabled, QPalette::Button, Palette::soft());
    palette.setColor(QPalette::Disabled, QPalette::WindowText, faded);
    palette.setColor(QPalette::Disabled, QPalette::Text, faded);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, faded);
    return palette;
}

void applyLightAppearance()
{
    // A plain QCoreApplication has no widget style or palette to set, so nothing below runs for
    // it.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    // If Fusion cannot be created, the current style stays, and only the palette and font change.
    if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    QApplication::setPalette(lightPalette());
    QApplication::setFont(Palette::system(13));
}
