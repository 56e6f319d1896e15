// Real WebDAV clients against a running drive on the S3 test server: the litmus compliance suite,
// rclone, davfs2 and cadaver.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "core/bridge/DriveBridge.h"
#include "core/crypto/CryptoManager.h"
#include "core/net/CurlHttpTransport.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/TestEnvironment.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

struct CommandResult {
    int exitCode = -1;
    std::string output;
};

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class ClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s3 = test::S3TestServer::instance();
        ASSERT_TRUE(s3.available()) << s3.startError();
        bucket_ = s3.createBucket("clients");
    }

    void startDrive(bool encrypted) {
        drive_ = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket_, encrypted));
        ASSERT_TRUE(drive_->started());
        cache_ = drive_->cache;
    }

    std::string url() const { return drive_->url(); }

    std::string bucket_;
    std::shared_ptr<cache::FileCache> cache_;
    std::unique_ptr<test::TestDrive> drive_;
};

// Failures that follow from how the drive maps WebDAV onto a bucket, each with its reason.
// None are left: every suite passes in full.
const std::map<std::string, const char*>& expectedLitmusFailures() {
    static const std::map<std::string, const char*> expected = {};
    return expected;
}

// Runs litmus against the drive and checks that every suite ran and failed nothing unexpected.
void expectLitmusPasses(const std::string& url) {
    auto home = test::makeTempDirectory("litmus");
    auto run = runCommand("cd " + home.string() + " && HOME=" + home.string() + " litmus -k " + url);
    std::regex suiteLine("-> running `(\\w+)'");
    std::regex failLine("\\b(\\w+)\\.{2,}\\s*FAIL");
    std::string suite;
    std::set<std::string> failures;
    std::istringstream lines(run.output);
    std::string line;
    int summaries = 0;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, suiteLine)) suite = match[1];
        if (std::regex_search(line, match, failLine)) failures.insert(suite + ":" + std::string(match[1]));
        if (line.find("<- summary for") != std::string::npos) ++summaries;
    }
    EXPECT_EQ(summaries, 5) << run.output;  // basic, copymove, props, locks, http all ran
    for (const auto& failure : failures)
        EXPECT_TRUE(expectedLitmusFailures().count(failure)) << "unexpected litmus failure " << failure << "\n" << run.output;
}

TEST_F(ClientsTest, LitmusPassesButForItsKnownDifferences) {
    startDrive(false);
    expectLitmusPasses(url());
}

// Services that answer conditional writes with 501 (properties, locks and saves all write
// conditionally) pass the same suites.
TEST_F(ClientsTest, LitmusPassesAlikeOnAServiceThatRefusesConditionalWrites) {
    test::S3Faults faults;
    faults.refuseConditionalWrites = true;
    ASSERT_TRUE(test::S3TestServer::instance().setFaults(bucket_, faults));
    startDrive(false);
    expectLitmusPasses(url());
    EXPECT_TRUE(drive_->bridge->report().writesUnchecked);
}


// A tree with awkward names, empty files, nested folders and one large file.
std::map<std::string, std::string> writeTree(const std::filesystem::path& root, bool withLargeFile = true) {
    std::map<std::string, std::string> files = {
        {"plain.txt", "plain text\n"},
        {"with space & more+signs.txt", "spaces"},
        {"\xc3\xbcnicode \xe6\x97\xa5\xe6\x9c\xac/na\xc3\xafve.txt", "unicode"},
        {"empty.bin", ""},
        {"nested/deeper/deepest/leaf.txt", "leaf"},
        {"nested/empty-too.txt", ""},
    };
    for (const auto& [name, content] : files) {
        auto path = root / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    if (!withLargeFile) return files;
    // 100 MiB of pseudo-random bytes, written in pieces.
    std::mt19937_64 random(42);
    std::ofstream big(root / "nested/big.bin", std::ios::binary);
    std::vector<std::uint64_t> block(1 << 16);
    for (int i = 0; i < 200; ++i) {
        for (auto& word : block) word = random();
        big.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    files["nested/big.bin"] = "";  // compared by file, not kept in memory
    return files;
}

void copyThroughRclone(const std::string& url, bool encrypted, const std::string& bucket, cache::FileCache& cache,
                       bridge::DriveBridge& drive, bool withLargeFile = true) {
    auto source = test::makeTempDirectory("rclone-src");
    auto back = test::makeTempDirectory("rclone-back");
    auto files = writeTree(source, withLargeFile);
    std::string remote = "RCLONE_CONFIG_DRIVE_TYPE=webdav RCLONE_CONFIG_DRIVE_URL=" + url +
                         " RCLONE_CONFIG_DRIVE_VENDOR=other RCLONE_CONFIG=/dev/null ";
    auto up = runCommand(remote + "rclone copy --retries 1 " + source.string() + " drive:tree");
    ASSERT_EQ(up.exitCode, 0) << up.output;
    ASSERT_TRUE(drive.uploads()->waitUntilIdle(120s));
    cache.clearAll();  // read back from the bucket, not the cache
    auto down = runCommand(remote + "rclone copy --retries 1 drive:tree " + back.string());
    ASSERT_EQ(down.exitCode, 0) << down.output;
    auto diff = runCommand("diff -r " + source.string() + " " + back.string());
    EXPECT_EQ(diff.exitCode, 0) << diff.output << [&] {
        std::string keys;
        for (const auto& key : test::S3TestServer::instance().listKeys(bucket)) keys += key + "\n";
        return keys;
    }();

    // The bucket itself holds the same bytes (opened, when encrypted).
    auto& s3 = test::S3TestServer::instance();
    crypto::CryptoManager crypto(test::kTestPassphrase, bucket);
    for (const auto& [name, content] : files) {
        auto stored = s3.getObject(bucket, "tree/" + name);
        ASSERT_TRUE(stored) << name;
        std::string bytes = *stored;
        if (encrypted) {
            auto opened = crypto.decrypt({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            ASSERT_TRUE(opened.ok()) << name;
            bytes.assign(opened->begin(), opened->end());
        }
        if (name == "nested/big.bin") {
            std::ifstream in(source / name, std::ios::binary);
            std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(bytes == original) << name;
        } else {
            EXPECT_EQ(bytes, content) << name;
        }
    }
}

TEST_F(ClientsTest, RcloneCopiesATreeInAndOutByteForByte) {
    startDrive(false);
    copyThroughRclone(url(), false, bucket_, *cache_, *drive_->bridge);
}

TEST_F(ClientsTest, RcloneCopiesATreeInAndOutOfAnEncryptedDrive) {
    startDrive(true);
    copyThroughRclone(url(), true, bucket_, *cache_, *drive_->bridge);
}

TEST_F(ClientsTest, RcloneCopiesATreeInAndOutOnAServiceThatRefusesConditionalWrites) {
    test::S3Faults faults;
    faults.refuseConditionalWrites = true;
    ASSERT_TRUE(test::S3TestServer::instance().setFaults(bucket_, faults));
    startDrive(true);
    copyThroughRclone(url(), true, bucket_, *cache_, *drive_->bridge, false);
    EXPECT_EQ(drive_->bridge->pendingTotals().count, 0u);
}

bool haveTool(const char* name) { return runCommand(std::string("command -v ") + name).exitCode == 0; }

// A drive every local user may use: davfs2's daemon works as a user of its own.
struct SharedDrive {
    explicit SharedDrive(const std::string& bucket) {
        auto root = test::makeTempDirectory("shared-drive");
        cache = std::make_shared<cache::FileCache>(root / "cache");
        bridge::DriveBridgeSettings settings;
        settings.bucket = test::testBucketSettings(bucket);
        settings.port = 0;
        settings.allowOtherUsers = true;
        settings.spoolDirectory = root / "spool";
        settings.journalDirectory = root / "uploads";
        bridge = std::make_unique<bridge::DriveBridge>(settings, cache, std::make_shared<net::CurlHttpTransport>());
        started = bridge->start().ok();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(bridge->port()) + "/Velmora/"; }

    std::shared_ptr<cache::FileCache> cache;
    std::unique_ptr<bridge::DriveBridge> bridge;
    bool started = false;
};

// Mounts the drive with davfs2 (its own configuration and cache) while it lives.
class DavfsMount {
public:
    // `asShipped`: davfs2's own settings (uploads delayed 10 s, locks on), not asking for a login.
    DavfsMount(const std::string& url, const std::filesystem::path& work, bool asShipped = false) : point_(work / "mnt") {
        std::filesystem::create_directories(point_);
        // davfs2 keeps its cache in its own folder (by URL and mount point, so one per mount here).
        auto conf = work / "davfs2.conf";
        std::ofstream(conf) << (asShipped ? "ask_auth 0\n" : "ask_auth 0\nuse_locks 1\ndelay_upload 0\n");
        auto run = runCommand("timeout 60 mount -t davfs -o conf=" + conf.string() + " " + url + " " + point_.string() +
                              " </dev/null");
        mounted_ = run.exitCode == 0;
        output_ = run.output;
    }
    ~DavfsMount() { unmount(); }
    // Unmounting waits until davfs2 has sent every change.
    bool unmount() {
        if (!mounted_) return true;
        auto run = runCommand("timeout 120 umount " + point_.string());
        mounted_ = run.exitCode != 0;
        if (mounted_) output_ = run.output;
        return !mounted_;
    }
    bool mounted() const { return mounted_; }
    const std::string& output() const { return output_; }
    const std::filesystem::path& point() const { return point_; }

private:
    std::filesystem::path point_;
    bool mounted_ = false;
    std::string output_;
};

// With davfs2's own settings: an editor's save (a temporary file renamed over the document, which
// davfs2 then locks under the document's name to write it) and a file renamed while it is open
// and written (davfs2 locks the new name and writes there) both keep every byte.
// davfs2 over a drive of its own bucket, shared with every local user.
class Davfs2 : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "davfs2 mounts need root";
        if (!haveTool("mount.davfs")) GTEST_SKIP() << "davfs2 is not installed (scripts/setup installs it)";
        ASSERT_TRUE(s3.available()) << s3.startError();
        bucket = s3.createBucket("davfs");
        drive = std::make_unique<SharedDrive>(bucket);
        ASSERT_TRUE(drive->started);
    }

    test::S3TestServer& s3 = test::S3TestServer::instance();
    std::string bucket;
    std::unique_ptr<SharedDrive> drive;
};

TEST_F(Davfs2, SavesRenamedOverAFileAndAFileRenamedWhileOpenKeepTheirContent) {
    const std::string big(3 << 20, 'b');
    {
        DavfsMount mount(drive->url(), test::makeTempDirectory("davfs"), true);
        ASSERT_TRUE(mount.mounted()) << mount.output();
        const auto folder = mount.point();
        for (const std::string& content : {std::string("first draft"), big + "final"}) {
            const auto temporary = folder / ".goutputstream-XYZ";
            std::ofstream(temporary, std::ios::binary) << content;
            std::error_code ec;
            std::filesystem::rename(temporary, folder / "doc.txt", ec);
            ASSERT_FALSE(ec) << ec.message();
        }
        {
            std::ofstream open(folder / "open.txt", std::ios::binary);
            open << "written before the rename, " << std::flush;
            std::error_code ec;
            std::filesystem::rename(folder / "open.txt", folder / "renamed.txt", ec);
            ASSERT_FALSE(ec) << ec.message();
            open << "and after it";
        }
        ASSERT_TRUE(mount.unmount()) << mount.output();
    }
    ASSERT_TRUE(drive->bridge->uploads()->waitUntilIdle(60s));
    EXPECT_TRUE(s3.getObject(bucket, "doc.txt") == big + "final");
    EXPECT_EQ(s3.getObject(bucket, "renamed.txt"), "written before the rename, and after it");
    EXPECT_EQ(s3.listKeys(bucket), (std::vector<std::string>{"doc.txt", "renamed.txt"}));
}

// davfs2 copies a tree in (locking each new file before it writes it), then, mounted again with
// an empty cache of its own, reads every file back byte for byte and renames a folder.
TEST_F(Davfs2, CopiesATreeInAndOutAndRenamesAFolder) {

    auto source = test::makeTempDirectory("davfs-src");
    const std::map<std::string, std::string> files = {
        {"plain.txt", "plain text\n"},
        {"with space & more+signs.txt", "spaces"},
        {"\xc3\xbcnicode/na\xc3\xafve.txt", "unicode"},
        {"empty.bin", ""},
        {"nested/deeper/leaf.txt", std::string(300000, 'x')},
    };
    for (const auto& [name, content] : files) {
        std::filesystem::create_directories((source / name).parent_path());
        std::ofstream(source / name, std::ios::binary) << content;
    }
    {
        DavfsMount mount(drive->url(), test::makeTempDirectory("davfs"));
        ASSERT_TRUE(mount.mounted()) << mount.output();
        auto in = runCommand("timeout 120 cp -r " + source.string() + " " + (mount.point() / "tree").string());
        ASSERT_EQ(in.exitCode, 0) << in.output;
        ASSERT_TRUE(mount.unmount()) << mount.output();
    }
    // Every byte went through the drive into the bucket, and nothing else did.
    ASSERT_TRUE(drive->bridge->uploads()->waitUntilIdle(60s));
    for (const auto& [name, content] : files) EXPECT_EQ(s3.getObject(bucket, "tree/" + name), content) << name;
    for (const auto& key : s3.listKeys(bucket)) EXPECT_EQ(key.find("conflicted copy"), std::string::npos) << key;

    {
        DavfsMount mount(drive->url(), test::makeTempDirectory("davfs"));
        ASSERT_TRUE(mount.mounted()) << mount.output();
        // By name: davfs2 1.6 cannot read a folder on this kernel, whatever server it mounts
        // (rclone's too: "reading directory: Invalid argument"), but opens files fine.
        for (const auto& [name, content] : files) {
            std::ifstream in(mount.point() / "tree" / name, std::ios::binary);
            EXPECT_TRUE(in.good()) << name;
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(bytes == content) << name;
        }
        auto renamed = runCommand("timeout 120 mv " + (mount.point() / "tree" / "nested").string() + " " +
                                  (mount.point() / "tree" / "moved").string());
        EXPECT_EQ(renamed.exitCode, 0) << renamed.output;
        ASSERT_TRUE(mount.unmount()) << mount.output();
    }
    ASSERT_TRUE(drive->bridge->uploads()->waitUntilIdle(60s));
    EXPECT_EQ(s3.getObject(bucket, "tree/moved/deeper/leaf.txt"), std::string(300000, 'x'));
    EXPECT_FALSE(s3.objectExists(bucket, "tree/nested/deeper/leaf.txt"));
}

// Everyday programs on davfs2 with its shipped settings (uploads delayed, locks on): a shell loop
// of small files, odd names, tar, cp -a and git. Read back from the bucket after the unmount,
// every file holds exactly what the program wrote, and nothing is parked in davfs2's lost+found.
TEST_F(Davfs2, EverydayProgramsKeepEveryByteWithItsShippedSettings) {
    auto source = test::makeTempDirectory("davfs-programs");
    std::map<std::string, std::string> expected;  // key -> content
    // A tree of 300 files for tar and cp -a.
    for (int i = 0; i < 300; ++i) {
        std::string name = "tree/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
        std::string content = "file " + std::to_string(i) + "\n" + std::string(static_cast<std::size_t>(i * 13), 'x');
        std::filesystem::create_directories((source / name).parent_path());
        std::ofstream(source / name, std::ios::binary) << content;
        expected["untarred/" + name] = content;
        expected["copied/" + name.substr(5)] = content;
    }
    auto packed = runCommand("cd " + source.string() + " && tar cf tree.tar tree");
    ASSERT_EQ(packed.exitCode, 0) << packed.output;
    // A small repository to clone.
    auto repo = source / "repo";
    auto made = runCommand("git init -q " + repo.string() + " && cd " + repo.string() +
                           " && printf 'hello\\n' > README && mkdir src && printf 'int main(){}\\n' > src/main.c"
                           " && git add . && git -c user.name=t -c user.email=t@example.com commit -qm one"
                           " && printf 'more\\n' >> README && git -c user.name=t -c user.email=t@example.com"
                           " commit -qam two");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::vector<std::string> oddNames = {"a b.txt",     "h#1.txt",   "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
                                               "q%20x.txt",   "amp&.txt",  "plus+.txt",
                                               "semi;.txt",   "quote'.txt", "br[1].txt",
                                               "at@.txt",     "comma,.txt", "tilde~.txt",
                                               "caf\xc3\xa9.txt"};
    auto work = test::makeTempDirectory("davfs");
    {
        DavfsMount mount(drive->url(), work, true);
        ASSERT_TRUE(mount.mounted()) << mount.output();
        const auto point = mount.point().string();
        auto loop = runCommand("cd " + point + " && mkdir loop && for i in $(seq 1 30); do echo \"content $i\" > loop/f$i.txt; done");
        ASSERT_EQ(loop.exitCode, 0) << loop.output;
        for (int i = 1; i <= 30; ++i) expected["loop/f" + std::to_string(i) + ".txt"] = "content " + std::to_string(i) + "\n";
        std::filesystem::create_directories(mount.point() / "odd");
        for (const auto& name : oddNames) {
            std::ofstream(mount.point() / "odd" / name, std::ios::binary) << "odd " << name;
            expected["odd/" + name] = "odd " + name;
        }
        auto untar = runCommand("mkdir " + point + "/untarred && timeout 300 tar xf " + (source / "tree.tar").string() +
                                " -C " + point + "/untarred");
        EXPECT_EQ(untar.exitCode, 0) << untar.output;
        auto copy = runCommand("timeout 300 cp -a " + (source / "tree").string() + " " + point + "/copied");
        EXPECT_EQ(copy.exitCode, 0) << copy.output;
        // Checked below from a copy read back through another drive: davfs2 cannot list a folder on
        // this kernel ("reading directory: Invalid argument", over any server), which git fsck needs.
        auto clone = runCommand("cd " + point + " && timeout 300 git clone -q " + repo.string() + " clone");
        EXPECT_EQ(clone.exitCode, 0) << clone.output;
        ASSERT_TRUE(mount.unmount()) << mount.output();
    }
    ASSERT_TRUE(drive->bridge->uploads()->waitUntilIdle(120s));
    for (const auto& [key, content] : expected) EXPECT_EQ(s3.getObject(bucket, key), content) << key;
    EXPECT_EQ(s3.getObject(bucket, "clone/README"), "hello\nmore\n");
    // davfs2 parks a local copy it could not upload, or took for a conflict, in its lost+found.
    // Its cache folder is named after the mount point, whose temporary folder is this test's own.
    auto parked = runCommand("find /var/cache/davfs2 -path '*" + work.parent_path().filename().string() + "-" +
                             work.filename().string() + "-*lost+found/*' -type f 2>/dev/null");
    EXPECT_EQ(parked.output, "") << "davfs2 parked files in lost+found";

    // Another computer's drive on the same bucket reads the clone back: a whole repository.
    auto other = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket));
    ASSERT_TRUE(other->started());
    auto copy = test::makeTempDirectory("clone-read-back");
    for (const auto& key : s3.listKeys(bucket, "clone/")) {
        auto local = copy / key;
        std::filesystem::create_directories(local.parent_path());
        if (key.back() == '/') continue;
        auto read = other->request("GET", "/Velmora/" + key);
        EXPECT_EQ(read.statusLine, "HTTP/1.1 200 OK") << key;
        std::ofstream(local, std::ios::binary) << read.body;
    }
    for (const char* folder : {"refs/tags", "branches"}) std::filesystem::create_directories(copy / "clone/.git" / folder);
    auto checked = runCommand("cd " + (copy / "clone").string() + " && git fsck --full && git status --porcelain");
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(checked.output.find("M "), std::string::npos) << checked.output;
}

// LibreOffice saves through davfs2 with its shipped settings: a document converted into the
// drive, then converted again over itself (LibreOffice writes a lock file beside the document and
// replaces it), arrives whole.
TEST_F(Davfs2, LibreOfficeWritesADocumentIntoTheDrive) {
    if (!haveTool("soffice")) GTEST_SKIP() << "LibreOffice is not installed (scripts/setup installs it)";
    auto source = test::makeTempDirectory("office");
    std::ofstream(source / "letter.txt") << "Dear reader,\nthis letter was written through the drive.\n";
    auto profile = test::makeTempDirectory("office-profile");
    const std::string soffice = "timeout 180 soffice -env:UserInstallation=file://" + profile.string() +
                                " --headless --norestore --convert-to odt --outdir ";
    std::string first;
    {
        DavfsMount mount(drive->url(), test::makeTempDirectory("davfs"), true);
        ASSERT_TRUE(mount.mounted()) << mount.output();
        for (int round = 0; round < 2; ++round) {
            auto converted = runCommand(soffice + mount.point().string() + " " + (source / "letter.txt").string());
            EXPECT_EQ(converted.exitCode, 0) << converted.output;
            std::ifstream in(mount.point() / "letter.odt", std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_GT(bytes.size(), 1000u) << "round " << round;
            if (round == 0) first = bytes;
        }
        ASSERT_TRUE(mount.unmount()) << mount.output();
    }
    ASSERT_TRUE(drive->bridge->uploads()->waitUntilIdle(60s));
    auto stored = s3.getObject(bucket, "letter.odt");
    ASSERT_TRUE(stored);
    EXPECT_GT(stored->size(), 1000u);
    EXPECT_EQ(stored->substr(0, 2), "PK") << "an OpenDocument file is a zip archive";
    for (const auto& key : s3.listKeys(bucket)) EXPECT_EQ(key.find(".~lock"), std::string::npos) << key;
}

TEST_F(ClientsTest, CadaverTakesAndReleasesALock) {
    if (!haveTool("cadaver")) GTEST_SKIP() << "cadaver is not installed (scripts/setup installs it)";
    startDrive(false);
    ASSERT_EQ(drive_->request("PUT", "/Velmora/doc.txt", {}, "text").statusLine, "HTTP/1.1 201 Created");
    auto home = test::makeTempDirectory("cadaver");
    std::ofstream(home / "script") << "lock doc.txt\ndiscover doc.txt\nput " << (home / "script").string()
                                   << " doc.txt\nunlock doc.txt\ndiscover doc.txt\nquit\n";
    auto run = runCommand("cd " + home.string() + " && HOME=" + home.string() + " timeout 60 cadaver " + url() + " < " +
                          (home / "script").string());
    // While it held the lock, cadaver saw it and could still write with it; afterwards it is gone.
    std::regex token("opaquelocktoken:|urn:uuid:");
    auto discovered = run.output.find("Lock token");
    EXPECT_NE(discovered, std::string::npos) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, token)) << run.output;
    EXPECT_EQ(run.output.find("Lock token", discovered + 1), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
    EXPECT_EQ(drive_->request("PUT", "/Velmora/doc.txt", {}, "again").statusLine, "HTTP/1.1 201 Created");
}

}  // namespace
}  // namespace velmora
