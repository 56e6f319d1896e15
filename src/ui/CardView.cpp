/*
 * Paints a translucent rounded rectangle whose colours follow from a flag fixed at construction,
 * so a theme change needs a new card.
 */
#include "ui/CardView.h"

#include <QPainter>

namespace velmora::ui {

CardView::CardView(bool dark, QWidget* parent) : QWidget(parent), dark_(dark) {}

void CardView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor fill = dark_ ? QColor::fromRgbF(1, 1, 1, 0.05f) : QColor::fromRgbF(1, 1, 1, 0.85f);
    const QColor border = dark_ ? QColor::fromRgbF(1, 1, 1, 0.08f) : QColor::fromRgbF(0, 0, 0, 0.12f);
    painter.setPen(QPen(border, 0.5));
    painter.setBrush(fill);
    // The 0.5-wide pen is centred on the outline, so insetting by half of it, 0.25, keeps the
    // border inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 10, 10);
}

}  // namespace velmora::ui
