/*
 * Checks the command lines built for mounting and unmounting the drive on macOS and through GVfs,
 * and the lookup of the user's desktop folder. The command tests run no program: they compare the
 * returned Command, a program plus its argument list, with a literal, so a changed flag or
 * argument order fails here. The desktop test does change the process: it points HOME and the XDG
 * variables at a temporary folder through ScopedEnvironment.
 */
#include "app/mount/MountCommands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/TestEnvironment.h"

namespace velmora::mount {
namespace {

TEST(MacMountCommands, AreTheFixedProgramsAndArguments) {
    EXPECT_EQ(macos::volumeUrl("localhost", 9876), "http://localhost:9876/Velmora");
    EXPECT_EQ(macos::listMounts(), (Command{"/sbin/mount", {}}));
    EXPECT_EQ(macos::mountVolume("localhost", 9876),
              (Command{"/usr/bin/osascript",
                       {"-e", "tell application \"Finder\" to mount volume \"http://localhost:9876/Velmora\""}}));
    EXPECT_EQ(macos::forceUnmount("/Volumes/Velmora"),
              (Command{"/usr/sbin/diskutil", {"unmount", "force", "/Volumes/Velmora"}}));
    EXPECT_EQ(macos::unmountLegacyMountPoint(),
              (Command{"/usr/sbin/diskutil", {"unmount", "force", "/Volumes/127.0.0.1"}}));
    EXPECT_EQ(macos::markCustomIcon("/Volumes/Velmora"),
              (Command{"/usr/bin/SetFile", {"-a", "C", "/Volumes/Velmora"}}));
}

// The host becomes part of an AppleScript string literal, so a quote in it must come out as \" and
// a backslash as \\. Were the trailing backslash of this alias left single, it would combine with
// the colon that follows it.
TEST(MacMountCommands, QuotesInTheHostAliasCannotEndTheScriptString) {
    EXPECT_EQ(macos::mountScript("evil\" & do shell script \"x\\", 1),
              "tell application \"Finder\" to mount volume "
              "\"http://evil\\\" & do shell script \\\"x\\\\:1/Velmora\"");
}

TEST(GvfsMountCommands, AreGioWithTheDavUrl) {
    EXPECT_EQ(gvfs::volumeUrl("localhost", 9876), "dav://localhost:9876/Velmora");
    // A bare IPv6 address gains brackets so that its colons are not mixed up with the port
    // separator; one that already has them is left alone.
    EXPECT_EQ(gvfs::volumeUrl("::1", 80), "dav://[::1]:80/Velmora");
    EXPECT_EQ(gvfs::volumeUrl("[::1]", 80), "dav://[::1]:80/Velmora");
    const std::string url = "dav://localhost:9876/Velmora";
    EXPECT_EQ(gvfs::mount(url), (Command{"gio", {"mount", url}}));
    EXPECT_EQ(gvfs::listMounts(), (Command{"gio", {"mount", "-l"}}));
    EXPECT_EQ(gvfs::info(url), (Command{"gio", {"info", url}}));
    EXPECT_EQ(gvfs::unmount(url), (Command{"gio", {"mount", "-u", url}}));
    EXPECT_EQ(gvfs::forceUnmount(url), (Command{"gio", {"mount", "-u", "-f", url}}));
    // The icon path becomes a file URI: a space turns into %20 and é into its two UTF-8 bytes,
    // %C3%A9, while the slashes stay.
    EXPECT_EQ(gvfs::setCustomIcon("/run/user/1/gvfs/x", "/usr/share/icons/My Icon é.svg"),
              (Command{"gio",
                       {"set", "/run/user/1/gvfs/x", "metadata::custom-icon",
                        "file:///usr/share/icons/My%20Icon%20%C3%A9.svg"}}));
}

// Sets an environment variable for the scope of one test.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string first, because the setenv or unsetenv below may invalidate the
        // pointer from getenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UserDesktopDirectory, FollowsTheXdgUserDirsAndFallsBackToDesktopInHome) {
    auto home = test::makeTempDirectory("home");
    auto config = home / ".config";
    std::filesystem::create_directories(config);
    ScopedEnvironment homeVariable("HOME", home.string());
    ScopedEnvironment configVariable("XDG_CONFIG_HOME", config.string());
    ScopedEnvironment desktopVariable("XDG_DESKTOP_DIR", std::nullopt);

    struct Case {
        const char* userDirs;  // nullptr: no file
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {nullptr, home / "Desktop"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home / "Schreibtisch"},
        {"XDG_DESKTOP_DIR=\"/srv/desk\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME/\"\n", home / "Desktop"},  // no desktop folder of its own
        {"XDG_DESKTOP_DIR=relative\n", home / "Desktop"},
    };
    for (const auto& c : cases) {
        // Removing the file first makes nullptr mean "no file" wherever that case stands in the
        // table.
        std::filesystem::remove(config / "user-dirs.dirs");
        if (c.userDirs) std::ofstream(config / "user-dirs.dirs") << c.userDirs;
        EXPECT_EQ(userDesktopDirectory(), c.expected) << (c.userDirs ? c.userDirs : "(no file)");
    }

    // Saves the unset state made by desktopVariable and is destroyed before it, so the nested
    // changes unwind in the right order.
    ScopedEnvironment fromEnvironment("XDG_DESKTOP_DIR", "/home/anna/Bureau");
    EXPECT_EQ(userDesktopDirectory(), "/home/anna/Bureau");
}

}  // namespace
}  // namespace velmora::mount
