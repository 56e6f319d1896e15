#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace velmora::ui {

// Our own icons in the resources, named after the symbols they stand for. Glyphs are drawn in
// one colour (black in the file) and tinted on the way out. Main thread.
class SymbolIcons {
public:
    // True when the resource exists.
    static bool has(const QString& name);
    // The glyph tinted with `color`, at `size` logical pixels (null pixmap for an unknown name).
    static QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 2.0);
    static QIcon icon(const QString& name, const QColor& color);
    // A status item icon, in its own colours.
    static QIcon statusIcon(const QString& name);
};

}  // namespace velmora::ui
