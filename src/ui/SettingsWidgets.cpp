/*
 * Helpers that make the fonts, labels, buttons and popups of the settings tabs in one style, and a
 * builder that stacks them into a card. The make functions return widgets that belong to nobody
 * until a layout places them. CardBuilder installs a vertical layout on its card and turns its two
 * colours into style text once, at construction, so a card built for one theme has to be built
 * again for another.
 */
#include "ui/SettingsWidgets.h"

#include <QApplication>

namespace velmora::ui::settings {

// Converts layout pixels to points: 13 becomes 13 * 72 / 96 = 9.75 points, which a 96-dpi screen
// draws 13 pixels high.
QFont systemFont(double size, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPointSizeF(size * 72.0 / 96.0);
    font.setWeight(weight);
    return font;
}

// Alpha goes in as an integer from 0 to 255, so a black with alpha 217 gives "rgba(0,0,0,217)".
QString cssColor(const QColor& color) {
    return QString("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alpha());
}

QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

QPushButton* makeButton(const QString& title, const QFont& font, int width, int height) {
    auto* button = new QPushButton(title);
    button->setFont(font);
    button->setFixedSize(width, height);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QComboBox* makePopup(const QStringList& items, int width) {
    auto* popup = new QComboBox;
    popup->addItems(items);
    popup->setFixedSize(width, 26);
    popup->setFont(systemFont(13));
    return popup;
}

// If neither text is among the items, the index stays -1 and the popup shows no selection. Setting
// the index emits no activated signal, so handlers for user choices don't run.
void selectTitle(QComboBox* popup, const QString& title, const QString& fallback) {
    int index = popup->findText(title, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) index = popup->findText(fallback, Qt::MatchExactly | Qt::MatchCaseSensitive);
    popup->setCurrentIndex(index);
}

// The card must not have a layout yet, as QWidget accepts just one.
CardBuilder::CardBuilder(QWidget* c, int x, const QColor& label, const QColor& secondary)
    : card(c), layout(new QVBoxLayout(c)), textX(x), labelCss("color:" + cssColor(label)),
      secondaryCss("color:" + cssColor(secondary)) {
    layout->setContentsMargins(textX, 8, 16, 8);
    layout->setSpacing(2);
}

void CardBuilder::title(const QString& text) {
    QLabel* label = makeLabel(text, systemFont(12, QFont::Bold));
    label->setStyleSheet(labelCss);
    layout->addWidget(label);
}

// The stretch between label and controls pushes the controls to the right edge. No entry of
// `controls` may be null, since each is shown without a test.
QHBoxLayout* CardBuilder::row(const QString& text, std::initializer_list<QWidget*> controls, double size) {
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    QLabel* label = makeLabel(text, systemFont(size));
    label->setStyleSheet(labelCss);
    line->addWidget(label);
    line->addStretch(1);
    for (QWidget* control : controls) {
        line->addWidget(control, 0, Qt::AlignVCenter);
        // An explicitly hidden widget stays hidden through a change of parent, so a control reused
        // from an earlier view has to be shown again.
        control->show();
    }
    layout->addLayout(line);
    return line;
}

void CardBuilder::rowWithWidget(QWidget* left, std::initializer_list<QWidget*> controls) {
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(left);
    left->show();
    line->addStretch(1);
    for (QWidget* control : controls) {
        line->addWidget(control, 0, Qt::AlignVCenter);
        control->show();
    }
    layout->addLayout(line);
}

QLabel* CardBuilder::help(const QString& text, double size) {
    QLabel* label = makeLabel(text, systemFont(size));
    label->setWordWrap(true);
    label->setStyleSheet(secondaryCss);
    layout->addWidget(label);
    return label;
}

}  // namespace velmora::ui::settings
