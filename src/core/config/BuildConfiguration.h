#pragma once

#include <string>

namespace velmora::config {

// The settings of the build (CMake cache variables of the same names), with the overrides the
// environment may give at run time for tests and headless use. Read on every call.

// VELMORA_ACCOUNT_FUNCTIONS_URL when set and non-empty, else the build's; trailing "/" removed so
// a function path can be appended.
std::string accountFunctionsUrl();
// VELMORA_WEBSITE_URL when set and non-empty, else the build's; trailing "/" removed.
std::string websiteUrl();
std::string supportEmail();
// Host suffix of the default S3 endpoint ("<accountId>.<storageDomain>").
std::string storageDomain();
// Host name in the volume URL; resolves to the loopback address.
std::string hostAlias();

}  // namespace velmora::config
