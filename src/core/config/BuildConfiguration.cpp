/*
 * Resolves the program's configured addresses and names: the two URLs come from the environment
 * when it gives a non-empty value and otherwise from constants of the build, while the other
 * settings are build constants alone.
 */
#include "core/config/BuildConfiguration.h"

#include <cstdlib>

#include "BuildSettings.h"

namespace velmora::config {
namespace {

std::string overridden(const char* variable, const char* built) {
    const char* value = std::getenv(variable);
    return value && value[0] != '\0' ? std::string(value) : std::string(built);
}

// Removes the whole run of slashes, so "a//" becomes "a" and "/" alone becomes an empty string.
std::string withoutTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

std::string accountFunctionsUrl() {
    return withoutTrailingSlashes(overridden("VELMORA_ACCOUNT_FUNCTIONS_URL", build::kAccountFunctionsUrl));
}

std::string websiteUrl() { return withoutTrailingSlashes(overridden("VELMORA_WEBSITE_URL", build::kWebsiteUrl)); }

std::string supportEmail() { return build::kSupportEmail; }

std::string storageDomain() { return build::kStorageDomain; }

std::string hostAlias() { return build::kHostAlias; }

}  // namespace velmora::config
