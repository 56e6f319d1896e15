#pragma once

// Real programs on the drive's FUSE mount: a drive on a fresh bucket of the signature-checking S3
// test server mounted in this process, programs run in it through bash with a time limit, and
// whatever they left read back through a second drive on the same bucket (its own root, its own
// mount and its WebDAV server) and compared with what the same programs left on a local disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/mount/FuseMount.h"
#include "support/InterposingTransport.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"

namespace velmora::test {

namespace fs = std::filesystem;

// What a program run in bash ended with.
struct ShellResult {
    int exitStatus = -1;  // 124 when it was still running at its time limit (and killed)
    std::string out;
    std::string err;
    bool timedOut = false;

    // The status and both streams, for a failure message.
    std::string describe() const;
};

// Runs `script` with bash (-e, -u, pipefail), "$1"... set to `args`, killed with its children
// once `limit` has passed.
ShellResult runShell(const std::string& script, const std::vector<std::string>& args = {},
                     std::chrono::seconds limit = std::chrono::seconds(120));

// A file tree as read from disk, by path relative to its root ("a/b.txt"; folders too).
struct TreeEntry {
    bool folder = false;
    std::string content;      // of a file
    std::int64_t mtime = 0;   // seconds
    bool operator==(const TreeEntry&) const = default;
};
using Tree = std::map<std::string, TreeEntry>;

// Reads everything below `root`, skipping the top-level names in `skip`. A symbolic link or a
// read error is a test failure.
Tree readTree(const fs::path& root, const std::set<std::string>& skip = {});

// Compares two trees: the same names and kinds, the same bytes in every file, and with
// `fileTimes` the same modification time (seconds) of every file. `what` names the trees in the
// failure messages.
void expectSameTree(const Tree& expected, const Tree& actual, bool fileTimes, const std::string& what);

// Bytes no two stretches of which look alike (seeded), so a piece lost, doubled or moved shows.
std::string patterned(std::size_t size, std::uint32_t seed);

// A tree of files of several kinds of names and sizes (empty, a few bytes, a few pages, over a
// megabyte), some folders deep and one empty folder, every file with its own modification time in
// the past. The same call gives the same tree.
void writeSampleTree(const fs::path& root, int files, std::uint32_t seed);

// After a time limit, aborts the kernel's connections of the mounts it watches, so a call blocked
// in one of them returns (ENOTCONN) and the test fails instead of hanging; says so as a failure.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The mount at `mountPoint` is cut off when the time is up.
    void watch(const fs::path& mountPoint);

private:
    void fire();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<unsigned> connections_;  // minor device numbers of the watched mounts
    std::thread thread_;
};

// A fresh bucket, a drive on it (the writer) mounted at a fresh folder, and, once asked for, a
// second drive on the same bucket (the reader) with a root of its own, mounted too.
class FuseDriveTest : public ::testing::Test {
protected:
    struct WriterSetup {
        bool encrypted = false;
        fs::path root;  // the drive's folders (cache, spool, journal); empty: a fresh temporary one
        std::shared_ptr<net::HttpTransport> transport;
        drive::DriveState::Options options;
    };

    void SetUp() override;
    void TearDown() override;

    // Starts the writer and mounts it (fatal failures on error).
    void startWriter(WriterSetup setup);
    void startWriter() { startWriter(WriterSetup{}); }

    // Waits (bounded) until every save of the writer has reached the bucket.
    void settle();
    // The reader's mount point: started on first use, after the writer settled. Every later call
    // settles the writer again.
    fs::path reader();

    // Runs `script` in bash with "$1" the folder `sub` of a local reference folder first and then
    // of the mount; both must exit 0. Returns the mount's run.
    ShellResult runOnBoth(const std::string& script, const std::string& sub = {});
    // Runs `script` with "$1" the mount's folder; it must exit 0.
    ShellResult runInMount(const std::string& script, const std::vector<std::string>& more = {});

    // What the writer left in `sub`, read back through the reader: its mount shows the tree of
    // the local reference's `sub` (with file times when `fileTimes`), its WebDAV server serves the
    // same bytes, and the bucket holds exactly those files under `sub` (folder markers and the
    // drive's own properties objects aside). `skip`: top-level names of `sub` left out.
    void expectReadBack(const std::string& sub, bool fileTimes, const std::set<std::string>& skip = {});

    // The bucket's keys under `prefix`, without folder markers, the drive's properties objects and
    // what its safety net keeps (.velmora/).
    std::vector<std::string> fileKeys(const std::string& prefix = {});

    static S3TestServer& s3() { return S3TestServer::instance(); }

    std::string bucket_;
    bool encrypted_ = false;
    fs::path reference_;  // the local disk the same programs run on
    std::unique_ptr<Watchdog> watchdog_;
    std::unique_ptr<TestDrive> writer_;
    std::unique_ptr<mount::FuseMount> writerMount_;
    fs::path mount_;
    std::unique_ptr<TestDrive> readerDrive_;
    std::unique_ptr<mount::FuseMount> readerMount_;
};

// Mounts `state` at a fresh folder; fatal failures on error.
std::unique_ptr<mount::FuseMount> mountDrive(const std::shared_ptr<drive::DriveState>& state);

}  // namespace velmora::test
