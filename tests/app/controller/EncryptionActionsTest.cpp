/*
 * Exercises the encryption switch, the making of a new key and the showing of the current one
 * against a Drive fixture. The actions work on the fixture's live state and its store, so a test
 * builds the drive first and then constructs the actions from both. Successful actions must show
 * up in the stored configuration, the live one and the recorded service calls, while refused ones
 * must leave no trace in the configurations. Passphrases come from a counting generator, so the
 * number in one tells which call made it.
 */
#include "app/EncryptionActions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DriveFixture.h"

namespace velmora {
namespace {

using app::EncryptionActions;
using app::EncryptionTexts;
using config::VelmoraConfig;
using test::completeConfig;
using test::Drive;

// Numbered passphrases, so each test knows which one an action made.
struct CountingGenerators {
    // Shared by both generators, so it counts passphrases of either kind. A value of 0 proves that
    // nothing was generated at all.
    int made = 0;
    // Both lambdas capture this object, so it has to outlive the actions that hold them and must
    // not be moved meanwhile. The tests declare it just before the actions, which are therefore
    // destroyed first. The increment comes before the text is built, so numbering starts at 1.
    EncryptionActions::Generators generators() {
        return {[this] { return "VLM-KEY-" + std::to_string(++made); },
                [this] { return "DEFAULT-PASSPHRASE-" + std::to_string(++made); }};
    }
};

// True when some recorded service call starts with "update". Searching backwards from position 0
// can match at the very start and nowhere else, so the word later in a call does not count.
bool announcedUpdate(const Drive& drive) {
    // Held in one local so that begin and end belong to the same container, even if calls()
    // returns a fresh copy.
    const auto calls = drive.services.calls();
    return std::any_of(calls.begin(), calls.end(), [](const std::string& call) { return call.rfind("update", 0) == 0; });
}

TEST(EncryptionActions, SwitchingOnWithoutAPassphraseMakesOneOnceAndTheRunningDriveUsesIt) {
    Drive drive;
    drive.build();
    ASSERT_TRUE(drive.start());
    CountingGenerators made;
    EncryptionActions actions(*drive.state, drive.store, made.generators());
    EXPECT_FALSE(actions.recoveryKeySaved());

    auto on = actions.setEncryptionEnabled(true);
    // The text after << is evaluated only when the assertion fails, so the error is not
    // dereferenced on success.
    ASSERT_TRUE(on.ok()) << *on.error;
    EXPECT_EQ(on.newPassphrase, "DEFAULT-PASSPHRASE-1");
    EXPECT_TRUE(drive.store.stored.encryptionEnabled);
    EXPECT_EQ(drive.store.stored.encryptionPassphrase, "DEFAULT-PASSPHRASE-1");
    // The live configuration must follow the stored one without a restart, or the running drive
    // would go on without the passphrase just saved.
    EXPECT_EQ(drive.state->config().encryptionPassphrase, "DEFAULT-PASSPHRASE-1");
    EXPECT_TRUE(announcedUpdate(drive));
    EXPECT_TRUE(actions.recoveryKeySaved());

    // Off and on again: the passphrase stays, nothing new is shown.
    auto off = actions.setEncryptionEnabled(false);
    EXPECT_TRUE(off.ok());
    EXPECT_FALSE(off.newPassphrase);
    EXPECT_FALSE(drive.store.stored.encryptionEnabled);
    // The passphrase is still stored at this point, as the check after the second switch shows, so
    // recoveryKeySaved() depends on encryption being on as well.
    EXPECT_FALSE(actions.recoveryKeySaved());
    auto again = actions.setEncryptionEnabled(true);
    EXPECT_TRUE(again.ok());
    EXPECT_FALSE(again.newPassphrase);
    EXPECT_EQ(drive.store.stored.encryptionPassphrase, "DEFAULT-PASSPHRASE-1");
    // Still 1 after two switches on: the second one took the stored passphrase instead of
    // generating another.
    EXPECT_EQ(made.made, 1);
    ASSERT_TRUE(drive.stop());
}

TEST(EncryptionActions, NewKeySealsWhileEveryEarlierKeyIsKeptInOrder) {
    VelmoraConfig stored = completeConfig();
    stored.encryptionEnabled = true;
    // Starting with one key already replaced shows two things at once: the old list survives and
    // the key in use is appended behind it, so {"first"} and "second" become {"first", "second"}.
    stored.encryptionPassphrase = "second";
    stored.previousEncryptionPassphrases = {"first"};
    Drive drive(stored);
    drive.build();
    ASSERT_TRUE(drive.start());
    CountingGenerators made;
    EncryptionActions actions(*drive.state, drive.store, made.generators());

    auto outcome = actions.makeNewKey();
    ASSERT_TRUE(outcome.ok()) << *outcome.error;
    EXPECT_EQ(outcome.newPassphrase, "VLM-KEY-1");
    // Runs the same checks on the stored and the live configuration. Pointers avoid copying them,
    // and the live one is read after the action.
    for (const VelmoraConfig* config : std::vector<const VelmoraConfig*>{&drive.store.stored, &drive.state->config()}) {
        EXPECT_EQ(config->encryptionPassphrase, "VLM-KEY-1");
        EXPECT_EQ(config->previousEncryptionPassphrases, (std::vector<std::string>{"first", "second"}));
        EXPECT_TRUE(config->encryptionEnabled);
    }
    EXPECT_TRUE(announcedUpdate(drive));
    auto shown = actions.recoveryKey();
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(shown.value(), "VLM-KEY-1");
    ASSERT_TRUE(drive.stop());
}

// A refused action changes neither the live nor the stored configuration and says why in one line.
TEST(EncryptionActions, RefusalsChangeNothingAndSayWhy) {
    VelmoraConfig locked = completeConfig();
    // A passphrase is present, so the refusal has to come from the unavailable secrets and not
    // from a missing key.
    locked.encryptionPassphrase = "kept";
    locked.secretsUnavailable = true;
    VelmoraConfig lockedOn = locked;
    lockedOn.encryptionEnabled = true;
    VelmoraConfig full = completeConfig();
    full.encryptionPassphrase = "current";
    // Fills the list of earlier keys exactly to its limit. The key in use would need one more
    // place once replaced, so making a new key has to be refused rather than drop one of them.
    full.previousEncryptionPassphrases.assign(config::kMaximumPreviousPassphrases, "earlier");
    // Appends the index to make the entries distinct: "earlier0", "earlier1" and so on.
    for (std::size_t i = 0; i < full.previousEncryptionPassphrases.size(); ++i)
        full.previousEncryptionPassphrases[i] += std::to_string(i);

    struct Case {
        const char* name;
        VelmoraConfig stored;
        bool makeKey;  // else the switch is flipped
        std::string error;
    };
    const std::vector<Case> cases = {
        {"switch on, secrets unreadable", locked, false, EncryptionTexts::kSwitchSecretsUnavailable},
        {"switch off, secrets unreadable", lockedOn, false, EncryptionTexts::kSwitchSecretsUnavailable},
        {"new key, secrets unreadable", locked, true, EncryptionTexts::kMakeKeySecretsUnavailable},
        {"new key, no room for the replaced one", full, true, EncryptionTexts::kTooManyKeys},
    };
    for (const Case& c : cases) {
        // Each refusal is tried on a stopped and on a started drive, since the answer must not
        // depend on whether it runs.
        for (bool running : {false, true}) {
            Drive drive(c.stored);
            drive.build();
            if (running) {
                ASSERT_TRUE(drive.start()) << c.name;
            }
            // A copy, not a reference: a reference would follow a change made by the action and
            // the later comparison could not notice it.
            const VelmoraConfig before = drive.state->config();
            CountingGenerators made;
            EncryptionActions actions(*drive.state, drive.store, made.generators());
            // Negating the current value makes it a real change in both directions: `locked` is
            // asked to switch on, `lockedOn` to switch off.
            auto outcome = c.makeKey ? actions.makeNewKey() : actions.setEncryptionEnabled(!before.encryptionEnabled);
            EXPECT_EQ(outcome.error, c.error) << c.name;
            EXPECT_FALSE(outcome.newPassphrase) << c.name;
            EXPECT_EQ(outcome.error->find('\n'), std::string::npos) << c.name;
            EXPECT_TRUE(drive.store.saves.empty()) << c.name;
            EXPECT_EQ(drive.state->config(), before) << c.name;
            // Compared separately, so the test does not depend on the equality above covering this
            // flag.
            EXPECT_EQ(drive.state->config().secretsUnavailable, before.secretsUnavailable) << c.name;
            EXPECT_FALSE(announcedUpdate(drive)) << c.name;
            if (running) {
                ASSERT_TRUE(drive.stop()) << c.name;
            }
        }
    }
}

// No secret store keeps keys: a key made now would be gone at the next start, with everything it
// sealed. Nothing is made or switched, and the refusal names the ways to keep one.
TEST(EncryptionActions, AKeyNoSecretStoreKeepsIsNeitherMadeNorUsed) {
    Drive drive;
    // Set before build(), and the drive is not started here: the refusal must come without a
    // running drive.
    drive.store.secretsKept = false;
    drive.build();
    CountingGenerators made;
    EncryptionActions actions(*drive.state, drive.store, made.generators());
    auto on = actions.setEncryptionEnabled(true);
    EXPECT_EQ(on.error, EncryptionTexts::kKeyNotStored);
    EXPECT_FALSE(on.newPassphrase);
    EXPECT_FALSE(drive.state->config().encryptionEnabled);
    EXPECT_TRUE(drive.state->config().encryptionPassphrase.empty());
    EXPECT_FALSE(drive.store.stored.encryptionEnabled);
    EXPECT_FALSE(actions.recoveryKeySaved());
    // Making a key directly is refused with the same text as switching on, so neither way leads to
    // a key that would be lost.
    auto key = actions.makeNewKey();
    EXPECT_EQ(key.error, EncryptionTexts::kKeyNotStored);
    EXPECT_TRUE(drive.state->config().encryptionPassphrase.empty());
    EXPECT_NE(std::string(EncryptionTexts::kKeyNotStored).find("VELMORA_ENCRYPTION_PASSPHRASE"), std::string::npos);
}

TEST(EncryptionActions, RecoveryKeyIsShownOnlyWhenThereIsOne) {
    struct Case {
        bool enabled;
        const char* passphrase;
        bool unavailable;
        bool saved;
        std::string shown;  // the key, or the error line
    };
    // The second row separates two answers: with encryption off the key can still be shown, but it
    // does not count as saved. The last two rows tell unreadable secrets apart from having no key,
    // each with its own error.
    const std::vector<Case> cases = {
        {true, "VLM-ABC", false, true, "VLM-ABC"},
        {false, "VLM-ABC", false, false, "VLM-ABC"},
        {true, "", true, false, EncryptionTexts::kShowKeySecretsUnavailable},
        {false, "", false, false, EncryptionTexts::kNoKey},
    };
    for (const Case& c : cases) {
        VelmoraConfig stored = completeConfig();
        stored.encryptionEnabled = c.enabled;
        stored.encryptionPassphrase = c.passphrase;
        stored.secretsUnavailable = c.unavailable;
        Drive drive(stored);
        drive.build();
        CountingGenerators made;
        EncryptionActions actions(*drive.state, drive.store, made.generators());
        EXPECT_EQ(actions.recoveryKeySaved(), c.saved) << c.shown;
        auto key = actions.recoveryKey();
        // One comparison serves both outcomes: the key when there is one, otherwise the
        // description of the error.
        EXPECT_EQ(key.ok() ? key.value() : key.error().description, c.shown);
        // Looking at the key must never create one, not even when none exists.
        EXPECT_EQ(made.made, 0);
    }
}

}  // namespace
}  // namespace velmora
