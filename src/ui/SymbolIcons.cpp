#include "ui/SymbolIcons.h"

#include <QFile>
#include <algorithm>
#include <QPainter>
#include <QSvgRenderer>

static void initialiseIconResources() { Q_INIT_RESOURCE(icons); }

namespace velmora::ui {
namespace {

QString resourcePath(const QString& name) {
    static const bool initialised = [] {
        initialiseIconResources();  // the resources live in a static library
        return true;
    }();
    (void)initialised;
    return ":/icons/" + name + ".svg";
}

QPixmap render(const QString& path, int size, qreal ratio) {
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) return {};
    const int pixels = static_cast<int>(size * ratio);
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

}  // namespace

bool SymbolIcons::has(const QString& name) { return QFile::exists(resourcePath(name)); }

QPixmap SymbolIcons::pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
    QPixmap glyph = render(resourcePath(name), size, devicePixelRatio);
    if (glyph.isNull()) return glyph;
    // Keep the glyph's shape, replace its dark parts by the colour; white details (the check in a
    // filled circle) stay white.
    QImage image = glyph.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const double colorAlpha = static_cast<double>(color.alpha()) / 255.0;
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = line[x];
            const int alpha = qAlpha(pixel);
            if (alpha == 0) continue;
            // Premultiplied: the white share of the pixel.
            const double whiteness = static_cast<double>(qGray(pixel)) / alpha;
            const double glyphShare = (1.0 - whiteness) * alpha / 255.0;
            const double whiteShare = whiteness * alpha / 255.0;
            const auto mix = [&](int channel) {
                return static_cast<int>(channel * colorAlpha * glyphShare + 255 * whiteShare);
            };
            const int outAlpha = static_cast<int>(255 * (glyphShare * colorAlpha + whiteShare));
            line[x] = qRgba(std::min(mix(color.red()), outAlpha), std::min(mix(color.green()), outAlpha),
                            std::min(mix(color.blue()), outAlpha), outAlpha);
        }
    }
    QPixmap tinted = QPixmap::fromImage(image);
    tinted.setDevicePixelRatio(devicePixelRatio);
    return tinted;
}

QIcon SymbolIcons::icon(const QString& name, const QColor& color) {
    QIcon result;
    for (int size : {16, 24, 32}) {
        QPixmap pm = pixmap(name, size, color, 2.0);
        if (!pm.isNull()) result.addPixmap(pm);
    }
    return result;
}

QIcon SymbolIcons::statusIcon(const QString& name) {
    QIcon result;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pm = render(resourcePath("tray." + name), size, 1.0);
        if (!pm.isNull()) result.addPixmap(pm);
    }
    return result;
}

}  // namespace velmora::ui
