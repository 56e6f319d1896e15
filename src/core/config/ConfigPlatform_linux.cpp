/*
 * Builds the default mount path from the user's runtime directory, and compares texts in their
 * canonical Unicode form through GLib.
 */
#include <glib.h>
#include <unistd.h>

#include <cstdlib>

#include "core/config/BuildConfiguration.h"
#include "core/config/ConfigPlatform.h"
#include "core/util/Text.h"

namespace velmora::config {

std::string defaultMountPath(std::uint16_t port) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && runtime[0] != '\0' ? runtime : "/run/user/" + std::to_string(::getuid());
    return base + "/gvfs/dav:host=" + hostAlias() + ",port=" + std::to_string(port) + ",ssl=false/Velmora";
}

bool canonicallyEqual(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (!text::isValidUtf8(a) || !text::isValidUtf8(b)) return false;
    // This mode decomposes without compatibility folding: "é" as one code point equals "e" plus a
    // combining accent, while the "ﬁ" ligature and "fi" stay different. Both results are owned
    // here and freed below.
    gchar* na = g_utf8_normalize(a.data(), static_cast<gssize>(a.size()), G_NORMALIZE_DEFAULT);
    gchar* nb = g_utf8_normalize(b.data(), static_cast<gssize>(b.size()), G_NORMALIZE_DEFAULT);
    bool equal = na && nb && std::string_view(na) == std::string_view(nb);
    g_free(na);
    g_free(nb);
    return equal;
}

}  // namespace velmora::config
