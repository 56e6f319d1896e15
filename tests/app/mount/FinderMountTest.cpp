/*
 * Runs FinderMount against a scripted macOS: a fake process runner answers the mount, osascript
 * and diskutil calls from the fixture's fields, and temporary directories stand in for the volume
 * and the desktop. The AppleScript call sets the mounted flag, a forced unmount of the volume
 * clears it, and later listings show the result. Tests set these fields before they call mount()
 * or unmount(), then compare the recorded command lines, the waits asked of the sleeper and what
 * is left on disk.
 */
#include "app/mount/FinderMount.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "RecordingSleeper.h"
#include "support/FakeProcessRunner.h"
#include "support/TestEnvironment.h"

namespace velmora::mount {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;

const std::string kScript =
    "/usr/bin/osascript -e tell application \"Finder\" to mount volume \"http://localhost:9876/Velmora\"";
// Part of each successful listing, so finding the drive means picking its line out from among
// other file systems.
const std::string kSystemLines =
    "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
    "devfs on /dev (devfs, local, nobrowse)\n";

// macOS as the tools show it: /sbin/mount lists the volume once Finder has mounted it.
class FinderMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        volume = test::makeTempDirectory("volume");  // stands in for /Volumes/Velmora
        desktop = test::makeTempDirectory("desktop");
        icon = test::makeTempDirectory("app") / "AppIcon.icns";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before a mount copies the icon.
        std::ofstream(icon) << "icns data";
        runner.setResponder([this](const FakeProcessRunner::Call& call) -> std::optional<FakeProcessRunner::Answer> {
            if (call.program == "/sbin/mount") {
                ++listings;
                // The count is raised before this comparison: with listingsBeforeVisible at 2,
                // listings 1 and 2 hide the volume and listing 3 shows it. With 0 the first
                // listing shows it.
                bool visible = mounted && listings > listingsBeforeVisible;
                std::string line = "http://localhost:9876/Velmora on " + volume.string() + " (webdav, nodev, noexec)\n";
                return FakeProcessRunner::exited(0, kSystemLines + (visible ? line : ""));
            }
            if (call.program == "/usr/bin/osascript") {
                mounted = finderMounts;
                // Counting restarts here, so the listing made before the script does not use up
                // the delay.
                listings = 0;
                return FakeProcessRunner::exited(0);
            }
            if (call.program == "/usr/sbin/diskutil") {
                if (call.arguments.back() == volume.string()) mounted = false;
                return FakeProcessRunner::exited(call.arguments.back() == volume.string() ? 0 : 1);
            }
            // Commands without a scripted answer, such as SetFile, are left to the fake runner's
            // own handling.
            return std::nullopt;
        });
    }

    FinderMount makeMount() {
        MountOptions options;
        options.hostAlias = "localhost";
        options.iconSource = icon;
        options.desktopDirectory = desktop;
        return FinderMount(runner, sleeper, options);
    }

    fs::path link() const { return desktop / "Velmora-Drive"; }

    FakeProcessRunner runner;
    test::RecordingSleeper sleeper;
    fs::path volume;
    fs::path desktop;
    fs::path icon;
    bool mounted = false;
    // Copied into mounted when the script runs. False plays a Finder whose script exits with 0
    // although no volume appears.
    bool finderMounts = true;
    int listings = 0;
    int listingsBeforeVisible = 0;
};

TEST_F(FinderMountTest, VolumeFoundOnTheThirdCheckGetsTheIconAndTheDesktopLink) {
    listingsBeforeVisible = 2;
    auto mount = makeMount();
    ASSERT_TRUE(mount.mount(9876).ok());
    EXPECT_EQ(runner.commandLines(), (std::vector<std::string>{
                                         "/sbin/mount",
                                         kScript,
                                         "/sbin/mount",
                                         "/sbin/mount",
                                         "/sbin/mount",
                                         "/usr/bin/SetFile -a C " + volume.string(),
                                     }));
    // A wait comes before each check, so three checks cost three waits. The listing made before
    // the script has none.
    EXPECT_EQ(sleeper.waits, (std::vector<long long>{500, 500, 500}));
    std::ifstream copied(volume / ".VolumeIcon.icns");
    std::string content;
    std::getline(copied, content);
    EXPECT_EQ(content, "icns data");
    EXPECT_EQ(fs::read_symlink(link()), volume);
}

TEST_F(FinderMountTest, VolumeThatHasAnIconKeepsIt) {
    std::ofstream(volume / ".VolumeIcon.icns") << "own icon";
    auto mount = makeMount();
    ASSERT_TRUE(mount.mount(9876).ok());
    // SetFile marks the volume as having a custom icon, and a volume that brought its own must not
    // get that call.
    for (const auto& line : runner.commandLines()) EXPECT_EQ(line.find("SetFile"), std::string::npos);
    std::ifstream kept(volume / ".VolumeIcon.icns");
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "own icon");
}

TEST_F(FinderMountTest, VolumeNeverFoundFailsAfterTheTenthCheckWithoutIconOrLink) {
    finderMounts = false;
    auto mount = makeMount();
    Status status = mount.mount(9876);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().domain, kErrorDomain);
    EXPECT_EQ(status.error().code, kVolumeNotFound);
    EXPECT_EQ(sleeper.waits, std::vector<long long>(10, 500));
    EXPECT_EQ(runner.commandLines().size(), 12u);  // listing, script, ten checks
    EXPECT_FALSE(fs::exists(volume / ".VolumeIcon.icns"));
    // symlink_status looks at the link itself. fs::exists would follow it and also report a
    // dangling link as absent.
    EXPECT_EQ(fs::symlink_status(link()).type(), fs::file_type::not_found);
}

TEST_F(FinderMountTest, EarlierVolumeIsForceUnmountedFirstThenTheMountBeginsAfterAWait) {
    mounted = true;
    fs::create_directory_symlink(volume, link());
    auto mount = makeMount();
    ASSERT_TRUE(mount.mount(9876).ok());
    auto lines = runner.commandLines();
    ASSERT_GE(lines.size(), 6u);
    // The first listing finds the old volume and the second belongs to the unmount. The legacy
    // unmount exits with 1 here, and the mount still goes on.
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 6),
        (std::vector<std::string>{"/sbin/mount", "/sbin/mount", "/usr/sbin/diskutil unmount force " + volume.string(),
                                  "/usr/sbin/diskutil unmount force /Volumes/127.0.0.1", kScript, "/sbin/mount"}));
    // One wait follows the unmount and one precedes the first check, which already finds the new
    // volume.
    EXPECT_EQ(sleeper.waits, (std::vector<long long>{500, 500}));
    EXPECT_EQ(fs::read_symlink(link()), volume);
}

TEST_F(FinderMountTest, UnmountWithNothingMountedRunsOnlyTheLegacyUnmountAndRemovesTheLink) {
    fs::create_directory_symlink("/Volumes/Velmora", link());
    auto mount = makeMount();
    ASSERT_TRUE(mount.unmount().ok());
    EXPECT_EQ(runner.commandLines(),
              (std::vector<std::string>{"/sbin/mount", "/usr/sbin/diskutil unmount force /Volumes/127.0.0.1"}));
    EXPECT_EQ(fs::symlink_status(link()).type(), fs::file_type::not_found);
}

TEST_F(FinderMountTest, ScriptingProgramThatCannotStartFailsTheMount) {
    // Replaces the responder from SetUp, so the fixture's mounted and listings fields play no part
    // in this test.
    runner.setResponder([](const FakeProcessRunner::Call& call) -> std::optional<FakeProcessRunner::Answer> {
        if (call.program == "/usr/bin/osascript") return FakeProcessRunner::cannotStart(call.program);
        return FakeProcessRunner::exited(0, kSystemLines);
    });
    auto mount = makeMount();
    Status status = mount.mount(9876);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kMountToolUnavailable);
    // The failure ends the mount before the first wait, unlike a volume that fails to appear,
    // which uses up ten checks.
    EXPECT_TRUE(sleeper.waits.empty());
}

TEST_F(FinderMountTest, ListingThatCannotRunFindsNothing) {
    runner.setResponder(
        [](const FakeProcessRunner::Call& call) { return FakeProcessRunner::cannotStart(call.program); });
    auto mount = makeMount();
    EXPECT_EQ(mount.getMountedVolumePath(), std::nullopt);
}

}  // namespace
}  // namespace velmora::mount
