// What the mount answers the system calls a program makes, called directly: the error each
// operation the drive cannot or must not do gives, and that the calls it accepts change nothing
// they should not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "FuseFixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Gives each test an unencrypted writer drive, already mounted at mount_ before the body runs. The
// tests make system calls on paths below that folder in their own process, without bash, so the
// exact errno of a single call can be checked.
class FusePosix : public test::FuseDriveTest {
protected:
    void SetUp() override {
        FuseDriveTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so control
        // still comes back here. Without this check a drive would be started on a fixture that was
        // not set up.
        if (IsSkipped() || HasFatalFailure()) return;
        startWriter();
    }
};

// 0 when the call succeeded, its errno otherwise.
int outcome(int result) { return result < 0 ? errno : 0; }
// Returns 0 or the errno of whichever step failed. The mode 0644 matters only when `flags` has
// O_CREAT; O_RDONLY rows ignore it.
int openOutcome(const fs::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    // The result of close counts too, because a FUSE file system can report an error as late as
    // that.
    return ::close(fd) == 0 ? 0 : errno;
}

// Gives the symbolic name, such as ENOTEMPTY, so a failure message reads like the table's own
// constants.
std::string errnoName(int error) { return error == 0 ? "success" : std::string(strerrorname_np(error)); }

TEST_F(FusePosix, EachOperationGivesItsError) {
    const fs::path m = mount_;
    // full/ and other/ hold a file each, empty/ nothing.
    for (const char* folder : {"full", "other", "empty"}) ASSERT_EQ(::mkdir((m / folder).c_str(), 0755), 0) << folder;
    // Each temporary stream is closed at the end of its statement, so the file is complete before
    // the next one starts. The content carries the whole relative path, which tells the files
    // apart if one replaced another.
    for (const char* file : {"full/child.txt", "other/x.txt", "file.txt", "second.txt"})
        std::ofstream(m / file, std::ios::binary) << "content of " << file;
    // Access time first, then modification time. They differ by 123 seconds, so a mount that mixed
    // them up would fail the check for 1000000123 below.
    const timespec past[2] = {{1000000000, 0}, {1000000123, 0}};

    // The rows only store the calls; nothing runs until the loop. The lambdas hold `m` and `past`
    // by reference, so both must outlive the table.
    const struct {
        const char* operation;
        std::function<int()> call;
        // The errno expected, or 0 where the call must succeed.
        int error;
    } rows[] = {
        {"mkdir of an existing folder", [&] { return outcome(::mkdir((m / "full").c_str(), 0755)); }, EEXIST},
        {"mkdir of an existing file's name", [&] { return outcome(::mkdir((m / "file.txt").c_str(), 0755)); }, EEXIST},
        {"mkdir in a missing folder", [&] { return outcome(::mkdir((m / "nowhere/sub").c_str(), 0755)); }, ENOENT},
        {"rmdir of a folder with a file", [&] { return outcome(::rmdir((m / "full").c_str())); }, ENOTEMPTY},
        {"rmdir of a file", [&] { return outcome(::rmdir((m / "file.txt").c_str())); }, ENOTDIR},
        {"rmdir of a missing folder", [&] { return outcome(::rmdir((m / "nowhere").c_str())); }, ENOENT},
        {"unlink of a folder", [&] { return outcome(::unlink((m / "empty").c_str())); }, EISDIR},
        {"unlink of a missing file", [&] { return outcome(::unlink((m / "missing.txt").c_str())); }, ENOENT},
        {"open of a missing file", [&] { return openOutcome(m / "missing.txt", O_RDONLY); }, ENOENT},
        {"exclusive create of an existing file",
         [&] { return openOutcome(m / "file.txt", O_WRONLY | O_CREAT | O_EXCL); }, EEXIST},
        {"create in a missing folder", [&] { return openOutcome(m / "nowhere/new.txt", O_WRONLY | O_CREAT); }, ENOENT},
        {"symbolic link", [&] { return outcome(::symlink("file.txt", (m / "link").c_str())); }, EPERM},
        {"hard link", [&] { return outcome(::link((m / "file.txt").c_str(), (m / "hard.txt").c_str())); }, EPERM},
        {"create with a control character in the name",
         [&] { return openOutcome(m / "bad\x01name.txt", O_WRONLY | O_CREAT); }, EINVAL},
        {"mkdir with a control character in the name",
         [&] { return outcome(::mkdir((m / "bad\x01" "folder").c_str(), 0755)); }, EINVAL},
        {"rename to a name with a control character",
         [&] { return outcome(::rename((m / "second.txt").c_str(), (m / "bad\x01" "second").c_str())); }, EINVAL},
        {"rename of a folder over a folder with a file",
         [&] { return outcome(::rename((m / "full").c_str(), (m / "other").c_str())); }, ENOTEMPTY},
        {"rename of a folder over a file",
         [&] { return outcome(::rename((m / "empty").c_str(), (m / "file.txt").c_str())); }, ENOTDIR},
        {"rename of a file over a folder",
         [&] { return outcome(::rename((m / "file.txt").c_str(), (m / "empty").c_str())); }, EISDIR},
        {"rename of a missing file",
         [&] { return outcome(::rename((m / "missing.txt").c_str(), (m / "elsewhere.txt").c_str())); }, ENOENT},
        {"rename without replacing, over an existing file",
         [&] {
             // The flag makes the difference here: a plain rename would replace file.txt and
             // succeed.
             return outcome(::renameat2(AT_FDCWD, (m / "second.txt").c_str(), AT_FDCWD, (m / "file.txt").c_str(),
                                        RENAME_NOREPLACE));
         },
         EEXIST},
        {"chmod of a file", [&] { return outcome(::chmod((m / "file.txt").c_str(), 0600)); }, 0},
        {"chmod of a folder", [&] { return outcome(::chmod((m / "full").c_str(), 0700)); }, 0},
        {"chown of a file", [&] { return outcome(::chown((m / "file.txt").c_str(), 4321, 4321)); }, 0},
        {"utimens of a file", [&] { return outcome(::utimensat(AT_FDCWD, (m / "file.txt").c_str(), past, 0)); }, 0},
    };
    // The rows share one mount and run in order, so each relies on the refused ones before it
    // having changed nothing. Setting the time comes last, so no later row can disturb it.
    for (const auto& row : rows) {
        int error = row.call();
        // Not fatal, so one wrong answer still lets the remaining rows run.
        EXPECT_EQ(error, row.error) << row.operation << ": " << errnoName(error) << ", expected "
                                    << errnoName(row.error);
    }

    // Nothing refused left a trace; what was accepted shows as promised.
    const test::Tree expected = {
        {"empty", {true, "", 0}},
        {"file.txt", {false, "content of file.txt", 0}},
        {"full", {true, "", 0}},
        {"full/child.txt", {false, "content of full/child.txt", 0}},
        {"other", {true, "", 0}},
        {"other/x.txt", {false, "content of other/x.txt", 0}},
        {"second.txt", {false, "content of second.txt", 0}},
    };
    // Times are left out because the expected entries carry 0 as theirs; file.txt's time is
    // checked on its own below.
    test::expectSameTree(expected, test::readTree(m), false, "the mount after the table");
    struct stat file {};
    ASSERT_EQ(::stat((m / "file.txt").c_str(), &file), 0);
    EXPECT_EQ(file.st_mtim.tv_sec, 1000000123);
    // The chmod to 0600 reported success, yet the mode stays 0644. The comparison covers the file
    // type bits as well.
    EXPECT_EQ(file.st_mode, S_IFREG | 0644);
    // Likewise the chown to 4321 is accepted without effect: the owner is still the user running
    // the test.
    EXPECT_EQ(file.st_uid, ::getuid());
    struct stat folder {};
    ASSERT_EQ(::stat((m / "full").c_str(), &folder), 0);
    // Still 0755 after the accepted chmod to 0700.
    EXPECT_EQ(folder.st_mode, S_IFDIR | 0755);

    // The time set is kept with the file in the bucket.
    const fs::path second = reader();
    // reader() has waited for the writer's saves, so this tree no longer depends on uploads still
    // under way.
    test::expectSameTree(expected, test::readTree(second), false, "the second drive's mount");
    struct stat read {};
    ASSERT_EQ(::stat((second / "file.txt").c_str(), &read), 0);
    EXPECT_EQ(read.st_mtim.tv_sec, 1000000123);
    std::vector<std::string> keys = fileKeys();
    // The order counts in this comparison. The folder empty/ adds no key, since fileKeys() drops
    // folder markers, while a file left by a refused create or link would show up as an extra one.
    EXPECT_EQ(keys, (std::vector<std::string>{"file.txt", "full/child.txt", "other/x.txt", "second.txt"}));
}

}  // namespace
}  // namespace velmora
