#pragma once

#include <QAbstractButton>

namespace velmora::ui {

// An on/off switch (Qt has none): a rounded track with a knob, green when on. Checkable; emits
// clicked(bool) when the user flips it and toggled(bool) on every change. Main thread.
class SwitchControl final : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchControl(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {48, 26}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmora::ui
