#pragma once

#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <initializer_list>

// The building blocks the settings tabs share: fonts, labels, buttons, popups and the rows of a
// card. Main thread only.
namespace velmora::ui::settings {

constexpr int kTabWidth = 520;
constexpr int kCardX = 20;
constexpr int kCardWidth = 480;

// Sizes are given in points of a 72-dpi layout; on screen one point is one pixel.
QFont systemFont(double size, QFont::Weight weight = QFont::Normal);
QString cssColor(const QColor& color);
QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent = nullptr);
QPushButton* makeButton(const QString& title, const QFont& font, int width, int height);
QComboBox* makePopup(const QStringList& items, int width);
// Selects the item `title`, or `fallback` when no item has that text.
void selectTitle(QComboBox* popup, const QString& title, const QString& fallback);

// Fills a card top-down: titles, rows of text with controls on the right, and help text.
struct CardBuilder {
    QWidget* card;
    QVBoxLayout* layout;
    int textX;
    QString labelCss;
    QString secondaryCss;

    CardBuilder(QWidget* c, int x, const QColor& label, const QColor& secondary);
    void title(const QString& text);
    // A row: text on the left, controls on the right.
    QHBoxLayout* row(const QString& text, std::initializer_list<QWidget*> controls, double size = 13);
    void rowWithWidget(QWidget* left, std::initializer_list<QWidget*> controls);
    QLabel* help(const QString& text, double size);
    void stretch() { layout->addStretch(1); }
};

}  // namespace velmora::ui::settings
