#pragma once

#include <filesystem>

namespace velmora::test {

// The temporary home of this test process. Every XDG_* variable and HOME point below it, so no
// test touches a developer's real files. Set up by the shared test main before any test runs.
const std::filesystem::path& testRoot();

// A fresh empty folder below testRoot(), unique per call.
std::filesystem::path makeTempDirectory(const char* prefix = "dir");

}  // namespace velmora::test
