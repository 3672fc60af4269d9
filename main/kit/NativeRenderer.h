#pragma once

#include <QImage>
#include <QString>

class QWidget;

// Renders `view` and its subtree into a PNG file at exactly twice its logical size,
// whatever the screen's scale, for the snapshot test mode. Prints one diagnostic line
// ("Native render bounds …") to standard output first.
//
// Throws QuilFailure "无法渲染原生窗口。" when the image cannot be made (e.g. an empty view)
// and "无法保存原生窗口。" when it cannot be encoded; a failure to write the file comes
// through unchanged as the file system's own PlatformFailure.
void renderNativeView(QWidget *view, const QString &destination);

// The same rendering without the file: the 2× image, or a null image when it cannot be
// made. Lays the view out first.
QImage renderViewImage(QWidget *view);

// The diagnostic line renderNativeView prints, without the line feed.
QString nativeRenderDescription(const QWidget *view);
