#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <map>
#include <optional>

namespace velmora::ui {

// The user's preference store: a per-user key-value store holding texts and booleans.
// Main thread only.
class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;
    // The stored value, or nothing when the key is absent.
    virtual std::optional<QVariant> value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
};

// QSettings("Velmora", "Velmora"): $XDG_CONFIG_HOME/Velmora/Velmora.conf on Linux, the user
// defaults on macOS.
class SettingsPreferenceStore final : public PreferenceStore {
public:
    SettingsPreferenceStore();
    std::optional<QVariant> value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;

private:
    mutable QSettings settings_;
};

// A store in memory, for tests and for runs that must not touch the user's preferences.
class MemoryPreferenceStore final : public PreferenceStore {
public:
    std::optional<QVariant> value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override { values_[key] = value; }

private:
    std::map<QString, QVariant> values_;
};

// The six user preferences: their keys, item lists, defaults and reading rules.
class Preferences {
public:
    static constexpr const char* kThemeMode = "velmora_theme_mode";
    static constexpr const char* kUploadSpeed = "velmora_upload_speed";
    static constexpr const char* kDriveIcon = "velmora_drive_icon";
    static constexpr const char* kAutoUpdate = "velmora_auto_update";
    static constexpr const char* kSendReports = "velmora_send_reports";
    static constexpr const char* kSpaceLimit = "velmora_space_limit";

    static QStringList themeModes() { return {"System", "Light", "Dark"}; }
    static QStringList uploadSpeeds() { return {"As fast as possible", "Limited", "Adaptive"}; }
    static QStringList driveIcons() { return {"Automatic", "Black", "White"}; }
    static QStringList spaceLimits() { return {"Automatic", "2 GB", "5 GB", "10 GB", "Custom..."}; }

    // `store` is borrowed and must outlive this.
    explicit Preferences(PreferenceStore& store) : store_(store) {}

    QString themeMode() const { return text(kThemeMode, "System"); }
    QString uploadSpeed() const { return text(kUploadSpeed, "As fast as possible"); }
    QString driveIcon() const { return text(kDriveIcon, "Automatic"); }
    QString spaceLimit() const { return text(kSpaceLimit, "Automatic"); }
    bool autoUpdate() const { return boolean(kAutoUpdate, true); }
    bool sendReports() const { return boolean(kSendReports, true); }

    void setText(const char* key, const QString& value) { store_.setValue(key, value); }
    void setBoolean(const char* key, bool value) { store_.setValue(key, value); }

    // A stored text, or `fallback` when nothing (or no text) is stored.
    QString text(const char* key, const QString& fallback) const;
    // A stored boolean: a real boolean, or exactly the text "true" or "false" (the form the INI
    // file keeps booleans in). Anything else counts as absent and gives `fallback`.
    bool boolean(const char* key, bool fallback) const;

private:
    PreferenceStore& store_;
};

}  // namespace velmora::ui
