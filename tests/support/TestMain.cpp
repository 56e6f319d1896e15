/*
 * Provides the main() of the test program and the helpers that depend on it. Before any test runs,
 * main() creates a temporary folder and points HOME and the XDG variables below it; afterwards it
 * removes the folder unless VELMORA_KEEP_TEST_FILES is set. testRoot() and makeTempDirectory()
 * share the path that main() fills in.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "support/TestEnvironment.h"

namespace velmora::test {
namespace {
// The path is empty until main() assigns it, so static initialisers must not ask for test folders.
std::filesystem::path& root() {
    static std::filesystem::path path;
    return path;
}
}  // namespace

const std::filesystem::path& testRoot() { return root(); }

std::filesystem::path makeTempDirectory(const char* prefix) {
    // One counter serves all prefixes: "drive" and then "dir" give drive-0 and dir-1.
    static std::atomic<int> counter{0};
    auto dir = root() / (std::string(prefix) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    return dir;
}

namespace {
std::uint64_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // In a line such as "VmRSS:   2048 kB" stoull skips the blanks and stops at the unit, and 2048
    // * 1024 gives 2097152 bytes.
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
    return 0;
}
}  // namespace

std::uint64_t peakResidentBytes() { return statusBytes("VmHWM:"); }
std::uint64_t residentBytes() { return statusBytes("VmRSS:"); }

}  // namespace velmora::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in `pattern` itself.
    if (!::mkdtemp(pattern.data())) return 3;
    auto& root = velmora::test::root();
    root = pattern;
    auto set = [&](const char* name, const char* sub) {
        auto dir = root / sub;
        std::filesystem::create_directories(dir);
        ::setenv(name, dir.c_str(), 1);
    };
    set("HOME", "home");
    set("XDG_CONFIG_HOME", "home/.config");
    set("XDG_CACHE_HOME", "home/.cache");
    set("XDG_STATE_HOME", "home/.local/state");
    set("XDG_DATA_HOME", "home/.local/share");
    set("XDG_RUNTIME_DIR", "runtime");
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    int result = RUN_ALL_TESTS();
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so a failed clean-up leaves
    // the test result as it is.
    if (!std::getenv("VELMORA_KEEP_TEST_FILES")) std::filesystem::remove_all(root, ignored);
    return result;
}

namespace velmora::test {

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The port is
// free again once the socket is closed, so another process may take it before the caller does.
std::uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace velmora::test
