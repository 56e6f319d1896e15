#pragma once

#include <QPalette>
#include <QString>
#include <functional>
#include <vector>

#include "ui/PreferenceStore.h"
#include "ui/ThemeChoice.h"

namespace velmora::ui {

// Keeps the light/dark/system choice ("velmora_theme_mode") and applies it: Fusion style with our
// own light or dark palette, or the desktop's palette for "System"; then every registered window
// restyles itself. Main thread; one per process, made by the entry point.
class AppearanceManager {
public:
    static constexpr const char* kKey = Preferences::kThemeMode;
    // Called with whether the windows are now dark.
    using WindowStyler = std::function<void(bool dark)>;

    // `store` is borrowed and must outlive this. Notes the palette the desktop gave (the
    // "System" fallback) before any theme is applied.
    explicit AppearanceManager(PreferenceStore& store);

    // The stored text, or "System" when nothing is stored.
    QString currentMode() const;
    // Stores `mode` and applies it.
    void setMode(const QString& mode);
    // Reads the stored mode and applies it to the application and to every window.
    void applyTheme();
    // Whether the last applyTheme() made the windows dark.
    bool isDark() const { return dark_; }

    void addWindow(WindowStyler styler) { windows_.push_back(std::move(styler)); }

    static QPalette lightPalette();
    static QPalette darkPalette();

private:
    bool desktopIsDark() const;

    PreferenceStore& store_;
    QPalette desktopPalette_;
    bool dark_ = false;
    std::vector<WindowStyler> windows_;
};

}  // namespace velmora::ui
