// The command line's own behaviour: version, usage without a display, refused values, a taken port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "BuildSettings.h"
#include "app/ConfigCommand.h"
#include "core/config/VelmoraConfig.h"
#include "core/util/Paths.h"
#include "support/TestEnvironment.h"
#include "support/VelmoraProcess.h"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using test::runVelmora;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t lineCount(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Secrets kept in memory: these tests are about the plain fields.
class MemorySecrets final : public config::SecretStore {
public:
    config::SecretLookup lookup(const std::string& key) override {
        auto it = items.find(key);
        if (it == items.end()) return {};
        return {config::SecretLookup::State::found, it->second};
    }
    bool save(const std::string& key, const std::string& value) override {
        items[key] = value;
        return true;
    }
    bool remove(const std::string& key) override {
        items.erase(key);
        return true;
    }
    std::map<std::string, std::string> items;
};

// A configuration folder of each test's own, for this process and the velmora it runs.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = std::getenv("XDG_CONFIG_HOME");
        previous_ = previous ? previous : "";
        ::setenv("XDG_CONFIG_HOME", test::makeTempDirectory("config").c_str(), 1);
    }
    void TearDown() override { ::setenv("XDG_CONFIG_HOME", previous_.c_str(), 1); }

    struct SetOutcome {
        int exitCode;
        std::string out;
        std::string err;
    };
    SetOutcome set(const std::string& field, const std::string& value) {
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        int code = ConfigCommand(secrets).set(field, value, in, false, out, err);
        return {code, out.str(), err.str()};
    }

    MemorySecrets secrets;
    std::string previous_;
};

TEST_F(CommandLine, VersionIsTheProjectsAndExitsZero) {
    auto version = runVelmora({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("velmora ") + build::kVersion + "\n");
    EXPECT_EQ(std::string(build::kVersion), "0.1.0");
}

TEST_F(CommandLine, WithoutADisplayBareVelmoraExplainsTheCommandLineAndExitsTwo) {
    std::map<std::string, std::string> saved;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (const char* value = std::getenv(name)) saved[name] = value;
        ::unsetenv(name);
    }
    auto bare = runVelmora({});
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    EXPECT_EQ(bare.exitCode, 2) << bare.err;
    for (const char* part : {"DISPLAY", "velmora mount", "velmora config set", "velmora --help"})
        EXPECT_TRUE(contains(bare.err, part)) << part << " in:\n" << bare.err;
}

TEST_F(CommandLine, UsageErrorsExitTwo) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"frobnicate"}, {"serve", "--port", "70000"}, {"mount", "--port", "0"}, {"config"}, {"--no-such-option"}}) {
        EXPECT_EQ(runVelmora(args).exitCode, 2) << args[0];
    }
}

TEST_F(CommandLine, BucketNamesFollowTheS3NamingRules) {
    const std::pair<const char*, bool> cases[] = {
        {"photos", true},
        {"abc", true},
        {"my-bucket.2026", true},
        {"a1-b2.c3", true},
        {"0leading-digit9", true},
        {"ab", false},                                                                 // too short
        {"a234567890123456789012345678901234567890123456789012345678901234", false},  // 64
        {"Photos", false},
        {"my_bucket", false},
        {"-photos", false},
        {"photos-", false},
        {".photos", false},
        {"photos.", false},
        {"my..photos", false},
        {"192.168.5.4", false},
        {"photos bucket", false},
        {"fotos\xc3\xa9", false},
    };
    for (const auto& [name, accepted] : cases) {
        auto outcome = set("bucketName", name);
        if (accepted) {
            EXPECT_EQ(outcome.exitCode, 0) << name << ": " << outcome.err;
            EXPECT_EQ(config::VelmoraConfig::load(secrets).bucketName, name);
        } else {
            EXPECT_EQ(outcome.exitCode, 2) << name;
            EXPECT_EQ(lineCount(outcome.err), 1u) << outcome.err;
            EXPECT_TRUE(contains(outcome.err, "bucketName")) << outcome.err;
            EXPECT_NE(config::VelmoraConfig::load(secrets).bucketName, name);
        }
    }
    EXPECT_EQ(set("bucketName", "").exitCode, 0);  // clears it
}

TEST_F(CommandLine, EndpointsAreAbsoluteHttpUrlsWithAHost) {
    const std::pair<const char*, bool> cases[] = {
        {"https://0123abcd.r2.cloudflarestorage.com", true},
        {"http://127.0.0.1:9000", true},
        {"HTTPS://s3.example.com/", true},
        {"http://[::1]:9000", true},
        {"s3.example.com", false},
        {"ftp://s3.example.com", false},
        {"https://", false},
        {"http:///bucket", false},
        {"https://key:secret@s3.example.com", false},
        {"https://s3.example.com/?x=1", false},
        {"https://s3.example.com /", false},
        {"/relative/path", false},
    };
    for (const auto& [endpoint, accepted] : cases) {
        auto outcome = set("customEndpoint", endpoint);
        if (accepted) {
            EXPECT_EQ(outcome.exitCode, 0) << endpoint << ": " << outcome.err;
        } else {
            EXPECT_EQ(outcome.exitCode, 2) << endpoint;
            EXPECT_EQ(lineCount(outcome.err), 1u) << outcome.err;
            EXPECT_NE(config::VelmoraConfig::load(secrets).customEndpoint, endpoint);
        }
    }
    EXPECT_EQ(set("customEndpoint", "").exitCode, 0);  // back to the account's R2 endpoint
}

TEST_F(CommandLine, ChoicesAreCheckedAndShown) {
    const std::tuple<const char*, const char*, bool, const char*> cases[] = {
        {"driveIcon", "black", true, "driveIcon: black\n"},
        {"driveIcon", "purple", false, nullptr},
        {"homeLink", "off", true, "homeLink: false\n"},
        {"errorReports", "yes", true, "errorReports: true\n"},
        {"errorReports", "sometimes", false, nullptr},
        {"logLevel", "debug", true, "logLevel: debug\n"},
        {"logLevel", "loud", false, nullptr},
        {"uploadSpeed", "adaptive", true, "uploadSpeed: adaptive\n"},
        {"uploadSpeed", "fast", false, nullptr},
        {"uploadRateLimit", "2MB", true, "uploadRateLimit: 2000000 bytes per second\n"},
        {"uploadRateLimit", "0", false, nullptr},
    };
    for (const auto& [field, value, accepted, shown] : cases) {
        auto outcome = set(field, value);
        EXPECT_EQ(outcome.exitCode, accepted ? 0 : 2) << field << " " << value << ": " << outcome.err;
        if (!accepted) {
            EXPECT_EQ(lineCount(outcome.err), 1u) << outcome.err;
        }
        if (shown) {
            std::ostringstream out;
            ConfigCommand(secrets).show(out);
            EXPECT_TRUE(contains(out.str(), shown)) << shown << " in:\n" << out.str();
        }
    }
}

TEST_F(CommandLine, EveryStoredFieldCanBeSetAndIsListedInTheHelp) {
    // Every key config.json can hold, from a configuration with nothing at its default.
    config::VelmoraConfig full;
    full.cacheLimit = 1;
    full.uploadSpeed = config::UploadSpeed::kLimited;
    full.uploadRateLimit = 5;
    full.driveIcon = "white";
    full.homeLink = false;
    full.errorReports = true;
    full.logLevel = "debug";
    full.save(secrets);
    std::ifstream file(config::VelmoraConfig::configURL());
    const auto stored = nlohmann::json::parse(file);
    const auto& fields = ConfigCommand::fieldNames();
    const std::set<std::string> known(fields.begin(), fields.end());
    for (const auto& [key, value] : stored.items()) EXPECT_TRUE(known.count(key)) << key << " cannot be set";
    for (const char* secret : {"secretAccessKey", "encryptionPassphrase"}) EXPECT_TRUE(known.count(secret));

    auto help = runVelmora({"config", "set", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const auto& field : fields) EXPECT_TRUE(contains(help.out, field)) << field << " in:\n" << help.out;
}

TEST_F(CommandLine, ATakenPortNamesTheWaysToChooseAnother) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    auto serve = runVelmora({"serve", "--port", port});
    ::close(listener);
    EXPECT_EQ(serve.exitCode, 1);
    // The refusal, one line on standard error, and nothing before it.
    EXPECT_EQ(serve.out, "");
    ASSERT_FALSE(serve.err.empty());
    EXPECT_EQ(serve.err.find('\n'), serve.err.size() - 1) << serve.err;
    const std::string& last = serve.err;
    for (const std::string& part : {"port " + port + " is in use", std::string("--port N"),
                                    std::string("velmora config set localPort N"), std::string("stop the program")})
        EXPECT_TRUE(contains(last, part)) << part << " in:\n" << serve.err;
}

}  // namespace
}  // namespace velmora::app
