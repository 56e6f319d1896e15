#pragma once

#include <cstdint>
#include <filesystem>

namespace velmora::test {

// The temporary home of this test process. Every XDG_* variable and HOME point below it, so no
// test touches a developer's real files. Set up by the shared test main before any test runs.
const std::filesystem::path& testRoot();

// A fresh empty folder below testRoot(), unique per call.
std::filesystem::path makeTempDirectory(const char* prefix = "dir");

// A loopback TCP port nothing listens on right now.
std::uint16_t freeLoopbackPort();

// The most resident memory this process has had so far (VmHWM), in bytes; 0 when unknown.
std::uint64_t peakResidentBytes();
// The memory the process holds now.
std::uint64_t residentBytes();

}  // namespace velmora::test
