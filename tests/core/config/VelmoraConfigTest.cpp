/*
 * Checks how a VelmoraConfig travels between its JSON file and the secret store, and what it
 * derives from its fields. The file tests start with no config file and neither secret stored;
 * they put a file or a secret in place, call load or save, and compare whole configurations.
 * fullFile and fullConfig describe the same settings in both forms, so a case changes one side or
 * both and states just the difference. The derived tests use neither file nor store and cover the
 * endpoint URL, isConfigured and equality.
 */
#include "core/config/VelmoraConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "SecretServiceFixture.h"
#include "core/config/BuildConfiguration.h"

namespace velmora::config {
namespace {

using json = nlohmann::json;

// Builds the expected mount path, in which the port is a part: 9000 gives a directory name with
// ",port=9000,ssl=false". XDG_RUNTIME_DIR has to be set, since a string cannot be made from a null
// pointer.
std::string linuxMountPath(int port) {
    return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/gvfs/dav:host=" + hostAlias() +
           ",port=" + std::to_string(port) + ",ssl=false/Velmora";
}

void writeConfigFile(const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a following load opens it.
    std::ofstream(VelmoraConfig::configURL(), std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string readConfigFile() {
    std::ifstream in(VelmoraConfig::configURL(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Has neither secrets nor the drive and cache settings. The save test compares the written file
// with exactly this object, so settings left at their defaults must not appear in the file.
json fullFile() {
    return {{"userEmail", "ann@example.com"}, {"userId", "user-7"},          {"accountId", "acc123"},
            {"accessKeyId", "AKID"},          {"bucketName", "ann-bucket"},  {"customEndpoint", "http://127.0.0.1:9"},
            {"encryptionEnabled", true},      {"mountPath", "/mnt/velmora"}, {"localPort", 9000}};
}

// The two empty arguments are the secret access key and, at the end, the encryption passphrase.
// Tests that need secrets set them on the returned copy.
VelmoraConfig fullConfig() {
    return VelmoraConfig("ann@example.com", "user-7", "acc123", "AKID", "", "ann-bucket", "http://127.0.0.1:9", true,
                         "/mnt/velmora", 9000, "");
}

class VelmoraConfigFileTest : public SecretServiceTest {
protected:
    void SetUp() override {
        // Overriding SetUp replaces the base version, so it is called by hand; without it, secrets
        // stored by an earlier test of the suite would still be there.
        SecretServiceTest::SetUp();
        std::filesystem::remove(VelmoraConfig::configURL());
    }
};

TEST_F(VelmoraConfigFileTest, DefaultsAreTheDescribedOnes) {
    VelmoraConfig config;
    EXPECT_EQ(config.userEmail, "");
    EXPECT_EQ(config.accountId, "");
    EXPECT_FALSE(config.encryptionEnabled);
    EXPECT_EQ(config.localPort, 9876);
    // The default mount path contains the default port, so the two have to change together.
    EXPECT_EQ(config.mountPath, linuxMountPath(9876));
    EXPECT_EQ(config, VelmoraConfig("", "", "", "", "", "", "", false, linuxMountPath(9876), 9876, ""));
}

TEST_F(VelmoraConfigFileTest, LoadReadsEachFileAsDescribed) {
    struct Case {
        const char* name;
        std::optional<std::string> file;          // nothing: no file at all
        std::optional<std::string> storedSecret;  // "secretAccessKey" in the store
        VelmoraConfig expected;
    };
    // Gives the expected result as fullConfig with one change applied; fileWith below does the
    // same for the file's text.
    auto with = [](auto change) {
        VelmoraConfig config = fullConfig();
        change(config);
        return config;
    };
    auto fileWith = [](auto change) {
        json file = fullFile();
        change(file);
        return file.dump();
    };
    VelmoraConfig defaults;
    // The store is read even when the file is missing or is not a JSON object, so a stored secret
    // then sits on top of plain defaults.
    VelmoraConfig defaultsWithStoredSecret = defaults;
    defaultsWithStoredSecret.secretAccessKey = "stored-secret";

    // One bad member costs that member alone. Port 70000 is above 65535, so the port reads as 9876
    // while the mount path keeps the file's "/mnt/velmora". With no mountPath in the file the path
    // is derived from the port that was loaded, 9000, and not from the default. A negative cache
    // limit reads as if none were given.
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt, defaults},
        {"no file, stored secret", std::nullopt, "stored-secret", defaultsWithStoredSecret},
        {"full file", fullFile().dump(), std::nullopt, fullConfig()},
        {"a JSON array", "[1,2,3]", "stored-secret", defaultsWithStoredSecret},
        {"not JSON", "userEmail = ann@example.com", std::nullopt, defaults},
        {"empty file", "", std::nullopt, defaults},
        {"port 70000", fileWith([](json& f) { f["localPort"] = 70000; }), std::nullopt,
         with([](VelmoraConfig& c) { c.localPort = 9876; })},
        {"port -1", fileWith([](json& f) { f["localPort"] = -1; }), std::nullopt,
         with([](VelmoraConfig& c) { c.localPort = 9876; })},
        {"port a string", fileWith([](json& f) { f["localPort"] = "9000"; }), std::nullopt,
         with([](VelmoraConfig& c) { c.localPort = 9876; })},
        {"a cache limit", fileWith([](json& f) { f["cacheLimit"] = 5000000000ull; }), std::nullopt,
         with([](VelmoraConfig& c) { c.cacheLimit = 5000000000ull; })},
        {"a negative cache limit", fileWith([](json& f) { f["cacheLimit"] = -5; }), std::nullopt, fullConfig()},
        {"no mountPath", fileWith([](json& f) { f.erase("mountPath"); }), std::nullopt,
         with([](VelmoraConfig& c) { c.mountPath = linuxMountPath(9000); })},
        {"members of the wrong type", fileWith([](json& f) {
             // Nothing is converted: the text "true" is no boolean and 5 is no e-mail, so these
             // members take their defaults while the rest of the file still counts.
             f["userEmail"] = 5;
             f["encryptionEnabled"] = "true";
             f["bucketName"] = nullptr;
         }),
         std::nullopt, with([](VelmoraConfig& c) {
             c.userEmail = "";
             c.encryptionEnabled = false;
             c.bucketName = "";
         })},
        {"file secret, none stored", fileWith([](json& f) { f["secretAccessKey"] = "file-secret"; }), std::nullopt,
         with([](VelmoraConfig& c) { c.secretAccessKey = "file-secret"; })},
        {"file secret, one stored", fileWith([](json& f) { f["secretAccessKey"] = "file-secret"; }), "stored-secret",
         with([](VelmoraConfig& c) { c.secretAccessKey = "stored-secret"; })},
        {"file passphrase, none stored", fileWith([](json& f) { f["encryptionPassphrase"] = "file-phrase"; }),
         std::nullopt, with([](VelmoraConfig& c) { c.encryptionPassphrase = "file-phrase"; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture and SetUp ran once, so the file and the stored secret of the
        // previous case are cleared here. The passphrase needs no clearing because no case stores
        // one.
        std::filesystem::remove(VelmoraConfig::configURL());
        if (c.file) writeConfigFile(*c.file);
        ASSERT_TRUE(keychain_.remove(kSecretAccessKeyItem));
        // When both places hold a secret the store wins: "file-secret" in the file and
        // "stored-secret" in the store load as "stored-secret". The file's value is used when the
        // store has none.
        if (c.storedSecret) {
            ASSERT_TRUE(keychain_.save(kSecretAccessKeyItem, *c.storedSecret));
        }
        VelmoraConfig loaded = VelmoraConfig::load(keychain_);
        EXPECT_EQ(loaded, c.expected) << "file: " << c.file.value_or("(none)") << "\nport " << loaded.localPort
                                      << ", mount " << loaded.mountPath << ", email " << loaded.userEmail;
    }
}

TEST_F(VelmoraConfigFileTest, SaveWritesCompactFileWithMode600AndNoSecrets) {
    // A file left readable by others is tightened by the next save.
    writeConfigFile("{}");
    ::chmod(VelmoraConfig::configURL().c_str(), 0644);

    VelmoraConfig config = fullConfig();
    config.secretAccessKey = "s3-secret";
    config.encryptionPassphrase = "pass phrase";
    config.save(keychain_);

    // The struct keyword is needed because a function of the same name hides the type.
    struct stat info {};
    ASSERT_EQ(::stat(VelmoraConfig::configURL().c_str(), &info), 0);
    // The mask drops the file type and keeps all permission bits including the set-id and sticky
    // ones, so the mode must be exactly 0600 although the file started as 0644.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    std::string bytes = readConfigFile();
    EXPECT_EQ(bytes.find('\n'), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("s3-secret"), std::string::npos);
    EXPECT_EQ(bytes.find("pass phrase"), std::string::npos);
    json file = json::parse(bytes);
    ASSERT_TRUE(file.is_object());
    EXPECT_FALSE(file.contains("secretAccessKey"));
    EXPECT_FALSE(file.contains("encryptionPassphrase"));
    // Equality with the whole object also shows that no unexpected member was written.
    EXPECT_EQ(file, fullFile());

    EXPECT_EQ(keychain_.load(kSecretAccessKeyItem), "s3-secret");
    EXPECT_EQ(keychain_.load(kEncryptionPassphraseItem), "pass phrase");
    // The file alone could not give this back; load has to join it with the two secrets from the
    // store.
    EXPECT_EQ(VelmoraConfig::load(keychain_), config);
}

TEST_F(VelmoraConfigFileTest, DriveSettingsRoundTripAndIgnoreUnknownValues) {
    VelmoraConfig config = fullConfig();
    // These values differ from the defaults, so save has to write them, the speed as a name and
    // the limit as a number.
    config.uploadSpeed = UploadSpeed::kLimited;
    config.uploadRateLimit = 250'000;
    config.driveIcon = "white";
    config.homeLink = false;
    config.errorReports = true;
    config.logLevel = "debug";
    config.save(keychain_);
    json file = json::parse(readConfigFile());
    EXPECT_EQ(file["uploadSpeed"], "limited");
    EXPECT_EQ(file["uploadRateLimit"], 250000);
    EXPECT_EQ(VelmoraConfig::load(keychain_), config);

    // Values this build does not know read as the defaults.
    writeConfigFile(R"({"uploadSpeed":"warp","uploadRateLimit":-4,"driveIcon":"../x","homeLink":"no","logLevel":7})");
    // Each member fails in its own way: an unknown name, a negative number, an icon that looks
    // like a path, a text for a boolean and a number for a text. None of them makes the load fail.
    VelmoraConfig read = VelmoraConfig::load(keychain_);
    EXPECT_EQ(read.uploadSpeed, UploadSpeed::kUnlimited);
    EXPECT_EQ(read.uploadRateLimit, kDefaultUploadRateLimit);
    EXPECT_EQ(read.driveIcon, "automatic");
    EXPECT_TRUE(read.homeLink);
    EXPECT_EQ(read.logLevel, "info");
}

// An empty secret means "nothing to store" and not "delete". A configuration loaded while the
// store could not be read has empty secrets too, and saving it must not wipe the real ones.
TEST_F(VelmoraConfigFileTest, SaveWithEmptySecretsLeavesStoredOnesInPlace) {
    ASSERT_TRUE(keychain_.save(kSecretAccessKeyItem, "kept-secret"));
    ASSERT_TRUE(keychain_.save(kEncryptionPassphraseItem, "kept-phrase"));
    VelmoraConfig config = fullConfig();  // both secrets empty
    config.save(keychain_);

    EXPECT_EQ(keychain_.load(kSecretAccessKeyItem), "kept-secret");
    EXPECT_EQ(keychain_.load(kEncryptionPassphraseItem), "kept-phrase");
    VelmoraConfig loaded = VelmoraConfig::load(keychain_);
    EXPECT_EQ(loaded.secretAccessKey, "kept-secret");
    EXPECT_EQ(loaded.encryptionPassphrase, "kept-phrase");
}

TEST(VelmoraConfigDerived, S3EndpointUrlFollowsCustomEndpointThenAccount) {
    struct Case {
        const char* customEndpoint;
        const char* accountId;
        std::optional<std::string> expected;
    };
    const std::string domain = storageDomain();
    const Case cases[] = {
        {"", "acc123", "https://acc123." + domain},
        {"   ", "acc123", "https://acc123." + domain},
        {" \n\t", "acc123", "https://acc123." + domain},
        {"", "", std::nullopt},
        {"  ", "", std::nullopt},
        {"example.com:9000", "", "https://example.com:9000"},
        {" \tstorage.example.com/base\n", "acc123", "https://storage.example.com/base"},
        {"http://127.0.0.1:9000", "acc123", "http://127.0.0.1:9000"},
        {"https://s3.example.com", "", "https://s3.example.com"},
        {"exa mple.com", "acc123", std::nullopt},
    };
    for (const Case& c : cases) {
        VelmoraConfig config;
        config.customEndpoint = c.customEndpoint;
        config.accountId = c.accountId;
        EXPECT_EQ(config.s3EndpointURL(), c.expected)
            << "custom '" << c.customEndpoint << "', account '" << c.accountId << "'";
    }
}

TEST(VelmoraConfigDerived, IsConfiguredNeedsExactlyTheFourStorageFields) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(VelmoraConfig&);
        bool expected;
    };
    // Fields are tested for being empty and are not trimmed, so a bucket name of two blanks
    // passes, unlike a blank custom endpoint above.
    const Case cases[] = {
        {"all four set", [](VelmoraConfig&) {}, true},
        {"no e-mail, user id or endpoint",
         [](VelmoraConfig& c) {
             c.userEmail.clear();
             c.userId.clear();
             c.customEndpoint.clear();
         },
         true},
        {"blanks count as filled", [](VelmoraConfig& c) { c.bucketName = "  "; }, true},
        {"no bucket", [](VelmoraConfig& c) { c.bucketName.clear(); }, false},
        {"no account id", [](VelmoraConfig& c) { c.accountId.clear(); }, false},
        {"no access key id", [](VelmoraConfig& c) { c.accessKeyId.clear(); }, false},
        {"no secret", [](VelmoraConfig& c) { c.secretAccessKey.clear(); }, false},
    };
    for (const Case& c : cases) {
        VelmoraConfig config = fullConfig();
        // fullConfig leaves the secret empty, which alone would make every case false, so it is
        // filled before the case makes its change.
        config.secretAccessKey = "secret";
        c.change(config);
        EXPECT_EQ(config.isConfigured(), c.expected) << c.name;
    }
    EXPECT_FALSE(VelmoraConfig().isConfigured());
}

// The two names differ as bytes, C3 A9 against 65 CC 81, so equality has to compare normalised
// text and not raw strings.
TEST(VelmoraConfigDerived, EqualityTreatsCanonicallyEquivalentTextsAsEqual) {
    VelmoraConfig composed = fullConfig();
    VelmoraConfig decomposed = fullConfig();
    composed.bucketName = "caf\xC3\xA9";     // é as one code point
    decomposed.bucketName = "cafe\xCC\x81";  // e + combining acute accent
    EXPECT_EQ(composed, decomposed);
    // A differing port must still tell them apart, which shows that the equality above is not
    // simply true for everything.
    decomposed.localPort = 9001;
    EXPECT_FALSE(composed == decomposed);
}

}  // namespace
}  // namespace velmora::config
