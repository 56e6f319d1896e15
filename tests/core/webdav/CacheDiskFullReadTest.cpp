// A read from the bucket is never cut short by the file cache: with the cache's disk full or
// refusing writes, a file still reaches the client whole, straight from the bucket, and the
// drive's status says why. Against the signature-checking S3 test server, through a running drive
// whose cache folder is a small tmpfs of its own (mounting it needs root; skipped otherwise).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/net/CurlHttpTransport.h"
#include "core/r2/R2Client.h"
#include "support/CacheFiles.h"
#include "support/S3TestServer.h"
#include "support/TestDrive.h"
#include "support/TestEnvironment.h"

namespace velmora {
namespace {

using test::ParsedResponse;

constexpr std::size_t kMiB = 1u << 20;

const std::string kFullServed =
    "The file cache's disk is full: files are read from the bucket without being kept; free some space";
const std::string kFailingServed =
    "The file cache cannot write to its disk: files are read from the bucket without being kept; check the disk "
    "that holds the cache folder";
const std::string kFullSealedTooLarge =
    "The file cache's disk is full: encrypted files over 16 MB cannot be read until it takes them; free some space";
const std::string kFullSealedPart =
    "The file cache's disk is full: parts of encrypted files cannot be read until it takes them; free some space";

// Bytes no two stretches of which look alike, so a piece lost, doubled or out of place shows.
std::string patterned(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// How the cache's disk fails.
enum class Fault {
    partlyFull,     // room for a little of the download
    full,           // no room at all
    noInodes,       // room, but no file can be made (the staging file cannot be created)
    fileSizeLimit,  // writes past 1.5 MiB fail with EFBIG (the process's file size limit), not ENOSPC
};

// While alive, this process cannot grow a file past `bytes`: the write fails (EFBIG) instead of
// raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
};

class CacheDiskFullTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(s3().available()) << s3().startError();
        bucket_ = s3().createBucket("cachefull");
        std::filesystem::create_directories(cacheFolder());
        // Few inodes, so that running out of them (and not of space) can be made too.
        if (::mount("tmpfs", cacheFolder().c_str(), "tmpfs", 0, "size=4m,nr_inodes=64,mode=700") != 0) {
            GTEST_SKIP() << "a tmpfs cannot be mounted as the cache folder (" << std::strerror(errno)
                         << "); these tests need root";
        }
        mounted_ = true;
    }
    void TearDown() override {
        drive_.reset();
        if (mounted_) ::umount2(cacheFolder().c_str(), MNT_DETACH);
    }

    void start(bool encrypted) {
        drive_ = std::make_unique<test::TestDrive>(test::testBucketSettings(bucket_, encrypted), nullptr, root_);
        ASSERT_TRUE(drive_->started());
    }
    // Stores `content` as this drive would: sealed when `encrypted`.
    void store(const std::string& key, const std::string& content, bool encrypted) {
        if (!encrypted) {
            ASSERT_TRUE(s3().putObject(bucket_, key, content));
            return;
        }
        r2::R2Client sealing(test::testBucketSettings(bucket_, true), std::make_shared<net::CurlHttpTransport>());
        ASSERT_TRUE(sealing.putObject(key, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                                      "application/octet-stream")
                        .ok());
    }

    // Fills the cache's disk up to `leave` free bytes (files the cache takes for its own, in
    // progress, so it leaves them alone).
    void fill(std::uint64_t leave) {
        struct statvfs info {};
        ASSERT_EQ(::statvfs(cacheFolder().c_str(), &info), 0);
        std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        auto path = drive_->cache->directory() / ".filler";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string page(4096, 'f');
        for (std::uint64_t put = 0; free - put > leave;) {
            auto n = ::write(fd, page.data(), static_cast<std::size_t>(std::min<std::uint64_t>(page.size(), free - put - leave)));
            if (n <= 0) break;  // full
            put += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
    }
    void useUpInodes() {
        for (int i = 0;; ++i) {
            auto path = drive_->cache->directory() / (".inode-" + std::to_string(i));
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
                return;
            }
            ::close(fd);
        }
    }
    void emptyCacheDisk() {
        for (const auto& entry : std::filesystem::directory_iterator(drive_->cache->directory())) {
            if (entry.path().filename().string().front() == '.') std::filesystem::remove(entry.path());
        }
    }

    ParsedResponse get(const std::string& key, const std::vector<std::string>& headers = {}) {
        return drive_->request("GET", "/Velmora/" + key, headers);
    }
    std::optional<std::string> lastProblem() { return drive_->bridge->report().lastProblem; }
    std::filesystem::path cacheFolder() const { return root_ / "cache"; }
    static test::S3TestServer& s3() { return test::S3TestServer::instance(); }

    std::string bucket_;
    std::filesystem::path root_ = test::makeTempDirectory("cachefull");
    bool mounted_ = false;
    std::unique_ptr<test::TestDrive> drive_;
};

struct ReadCase {
    const char* name;
    Fault fault;
    bool encrypted;
    std::size_t size;
    std::optional<std::pair<std::size_t, std::size_t>> range;  // first and last byte asked for
    std::string status;
    std::string problem;  // the status line afterwards
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

const ReadCase kReadCases[] = {
    {"PlainWithRoomForAPart", Fault::partlyFull, false, 6 * kMiB, {}, "200 OK", kFullServed},
    {"PlainWithNoRoom", Fault::full, false, 6 * kMiB, {}, "200 OK", kFullServed},
    {"PlainWithoutAStagingFile", Fault::noInodes, false, 6 * kMiB, {}, "200 OK", kFullServed},
    {"PlainPastTheFileSizeLimit", Fault::fileSizeLimit, false, 6 * kMiB, {}, "200 OK", kFailingServed},
    {"PlainRangeWithNoRoom", Fault::full, false, 6 * kMiB, std::pair{kMiB + 7, 5 * kMiB}, "206 Partial Content",
     kFullServed},
    {"PlainRangeWithoutAStagingFile", Fault::noInodes, false, 6 * kMiB, std::pair{3u, 4 * kMiB},
     "206 Partial Content", kFullServed},
    // A sealed object is opened in memory, within a bound, for what its file cannot take.
    {"SealedWithRoomForAPart", Fault::partlyFull, true, 6 * kMiB, {}, "200 OK", kFullServed},
    {"SealedWithNoRoom", Fault::full, true, 6 * kMiB, {}, "200 OK", kFullServed},
    {"SealedWithoutAStagingFile", Fault::noInodes, true, 6 * kMiB, {}, "200 OK", kFullServed},
    {"SealedPastTheFileSizeLimit", Fault::fileSizeLimit, true, 6 * kMiB, {}, "200 OK", kFailingServed},
    // Past the bound, or for a part (cut from the opened file), the read fails before any byte.
    {"SealedOverTheBoundWithNoRoom", Fault::full, true, 17 * kMiB, {}, "507 Insufficient Storage",
     kFullSealedTooLarge},
    {"SealedRangeWithNoRoom", Fault::full, true, 2 * kMiB, std::pair{10u, 1000u}, "507 Insufficient Storage",
     kFullSealedPart},
};

class CacheDiskFullReadTest : public CacheDiskFullTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(CacheDiskFullReadTest, TheClientGetsEveryBytePromisedOrAnErrorBeforeAny) {
    const ReadCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.encrypted));
    const std::string content = patterned(c.size, static_cast<std::uint32_t>(c.size));
    ASSERT_NO_FATAL_FAILURE(store("big.bin", content, c.encrypted));

    std::optional<FileSizeLimit> limit;
    switch (c.fault) {
        case Fault::partlyFull: ASSERT_NO_FATAL_FAILURE(fill(3 * kMiB / 2)); break;
        case Fault::full: ASSERT_NO_FATAL_FAILURE(fill(0)); break;
        case Fault::noInodes: ASSERT_NO_FATAL_FAILURE(useUpInodes()); break;
        case Fault::fileSizeLimit: limit.emplace(3 * kMiB / 2); break;
    }
    std::vector<std::string> headers;
    if (c.range)
        headers.push_back("Range: bytes=" + std::to_string(c.range->first) + "-" + std::to_string(c.range->second));
    // Twice: nothing was kept the first time, and nothing stale or short is served after.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto answer = get("big.bin", headers);
        ASSERT_EQ(answer.statusLine.substr(9), c.status);
        if (c.status.starts_with("507")) {
            EXPECT_EQ(answer.body, c.problem + "\n");
        } else if (c.range) {
            const std::size_t length = c.range->second - c.range->first + 1;
            EXPECT_EQ(answer.header("Content-Length"), std::to_string(length));
            EXPECT_EQ(answer.header("Content-Range"), "bytes " + std::to_string(c.range->first) + "-" +
                                                          std::to_string(c.range->second) + "/" +
                                                          std::to_string(c.size));
            ASSERT_EQ(answer.body.size(), length);
            EXPECT_TRUE(answer.body == content.substr(c.range->first, length));
        } else {
            EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.size));
            ASSERT_EQ(answer.body.size(), c.size);
            EXPECT_TRUE(answer.body == content);
        }
        EXPECT_EQ(lastProblem(), c.problem);
    }
    limit.reset();
    EXPECT_FALSE(test::cachedBytes(*drive_->cache, "big.bin"));
}

INSTANTIATE_TEST_SUITE_P(Faults, CacheDiskFullReadTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& each) { return std::string(each.param.name); });

TEST_F(CacheDiskFullTest, OnceTheDiskHasRoomFilesAreKeptAgainAndTheProblemIsOver) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    const std::string small = patterned(100000, 1);
    ASSERT_NO_FATAL_FAILURE(store("small.bin", small, false));
    ASSERT_NO_FATAL_FAILURE(fill(0));
    EXPECT_TRUE(get("small.bin").body == small);
    EXPECT_EQ(lastProblem(), kFullServed);
    EXPECT_FALSE(test::cachedBytes(*drive_->cache, "small.bin"));

    emptyCacheDisk();
    EXPECT_TRUE(get("small.bin").body == small);
    EXPECT_EQ(test::cachedBytes(*drive_->cache, "small.bin"), small);
    EXPECT_EQ(lastProblem(), std::nullopt);
}

}  // namespace
}  // namespace velmora
