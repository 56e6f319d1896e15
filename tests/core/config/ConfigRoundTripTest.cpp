#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/config/KeychainHelper.h"
#include "core/config/VelmoraConfig.h"
#include "support/SecretServiceSession.h"

namespace velmora::config {
namespace {

using json = nlohmann::json;

constexpr const char* kConfigHomeVariable = "VELMORA_ROUND_TRIP_CONFIG_HOME";
constexpr const char* kMarker = "LOADED-CONFIG ";

json toJson(const VelmoraConfig& c) {
    return {{"userEmail", c.userEmail},
            {"userId", c.userId},
            {"accountId", c.accountId},
            {"accessKeyId", c.accessKeyId},
            {"secretAccessKey", c.secretAccessKey},
            {"bucketName", c.bucketName},
            {"customEndpoint", c.customEndpoint},
            {"encryptionEnabled", c.encryptionEnabled},
            {"encryptionPassphrase", c.encryptionPassphrase},
            {"mountPath", c.mountPath},
            {"localPort", c.localPort}};
}

// Run only by the test below, in a process of its own: loads the configuration of the parent's
// configuration folder through the application's own store and prints it on one line (test
// values only; this is how the parent sees what a fresh process reads).
TEST(ConfigRoundTripChild, DISABLED_PrintsLoadedConfiguration) {
    const char* home = std::getenv(kConfigHomeVariable);
    ASSERT_NE(home, nullptr);
    ::setenv("XDG_CONFIG_HOME", home, 1);
    VelmoraConfig loaded = VelmoraConfig::load();
    std::cout << kMarker << toJson(loaded).dump() << std::endl;
}

TEST(ConfigRoundTrip, SavedConfigurationLoadsInFreshProcessWithSecretsFromTheService) {
    test::SecretServiceSession session;
    ASSERT_TRUE(session.started()) << session.failure();
    // The secrets must come from the service, not from the environment.
    ::unsetenv("VELMORA_SECRET_ACCESS_KEY");
    ::unsetenv("VELMORA_ENCRYPTION_PASSPHRASE");

    const VelmoraConfig saved("ann@example.com", "user-7", "acc123", "AKID", "s3 secret/+=", "ann-bucket",
                              "https://s3.example.com", true, "/mnt/velmora", 9000, "correct horse \xC3\xBC");
    KeychainHelper keychain;
    saved.save(keychain);
    ASSERT_EQ(keychain.load(kSecretAccessKeyItem), saved.secretAccessKey);

    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(configHome, nullptr);
    ::setenv(kConfigHomeVariable, configHome, 1);
    auto child = test::runCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=ConfigRoundTripChild.DISABLED_PrintsLoadedConfiguration"},
                                  {}, std::chrono::seconds(60));
    ::unsetenv(kConfigHomeVariable);
    ASSERT_EQ(child.exitCode, 0) << child.output;

    auto line = child.output.find(kMarker);
    ASSERT_NE(line, std::string::npos) << child.output;
    auto start = line + std::string(kMarker).size();
    json loaded = json::parse(child.output.substr(start, child.output.find('\n', start) - start));
    EXPECT_EQ(loaded, toJson(saved));
}

}  // namespace
}  // namespace velmora::config
