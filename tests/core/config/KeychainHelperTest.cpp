#include "core/config/KeychainHelper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "SecretServiceFixture.h"
#include "core/config/EnvironmentSecretOverlay.h"
#include "core/config/VelmoraConfig.h"
#include "core/util/FileIO.h"
#include "support/TestEnvironment.h"

namespace velmora::config {
namespace {

// Sets an environment variable for one scope and restores the previous state after it.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

using KeychainHelperTest = SecretServiceTest;

TEST_F(KeychainHelperTest, StoresOverwritesLoadsAndDeletesOneItem) {
    EXPECT_EQ(keychain_.load(kSecretAccessKeyItem), std::nullopt);
    EXPECT_EQ(keychain_.lookup(kSecretAccessKeyItem).state, SecretLookup::State::absent);

    ASSERT_TRUE(keychain_.save(kSecretAccessKeyItem, "first"));
    EXPECT_EQ(keychain_.load(kSecretAccessKeyItem), "first");

    const std::string unicode = "zweit \xC3\xBC\xE2\x82\xAC";  // "zweit ü€"
    ASSERT_TRUE(keychain_.save(kSecretAccessKeyItem, unicode));
    EXPECT_EQ(keychain_.load(kSecretAccessKeyItem), unicode);
    EXPECT_EQ(session().countItems(kSecretService, kSecretAccessKeyItem), 1);

    // The other key is a separate item.
    ASSERT_TRUE(keychain_.save(kEncryptionPassphraseItem, "phrase"));
    EXPECT_EQ(keychain_.load(kEncryptionPassphraseItem), "phrase");
    EXPECT_EQ(keychain_.load(kSecretAccessKeyItem), unicode);

    EXPECT_TRUE(keychain_.remove(kSecretAccessKeyItem));
    EXPECT_EQ(keychain_.load(kSecretAccessKeyItem), std::nullopt);
    EXPECT_EQ(session().countItems(kSecretService, kSecretAccessKeyItem), 0);
    EXPECT_EQ(keychain_.load(kEncryptionPassphraseItem), "phrase");
    // Removing what is not there is no failure.
    EXPECT_TRUE(keychain_.remove(kSecretAccessKeyItem));
}

// A service of its own: a locked collection cannot be unlocked again without a prompt.
TEST(KeychainHelperLocked, LockedCollectionReadsAsEmptyAndRefusesChangesWithoutPrompting) {
    test::SecretServiceSession session;
    ASSERT_TRUE(session.started()) << session.failure();
    KeychainHelper keychain;
    ASSERT_TRUE(keychain.save(kSecretAccessKeyItem, "locked-away"));
    ASSERT_TRUE(session.lockDefaultCollection());

    EXPECT_EQ(keychain.load(kSecretAccessKeyItem), std::nullopt);
    // Locked is not absent: nobody may take the missing secret for a deleted one.
    EXPECT_EQ(keychain.lookup(kSecretAccessKeyItem).state, SecretLookup::State::unavailable);
    EXPECT_FALSE(keychain.save(kSecretAccessKeyItem, "new"));
    EXPECT_FALSE(keychain.remove(kSecretAccessKeyItem));
    EXPECT_EQ(session.countItems(kSecretService, kSecretAccessKeyItem), 1);
    // The configuration falls back to what the file gives, and says that it could not read more.
    VelmoraConfig loaded = VelmoraConfig::load(keychain);
    EXPECT_EQ(loaded.secretAccessKey, "");
    EXPECT_TRUE(loaded.secretsUnavailable);
    EXPECT_FALSE(loaded.replacePassphrase("a new key"));
    EXPECT_EQ(loaded.encryptionPassphrase, "");
}

TEST_F(KeychainHelperTest, ServiceThatNeverAnswersIsGivenUpOn) {
    ASSERT_TRUE(keychain_.save(kSecretAccessKeyItem, "frozen"));
    KeychainHelper impatient(std::chrono::milliseconds(300));
    ASSERT_TRUE(session().suspendService());
    EXPECT_EQ(impatient.lookup(kSecretAccessKeyItem).state, SecretLookup::State::unavailable);
    EXPECT_TRUE(VelmoraConfig::load(impatient).secretsUnavailable);
    EXPECT_FALSE(impatient.save(kSecretAccessKeyItem, "other"));
    EXPECT_FALSE(impatient.remove(kSecretAccessKeyItem));
    ASSERT_TRUE(session().resumeService());
    EXPECT_EQ(keychain_.load(kSecretAccessKeyItem), "frozen");
}

TEST(KeychainHelperWithoutService, NoBusMeansNothingStoredAndSilentFailures) {
    auto dir = test::makeTempDirectory("no-bus");
    ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-such-socket").string()).c_str());
    KeychainHelper keychain;
    EXPECT_EQ(keychain.lookup(kSecretAccessKeyItem).state, SecretLookup::State::unavailable);
    EXPECT_FALSE(keychain.save(kSecretAccessKeyItem, "value"));
    EXPECT_FALSE(keychain.remove(kSecretAccessKeyItem));
    EXPECT_EQ(VelmoraConfig::load(keychain).secretAccessKey, "");
}

TEST_F(KeychainHelperTest, EnvironmentSecretsReplaceStoredOnesAndAreNeverStored) {
    ASSERT_TRUE(keychain_.save(kEncryptionPassphraseItem, "stored-phrase"));
    ScopedEnvironment secret("VELMORA_SECRET_ACCESS_KEY", "env-secret");
    ScopedEnvironment phrase("VELMORA_ENCRYPTION_PASSPHRASE", "env-phrase");
    EnvironmentSecretOverlay overlay(keychain_);

    EXPECT_EQ(overlay.load(kSecretAccessKeyItem), "env-secret");
    EXPECT_EQ(overlay.load(kEncryptionPassphraseItem), "env-phrase");

    // Saving the configuration that came from the environment writes neither secret.
    VelmoraConfig config = VelmoraConfig::load(overlay);
    EXPECT_EQ(config.secretAccessKey, "env-secret");
    EXPECT_EQ(config.encryptionPassphrase, "env-phrase");
    config.save(overlay);
    EXPECT_EQ(session().countItems(kSecretService, kSecretAccessKeyItem), 0);
    EXPECT_EQ(keychain_.load(kEncryptionPassphraseItem), "stored-phrase");

    // A different value is a real change and is stored.
    EXPECT_TRUE(overlay.save(kSecretAccessKeyItem, "typed-secret"));
    EXPECT_EQ(keychain_.load(kSecretAccessKeyItem), "typed-secret");
    EXPECT_EQ(overlay.load(kSecretAccessKeyItem), "env-secret");
}

// Every key the passphrase ever had stays in the store, each under its own name, and comes back in
// order; making the same key again adds nothing.
TEST_F(KeychainHelperTest, TheKeyRingKeepsEveryEarlierPassphrase) {
    VelmoraConfig config;
    config.bucketName = "b";
    config.encryptionEnabled = true;
    ASSERT_TRUE(config.replacePassphrase("first"));
    ASSERT_TRUE(config.replacePassphrase("second"));
    ASSERT_TRUE(config.replacePassphrase("third"));
    ASSERT_TRUE(config.replacePassphrase("third"));
    EXPECT_FALSE(config.replacePassphrase(""));
    config.save(keychain_);

    VelmoraConfig loaded = VelmoraConfig::load(keychain_);
    EXPECT_FALSE(loaded.secretsUnavailable);
    EXPECT_EQ(loaded.encryptionPassphrase, "third");
    EXPECT_EQ(loaded.previousEncryptionPassphrases, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(keychain_.load(std::string(kPreviousPassphraseItemPrefix) + "1"), "first");
    EXPECT_EQ(keychain_.load(std::string(kPreviousPassphraseItemPrefix) + "2"), "second");
    EXPECT_EQ(session().countItems(kSecretService, std::string(kPreviousPassphraseItemPrefix) + "3"), 0);

    // A key made on the loaded copy joins the ring; nothing before it is lost.
    ASSERT_TRUE(loaded.replacePassphrase("fourth"));
    loaded.save(keychain_);
    VelmoraConfig again = VelmoraConfig::load(keychain_);
    EXPECT_EQ(again.encryptionPassphrase, "fourth");
    EXPECT_EQ(again.previousEncryptionPassphrases, (std::vector<std::string>{"first", "second", "third"}));
    // The file never holds any of them.
    auto file = fileio::readFile(VelmoraConfig::configURL()).value();
    std::string text(file.begin(), file.end());
    for (const char* secret : {"first", "second", "third", "fourth"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

}  // namespace
}  // namespace velmora::config
