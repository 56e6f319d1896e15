// The GVfs mount against the real desktop services: a private D-Bus session bus of this test
// process (so no user's session is touched), gvfsd with its FUSE view under the test's
// XDG_RUNTIME_DIR, and our WebDAVServer on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/mount/MountManager.h"
#include "app/mount/ThreadSleeper.h"
#include "app/process/PosixProcessRunner.h"
#include "core/http/RequestDispatcher.h"
#include "core/webdav/WebDAVDispatcher.h"
#include "core/http/WebDAVServer.h"
#include "support/TestEnvironment.h"

namespace velmora::mount {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Just enough WebDAV for GVfs to mount: OPTIONS, and PROPFIND of the empty /Velmora folder and,
// as the drive's server does, of the server's root (so GVfs mounts the root, as it does the drive).
class EmptyFolderDispatcher final : public http::RequestDispatcher {
public:
    void processRequest(http::HttpConnection& connection, http::HttpRequest request) override {
        // A client may ask for the folder with or without the final slash, and both get the same
        // answer.
        const bool base = request.path == "/Velmora" || request.path == "/Velmora/";
        const bool root = request.path == "/";
        if (request.method == "OPTIONS") {
            connection.sendResponse("200 OK", {{"DAV", "1, 2"}, {"Allow", "OPTIONS, PROPFIND"}});
        } else if (request.method == "PROPFIND" && (base || root)) {
            // One response entry describes the requested folder itself as a collection. No
            // children follow, whatever depth the client asks for, which makes the folder empty.
            connection.sendResponse("207 Multi-Status", {{"Content-Type", "application/xml; charset=utf-8"}},
                                    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">"
                                    "<D:response><D:href>" +
                                        std::string(root ? "/" : "/Velmora/") +
                                        "</D:href><D:propstat><D:prop><D:resourcetype>"
                                        "<D:collection/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                                        "</D:propstat></D:response></D:multistatus>");
        } else {
            // Covers other paths as well as other methods, so reading or writing files fails here.
            connection.sendResponse("404 Not Found");
        }
    }
};

// Looks the path up in the kernel's mount table, by exact text. Unlike a check of the directory
// itself, this does not touch a FUSE mount whose daemon may be gone. An unreadable table gives
// false.
bool isMountPoint(const fs::path& path) {
    std::ifstream mounts("/proc/mounts");
    std::string device;
    std::string mountPoint;
    std::string rest;
    // Takes the first two fields of a line and lets getline swallow the rest, so the next round
    // starts at a new device name.
    while (mounts >> device >> mountPoint && std::getline(mounts, rest)) {
        if (mountPoint == path.string()) return true;
    }
    return false;
}

class RealGvfs : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/gio", "/usr/bin/dbus-daemon", "/usr/libexec/gvfsd-dav", "/dev/fuse"}) {
            // Leaves SetUp with busPid still 0, which TearDown takes as the sign that there is
            // nothing to stop.
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs GVfs)";
        }
        process::RunOptions options;
        options.timeout = 20s;
        // With --fork the command returns while the bus goes on in the background. It prints the
        // address and then the pid to standard output, in the order they are read below.
        auto bus = runner.run("dbus-daemon",
                              {"--session", "--fork", "--nopidfile", "--print-address=1", "--print-pid=1"}, options);
        ASSERT_TRUE(bus.ok()) << bus.error().description;
        ASSERT_EQ(bus->exitStatus, 0) << bus->standardError;
        std::istringstream lines(bus->standardOutput);
        std::string address;
        std::getline(lines, address);
        // Read before the address is checked, so TearDown can stop the daemon even if that check
        // fails.
        lines >> busPid;
        ASSERT_FALSE(address.empty());
        ASSERT_GT(busPid, 0);
        // Kept for TearDown. The bus address is then set in this process's environment, from which
        // the gio commands and the services they start inherit it.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) oldAddress = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        desktop = test::makeTempDirectory("desktop");
        mountOptions = MountManager::defaultOptions();
        // Must agree with the server's host alias in startServer() and with the name given to
        // defaultMountPath() in the test.
        mountOptions.hostAlias = "localhost";
        mountOptions.desktopDirectory = desktop;
        // Four checks with steps of 250 ms wait about one second in total, apart from the time the
        // tools take.
        mountOptions.appearanceChecks = 4;
        mountOptions.waitStep = 250ms;
        mountOptions.mountTimeout = 20s;
        mountOptions.toolTimeout = 20s;
    }

    void TearDown() override {
        // No bus was started. Going on would be harmful, since kill() with pid 0 signals the
        // test's whole process group.
        if (busPid <= 0) return;
        // Unmounts while the server and the bus still run, because gio needs the bus and the
        // server may be asked. The result is dropped, as the test may have unmounted already.
        if (manager) (void)manager->unmount();
        server.reset();
        ::kill(busPid, SIGTERM);  // gvfsd and its FUSE daemon leave with their bus
        const fs::path fuseRoot = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "gvfs";
        // Waits up to 100 times 50 ms, five seconds, for the FUSE view to go by itself once the
        // bus has ended.
        for (int i = 0; i < 100 && isMountPoint(fuseRoot); ++i) std::this_thread::sleep_for(50ms);
        // The last resort is a lazy unmount, which detaches the view even if something still holds
        // it open.
        if (isMountPoint(fuseRoot)) (void)runner.run("fusermount3", {"-u", "-z", fuseRoot.string()});
        // Empty means there was no earlier address, so the variable is removed instead of being
        // set to an empty text.
        if (oldAddress.empty()) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        } else {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress.c_str(), 1);
        }
    }

    std::uint16_t startServer(std::shared_ptr<http::RequestDispatcher> dispatcher) {
        http::WebDAVServer::Options options;
        options.hostAliases = {"localhost"};
        options.spoolDirectory = test::makeTempDirectory("spool");
        // Port 0 lets the system choose a free port, so the real number is known only after
        // start().
        server = std::make_unique<http::WebDAVServer>(0, std::move(dispatcher), options);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(server->start().ok());
        return server->boundPort();
    }

    MountManager& makeManager() {
        // Held by the fixture so that TearDown can unmount even when an assertion ends the test
        // early. Change mountOptions before this call.
        manager = std::make_unique<MountManager>(runner, sleeper, mountOptions);
        return *manager;
    }

    // The runner and the sleeper are declared before the manager that works with them, so they are
    // destroyed after it.
    process::PosixProcessRunner runner;
    ThreadSleeper sleeper;
    MountOptions mountOptions;
    fs::path desktop;
    pid_t busPid = 0;
    std::string oldAddress;
    std::unique_ptr<http::WebDAVServer> server;
    std::unique_ptr<MountManager> manager;
};

TEST_F(RealGvfs, MountsARealDavServerAtItsFusePathAndUnmountsIt) {
    std::uint16_t port = startServer(std::make_shared<EmptyFolderDispatcher>());
    MountManager& mounts = makeManager();
    Status status = mounts.mount(port);
    ASSERT_TRUE(status.ok()) << status.error().description;

    auto volume = mounts.getMountedVolumePath();
    ASSERT_TRUE(volume.has_value());
    // The path GVfs really made is compared with the one computed from host and port, which ties
    // that naming rule to the installed GVfs.
    EXPECT_EQ(*volume, MountManager::defaultMountPath("localhost", port));
    EXPECT_TRUE(fs::is_directory(*volume));
    EXPECT_EQ(fs::read_symlink(desktop / "Velmora-Drive"), *volume);

    ASSERT_TRUE(mounts.unmount().ok());
    // Asks the real services again after the unmount, so a mount left behind would show here.
    EXPECT_FALSE(mounts.isMounted());
    EXPECT_EQ(fs::symlink_status(desktop / "Velmora-Drive").type(), fs::file_type::not_found);
}

TEST_F(RealGvfs, ServerThatCannotListTheFolderGivesAMountErrorNotAHang) {
    // The bare dispatcher answers OPTIONS but not PROPFIND.
    std::uint16_t port = startServer(std::make_shared<webdav::WebDAVDispatcher>());
    MountManager& mounts = makeManager();
    Status status = mounts.mount(port);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().domain, kErrorDomain);
    // Which code comes back is left open. The test asks for the mount error domain and some text
    // to show the user.
    EXPECT_FALSE(status.error().description.empty());
    EXPECT_FALSE(mounts.isMounted());
    EXPECT_EQ(fs::symlink_status(desktop / "Velmora-Drive").type(), fs::file_type::not_found);
}

TEST_F(RealGvfs, PortWithoutAServerGivesTheConnectionError) {
    std::uint16_t port = startServer(std::make_shared<webdav::WebDAVDispatcher>());
    // The port was really bound a moment ago, so it is a valid number with nothing listening any
    // more.
    server->stop();
    server.reset();
    MountManager& mounts = makeManager();
    Status status = mounts.mount(port);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kVolumeNotFound);
    // The reason comes from the real gio output, the counterpart of the scripted refusal in the
    // fake GVfs.
    EXPECT_NE(status.error().description.find("refused"), std::string::npos) << status.error().description;
}

}  // namespace
}  // namespace velmora::mount
