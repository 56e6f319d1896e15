/*
 * Runs GvfsMount against an in-memory GVfs that answers gio commands from a table of mounted URLs,
 * with switches for refused mounts, late listings, silent servers and busy unmounts. The fixture
 * feeds every command through FakeGvfs, so what one command changes, the next one sees. Tests set
 * the switches or the user's look, call mount() or unmount(), and compare the command lines, the
 * waits, the icons set and the links on the desktop and in the home folder. Recorded calls pile up
 * across several mounts in one test, hence the clearCalls() before the step under test.
 */
#include "app/mount/GvfsMount.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RecordingSleeper.h"
#include "support/FakeProcessRunner.h"
#include "support/TestEnvironment.h"

namespace velmora::mount {
namespace {

namespace fs = std::filesystem;
using test::FakeProcessRunner;

const std::string kUrl = "dav://localhost:9876/Velmora";
const std::string kFusePath = "/run/user/1000/gvfs/dav:host=localhost,port=9876,ssl=false/Velmora";

// GVfs as `gio` shows it: mounts by URL, a FUSE path for each, and scripted trouble.
struct FakeGvfs {
    std::map<std::string, std::string> mounts;  // listed URL -> FUSE path
    // Such a URL stays in the listing while gio info fails for it, so a mount can be known and
    // still have no path.
    std::set<std::string> silentServers;        // mounted, but their server does not answer
    int mountFailures = 0;                      // `gio mount` fails this many times first
    // Has the shape of gio's error output, with tool name and URL in front. The retry test expects
    // just the part after them, without the line end.
    std::string mountFailure = "gio: " + kUrl + ": Could not connect to localhost: Connection refused\n";
    int listingsBeforeVisible = 0;  // a new mount shows up only after this many listings
    bool busy = false;              // the next `gio mount -u` says busy

    std::optional<FakeProcessRunner::Answer> answer(const FakeProcessRunner::Call& call) {
        const auto& a = call.arguments;
        if (call.program != "gio") return FakeProcessRunner::cannotStart(call.program);
        // Must come before the two-argument mount branch below, which would otherwise take -l for
        // a URL and mount it.
        if (a == std::vector<std::string>{"mount", "-l"}) {
            std::string out;
            int index = 0;
            for (const auto& [url, path] : mounts) {
                // Hides just the URL mounted last. Mounts a test put in the table itself are
                // listed at once.
                if (url == pendingUrl && listingsBeforeVisible > 0) continue;
                out += "Mount(" + std::to_string(index++) + "): x -> " + url + "\n  Type: GDaemonMount\n";
            }
            // Counts down after the output is built, and not before something was mounted. With 2,
            // the listing before the mount leaves it at 2, the next two hide the URL and bring it
            // to 0, and the third check shows it.
            if (listingsBeforeVisible > 0 && !pendingUrl.empty()) --listingsBeforeVisible;
            return FakeProcessRunner::exited(0, out);
        }
        if (a.size() == 2 && a[0] == "mount") {
            // A refused mount changes nothing but the counter, so the URL stays out of later
            // listings until an attempt gets through.
            if (mountFailures > 0) {
                --mountFailures;
                return FakeProcessRunner::exited(2, "", mountFailure);
            }
            // Whatever the URL, a mount made by command gets this one path. Tests that need
            // another path fill the table directly.
            mounts[a[1]] = kFusePath;
            pendingUrl = a[1];
            return FakeProcessRunner::exited(0);
        }
        if (a.size() == 2 && a[0] == "info") {
            auto it = mounts.find(a[1]);
            // An unknown URL and a silent server give the same error, so this answer alone cannot
            // tell a missing mount from a dead one.
            if (it == mounts.end() || silentServers.count(a[1])) {
                return FakeProcessRunner::exited(2, "", "gio: " + a[1] + ": The specified location is not mounted\n");
            }
            // The path is one line among others, so the caller has to pick it out by its label.
            return FakeProcessRunner::exited(0, "name: Velmora\nlocal path: " + it->second + "\nattributes:\n");
        }
        if (a.size() >= 3 && a[0] == "mount" && a[1] == "-u") {
            // The URL is last with or without -f in front of it.
            const std::string& url = a.back();
            // Three arguments mean no -f. The first plain unmount is refused and clears the flag,
            // while a forced one has four arguments and is never refused.
            if (a.size() == 3 && busy) {
                busy = false;
                return FakeProcessRunner::exited(2, "", "gio: " + url + ": File system is busy\n");
            }
            mounts.erase(url);
            return FakeProcessRunner::exited(0);
        }
        // Accepted without keeping anything. iconsSet() reads the icons back from the runner's
        // recorded calls.
        if (!a.empty() && a[0] == "set") return FakeProcessRunner::exited(0);
        // A command the fake does not know fails, so an unexpected call does not pass for a
        // success.
        return FakeProcessRunner::exited(1, "", "unexpected command\n");
    }

    // Stays set after an unmount. It matters while listingsBeforeVisible is above 0.
    std::string pendingUrl;
};

class GvfsMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop = test::makeTempDirectory("desktop");
        icon = test::makeTempDirectory("icons") / "velmora.svg";
        std::ofstream(icon) << "<svg/>";
        // Captures the fixture, so changes a test makes to gvfs after SetUp count from the next
        // command on.
        runner.setResponder([this](const FakeProcessRunner::Call& call) { return gvfs.answer(call); });
    }

    GvfsMount makeMount() {
        MountOptions options;
        options.hostAlias = "localhost";
        options.iconSource = icon;
        options.desktopDirectory = desktop;
        return GvfsMount(runner, sleeper, options);
    }

    // A mount as the application makes it: the user's look asked at each mount, icon variants,
    // a home folder of the test's own.
    GvfsMount makeMountWithLook() {
        MountOptions options;
        options.hostAlias = "localhost";
        options.iconSource = icon;
        options.blackIcon = icon.parent_path() / "black.svg";
        options.whiteIcon = icon.parent_path() / "white.svg";
        // Both variants exist from here on, so a test that wants one missing has to remove it
        // after this call.
        std::ofstream(options.blackIcon) << "<svg/>";
        std::ofstream(options.whiteIcon) << "<svg/>";
        options.desktopDirectory = desktop;
        options.homeDirectory = home;
        // Reads the fixture's field when called, so a test can change the look between two mounts
        // of the same object.
        options.look = [this] { return look; };
        return GvfsMount(runner, sleeper, options);
    }

    fs::path link() const { return desktop / "Velmora-Drive"; }
    fs::path homeLink() const { return home / "Velmora"; }

    // The icon files the `gio set` commands gave, by the path they were set on.
    std::map<std::string, std::string> iconsSet() const {
        // A path set twice keeps the later icon. Call clearCalls() first to see the icons of one
        // mount alone.
        std::map<std::string, std::string> icons;
        for (const auto& call : runner.calls()) {
            const auto& a = call.arguments;
            if (a.size() >= 4 && a[0] == "set" && a[a.size() - 2] == "metadata::custom-icon")
                icons[a[a.size() - 3]] = a.back();
        }
        return icons;
    }

    DriveLook look;
    fs::path home = test::makeTempDirectory("home");

    FakeGvfs gvfs;
    FakeProcessRunner runner;
    test::RecordingSleeper sleeper;
    fs::path desktop;
    fs::path icon;
};

TEST_F(GvfsMountTest, MountsTheDavUrlThenSetsTheIconAndLinksTheFusePath) {
    auto mount = makeMount();
    ASSERT_TRUE(mount.mount(9876).ok());
    EXPECT_EQ(runner.commandLines(), (std::vector<std::string>{
                                         "gio mount -l",
                                         "gio mount " + kUrl,
                                         "gio mount -l",
                                         "gio info " + kUrl,
                                         "gio set " + kFusePath + " metadata::custom-icon file://" + icon.string(),
                                         "gio set -n " + link().string() + " metadata::custom-icon file://" +
                                             icon.string(),
                                     }));
    EXPECT_EQ(sleeper.waits, (std::vector<long long>{500}));
    EXPECT_EQ(fs::read_symlink(link()), kFusePath);
    // Asked last because the lookup runs gio itself and would add to the command lines compared
    // above.
    EXPECT_EQ(mount.getMountedVolumePath(), fs::path(kFusePath));
}

TEST_F(GvfsMountTest, VolumeFoundOnTheThirdCheck) {
    gvfs.listingsBeforeVisible = 2;
    auto mount = makeMount();
    ASSERT_TRUE(mount.mount(9876).ok());
    EXPECT_EQ(sleeper.waits, (std::vector<long long>{500, 500, 500}));
    EXPECT_EQ(fs::read_symlink(link()), kFusePath);
}

TEST_F(GvfsMountTest, VolumeNeverFoundFailsAfterTheTenthCheckWithoutIconOrLink) {
    // More than the ten checks can use up, so gio mount succeeds but the volume never shows.
    gvfs.listingsBeforeVisible = 1000;
    auto mount = makeMount();
    Status status = mount.mount(9876);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().domain, kErrorDomain);
    EXPECT_EQ(status.error().code, kVolumeNotFound);
    EXPECT_EQ(sleeper.waits, std::vector<long long>(10, 500));
    // With start position 0, rfind finds a match only at the beginning of the line, so npos means
    // the line is not a gio set command.
    for (const auto& line : runner.commandLines()) EXPECT_EQ(line.rfind("gio set", 0), std::string::npos) << line;
    EXPECT_EQ(fs::symlink_status(link()).type(), fs::file_type::not_found);
}

TEST_F(GvfsMountTest, FailingMountIsRetriedAtEachCheckAndReportsTheToolsReason) {
    gvfs.mountFailures = 1000;
    auto mount = makeMount();
    Status status = mount.mount(9876);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kVolumeNotFound);
    // The caller gets the tool's own reason here, though the code is the same as for a volume that
    // stays invisible.
    EXPECT_EQ(status.error().description, "Could not connect to localhost: Connection refused");
    int attempts = 0;
    for (const auto& line : runner.commandLines()) attempts += line == "gio mount " + kUrl;
    EXPECT_EQ(attempts, 10);  // the first and one after each check but the last
    EXPECT_EQ(sleeper.waits.size(), 10u);
}

TEST_F(GvfsMountTest, MountThatFailsForAMomentSucceedsOnRetry) {
    gvfs.mountFailures = 2;
    auto mount = makeMount();
    ASSERT_TRUE(mount.mount(9876).ok());
    // Attempts 1 and 2 fail, each followed by a wait and a check that finds nothing. Attempt 3
    // succeeds and the third check finds the volume.
    EXPECT_EQ(sleeper.waits.size(), 3u);
    EXPECT_EQ(fs::read_symlink(link()), kFusePath);
}

TEST_F(GvfsMountTest, MissingOrHangingGioEndsTheMountAtOnce) {
    struct Case {
        FakeProcessRunner::Answer answer;
        long code;
    };
    const Case cases[] = {{FakeProcessRunner::cannotStart("gio"), kMountToolUnavailable},
                          {FakeProcessRunner::timedOut("gio"), kMountTimedOut}};
    for (const auto& c : cases) {
        // The cases share one fixture, so the calls and waits of the first must go before the
        // second is judged.
        runner.clearCalls();
        sleeper.waits.clear();
        runner.setResponder([&](const FakeProcessRunner::Call& call) -> std::optional<FakeProcessRunner::Answer> {
            // Breaks just the mount of a URL. The listing also has two arguments and must keep
            // working, or the test would not reach the mount.
            if (call.arguments.size() == 2 && call.arguments[0] == "mount" && call.arguments[1] != "-l") {
                return c.answer;
            }
            return gvfs.answer(call);
        });
        auto mount = makeMount();
        Status status = mount.mount(9876);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code, c.code);
        // Retrying is for a gio that ran and reported failure. A gio that is missing or hangs
        // gives its own error code before any wait.
        EXPECT_TRUE(sleeper.waits.empty());
    }
}

TEST_F(GvfsMountTest, EarlierMountIsUnmountedFirstEvenWhenItsServerIsGone) {
    const std::string stale = "dav://127.0.0.1:9876/Velmora";  // the same drive, named otherwise
    gvfs.mounts[stale] = "/run/user/1000/gvfs/stale";
    gvfs.silentServers.insert(stale);
    fs::create_directory_symlink("/run/user/1000/gvfs/stale", link());
    auto mount = makeMount();
    EXPECT_EQ(mount.getMountedVolumePath(), std::nullopt);  // no usable path without its server
    runner.clearCalls();

    ASSERT_TRUE(mount.mount(9876).ok());
    auto lines = runner.commandLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "gio mount -l");
    // No gio info stands between the listings: the old mount is recognised by its listed URL,
    // since asking its silent server would find nothing.
    EXPECT_EQ(lines[1], "gio mount -l");
    EXPECT_EQ(lines[2], "gio mount -u " + stale);
    EXPECT_EQ(lines[3], "gio mount " + kUrl);
    // One wait lets the unmount settle, the other comes before the first check of the new mount.
    EXPECT_EQ(sleeper.waits, (std::vector<long long>{500, 500}));
    EXPECT_EQ(gvfs.mounts.count(stale), 0u);
    EXPECT_EQ(fs::read_symlink(link()), kFusePath);
}

TEST_F(GvfsMountTest, BusyUnmountIsForced) {
    auto mount = makeMount();
    ASSERT_TRUE(mount.mount(9876).ok());
    gvfs.busy = true;
    runner.clearCalls();
    ASSERT_TRUE(mount.unmount().ok());
    // The forced unmount comes only after the plain one was refused.
    EXPECT_EQ(runner.commandLines(),
              (std::vector<std::string>{"gio mount -l", "gio mount -u " + kUrl, "gio mount -u -f " + kUrl}));
    EXPECT_TRUE(gvfs.mounts.empty());
    EXPECT_EQ(fs::symlink_status(link()).type(), fs::file_type::not_found);
}

TEST_F(GvfsMountTest, UnmountWithNothingMountedOnlyLooksAndRemovesTheLink) {
    auto mount = makeMount();
    ASSERT_TRUE(mount.mount(9876).ok());
    gvfs.mounts.clear();  // gone meanwhile
    fs::remove(link());
    // The desktop link goes at unmount whatever it points to, unlike the home link, which must
    // point to the volume.
    fs::create_directory_symlink("/somewhere/old", link());
    runner.clearCalls();
    ASSERT_TRUE(mount.unmount().ok());
    EXPECT_EQ(runner.commandLines(), (std::vector<std::string>{"gio mount -l"}));
    EXPECT_EQ(fs::symlink_status(link()).type(), fs::file_type::not_found);
}

TEST_F(GvfsMountTest, OnlyTheMountOfTheDrivesPortAndBasePathIsEverUnmounted) {
    // Other WebDAV mounts of this user on loopback: another port (its drive folder and its root),
    // a folder inside the drive.
    const std::vector<std::string> foreign = {"dav://localhost:5555/Velmora", "dav://localhost:5555/",
                                              "dav://localhost:9876/Velmora/sub"};
    for (const auto& url : foreign) gvfs.mounts[url] = "/run/user/1000/gvfs/other";
    auto mount = makeMount();
    ASSERT_TRUE(mount.unmount().ok());  // before any mount: nothing of ours to remove
    gvfs.busy = true;                   // a busy mount that is not ours is not forced either
    // No plain unmount runs during this mount, so busy is still set for the next unmount, which
    // then needs -f for our own URL.
    ASSERT_TRUE(mount.mount(9876).ok());
    ASSERT_TRUE(mount.unmount().ok());

    for (const auto& url : foreign) EXPECT_EQ(gvfs.mounts.count(url), 1u) << url;
    EXPECT_EQ(gvfs.mounts.count(kUrl), 0u);
    for (const auto& line : runner.commandLines()) {
        if (line.rfind("gio mount -u", 0) == 0) {
            // The URL follows the last space, so this reads the plain and the forced command
            // alike.
            EXPECT_EQ(line.substr(line.rfind(' ') + 1), kUrl) << line;
        }
    }
}

TEST_F(GvfsMountTest, UsersOwnFileNamedLikeTheLinkIsNeverRemoved) {
    std::ofstream(link()) << "my notes";
    auto mount = makeMount();
    ASSERT_TRUE(mount.mount(9876).ok());  // the link cannot be made, the mount still stands
    ASSERT_TRUE(mount.unmount().ok());
    std::ifstream in(link());
    std::string content;
    std::getline(in, content);
    // A link put in its place would lead to a path that does not exist here and leave content
    // empty.
    EXPECT_EQ(content, "my notes");
}

TEST_F(GvfsMountTest, IconIsSkippedWhenThereIsNoIconFile) {
    // The options still name this path, so the mount has to notice for itself that the file is
    // gone.
    fs::remove(icon);
    auto mount = makeMount();
    ASSERT_TRUE(mount.mount(9876).ok());
    for (const auto& line : runner.commandLines()) EXPECT_EQ(line.rfind("gio set", 0), std::string::npos) << line;
}

TEST_F(GvfsMountTest, ToolsThatCannotRunMeanNothingIsMounted) {
    runner.setResponder(
        [](const FakeProcessRunner::Call& call) { return FakeProcessRunner::cannotStart(call.program); });
    auto mount = makeMount();
    EXPECT_EQ(mount.getMountedVolumePath(), std::nullopt);
    // A listing that cannot run counts as an empty one, so there is nothing to unmount and that is
    // a success.
    EXPECT_TRUE(mount.unmount().ok());
}

TEST_F(GvfsMountTest, TheChosenIconReachesTheVolumeAndTheDesktopLink) {
    const std::pair<const char*, std::string> cases[] = {
        {"automatic", "velmora.svg"},
        {"black", "black.svg"},
        {"white", "white.svg"},
    };
    auto mount = makeMountWithLook();
    // The same object mounts three times without an unmount in between, so the second and third
    // rounds also replace an earlier mount.
    for (const auto& [choice, file] : cases) {
        look.icon = choice;
        runner.clearCalls();
        ASSERT_TRUE(mount.mount(9876).ok());
        const std::string url = "file://" + (icon.parent_path() / file).string();
        // Comparing the whole map also shows that no other path was given an icon.
        EXPECT_EQ(iconsSet(), (std::map<std::string, std::string>{{kFusePath, url}, {link().string(), url}}))
            << choice;
    }
}

TEST_F(GvfsMountTest, AMissingIconVariantFallsBackToTheApplicationsIcon) {
    look.icon = "white";
    auto mount = makeMountWithLook();
    // The fallback is the icon from iconSource, the same one that the automatic choice gives.
    fs::remove(icon.parent_path() / "white.svg");
    ASSERT_TRUE(mount.mount(9876).ok());
    EXPECT_EQ(iconsSet().at(kFusePath), "file://" + icon.string());
}

TEST_F(GvfsMountTest, HomeLinkIsMadeAtMountAndRemovedAtUnmountOnlyWhenItIsOurs) {
    look.homeLink = true;
    auto mount = makeMountWithLook();
    ASSERT_TRUE(mount.mount(9876).ok());
    EXPECT_EQ(fs::read_symlink(homeLink()), kFusePath);
    ASSERT_TRUE(mount.unmount().ok());
    EXPECT_EQ(fs::symlink_status(homeLink()).type(), fs::file_type::not_found);

    // Repointed by the user while mounted: it is the user's now and stays.
    ASSERT_TRUE(mount.mount(9876).ok());
    fs::remove(homeLink());
    fs::create_directory_symlink(desktop, homeLink());
    // Unmount compares the link's target with the volume. It now points to the desktop folder, so
    // it is left alone.
    ASSERT_TRUE(mount.unmount().ok());
    EXPECT_EQ(fs::read_symlink(homeLink()), desktop);
}

TEST_F(GvfsMountTest, HomeLinkNeverTakesTheUsersOwnVelmora) {
    look.homeLink = true;
    const fs::path elsewhere = test::makeTempDirectory("elsewhere");
    // What may stand at ~/Velmora before the mount, and whether the mount may replace it.
    struct Case {
        const char* what;
        std::function<void()> make;
        bool replaced;
    };
    // The last case names port 5555 while the mount uses 9876, so the old link cannot be
    // recognised by equality with the new path.
    const Case cases[] = {
        {"the user's folder", [&] { fs::create_directory(homeLink()); }, false},
        {"the user's file", [&] { std::ofstream(homeLink()) << "mine"; }, false},
        {"the user's link to a folder", [&] { fs::create_directory_symlink(elsewhere, homeLink()); }, false},
        {"a link of an earlier run to a volume now gone",
         [&] { fs::create_directory_symlink("/run/user/1000/gvfs/dav:host=localhost,port=5555,ssl=false/Velmora",
                                            homeLink()); },
         true},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Clears what the previous case left. For a link this removes the link itself and leaves
        // the elsewhere folder in place.
        fs::remove_all(homeLink(), ec);
        c.make();
        const auto before = fs::symlink_status(homeLink()).type();
        auto mount = makeMountWithLook();
        ASSERT_TRUE(mount.mount(9876).ok()) << c.what;
        if (c.replaced) {
            EXPECT_EQ(fs::read_symlink(homeLink()), kFusePath) << c.what;
        } else {
            EXPECT_EQ(fs::symlink_status(homeLink()).type(), before) << c.what;
            // The type alone would not show a link that was swapped for another link, so the
            // target is compared too.
            if (fs::is_symlink(fs::symlink_status(homeLink()))) {
                EXPECT_EQ(fs::read_symlink(homeLink()), elsewhere);
            }
        }
        ASSERT_TRUE(mount.unmount().ok());
        // Unmount removes what the mount put there and leaves the user's entry in place.
        EXPECT_EQ(fs::symlink_status(homeLink()).type(), c.replaced ? fs::file_type::not_found : before) << c.what;
    }
}

TEST_F(GvfsMountTest, HomeLinkOffMakesNone) {
    look.homeLink = false;
    // A home directory is set here, so the look's switch is what keeps the link from being made.
    auto mount = makeMountWithLook();
    ASSERT_TRUE(mount.mount(9876).ok());
    EXPECT_EQ(fs::symlink_status(homeLink()).type(), fs::file_type::not_found);
}

}  // namespace
}  // namespace velmora::mount
