/*
 * Runs shell scripts against a mounted drive and checks that what they wrote can be read back by a
 * second drive and found in the bucket. A test writes through the writer's mount, often running
 * the same script on a plain reference folder. settle() then waits for the uploads, and reader()
 * mounts a second drive on the same bucket to compare with that folder. Trees are compared as maps
 * from relative path to content and time. A watchdog thread runs from SetUp() to the end of
 * TearDown() and cuts the mounts off if the test hangs in one of them.
 */
#include "FuseFixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "app/process/PosixProcessRunner.h"
#include "core/drive/DriveTypes.h"
#include "support/TestEnvironment.h"

namespace velmora::test {

using namespace std::chrono_literals;

// --- Programs ---

std::string ShellResult::describe() const {
    std::string text = timedOut ? "still running at its time limit (killed)" : "exit status " + std::to_string(exitStatus);
    return text + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
}

// The word "bash" after the script fills $0, so args start at $1. With the set line in front, a
// failing command, a failing part of a pipe or an unset variable ends the script with a non-zero
// status instead of being passed over.
ShellResult runShell(const std::string& script, const std::vector<std::string>& args, std::chrono::seconds limit) {
    std::vector<std::string> argv = {"-c", "set -euo pipefail\n" + script, "bash"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    options.timeout = limit;
    process::PosixProcessRunner runner;
    auto run = runner.run("bash", argv, options);
    ShellResult result;
    if (run.ok()) {
        result.exitStatus = run->exitStatus;
        result.out = run->standardOutput;
        result.err = run->standardError;
    } else if (run.error().code == process::kTimedOut) {
        // 124 is also what timeout(1) exits with. Output the script gave before it was killed is
        // not in the result; err holds the runner's description instead.
        result.exitStatus = 124;
        result.timedOut = true;
        result.err = run.error().description;
    } else {
        result.err = run.error().description;
    }
    return result;
}

// --- Trees ---

namespace {

// Leaves error untouched on success, so the caller has to pass it in empty and test it afterwards.
std::string readWhole(const fs::path& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !in.is_open()) error = "cannot read " + path.string() + ": " + std::strerror(errno);
    return content;
}

// Keeps a failure message short: 25 names print as the first 20 and "... and 5 more".
std::string listNames(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < 20; ++i) text += "\n  " + names[i];
    if (names.size() > 20) text += "\n  ... and " + std::to_string(names.size() - 20) + " more";
    return text;
}

}  // namespace

// Problems are reported as test failures and the walk goes on where it can, so the tree returned
// may be partial. Names in skip match only entries directly under root: "a" skips root/a but not
// root/b/a.
Tree readTree(const fs::path& root, const std::set<std::string>& skip) {
    Tree tree;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) {
        ADD_FAILURE() << "cannot list " << root << ": " << ec.message();
        return tree;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            ADD_FAILURE() << "listing " << root << " broke off: " << ec.message();
            break;
        }
        const fs::path path = it->path();
        const std::string rel = fs::relative(path, root).generic_string();
        if (it.depth() == 0 && skip.count(rel)) {
            // Has to come before the iterator moves on; otherwise the walk would go down into the
            // skipped folder, whose entries have a greater depth and no longer match skip.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        // lstat does not follow symbolic links, so a link ends up in the last branch as a failure
        // rather than being compared as its target.
        if (::lstat(path.c_str(), &info) != 0) {
            ADD_FAILURE() << "cannot stat " << path << ": " << std::strerror(errno);
            continue;
        }
        TreeEntry entry;
        entry.mtime = info.st_mtim.tv_sec;
        if (S_ISDIR(info.st_mode)) {
            entry.folder = true;
        } else if (S_ISREG(info.st_mode)) {
            std::string error;
            entry.content = readWhole(path, error);
            if (!error.empty()) ADD_FAILURE() << error;
            // Catches a mount that states one size and delivers another, which comparing contents
            // alone would not show.
            if (entry.content.size() != static_cast<std::size_t>(info.st_size))
                ADD_FAILURE() << path << ": stat says " << info.st_size << " bytes, reading gave "
                              << entry.content.size();
        } else {
            ADD_FAILURE() << path << " is neither a file nor a folder (mode " << std::oct << info.st_mode << ")";
            continue;
        }
        tree.emplace(rel, std::move(entry));
    }
    return tree;
}

// Names on one side only are listed first, then entries found on both sides are compared. Times
// are compared for files only, and only when fileTimes is set; those of folders are never
// compared.
void expectSameTree(const Tree& expected, const Tree& actual, bool fileTimes, const std::string& what) {
    std::vector<std::string> missing, extra;
    for (const auto& [name, entry] : expected)
        if (!actual.count(name)) missing.push_back(name + (entry.folder ? "/" : ""));
    for (const auto& [name, entry] : actual)
        if (!expected.count(name)) extra.push_back(name + (entry.folder ? "/" : ""));
    EXPECT_TRUE(missing.empty()) << what << ": missing" << listNames(missing);
    EXPECT_TRUE(extra.empty()) << what << ": not expected" << listNames(extra);
    int reported = 0;
    for (const auto& [name, want] : expected) {
        auto found = actual.find(name);
        // A name missing from actual was reported above. The limit is tested once per entry and
        // one file can add two reports, content and time, so at most 12 differences are printed.
        if (found == actual.end() || reported > 10) continue;
        const TreeEntry& got = found->second;
        if (want.folder != got.folder) {
            ADD_FAILURE() << what << ": " << name << " is a " << (got.folder ? "folder" : "file") << ", expected a "
                          << (want.folder ? "folder" : "file");
            ++reported;
            continue;
        }
        if (want.folder) continue;
        if (want.content != got.content) {
            // Stops at the end of the shorter content. If "abc" was expected and "ab" came back,
            // the first difference is given as byte 2, the length of what matched.
            auto diff = std::mismatch(want.content.begin(), want.content.end(), got.content.begin(), got.content.end());
            ADD_FAILURE() << what << ": " << name << " differs: " << got.content.size() << " bytes, expected "
                          << want.content.size() << "; first difference at byte "
                          << (diff.first - want.content.begin());
            ++reported;
        }
        if (fileTimes && want.mtime != got.mtime) {
            ADD_FAILURE() << what << ": " << name << " has modification time " << got.mtime << ", expected "
                          << want.mtime;
            ++reported;
        }
    }
}

// The same size and seed give the same bytes on every run, so a test can compute the expected
// content again instead of keeping it. Seed 0 starts x at 1; the first step makes it 1015568748,
// whose top byte is 60.
std::string patterned(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly; the
        // lowest one merely alternates.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

void writeSampleTree(const fs::path& root, int files, std::uint32_t seed) {
    static const char* const kFolders[] = {"", "docs/", "docs/2024 reports/", "media/", "media/raw/\xc3\xa9t\xc3\xa9/",
                                           "code/src/lib/"};
    // Sizes lie on and around 4096, with one just above 128 KiB. File 10 takes entry 10 % 8 = 2,
    // 17 bytes; files 9, 19, 29 and so on take the last entry, 1.5 MiB.
    static const std::size_t kSizes[] = {0, 1, 17, 4095, 4096, 4097, 70000, 131073, 1536 * 1024};
    // No file is placed in here, so a tree always has a folder that exists only by itself.
    fs::create_directories(root / "empty folder");
    for (int i = 0; i < files; ++i) {
        // The number keeps names unique. File 3 becomes "media/.hidden 3.bin": folder 3 % 6,
        // hidden because 3 % 7 is 3, and .bin because 3 divides by 3.
        std::string name = std::string(kFolders[i % std::size(kFolders)]) + (i % 7 == 3 ? ".hidden " : "file ") +
                           std::to_string(i) + (i % 3 ? ".txt" : ".bin");
        // The largest size only now and then, so a tree of many files stays small.
        std::size_t size = kSizes[i % 10 == 9 ? std::size(kSizes) - 1 : i % (std::size(kSizes) - 1)];
        fs::path path = root / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << patterned(size, seed + static_cast<std::uint32_t>(i));
        // The first time is the access time, the second the modification time, 7919 seconds apart
        // from file to file. They are set after the stream above has closed, since a later write
        // would replace them. Whole seconds suffice because readTree() keeps no fractions.
        timespec times[2] = {{1500000000 + i * 86413L, 0}, {1400000000 + i * 7919L + seed, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

// --- Watchdog ---

Watchdog::Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, limit, [this] { return stopping_; })) return;
        // fire() locks mutex_ itself, so it must be released first.
        lock.unlock();
        fire();
    });
}

// stopping_ is set under the mutex so that the change cannot fall between the thread's check and
// its sleep; the wake-up would then be lost and join() would last until the time limit. If fire()
// is already running, join() waits for it to finish.
Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// The kernel names a FUSE connection's control folder after the minor number of the mount's
// device. Call this once the mount is up: before that, stat would give the device of the disk
// beneath it. A path that cannot be read is not watched.
void Watchdog::watch(const fs::path& mountPoint) {
    struct stat info {};
    if (::stat(mountPoint.c_str(), &info) != 0) return;
    std::lock_guard lock(mutex_);
    connections_.push_back(minor(info.st_dev));
}

// Writing to a connection's abort file makes the kernel fail its waiting requests, so a test
// thread stuck in a file call gets an error and can go on to TearDown().
void Watchdog::fire() {
    ADD_FAILURE() << "the test outran its time limit: its mounts were cut off";
    const fs::path control = "/sys/fs/fuse/connections";
    std::error_code ec;
    // An empty folder means the control file system is not mounted yet. If the folder cannot be
    // read, is_empty() gives false and no mount is tried.
    if (fs::is_empty(control, ec)) (void)::mount("fusectl", control.c_str(), "fusectl", 0, nullptr);
    std::vector<unsigned> connections;
    {
        std::lock_guard lock(mutex_);
        connections = connections_;
    }
    for (unsigned connection : connections) std::ofstream(control / std::to_string(connection) / "abort") << "1";
}

// --- The drives ---

std::unique_ptr<mount::FuseMount> mountDrive(const std::shared_ptr<drive::DriveState>& state) {
    mount::FuseMount::Options options;
    options.mountPoint = makeTempDirectory("mount");
    // The callback holds its own share of the state, which therefore lives at least as long as the
    // callback.
    options.drive = [state] { return state; };
    auto mounted = mount::FuseMount::mount(std::move(options));
    if (!mounted.ok()) {
        ADD_FAILURE() << "the drive did not mount: " << mounted.error().description;
        return nullptr;
    }
    return std::move(*mounted);
}

namespace {

// Replaces whatever backoff the caller set, so that failed uploads are tried again well within the
// waits in settle().
drive::DriveState::Options quickRetries(drive::DriveState::Options options) {
    options.queue.initialBackoff = 50ms;
    options.queue.maxBackoff = 1s;
    return options;
}

}  // namespace

// Skipping or failing here returns from this function only. A derived SetUp() has to check
// IsSkipped() and HasFatalFailure() before it calls startWriter().
void FuseDriveTest::SetUp() {
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing: the kernel cannot mount FUSE file systems here";
    ASSERT_TRUE(s3().available()) << s3().startError();
    watchdog_ = std::make_unique<Watchdog>(200s);
    bucket_ = s3().createBucket(::testing::UnitTest::GetInstance()->current_test_info()->name());
    reference_ = makeTempDirectory("reference");
}

void FuseDriveTest::startWriter(WriterSetup setup) {
    // Kept for reader(), which must open the bucket with the same setting.
    encrypted_ = setup.encrypted;
    writer_ = std::make_unique<TestDrive>(testBucketSettings(bucket_, setup.encrypted), setup.transport, setup.root,
                                          quickRetries(setup.options));
    ASSERT_TRUE(writer_->started());
    writerMount_ = mountDrive(writer_->bridge->state());
    ASSERT_TRUE(writerMount_);
    mount_ = writerMount_->mountPoint();
    ASSERT_TRUE(writerMount_->isMounted());
    watchdog_->watch(mount_);
}

void FuseDriveTest::TearDown() {
    // Requests the bucket holds back would hold up the drives' ends.
    if (!bucket_.empty()) (void)s3().resetFaults(bucket_);
    // The reader goes before the writer, and both mounts go before the drives whose state they
    // serve. Either pointer may be null when a test was skipped, failed early or never called
    // reader().
    for (auto* mounted : {&readerMount_, &writerMount_}) {
        if (!*mounted) continue;
        (*mounted)->unmount();
        // Copied now because the mount object is gone by the time the mount table is searched.
        const fs::path point = (*mounted)->mountPoint();
        EXPECT_FALSE((*mounted)->isMounted()) << point << " is still mounted after unmount()";
        mounted->reset();
        // Not left in the kernel's table either (a mount the watchdog cut off included).
        std::ifstream table("/proc/self/mounts");
        // The first two fields of a line are the device and the mount point; the rest is dropped.
        // The kernel writes a space in a path as \040, so the comparison relies on mount points
        // without spaces.
        std::string device, at;
        bool listed = false;
        while (table >> device >> at && !listed) {
            listed = at == point.string();
            table.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
        if (listed) {
            ADD_FAILURE() << point << " is still in the kernel's mount table after unmount()";
            ::umount2(point.c_str(), MNT_DETACH);
        }
    }
    readerDrive_.reset();
    writer_.reset();
    // Last, so that an unmount or a drive's end that hangs is still under the time limit.
    watchdog_.reset();
}

// Contents and times reach the bucket separately, so both are waited for. A failed assertion
// leaves only this function; a caller that must not go on has to check for it.
void FuseDriveTest::settle() {
    ASSERT_TRUE(writer_);
    ASSERT_TRUE(writer_->bridge->uploads()->waitUntilIdle(90s)) << "the writer's saves did not all reach the bucket";
    EXPECT_EQ(writer_->bridge->pendingTotals().count, 0u);
    ASSERT_TRUE(writer_->bridge->state()->waitForProperties(30s)) << "the times set did not all reach the bucket";
}

// The second drive is made on the first call and reused afterwards, but the writer's saves are
// waited for each time.
fs::path FuseDriveTest::reader() {
    settle();
    if (!readerMount_) {
        readerDrive_ = std::make_unique<TestDrive>(testBucketSettings(bucket_, encrypted_), nullptr, fs::path(),
                                                   quickRetries({}));
        EXPECT_TRUE(readerDrive_->started());
        readerMount_ = mountDrive(readerDrive_->bridge->state());
        // An empty folder lets the caller's comparison fail with missing names instead of working
        // on an empty path.
        if (!readerMount_) return makeTempDirectory("no-reader");
        watchdog_->watch(readerMount_->mountPoint());
    }
    return readerMount_->mountPoint();
}

// The local run shows whether the script itself works, so a failure in the mount alone points to
// the drive. With sub "box" the script gets reference/box and then mount/box as $1; the mount's
// result is returned.
ShellResult FuseDriveTest::runOnBoth(const std::string& script, const std::string& sub) {
    fs::create_directories(reference_ / sub);
    if (!sub.empty()) {
        std::error_code ec;
        fs::create_directories(mount_ / sub, ec);
        EXPECT_FALSE(ec) << "cannot make " << sub << " in the mount: " << ec.message();
    }
    auto local = runShell(script, {(reference_ / sub).string()});
    EXPECT_EQ(local.exitStatus, 0) << "on the local disk: " << local.describe();
    auto mounted = runShell(script, {(mount_ / sub).string()});
    EXPECT_EQ(mounted.exitStatus, 0) << "in the mount: " << mounted.describe();
    return mounted;
}

// The mount point is $1, so the entries of more start at $2.
ShellResult FuseDriveTest::runInMount(const std::string& script, const std::vector<std::string>& more) {
    std::vector<std::string> args = {mount_.string()};
    args.insert(args.end(), more.begin(), more.end());
    auto result = runShell(script, args);
    EXPECT_EQ(result.exitStatus, 0) << result.describe();
    return result;
}

// Leaves out folder markers, whose keys end in a slash, and the drive's own property and safety
// net objects.
std::vector<std::string> FuseDriveTest::fileKeys(const std::string& prefix) {
    std::vector<std::string> keys;
    for (auto& key : s3().listKeys(bucket_, prefix))
        if (key.back() != '/' && !drive::isPropertiesKey(key) && !drive::isSafetyNetKey(key))
            keys.push_back(std::move(key));
    return keys;
}

// Takes the reference folder as the truth and checks it three ways: through the second mount,
// through the second drive's WebDAV server, and against the bucket's keys. Names in skip are those
// directly under sub.
void FuseDriveTest::expectReadBack(const std::string& sub, bool fileTimes, const std::set<std::string>& skip) {
    const Tree expected = readTree(reference_ / sub, skip);
    // With nothing expected, the loops below would check nothing and the test could pass without
    // proof.
    ASSERT_FALSE(expected.empty()) << "nothing to compare in " << sub;
    const fs::path mounted = reader();
    ASSERT_TRUE(readerDrive_ && readerDrive_->started());
    expectSameTree(expected, readTree(mounted / sub, skip), fileTimes, "the second drive's mount");

    // The closing slash keeps "box" from also matching keys under "box2/".
    const std::string prefix = sub.empty() ? std::string() : sub + "/";
    std::vector<std::string> files;
    for (const auto& [name, entry] : expected) {
        // Folders have no counterpart in fileKeys(), so the tree comparison above is their only
        // check.
        if (entry.folder) continue;
        files.push_back(prefix + name);
        auto got = readerDrive_->request("GET", "/Velmora/" + encodeKeyForPath(prefix + name));
        EXPECT_EQ(got.statusLine, "HTTP/1.1 200 OK") << prefix + name;
        EXPECT_TRUE(got.body == entry.content)
            << prefix + name << " through the second drive's WebDAV server: " << got.body.size() << " bytes, expected "
            << entry.content.size();
    }
    auto keys = fileKeys(prefix);
    if (!skip.empty()) {
        // Cuts out the first name after the prefix. With "box/", the key "box/sub/c.txt" has its
        // next slash at 7, giving 7 - 4 = 3 characters, "sub". "box/a.txt" has none, so the length
        // is huge and substr() stops at the end, giving "a.txt".
        std::erase_if(keys, [&](const std::string& key) {
            return skip.count(key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size())) > 0;
        });
    }
    std::sort(files.begin(), files.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, files) << "the bucket's files under \"" << prefix << "\"";
}

}  // namespace velmora::test
