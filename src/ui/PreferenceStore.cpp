/*
 * Reads and writes the user's preferences through a store that hands back untyped values.
 * Preferences sits on top and decides which stored types count: a value of the wrong type is
 * treated like a missing one, so the reader gets its fallback rather than a converted value.
 */
#include "ui/PreferenceStore.h"

namespace velmora::ui {

SettingsPreferenceStore::SettingsPreferenceStore() : settings_("Velmora", "Velmora") {}

std::optional<QVariant> SettingsPreferenceStore::value(const QString& key) const {
    settings_.sync();  // another process (or an earlier run) may have changed the file
    if (!settings_.contains(key)) return std::nullopt;
    return settings_.value(key);
}

void SettingsPreferenceStore::setValue(const QString& key, const QVariant& value) {
    settings_.setValue(key, value);
    // Writes the change out at once instead of leaving it to a later turn of the event loop.
    settings_.sync();
}

std::optional<QVariant> MemoryPreferenceStore::value(const QString& key) const {
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

QString Preferences::text(const char* key, const QString& fallback) const {
    auto stored = store_.value(key);
    if (!stored || stored->typeId() != QMetaType::QString) return fallback;
    return stored->toString();
}

bool Preferences::boolean(const char* key, bool fallback) const {
    auto stored = store_.value(key);
    if (!stored) return fallback;
    if (stored->typeId() == QMetaType::Bool) return stored->toBool();
    // The match is exact, so "True" or "1" ends at the fallback.
    if (stored->typeId() == QMetaType::QString) {
        const QString textValue = stored->toString();
        if (textValue == "true") return true;
        if (textValue == "false") return false;
    }
    return fallback;
}

}  // namespace velmora::ui
