// Real WebDAV clients against a running drive on the S3 test server: the litmus compliance suite
// and rclone.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "core/bridge/DriveBridge.h"
#include "core/crypto/CryptoManager.h"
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

// Failures that follow from how the drive maps WebDAV onto a flat bucket, each with its reason.
const std::map<std::string, const char*>& expectedLitmusFailures() {
    static const std::map<std::string, const char*> expected = {
        {"basic:put_no_parent", "keys are flat: a save needs no parent folder"},
        {"basic:mkcol_no_parent", "keys are flat: a folder needs no parent folder"},
        {"copymove:copy_nodestcoll", "keys are flat: a copy needs no parent folder"},
        {"basic:mkcol_over_plain", "MKCOL writes the folder marker whatever exists"},
        {"basic:mkcol_again", "MKCOL on an existing folder answers 201"},
        {"basic:mkcol_with_body", "the MKCOL body is ignored"},
        {"basic:delete_null", "DELETE of a missing key answers 204"},
        {"copymove:copy_shallow", "DELETE of a missing key answers 204"},
        {"props:propfind_invalid", "the PROPFIND body is not read: every property is returned"},
        {"props:propfind_invalid2", "the PROPFIND body is not read: every property is returned"},
        {"props:propset", "PROPPATCH answers 501"},
        {"props:propmanyns", "PROPPATCH answers 501"},
        {"props:propget", "dead properties are not stored (PROPPATCH answers 501)"},
        {"locks:refresh", "locks are granted, never kept: there is nothing to refresh"},
        {"locks:indirect_refresh", "locks are granted, never kept: there is nothing to refresh"},
        {"locks:notowner_modify", "locks are never enforced"},
        {"locks:notowner_lock", "locks are never enforced: any UNLOCK succeeds"},
        {"locks:owner_modify", "PROPPATCH answers 501"},
        {"locks:copy", "locks are never enforced"},
        {"locks:cond_put_corrupt_token", "lock tokens in If: headers are not checked"},
        {"locks:fail_cond_put_unlocked", "lock tokens in If: headers are not checked"},
        {"locks:lock_shared", "every lock is answered as an exclusive write lock"},
    };
    return expected;
}

TEST_F(ClientsTest, LitmusPassesButForItsKnownDifferences) {
    startDrive(false);
    auto home = test::makeTempDirectory("litmus");
    auto run = runCommand("cd " + home.string() + " && HOME=" + home.string() + " litmus -k " + url());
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


// A tree with awkward names, empty files, nested folders and one large file.
std::map<std::string, std::string> writeTree(const std::filesystem::path& root) {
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
                       bridge::DriveBridge& drive) {
    auto source = test::makeTempDirectory("rclone-src");
    auto back = test::makeTempDirectory("rclone-back");
    auto files = writeTree(source);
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

}  // namespace
}  // namespace velmora
