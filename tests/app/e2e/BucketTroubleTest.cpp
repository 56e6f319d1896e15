// `velmora mount` and `serve` against the signature-checking S3 test server when the bucket says
// no, or cannot be reached: a refusal is one line that says what to fix, never the service's XML
// or the signing material; a bucket out of reach at the start is no reason not to start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/DefaultDriveServices.h"
#include "core/util/Paths.h"
#include "support/LoopbackRelay.h"
#include "support/RawClient.h"
#include "support/S3TestServer.h"
#include "support/TestEnvironment.h"
#include "support/VelmoraProcess.h"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeConfig(const std::string& endpoint, const std::string& bucket, std::uint16_t port) {
    auto dir = paths::configDirectory();
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << R"({"accountId":"local","accessKeyId":"S3RVER","bucketName":")" << bucket
                                       << R"(","customEndpoint":")" << endpoint << R"(","localPort":)" << port << "}";
}

fs::path logFile() { return paths::stateDirectory() / "velmora.log"; }

// What must never reach a person: the service's answer as it came, or what a signature is made of.
void expectNoProtocolText(const std::string& text, const std::string& where) {
    for (const char* raw : {"<?xml", "<Error>", "StringToSign", "CanonicalRequest", "AWS4-HMAC-SHA256"})
        EXPECT_EQ(text.find(raw), std::string::npos) << where << " holds " << raw << ":\n" << text;
}

std::uint16_t portOf(const std::string& endpoint) {
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

TEST(BucketRefusal, MountSaysWhatToFixInOneLineWithoutTheServicesAnswer) {
    auto& s3 = test::S3TestServer::instance();
    ASSERT_TRUE(s3.available()) << s3.startError();
    struct Case {
        const char* name;
        std::string bucket;
        std::string secret;
        std::string line;
    };
    const std::string bucket = s3.createBucket("refusal");
    const std::vector<Case> cases = {
        {"wrong secret", bucket, "not the secret",
         "velmora: Connection failed: The secret access key is wrong (SignatureDoesNotMatch): check it with velmora "
         "config set secretAccessKey"},
        {"missing bucket", "no-such-bucket-here", s3.secretAccessKey(),
         "velmora: Connection failed: The bucket does not exist (NoSuchBucket): check its name with velmora config "
         "set bucketName"},
        {"bucket name S3 does not take (written into config.json by hand)", "Bad_Name", s3.secretAccessKey(),
         "velmora: Connection failed: The bucket does not exist (NoSuchBucket): check its name with velmora config "
         "set bucketName"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove(logFile());
        ::setenv("VELMORA_SECRET_ACCESS_KEY", row.secret.c_str(), 1);
        writeConfig(s3.endpoint(), row.bucket, test::freeLoopbackPort());
        auto mount = test::runVelmora({"mount"});
        EXPECT_EQ(mount.exitCode, 1);
        EXPECT_EQ(mount.err, row.line + "\n");
        EXPECT_EQ(mount.out, "");
        expectNoProtocolText(mount.out + mount.err, "the output");
        expectNoProtocolText(readFile(logFile()), "the log");
    }
    ::unsetenv("VELMORA_SECRET_ACCESS_KEY");
}

// What Test Connection in the settings window shows (the drive's own connection test, with the
// services the program uses), for each way a bucket can say no or not answer.
TEST(BucketRefusal, TestConnectionGivesTheUploadPathsLineForEachFailure) {
    auto& s3 = test::S3TestServer::instance();
    ASSERT_TRUE(s3.available()) << s3.startError();
    const std::string bucket = s3.createBucket("test-connection");
    struct Case {
        const char* name;
        std::string endpoint;
        std::string bucket;
        std::string secret;
        app::ConnectionTestResult expected;
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
    const std::vector<Case> cases = {
        {"it works", s3.endpoint(), bucket, s3.secretAccessKey(),
         {true, "Successfully connected to R2 bucket '" + bucket + "'!", false}},
        {"wrong secret", s3.endpoint(), bucket, "not the secret",
         {false,
          "The secret access key is wrong (SignatureDoesNotMatch): check it with velmora config set secretAccessKey",
          false}},
        {"missing bucket", s3.endpoint(), "no-such-bucket-here", s3.secretAccessKey(),
         {false, "The bucket does not exist (NoSuchBucket): check its name with velmora config set bucketName",
          false}},
        {"endpoint out of reach", refused, bucket, s3.secretAccessKey(),
         {false,
          "The bucket's endpoint cannot be reached (connection refused): check the endpoint with velmora config "
          "show, and the network",
          true}},
    };
    app::DefaultDriveServices services;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        config::VelmoraConfig settings;
        settings.accountId = "local";
        settings.accessKeyId = s3.accessKeyId();
        settings.secretAccessKey = row.secret;
        settings.bucketName = row.bucket;
        settings.customEndpoint = row.endpoint;
        auto tested = services.testConnection(settings);
        ASSERT_TRUE(tested.ok()) << tested.error().description;
        EXPECT_EQ(*tested, row.expected);
        expectNoProtocolText(tested->message, "the message");
    }
}

TEST(BucketRefusal, ServeWithAWrongSecretLogsTheOneLineOfTheUploadPathOnly) {
    auto& s3 = test::S3TestServer::instance();
    ASSERT_TRUE(s3.available()) << s3.startError();
    const std::string bucket = s3.createBucket("refused-serve");
    fs::remove(logFile());
    ::setenv("VELMORA_SECRET_ACCESS_KEY", "not the secret", 1);
    writeConfig(s3.endpoint(), bucket, 0);
    std::string out;
    {
        test::ServeInBackground serve;
        ASSERT_NE(serve.port, 0);
        // A listing and a save, both refused by the bucket.
        auto listed = test::parseResponse(test::roundTrip(
            serve.port, "PROPFIND /Velmora/ HTTP/1.1\r\nHost: localhost\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_EQ(listed.statusLine.rfind("HTTP/1.1 5", 0), 0u) << listed.statusLine;
        expectNoProtocolText(listed.body, "the answer");
        auto saved = test::parseResponse(test::roundTrip(
            serve.port, "PUT /Velmora/a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\na"));
        EXPECT_EQ(saved.statusLine, "HTTP/1.1 201 Created");
        // The upload is tried and refused (the status says so), then the drive stops.
        bool refused = false;
        for (int i = 0; i < 200 && !refused; ++i) {
            refused = test::runVelmora({"status"}).out.find("SignatureDoesNotMatch") != std::string::npos;
            if (!refused) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(refused);
        ::kill(serve.pid, SIGTERM);
        EXPECT_EQ(serve.waitForExit(10s), 0);
        char buffer[4096];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, serve.out)) out.append(buffer, got);
    }
    const std::string log = readFile(logFile());
    EXPECT_NE(log.find("The secret access key is wrong (SignatureDoesNotMatch)"), std::string::npos) << log;
    expectNoProtocolText(out, "the output");
    expectNoProtocolText(log, "the log");
    ::unsetenv("VELMORA_SECRET_ACCESS_KEY");
}

// A port taken by another program: the one line that says so, and the saves of the journal wait
// (none of them is uploaded by a drive that does not run).
TEST(BucketRefusal, ATakenPortStopsTheStartBeforeAnyUploadBegins) {
    auto& s3 = test::S3TestServer::instance();
    ASSERT_TRUE(s3.available()) << s3.startError();
    const std::string bucket = s3.createBucket("taken-port");
    writeConfig(s3.endpoint(), bucket, 0);
    // A save journaled while the bucket refused this computer's key.
    ::setenv("VELMORA_SECRET_ACCESS_KEY", "not the secret", 1);
    {
        test::ServeInBackground serve;
        ASSERT_NE(serve.port, 0);
        ASSERT_EQ(test::parseResponse(test::roundTrip(serve.port, "PUT /Velmora/kept.txt HTTP/1.1\r\nHost: "
                                                                  "localhost\r\nContent-Length: 4\r\n\r\nkept"))
                      .statusLine,
                  "HTTP/1.1 201 Created");
        serve.kill();
    }
    test::LoopbackRelay taken(test::freeLoopbackPort(), portOf(s3.endpoint()));
    ASSERT_TRUE(taken.start());
    ::setenv("VELMORA_SECRET_ACCESS_KEY", s3.secretAccessKey().c_str(), 1);
    s3.clearRequestLog(bucket);
    auto mount = test::runVelmora({"mount", "--port", std::to_string(taken.port())});
    EXPECT_EQ(mount.exitCode, 1);
    EXPECT_EQ(mount.out, "");
    EXPECT_EQ(mount.err.rfind("velmora: Server error: Failed to bind to port " + std::to_string(taken.port()) +
                                  ": port " + std::to_string(taken.port()) + " is in use by another program",
                              0),
              0u)
        << mount.err;
    EXPECT_EQ(mount.err.find('\n'), mount.err.size() - 1) << mount.err;
    EXPECT_EQ(s3.countRequests(bucket, "PUT"), 0u);
    EXPECT_FALSE(s3.objectExists(bucket, "kept.txt"));
    ::unsetenv("VELMORA_SECRET_ACCESS_KEY");
}

// `velmora mount` in the background with its output in a file, for the tests of a start offline.
class MountProcess {
public:
    MountProcess() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const char* argv[] = {VELMORA_EXECUTABLE, "mount", nullptr};
        if (posix_spawn(&pid_, VELMORA_EXECUTABLE, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~MountProcess() { (void)stop(); }

    // The status once it shows `wanted` (a test failure after a minute).
    std::string statusUntil(const std::string& wanted) {
        std::string out;
        for (int i = 0; i < 600 && pid_ > 0; ++i) {
            out = test::runVelmora({"status"}).out;
            if (out.find(wanted) != std::string::npos) return out;
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no \"" << wanted << "\" in the status:\n" << out << "\noutput:\n" << readFile(output_);
        return out;
    }
    // SIGTERM; true when it then ended with exit code 0.
    bool stop() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGTERM);
        int exit = 0;
        ::waitpid(pid_, &exit, 0);
        pid_ = -1;
        return WIFEXITED(exit) && WEXITSTATUS(exit) == 0;
    }
    std::string output() const { return readFile(output_); }

private:
    fs::path output_ = test::makeTempDirectory("offline-mount") / "out.txt";
    pid_t pid_ = -1;
};

class StartOffline : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "/dev/fuse is missing";
        ASSERT_TRUE(s3_.available()) << s3_.startError();
        bucket_ = s3_.createBucket("offline-start");
        ::setenv("VELMORA_SECRET_ACCESS_KEY", s3_.secretAccessKey().c_str(), 1);
        writeConfig("http://127.0.0.1:" + std::to_string(link_.port()), bucket_, davPort_);
        fs::remove(logFile());
    }
    void TearDown() override { ::unsetenv("VELMORA_SECRET_ACCESS_KEY"); }

    test::S3TestServer& s3_ = test::S3TestServer::instance();
    std::string bucket_;
    // The bucket's endpoint as the drive knows it: refused until the test starts the link.
    test::LoopbackRelay link_{test::freeLoopbackPort(), portOf(s3_.endpoint())};
    const std::uint16_t davPort_ = test::freeLoopbackPort();
};

// It starts, mounts, takes a save and says since when it is offline; once the endpoint answers,
// the save made meanwhile reaches the bucket and the drive says it is connected.
TEST_F(StartOffline, MountsWhileTheBucketIsOutOfReachAndUploadsWhenItIsBack) {
    MountProcess drive;
    std::string status = drive.statusUntil("Mounted: yes");
    EXPECT_NE(status.find("Status: Offline since "), std::string::npos) << status;
    EXPECT_NE(status.find("the bucket cannot be reached"), std::string::npos) << status;
    // A save through the drive's WebDAV door (on the file system a new name in a folder never
    // listed needs the bucket, to tell a new file from one not known here yet).
    const std::string body = "saved while offline";
    auto saved = test::parseResponse(test::roundTrip(
        davPort_, "PUT /Velmora/made%20offline.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(saved.statusLine, "HTTP/1.1 201 Created");
    EXPECT_EQ(readFile(paths::homeDirectory() / "Velmora" / "made offline.txt"), body);
    drive.statusUntil("Pending uploads: 1");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(s3_.objectExists(bucket_, "made offline.txt"));

    ASSERT_TRUE(link_.start());
    status = drive.statusUntil("Pending uploads: 0");
    EXPECT_EQ(s3_.getObject(bucket_, "made offline.txt"), body);
    EXPECT_NE(status.find("Status: Connected to " + bucket_), std::string::npos) << status;
    EXPECT_EQ(status.find("Offline since"), std::string::npos) << status;
    EXPECT_NE(readFile(logFile()).find("Starting offline: The bucket's endpoint cannot be reached (connection refused)"),
              std::string::npos);
    EXPECT_TRUE(drive.stop()) << drive.output();
}

// With nothing to upload, nothing else asks the bucket: the drive finds out by itself that it is back.
TEST_F(StartOffline, ConnectsByItselfWhenTheBucketIsBack) {
    MountProcess drive;
    drive.statusUntil("Offline since ");
    ASSERT_TRUE(link_.start());
    std::string status = drive.statusUntil("Status: Connected to " + bucket_);
    EXPECT_EQ(status.find("Offline since"), std::string::npos) << status;
    EXPECT_NE(status.find("Last error: none"), std::string::npos) << status;
    EXPECT_TRUE(drive.stop()) << drive.output();
}

}  // namespace
}  // namespace velmora
