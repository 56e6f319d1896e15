/*
 * Turns the stored mode into one dark-or-light decision and pushes it through the application.
 * applyTheme() reads the store, weighs the mode against the desktop's own look, sets style and
 * palette, and then runs the window stylers with the result. The desktop's look comes from the
 * portal's answer and from the palette captured at construction. Adding a window does not style
 * it, so stylers are registered before the first applyTheme() or wait for the next one.
 */
#include "ui/AppearanceManager.h"

#include <QApplication>
#include <QProcess>
#include <QStyleFactory>

namespace velmora::ui {
namespace {

// The desktop portal's colour-scheme setting (org.freedesktop.appearance), read once through the
// session bus's command-line client; nothing when there is no portal or no answer in time.
std::optional<unsigned> portalColorScheme() {
#ifdef __APPLE__
    return std::nullopt;
#else
    // The static runs the query on the first call and keeps its result, even an empty one, for the
    // life of the process; a later change of the desktop's setting is not seen.
    static const std::optional<unsigned> scheme = []() -> std::optional<unsigned> {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return std::nullopt;
        QProcess gdbus;
        gdbus.start("gdbus", {"call", "--session", "--timeout", "1", "--dest", "org.freedesktop.portal.Desktop",
                              "--object-path", "/org/freedesktop/portal/desktop", "--method",
                              "org.freedesktop.portal.Settings.Read", "org.freedesktop.appearance", "color-scheme"});
        // The caller blocks here, so the wait is bounded. gdbus gives up after its own 1 second,
        // before the 1500 ms run out. A gdbus that is not installed also ends in this branch, and
        // the kill and short wait end one that is still running before QProcess is destroyed.
        if (!gdbus.waitForFinished(1500) || gdbus.exitCode() != 0) {
            gdbus.kill();
            gdbus.waitForFinished(200);
            return std::nullopt;
        }
        // The answer looks like "(<<uint32 1>>,)".
        const QString out = QString::fromUtf8(gdbus.readAllStandardOutput());
        const qsizetype at = out.indexOf("uint32 ");
        if (at < 0) return std::nullopt;
        bool ok = false;
        // "uint32 " is 7 characters long: in "(<<uint32 1>>,)" it is found at 3, so the digit is
        // read at 10 and gives 1. Only one digit is taken; if the text ends there, toUInt fails
        // and there is no answer.
        const unsigned value = out.mid(at + 7, 1).toUInt(&ok);
        if (!ok) return std::nullopt;
        return value;
    }();
    return scheme;
#endif
}

}  // namespace

// Needs a live QApplication. The copy matters because applyTheme() replaces the application's
// palette: reading that one later would measure our own colours instead of the desktop's.
AppearanceManager::AppearanceManager(PreferenceStore& store) : store_(store), desktopPalette_(QApplication::palette()) {}

QString AppearanceManager::currentMode() const {
    auto stored = store_.value(kKey);
    if (!stored) return "System";
    return stored->toString();
}

void AppearanceManager::setMode(const QString& mode) {
    // Stored first, because applyTheme() reads the mode back from the store.
    store_.setValue(kKey, mode);
    applyTheme();
}

bool AppearanceManager::desktopIsDark() const {
    return ThemeChoice::desktopIsDark(portalColorScheme(), desktopPalette_.color(QPalette::Window).lightness(),
                                      desktopPalette_.color(QPalette::WindowText).lightness());
}

void AppearanceManager::applyTheme() {
    auto stored = store_.value(kKey);
    const ThemeMode mode = ThemeChoice::modeFor(stored ? std::optional<QString>(stored->toString()) : std::nullopt);
    // desktopIsDark() is evaluated for a fixed light or dark mode too, so the first call can wait
    // for the portal whatever the mode.
    dark_ = ThemeChoice::isDark(mode, desktopIsDark());
    // QApplication takes ownership of the style. It is set before the palette so that the palette
    // chosen below has the last word.
    if (auto* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
    // The desktop's palette counts as dark when its window is darker than its text, and is used
    // only if that agrees with dark_. With dark_ true, window lightness 240 and text 0, 240 < 0 is
    // false, so the two disagree and darkPalette() is used.
    if (mode == ThemeMode::system && dark_ == (desktopPalette_.color(QPalette::Window).lightness() <
                                               desktopPalette_.color(QPalette::WindowText).lightness())) {
        QApplication::setPalette(desktopPalette_);  // the desktop's own palette already fits
    } else {
        QApplication::setPalette(dark_ ? darkPalette() : lightPalette());
    }
    // Last, so that the stylers find the new style, palette and dark_ in place.
    for (const auto& styler : windows_) styler(dark_);
}

QPalette AppearanceManager::lightPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(242, 242, 247));
    // The fourth number is alpha: 217 of 255 is about 85 % opaque, and the 64 used below about 25
    // %.
    p.setColor(QPalette::WindowText, QColor(0, 0, 0, 217));
    p.setColor(QPalette::Base, QColor(255, 255, 255));
    p.setColor(QPalette::AlternateBase, QColor(245, 245, 247));
    p.setColor(QPalette::Text, QColor(29, 29, 31));
    p.setColor(QPalette::Button, QColor(255, 255, 255));
    p.setColor(QPalette::ButtonText, QColor(29, 29, 31));
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 64));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(255, 255, 255));
    p.setColor(QPalette::ToolTipText, QColor(29, 29, 31));
    p.setColor(QPalette::Light, QColor(255, 255, 255));
    p.setColor(QPalette::Midlight, QColor(230, 230, 235));
    p.setColor(QPalette::Mid, QColor(200, 200, 205));
    p.setColor(QPalette::Dark, QColor(160, 160, 165));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 80));
    // setColor without a group writes all groups, so the Disabled colours must follow the general
    // ones or be overwritten.
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0, 0, 0, 64));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0, 0, 0, 64));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0, 0, 0, 64));
    return p;
}

// Sets the same roles as lightPalette(); a role added to only one of them would be left at its
// default in the other theme.
QPalette AppearanceManager::darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(28, 28, 31));
    p.setColor(QPalette::WindowText, QColor(255, 255, 255, 217));
    p.setColor(QPalette::Base, QColor(40, 40, 43));
    p.setColor(QPalette::AlternateBase, QColor(48, 48, 52));
    p.setColor(QPalette::Text, QColor(235, 235, 240));
    p.setColor(QPalette::Button, QColor(58, 58, 62));
    p.setColor(QPalette::ButtonText, QColor(235, 235, 240));
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 64));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(48, 48, 52));
    p.setColor(QPalette::ToolTipText, QColor(235, 235, 240));
    p.setColor(QPalette::Light, QColor(80, 80, 85));
    p.setColor(QPalette::Midlight, QColor(66, 66, 70));
    p.setColor(QPalette::Mid, QColor(50, 50, 54));
    p.setColor(QPalette::Dark, QColor(20, 20, 22));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 160));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 64));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(255, 255, 255, 64));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 64));
    return p;
}

}  // namespace velmora::ui
