#include "ui/ThemeChoice.h"

namespace velmora::ui {

ThemeMode ThemeChoice::modeFor(const std::optional<QString>& storedText) {
    if (!storedText) return ThemeMode::system;
    if (*storedText == "Light") return ThemeMode::light;
    if (*storedText == "Dark") return ThemeMode::dark;
    return ThemeMode::system;
}

bool ThemeChoice::isDark(ThemeMode mode, bool desktopIsDark) {
    switch (mode) {
        case ThemeMode::light:
            return false;
        case ThemeMode::dark:
            return true;
        case ThemeMode::system:
            break;
    }
    return desktopIsDark;
}

bool ThemeChoice::desktopIsDark(std::optional<unsigned> portalColorScheme, int windowLightness, int textLightness) {
    if (portalColorScheme == 1u) return true;
    if (portalColorScheme == 2u) return false;
    return windowLightness < textLightness;
}

}  // namespace velmora::ui
