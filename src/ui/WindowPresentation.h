#pragma once

class QWidget;

namespace velmora::ui {

// Centres `window` on the primary screen's available area, shows it, raises it and gives it the
// focus. Main thread.
void presentCentred(QWidget& window);

}  // namespace velmora::ui
