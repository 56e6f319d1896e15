/*
 * Feeds fixed text to the parsers that read the output of the mount tools and compares what they
 * extract. The macOS parser yields at most one mount point, the GVfs list parser yields drive URLs
 * that can be narrowed by host alias and port, and two more read a local path and an error reason
 * out of gio output. No tool is run, so the tests need neither a mounted drive nor a particular
 * platform. Most cases sit in tables whose name or input is printed on failure.
 */
#include "app/mount/MountListing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::mount {
namespace {

// Recorded from macOS 14 with the drive mounted (other volumes as a user's machine has them).
constexpr const char* kMacListing =
    "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
    "devfs on /dev (devfs, local, nobrowse)\n"
    "/dev/disk3s6 on /System/Volumes/VM (apfs, local, noexec, journaled, noatime, nobrowse)\n"
    "/dev/disk3s5 on /System/Volumes/Data (apfs, local, journaled, nobrowse, protect)\n"
    "map auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)\n"
    "http://localhost:9876/Velmora on /Volumes/Velmora (webdav, nodev, noexec, nosuid, mounted by anna)\n";

// The parser goes through the listing line by line and answers with the first line that has one of
// its markers and also yields a path. The path is what stands between the first " on " and the
// next " on " or the options in parentheses, with blanks trimmed. So "/Volumes/Velmora on Tour"
// gives just "/Volumes/Velmora".
TEST(MacMountListing, FindsTheDrivesMountPoint) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> expected;
    };
    // Several cases pair a line that must be passed over with a good one after it, which shows
    // that a failed candidate doesn't end the search. In the last case two bytes that are not
    // UTF-8 discard the whole output, including the good line before them.
    const std::vector<Case> cases = {
        {"recorded listing", kMacListing, "/Volumes/Velmora"},
        {"nothing of ours", "/dev/disk3s1s1 on / (apfs, local)\ndevfs on /dev (devfs, local)\n", std::nullopt},
        {"empty output", "", std::nullopt},
        {"marker line without ' on ' is passed over",
         "Velmora cache without a mount point\nhttp://localhost:9876/Velmora on /Volumes/Velmora (webdav)\n",
         "/Volumes/Velmora"},
        {"mount point containing ' on ' is cut there",
         "http://localhost:9876/Velmora on /Volumes/Velmora on Tour (webdav, nodev)\n", "/Volumes/Velmora"},
        {"legacy volume named after the host", "http://127.0.0.1:9876/ on /Volumes/127.0.0.1 (webdav)\n",
         "/Volumes/127.0.0.1"},
        {"first candidate wins", "http://127.0.0.1:1/ on /Volumes/A (webdav)\nlocalhost on /Volumes/B (x)\n",
         "/Volumes/A"},
        {"spaces and tabs trimmed, no options", "http://localhost:9876/Velmora on \t /Volumes/Velmora \t\n",
         "/Volumes/Velmora"},
        {"markers are case-sensitive", "http://LOCALHOST:9876/velmora on /Volumes/x (webdav)\n", std::nullopt},
        {"candidate that leaves no path is passed over",
         "localhost on  (webdav)\nhttp://localhost:9876/Velmora on /Volumes/Velmora (webdav)\n", "/Volumes/Velmora"},
        {"no final line feed", "http://localhost:9876/Velmora on /Volumes/Velmora (webdav)", "/Volumes/Velmora"},
        {"output that is not UTF-8 counts as empty",
         std::string("http://localhost:9876/Velmora on /Volumes/Velmora (webdav)\n\xff\xfe\n"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(findDriveInMountListing(c.output), c.expected) << c.name;
    }
}

// Recorded from `gio mount -l` on Debian 12 (GVfs 1.50) with several mounts.
constexpr const char* kGioList =
    "Drive(0): QEMU HARDDISK\n"
    "  Type: GProxyDrive (GProxyVolumeMonitorUDisks2)\n"
    "Mount(0): anna on files.example.org -> sftp://anna@files.example.org/\n"
    "  Type: GDaemonMount\n"
    "Mount(1): localhost:8080 -> dav://localhost:8080/photos\n"
    "  Type: GDaemonMount\n"
    "Mount(2): Velmora on nas -> dav://nas.example.org/Velmora\n"
    "  Type: GDaemonMount\n"
    "Mount(3): localhost:9876 -> dav://localhost:9876/Velmora\n"
    "  Type: GDaemonMount\n";

// Results are normalised to scheme, host, port and the drive's folder. A mount of the server's
// root gets "/Velmora" appended, a trailing slash is dropped, and a URL already found is not
// listed again. The scheme and the spelling of the host are kept as gio printed them.
TEST(GioMountList, FindsLoopbackDavMountsThatServeTheDrive) {
    struct Case {
        const char* name;
        std::string output;
        std::string alias;
        std::vector<std::string> expected;
    };
    // In the case with repeats, four mounts give two URLs: the third equals the first once its
    // slash is dropped, and the fourth is a folder below the drive, which doesn't count. In the
    // recorded listing, Mount(2) has the right folder but a host that is neither loopback nor the
    // alias.
    const std::vector<Case> cases = {
        {"recorded listing", kGioList, "localhost", {"dav://localhost:9876/Velmora"}},
        {"nothing mounted", "", "localhost", {}},
        {"mount of the server's root, as GVfs lists the drive",
         "Mount(0): localhost:18766 -> dav://localhost:18766/\n  Type: GDaemonMount\n",
         "localhost",
         {"dav://localhost:18766/Velmora"}},
        {"loopback address, davs, IPv6 and repeats",
         "Mount(0): a -> dav://127.0.0.1:1/Velmora\nMount(1): b -> davs://[::1]:2/Velmora/\n"
         "Mount(2): c -> dav://127.0.0.1:1/Velmora/\nMount(3): d -> dav://127.0.0.1:1/Velmora/sub\n",
         "localhost",
         {"dav://127.0.0.1:1/Velmora", "davs://[::1]:2/Velmora"}},
        {"host alias of the build, any case",
         "Mount(0): x -> dav://Drive.Velmora.Test:9876/Velmora\n",
         "drive.velmora.test",
         {"dav://Drive.Velmora.Test:9876/Velmora"}},
        {"mount indented under a volume",
         "Volume(0): v\n  Mount(0): v -> dav://localhost:9876/Velmora\n",
         "localhost",
         {"dav://localhost:9876/Velmora"}},
        {"other schemes and folders are not the drive",
         "Mount(0): x -> http://localhost:9876/Velmora\nMount(1): y -> dav://localhost:9876/Velmorax\n"
         "Mount(2): z -> dav://localhost:9876/other/Velmora\n",
         "localhost",
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(findDriveUrlsInGioMountList(c.output, c.alias), c.expected) << c.name;
    }
}

// A URL without a port counts as being on its scheme's default, 80 for dav and 443 for davs, yet
// is returned without a port. The number is compared as a whole, so 98760 is no match for 9876.
TEST(GioMountList, WithAPortFindsOnlyMountsOnThatPort) {
    const std::string listing =
        "Mount(0): a -> dav://localhost:9876/Velmora\nMount(1): b -> dav://localhost:5555/Velmora\n"
        "Mount(2): c -> dav://[::1]:9876/Velmora\nMount(3): d -> dav://localhost/Velmora\n"
        "Mount(4): e -> davs://localhost/Velmora\nMount(5): f -> dav://localhost:98760/Velmora\n";
    struct Case {
        std::uint16_t port;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {9876, {"dav://localhost:9876/Velmora", "dav://[::1]:9876/Velmora"}},
        {5555, {"dav://localhost:5555/Velmora"}},
        {80, {"dav://localhost/Velmora"}},
        {443, {"davs://localhost/Velmora"}},
        {1234, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(findDriveUrlsInGioMountList(listing, "localhost", c.port), c.expected) << c.port;
    }
}

TEST(GioInfo, ReadsTheLocalPathLine) {
    // Recorded from `gio info` of a mounted drive.
    const std::string recorded =
        "display name: Velmora\n"
        "name: Velmora\n"
        "type: directory\n"
        "uri: dav://localhost:9876/Velmora\n"
        "local path: /run/user/1000/gvfs/dav:host=localhost,port=9876,ssl=false,prefix=%2FVelmora\n"
        "unix mount: gvfsd-fuse /run/user/1000/gvfs fuse.gvfsd-fuse rw,nosuid,nodev,relatime,user_id=1000\n"
        "attributes:\n"
        "  standard::type: 2\n";
    // The value is returned as printed: the %2F in the prefix is part of the real folder name in
    // the GVfs mount and must not be decoded.
    EXPECT_EQ(findLocalPathInGioInfo(recorded),
              "/run/user/1000/gvfs/dav:host=localhost,port=9876,ssl=false,prefix=%2FVelmora");
    EXPECT_EQ(findLocalPathInGioInfo("uri: dav://localhost:9876/Velmora\nattributes:\n"), std::nullopt);
    // The label has to start the line. An indented attribute whose name merely ends in "local
    // path" is not taken.
    EXPECT_EQ(findLocalPathInGioInfo("  x::local path: /not/this\n"), std::nullopt);
    EXPECT_EQ(findLocalPathInGioInfo(""), std::nullopt);
}

// The reason is taken from the last line with text, after removing "gio: " and, where present, the
// URL and its colon. Colons inside the reason survive, as in "Could not connect to localhost:
// Connection refused". A line without the gio prefix is kept whole, and empty input gives an empty
// message.
TEST(GioErrorMessage, KeepsTheToolsReasonWithoutProgramAndLocation) {
    struct Case {
        std::string standardError;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"gio: dav://localhost:9876/Velmora: Could not connect to localhost: Connection refused\n",
         "Could not connect to localhost: Connection refused"},
        {"\n(gio mount:10162): GVFS-RemoteVolumeMonitor-WARNING **: 03:32:02.626: remote volume monitor with dbus "
         "name org.gtk.vfs.UDisks2VolumeMonitor is not supported\n"
         "gio: dav://localhost:9876/Velmora: HTTP Error: Not Implemented\n",
         "HTTP Error: Not Implemented"},
        {"gio: dav://localhost:9876/Velmora: File system is busy\n", "File system is busy"},
        {"gio: Not enough arguments\n", "Not enough arguments"},
        {"Some other failure\n\n", "Some other failure"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gioErrorMessage(c.standardError), c.expected) << c.standardError;
    // Both inputs are failed unmounts, but only the busy one may be reported as busy.
    EXPECT_TRUE(saysBusy("gio: dav://localhost:9876/Velmora: File system is busy\n"));
    EXPECT_FALSE(saysBusy("gio: dav://localhost:9876/Velmora: The specified location is not mounted\n"));
}

}  // namespace
}  // namespace velmora::mount
