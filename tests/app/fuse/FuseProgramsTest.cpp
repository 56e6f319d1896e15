// Everyday programs on the drive's FUSE mount: editors, archivers, copiers, version control and a
// database each do their work in the mount and on a local disk; what they left in the mount,
// read back through a second drive on the same bucket, is what they left on the local disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "FuseFixture.h"
#include "support/TestEnvironment.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::ShellResult;

class FusePrograms : public test::FuseDriveTest {
protected:
    void SetUp() override {
        FuseDriveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startWriter();
    }
    // `content` as `key` in the bucket and as `key` below the local reference.
    void storeBoth(const std::string& key, const std::string& content) {
        ASSERT_TRUE(s3().putObject(bucket_, key, content));
        fs::create_directories((reference_ / key).parent_path());
        std::ofstream(reference_ / key, std::ios::binary) << content;
    }
};

// Text with many lines, many "a"s and more than one kernel write's worth of bytes.
std::string manyLines() {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "line " + std::to_string(i) + ": banana apple alpha " + std::to_string(i * 7919 % 1000) + "\n";
    return text;
}

// A stored file changed in place by one program; the file is "$f" in the current folder.
struct Edit {
    const char* file;
    const char* command;
};

const Edit kEdits[] = {
    {"vim.txt", "vim -Es -u NONE -i NONE -c '%s/a/b/g' -c 'wq' \"$f\""},
    {"append.txt", "echo x >> \"$f\""},
    {"twice-appended.txt", "echo x >> \"$f\"; printf 'second\\n' >> \"$f\""},
    {"sed.txt", "sed -i 's/apple/pear/' \"$f\""},
    {"shorter.txt", "truncate -s 1000 \"$f\""},
    {"longer.txt", "truncate -s 400000 \"$f\""},
    {"emptied.txt", "truncate -s 0 \"$f\""},
    {"offset.txt", "python3 -c 'import sys; f = open(sys.argv[1], \"r+\"); f.seek(70001); f.write(\"PATCHED\"); "
                   "f.close()' \"$f\""},
    {"past-end.txt", "python3 -c 'import sys; f = open(sys.argv[1], \"r+b\"); f.seek(500000); f.write(b\"tail\"); "
                     "f.close()' \"$f\""},
    {"dd-middle.txt", "printf 'XYZ' | dd of=\"$f\" bs=1 seek=131070 conv=notrunc status=none"},
};

TEST_F(FusePrograms, EditsInPlaceOfStoredFilesReachTheBucket) {
    const std::string original = manyLines();
    for (const auto& edit : kEdits) storeBoth(std::string("edits/") + edit.file, original);
    for (const auto& edit : kEdits) {
        SCOPED_TRACE(edit.file);
        runOnBoth(std::string("cd \"$1\"; f=") + edit.file + "; " + edit.command, "edits");
    }
    // What the writer's own mount shows right after the programs ended.
    expectSameTree(test::readTree(reference_ / "edits"), test::readTree(mount_ / "edits"), false, "the writer's mount");
    expectReadBack("edits", false);
}

// A tarball of a few hundred small files in nested folders, every file with its own time.
void writeTarball(const fs::path& tarball) {
    auto made = test::runShell(R"(python3 - "$1" <<'EOF'
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as tar:
    for i in range(320):
        folder = 'project/%s/%s' % (['src', 'docs', 'assets/img', 'assets/fonts/x'][i % 4], 'part%d' % (i % 5))
        data = (('%d ' % i) * (i * 13 % 900)).encode()
        info = tarfile.TarInfo('%s/file-%03d.%s' % (folder, i, ['c', 'md', 'png', 'ttf'][i % 4]))
        info.size = len(data)
        info.mtime = 1300000000 + i * 104729
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(data))
EOF
)",
                               {tarball.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.describe();
}

TEST_F(FusePrograms, TarExtractsNestedFilesAndKeepsTheirTimes) {
    const fs::path tarball = test::makeTempDirectory("tarball") / "project.tar";
    ASSERT_NO_FATAL_FAILURE(writeTarball(tarball));
    runOnBoth("cd \"$1\"; tar xf " + tarball.string());
    ASSERT_FALSE(HasFailure());
    // The times as tar set them, through the writer's mount and as stat(1) reads them.
    auto local = test::runShell("cd \"$1\"; find project -type f | sort | xargs -d '\\n' stat -c '%Y %n'",
                                {reference_.string()});
    auto mounted = runInMount("cd \"$1\"; find project -type f | sort | xargs -d '\\n' stat -c '%Y %n'");
    ASSERT_EQ(local.exitStatus, 0) << local.describe();
    EXPECT_EQ(std::count(local.out.begin(), local.out.end(), '\n'), 320);
    EXPECT_EQ(mounted.out, local.out);
    expectReadBack("project", true);
}

TEST_F(FusePrograms, RsyncTwiceTransfersNothingTheSecondTime) {
    const fs::path source = test::makeTempDirectory("rsync-source");
    test::writeSampleTree(source, 40, 7);
    const std::string rsync = "rsync -a " + source.string() + "/ \"$1\"/dst/";
    runOnBoth(rsync);
    ASSERT_FALSE(HasFailure());
    auto again = runInMount("rsync -a -i --stats " + source.string() + "/ \"$1\"/dst/");
    EXPECT_NE(again.out.find("Number of regular files transferred: 0\n"), std::string::npos) << again.out;
    // Itemized changes of files (transfers, or times or attributes set again) say what rsync saw
    // differ; there must be none.
    std::istringstream lines(again.out);
    std::string line, changed;
    while (std::getline(lines, line))
        if (line.size() > 12 && line[1] == 'f' && line[11] == ' ') changed += line + "\n";
    EXPECT_EQ(changed, "") << again.out;
    expectReadBack("dst", true);
}

TEST_F(FusePrograms, GitCloneGivesACleanRepository) {
    const fs::path origin = test::makeTempDirectory("origin");
    const std::string identity =
        "export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=tester@example.com GIT_COMMITTER_NAME=Tester "
        "GIT_COMMITTER_EMAIL=tester@example.com GIT_CONFIG_NOSYSTEM=1\n";
    auto made = test::runShell(identity + R"(cd "$1"
git init -q -b main .
mkdir -p src docs
printf 'int main() { return 0; }\n' > src/main.c
printf '# notes\n' > docs/notes.md
git add -A && git commit -q -m first
seq 1 5000 > docs/numbers.txt
printf 'int helper();\n' > src/helper.h
git add -A && git commit -q -m second
git rm -q docs/notes.md
seq 1 5000 | sed 's/7/seven/' > docs/numbers.txt
git add -A && git commit -q -m third
git rev-parse HEAD
)",
                               {origin.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.describe();
    const std::string clone = identity + "git clone -q " + origin.string() + " \"$1\"/clone\n";
    runOnBoth(clone);
    const std::string check = identity + R"sh(cd "$1"/clone
git fsck --full --no-progress
test -z "$(git --no-optional-locks status --porcelain)" || { git status; exit 1; }
git rev-parse HEAD
)sh";
    auto inMount = runInMount(check);
    EXPECT_TRUE(inMount.out.ends_with(made.out)) << inMount.out;
    ASSERT_FALSE(HasFailure());

    // The working tree as the second drive reads it, and the repository in it.
    const test::Tree expected = test::readTree(reference_ / "clone", {".git"});
    expectSameTree(expected, test::readTree(reader() / "clone", {".git"}), false, "the clone's working tree");
    auto throughReader = test::runShell(check, {reader().string()});
    EXPECT_EQ(throughReader.exitStatus, 0) << throughReader.describe();
    EXPECT_TRUE(throughReader.out.ends_with(made.out)) << throughReader.out;
}

TEST_F(FusePrograms, CpArchiveCopiesATree) {
    const fs::path source = test::makeTempDirectory("cp-source");
    test::writeSampleTree(source, 30, 11);
    runOnBoth("cp -a " + source.string() + " \"$1\"/copy");
    expectReadBack("copy", true);
}

// LibreOffice saves a document into the mount: it makes a temporary file, opens it again
// read-write, writes, and renames it over the document, with its lock file beside it. Converted
// twice, the second over the first; the other drive reads the document whole.
TEST_F(FusePrograms, LibreOfficeSavesADocumentIntoTheMount) {
    if (test::runShell("command -v soffice").exitStatus != 0)
        GTEST_SKIP() << "LibreOffice is not installed (scripts/setup installs it)";
    const fs::path work = test::makeTempDirectory("office");
    std::ofstream(work / "letter.txt") << "Dear reader,\nwritten through the mount.\n";
    const std::string convert = "timeout 180 soffice -env:UserInstallation=file://" + (work / "profile").string() +
                                " --headless --norestore --convert-to odt --outdir \"$1\"/office " +
                                (work / "letter.txt").string();
    auto made = runInMount("mkdir -p \"$1\"/office && " + convert + " && " + convert +
                           " && head -c 2 \"$1\"/office/letter.odt");
    EXPECT_TRUE(made.out.ends_with("PK")) << made.out << made.err;
    auto check = "ls -a \"$1\"/office; md5sum < \"$1\"/office/letter.odt";
    auto mine = runInMount(check);
    auto theirs = test::runShell(check, {reader().string()});
    EXPECT_EQ(theirs.out, mine.out) << "the other drive reads what was saved, and no lock file is left";
    EXPECT_EQ(mine.out.find(".~lock"), std::string::npos) << mine.out;
}

// The way editors save: the new content into a temporary file beside the old, synced, renamed over
// the old; then the folder synced. Each round first reads what the one before saved.
TEST_F(FusePrograms, SavesByRenameOverOneAnotherInARow) {
    const std::string script = R"(cd "$1"
python3 - <<'EOF'
import os, sys
name = 'document.txt'
previous = None
for round in range(6):
    if previous is not None:
        with open(name, 'rb') as f:
            seen = f.read()
        if seen != previous:
            sys.exit('round %d read %d bytes, expected %d' % (round, len(seen), len(previous)))
    content = (('round %d ' % round) * (2000 * (round % 3 + 1))).encode()
    temporary = '.document.txt.%d.tmp' % round
    with open(temporary, 'wb') as f:
        f.write(content)
        f.flush()
        os.fsync(f.fileno())
    os.rename(temporary, name)
    folder = os.open('.', os.O_RDONLY)
    os.fsync(folder)
    os.close(folder)
    previous = content
EOF
)";
    storeBoth("saves/document.txt", "the stored first version\n");
    runOnBoth(script, "saves");
    expectReadBack("saves", false);
}

TEST_F(FusePrograms, SqliteWithARollbackJournalKeepsEveryCommittedRow) {
    const std::string script = R"(cd "$1"
sqlite3 notes.db 'PRAGMA journal_mode=DELETE;' 'CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);' >/dev/null
for batch in 1 2 3 4; do
  sqlite3 notes.db "BEGIN; INSERT INTO notes(body) SELECT printf('batch %d row %d %s', $batch, x, hex(zeroblob(60)))
    FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 250) SELECT x FROM c); COMMIT;"
done
sqlite3 notes.db "BEGIN; UPDATE notes SET body = upper(body) WHERE id % 3 = 0; DELETE FROM notes WHERE id % 10 = 0;
  COMMIT; BEGIN; INSERT INTO notes(body) VALUES ('rolled back'); ROLLBACK;"
)";
    runOnBoth(script, "db");
    const std::string check = R"(sqlite3 -readonly "$1"/db/notes.db <<'SQL'
PRAGMA integrity_check;
SELECT count(*), sum(length(body)), sum(body = 'rolled back') FROM notes;
SQL
)";
    auto local = test::runShell(check, {reference_.string()});
    ASSERT_EQ(local.exitStatus, 0) << local.describe();
    ASSERT_EQ(local.out.substr(0, 3), "ok\n");
    auto throughReader = test::runShell(check, {reader().string()});
    EXPECT_EQ(throughReader.exitStatus, 0) << throughReader.describe();
    EXPECT_EQ(throughReader.out, local.out);
    // No journal left behind, and the same bytes as on the local disk.
    expectReadBack("db", false);
}

// A folder of a couple of hundred files renamed: while its files are all in the bucket, and while
// uploads of some of them are still under way (held by the bucket).
class FuseFolderRename : public FusePrograms, public ::testing::WithParamInterface<bool> {};

TEST_P(FuseFolderRename, MovesEveryKeyAndLeavesNoneUnderTheOldName) {
    const bool uploading = GetParam();
    const auto names = [](int i) {
        return i % 4 == 0 ? "folder-" + std::to_string(i) + "/photo.dng" : "photo-" + std::to_string(i) + ".jpg";
    };
    if (!uploading) {
        for (int i = 0; i < 200; ++i)
            storeBoth("album/" + names(i), test::patterned(static_cast<std::size_t>(100 + i * 37), static_cast<std::uint32_t>(i)));
    } else {
        // The files at the top of the folder wait in their uploads; those in its sub-folders land.
        test::S3Faults hold;
        hold.holdWrites = "album/photo-";
        ASSERT_TRUE(s3().setFaults(bucket_, hold));
        runOnBoth(R"sh(cd "$1"
mkdir album
for i in $(seq 0 199); do
  if [ $((i % 4)) = 0 ]; then mkdir album/folder-$i; f=album/folder-$i/photo.dng; else f=album/photo-$i.jpg; fi
  printf 'written %d\n' $i > "$f"
done
)sh");
    }
    runOnBoth("mv \"$1\"/album \"$1\"/renamed");
    test::S3Faults release;
    release.holdWrites = "";
    ASSERT_TRUE(s3().setFaults(bucket_, release));
    settle();

    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) expected.push_back("renamed/" + names(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fileKeys("renamed/"), expected);
    EXPECT_EQ(s3().listKeys(bucket_, "album/"), std::vector<std::string>{}) << "left under the old name";
    expectReadBack("renamed", false);
}

INSTANTIATE_TEST_SUITE_P(FusePrograms, FuseFolderRename, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "WhileUploading" : "Stored"; });

class EncryptedFusePrograms : public test::FuseDriveTest {
protected:
    void SetUp() override {
        FuseDriveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        WriterSetup setup;
        setup.encrypted = true;
        startWriter(std::move(setup));
    }
};

TEST_F(EncryptedFusePrograms, FilesWrittenAndEditedReadBackThroughASecondEncryptedDrive) {
    const fs::path source = test::makeTempDirectory("sealed-source");
    test::writeSampleTree(source, 20, 23);
    runOnBoth("cp -a " + source.string() + " \"$1\"/sealed");
    const auto editStart = std::chrono::system_clock::now() - std::chrono::seconds(2);
    const std::vector<std::string> edited = {"docs/file 1.txt", "docs/2024 reports/file 2.txt", "code/src/lib/file 5.txt"};
    runOnBoth("cd \"$1\"/sealed; echo appended >> 'docs/file 1.txt'\n"
              "python3 -c 'f = open(\"docs/2024 reports/file 2.txt\", \"r+\"); f.seek(3); f.write(\"in place\"); "
              "f.close()'\n"
              "truncate -s 5 'code/src/lib/file 5.txt'");
    expectReadBack("sealed", false);

    // The copied files keep the times cp gave them; an edited file has the time of its edit, not
    // the one set before.
    const test::Tree expected = test::readTree(reference_ / "sealed");
    const test::Tree copied = test::readTree(source);
    const test::Tree read = test::readTree(reader() / "sealed");
    const auto since = std::chrono::system_clock::to_time_t(editStart);
    for (const auto& [name, entry] : expected) {
        if (entry.folder || !read.count(name)) continue;
        const auto mtime = read.at(name).mtime;
        if (std::find(edited.begin(), edited.end(), name) == edited.end()) {
            EXPECT_EQ(mtime, entry.mtime) << name;
        } else {
            EXPECT_NE(mtime, copied.at(name).mtime) << name << " still has the time set before its edit";
            EXPECT_GE(mtime, since) << name << " has a time before its edit";
        }
    }
    // What the bucket holds is not the content.
    std::ifstream in(reference_ / "sealed/file 6.bin", std::ios::binary);
    const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(plain.size(), 50000u);
    auto stored = s3().getObject(bucket_, "sealed/file 6.bin");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->find(plain.substr(0, 64)), std::string::npos) << "stored in the clear";
}

}  // namespace
}  // namespace velmora
