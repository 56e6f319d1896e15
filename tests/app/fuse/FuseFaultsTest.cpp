// The mount when this computer or the bucket fails it: a full disk under the drive's own folders,
// and a bucket that stopped answering.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "FuseFixture.h"
#include "support/ManualClock.h"
#include "support/TestEnvironment.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- A full disk ---

// The writer's folders (cache, journal, working copies) on a tmpfs of 2 MiB of their own.
class FuseDiskFull : public test::FuseDriveTest {
protected:
    void SetUp() override {
        FuseDriveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=2m,mode=700") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted for the drive's folders (" << std::strerror(errno)
                         << "); this test needs root";
        mounted_ = true;
        WriterSetup setup;
        setup.root = root_;
        startWriter(std::move(setup));
    }
    void TearDown() override {
        FuseDriveTest::TearDown();
        if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    }

    fs::path root_ = test::makeTempDirectory("small-disk");
    bool mounted_ = false;
};

// Programs writing a file of 4 MiB, more than the disk holds; "$f" names the file.
const struct {
    const char* file;
    const char* command;
} kTooLarge[] = {
    {"dd.bin", "dd if=/dev/zero of=\"$f\" bs=64k count=64 status=none"},
    {"dd-synced.bin", "dd if=/dev/zero of=\"$f\" bs=64k count=64 conv=fsync status=none"},
    {"python.bin", "python3 -c 'import sys; f = open(sys.argv[1], \"wb\"); f.write(b\"x\" * (4 << 20)); f.close()' \"$f\""},
    {"cp.bin", "head -c 4194304 /dev/zero > \"$BIG\"; cp \"$BIG\" \"$f\""},
};

TEST_F(FuseDiskFull, WritingMoreThanTheDiskHoldsFailsWithENOSPCAndUploadsNothing) {
    const fs::path big = test::makeTempDirectory("big") / "big.bin";
    for (const auto& row : kTooLarge) {
        SCOPED_TRACE(row.file);
        auto run = test::runShell(std::string("cd \"$1\"; f=") + row.file + "; BIG=\"$2\"; " + row.command,
                                  {mount_.string(), big.string()});
        EXPECT_NE(run.exitStatus, 0) << run.describe();
        EXPECT_FALSE(run.timedOut) << run.describe();
        EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.describe();
        settle();
        auto stored = s3().getObject(bucket_, row.file);
        EXPECT_TRUE(!stored || stored->empty()) << "the bucket holds " << stored->size() << " bytes of it";
    }
    // The space the failed writes took is given back: a save fits again, and arrives.
    runInMount("cd \"$1\"; rm -f *.bin; printf 'still works\\n' > after.txt; cat after.txt");
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "after.txt"), "still works\n");
    EXPECT_EQ(fileKeys(), std::vector<std::string>{"after.txt"});
}

// --- A bucket that stopped answering ---

// How the bucket is out of reach.
enum class Outage {
    refused,  // nothing listens any more: every connection is refused
    silent,   // connections are taken and nothing is ever answered
};

class FuseBucketStopped : public test::FuseDriveTest, public ::testing::WithParamInterface<Outage> {
protected:
    void SetUp() override {
        FuseDriveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        WriterSetup setup;
        setup.transport = transport_;
        setup.options.clock = clock_;
        startWriter(std::move(setup));
    }
    void stop() {
        if (GetParam() == Outage::refused) {
            transport_->setDown(true);
            return;
        }
        test::S3Faults silent;
        silent.stallAllMs = 150000;
        ASSERT_TRUE(s3().setFaults(bucket_, silent));
    }
    void restart() {
        transport_->setDown(false);
        ASSERT_TRUE(s3().resetFaults(bucket_));
    }
    void TearDown() override {
        transport_->setDown(false);
        FuseDriveTest::TearDown();
    }
    // Forgets what the kernel keeps of the mount's files, names and attributes, so every later
    // call reaches the drive.
    static void dropKernelCaches() {
        ::sync();
        std::ofstream("/proc/sys/vm/drop_caches") << "3";
    }

    std::shared_ptr<test::InterposingTransport> transport_ = std::make_shared<test::InterposingTransport>();
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
};

TEST_P(FuseBucketStopped, FilesReadOnceAndListingsStayReadable) {
    const std::string large = test::patterned(300000, 5);
    ASSERT_TRUE(s3().putObject(bucket_, "box/a.txt", "a small file\n"));
    ASSERT_TRUE(s3().putObject(bucket_, "box/large.bin", large));
    ASSERT_TRUE(s3().putObject(bucket_, "box/sub/c.txt", "deeper\n"));
    ASSERT_TRUE(s3().putObject(bucket_, "never/d.txt", "never read\n"));
    runInMount("cd \"$1\"; ls -R box >/dev/null; cat box/a.txt box/large.bin box/sub/c.txt >/dev/null; ls");

    clock_->advance(11s);  // every listing the drive holds has aged
    dropKernelCaches();
    ASSERT_NO_FATAL_FAILURE(stop());

    // Each step bounded; a step the mount held up fails by its time limit.
    const auto bounded = [&](const std::string& script) {
        return test::runShell(script, {mount_.string()}, 30s);
    };
    auto listed = bounded("cd \"$1\"; ls box; ls box/sub");
    EXPECT_EQ(listed.exitStatus, 0) << listed.describe();
    EXPECT_EQ(listed.out, "a.txt\nlarge.bin\nsub\nc.txt\n");
    auto small = bounded("cd \"$1\"; cat box/a.txt box/sub/c.txt");
    EXPECT_EQ(small.exitStatus, 0) << small.describe();
    EXPECT_EQ(small.out, "a small file\ndeeper\n");
    const fs::path copy = test::makeTempDirectory("large") / "large.bin";
    std::ofstream(copy, std::ios::binary) << large;
    auto whole = test::runShell("cmp \"$1\"/box/large.bin \"$2\"", {mount_.string(), copy.string()}, 30s);
    EXPECT_EQ(whole.exitStatus, 0) << whole.describe();
    // A save is taken while the bucket is away.
    auto saved = bounded("cd \"$1\"; printf 'written offline\\n' > box/new.txt; cat box/new.txt; ls box");
    EXPECT_EQ(saved.exitStatus, 0) << saved.describe();
    EXPECT_EQ(saved.out, "written offline\na.txt\nlarge.bin\nnew.txt\nsub\n");
    // A folder never listed is an error, not an empty folder, and not a wait without end.
    auto never = bounded("cd \"$1\"; ls never");
    EXPECT_NE(never.exitStatus, 0) << never.describe();
    EXPECT_FALSE(never.timedOut) << never.describe();
    auto unread = bounded("cd \"$1\"; cat never/d.txt");
    EXPECT_NE(unread.exitStatus, 0) << unread.describe();
    EXPECT_FALSE(unread.timedOut) << unread.describe();

    ASSERT_NO_FATAL_FAILURE(restart());
    settle();
    EXPECT_EQ(s3().getObject(bucket_, "box/new.txt"), "written offline\n");
}

INSTANTIATE_TEST_SUITE_P(FuseBucketStopped, FuseBucketStopped, ::testing::Values(Outage::refused, Outage::silent),
                         [](const auto& outage) { return outage.param == Outage::refused ? "Refused" : "Silent"; });

}  // namespace
}  // namespace velmora
