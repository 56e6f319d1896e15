#pragma once

#include <QString>
#include <optional>

namespace velmora::ui {

enum class ThemeMode { system, light, dark };

// The stored theme text and what it means. Any thread.
class ThemeChoice {
public:
    // "Light" and "Dark" (exactly, case-sensitive) force that theme; "System", any other text and
    // nothing stored follow the desktop.
    static ThemeMode modeFor(const std::optional<QString>& storedText);
    // Whether the windows are drawn dark: forced by the mode, or the desktop's scheme for
    // `system`.
    static bool isDark(ThemeMode mode, bool desktopIsDark);
    // The desktop's scheme from the desktop portal's "color-scheme" value (0 no preference,
    // 1 prefer dark, 2 prefer light), falling back to the palette the desktop gave (dark when its
    // window colour is darker than its text colour) when the portal gave no preference.
    static bool desktopIsDark(std::optional<unsigned> portalColorScheme, int windowLightness, int textLightness);
};

}  // namespace velmora::ui
