#pragma once

#include <QWidget>

namespace velmora::ui {

// A rounded card behind a group of settings rows: radius 10, hairline border; white at 85 % on a
// light window, white at 5 % on a dark one. Main thread.
class CardView final : public QWidget {
    Q_OBJECT
public:
    CardView(bool dark, QWidget* parent);
    bool isDark() const { return dark_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool dark_;
};

}  // namespace velmora::ui
