/*
 * Counts the bucket's files by sealing key and seals again those not under the current one. Both
 * commands start in encryptingSettings(), which turns an unmet condition into one line on `err`
 * and exit code 1. reencrypt() then takes the drive's locks and walks the files itself; when
 * another process holds them, it hands over to follow(), which only polls the instance lock and
 * the status file. The walk and the follower get their state file from the same
 * reencryptionPaths() call, so both judge by the same record of what is done.
 */
#include "app/EncryptionCommand.h"

#include <optional>
#include <ostream>
#include <thread>

#include "app/DefaultDriveServices.h"
#include "app/InstanceLock.h"
#include "app/StatusFile.h"
#include "core/bridge/DriveBridge.h"
#include "core/config/VelmoraConfig.h"
#include "core/drive/Reencryption.h"
#include "core/net/CurlHttpTransport.h"
#include "core/r2/R2Client.h"

namespace velmora::app {
namespace {

constexpr std::chrono::seconds kProgressInterval{1};

// The bucket settings when encryption can be used, else one line on `err` and nothing.
std::optional<r2::R2ClientSettings> encryptingSettings(config::SecretStore& secrets, std::ostream& err) {
    config::VelmoraConfig config = config::VelmoraConfig::load(secrets);
    if (!config.isConfigured()) {
        err << "velmora: no bucket is configured; sign in first or set it with velmora config set\n";
        return std::nullopt;
    }
    if (!config.encryptionEnabled) {
        err << "velmora: encryption is off; turn it on with: velmora config set encryptionEnabled on\n";
        return std::nullopt;
    }
    // The passphrase can be missing for two reasons that need different remedies: a store that
    // cannot be read has to be unlocked, while a readable one without a passphrase needs one set.
    if (config.encryptionPassphrase.empty()) {
        err << (config.secretsUnavailable
                    ? "velmora: the secret store cannot be read, so the encryption passphrase is not known; unlock it "
                      "and try again\n"
                    : "velmora: no encryption passphrase is stored; set one with: velmora config set "
                      "encryptionPassphrase\n");
        return std::nullopt;
    }
    // Reached only with a passphrase in hand, so the current key is usable and the command goes
    // on; just the earlier keys are missing.
    if (config.secretsUnavailable)
        err << "velmora: the secret store cannot be read: files sealed with earlier keys cannot be opened now\n";
    return bucketSettings(config);
}

// Rounds to the nearest MiB by adding half of one before the shift: 1572864 bytes (1.5 MiB) gives
// 2, and 500000 bytes gives 0.
std::string mebibytes(std::uint64_t bytes) {
    return std::to_string((bytes + (1u << 19)) >> 20) + " MiB";
}

void printSummary(std::ostream& out, const drive::ReencryptionProgress& p) {
    out << "Done: " << p.examined << " examined, " << p.rewritten << " encrypted again (" << mebibytes(p.bytesRewritten)
        << "), " << p.skipped << " left to newer saves, " << p.failed << " failed\n";
}

}  // namespace

int EncryptionCommand::status(std::ostream& out, std::ostream& err, const std::atomic<bool>& cancel) {
    auto settings = encryptingSettings(secrets_, err);
    if (!settings) return 1;
    r2::R2Client client(*settings, std::make_shared<net::CurlHttpTransport>());
    auto census = drive::Reencryptor::census(client, cancel);
    if (!census.ok()) {
        err << "velmora: cannot count the bucket's files: " << census.error().description << "\n";
        return 1;
    }
    const drive::KeyCensus& c = census.value();
    out << "Current key: " << c.currentKey << "\n"
        << "Earlier keys: " << c.earlierKeys << "\n"
        << "Unknown key (not on this computer): " << c.unknownKey << "\n"
        << "Key unknown until read: " << c.keyUnknownUntilRead << "\n"
        << "Not encrypted: " << c.plaintext << "\n";
    // Files under an unknown key are left out of the sum, since their key is not on this computer:
    // with 3 of those and zero in the other counts, no hint is printed.
    if (c.earlierKeys + c.keyUnknownUntilRead + c.plaintext > 0)
        out << "Run velmora encryption reencrypt to seal them all with the current key.\n";
    // The exit code says that the count worked, not that every file is sealed with the current
    // key.
    return 0;
}

int EncryptionCommand::reencrypt(std::ostream& out, std::ostream& err, const std::atomic<bool>& cancel) {
    auto settings = encryptingSettings(secrets_, err);
    if (!settings) return 1;
    // The drive's own locks: a drive started meanwhile (from any runtime folder) cannot walk the
    // same state alongside this one.
    auto lock = InstanceLock::acquireForDrive();
    if (!lock.ok()) {
        // Error codes have a meaning only within their domain, so both are compared. Just a held
        // lock leads to following; a lock that cannot be taken for another reason ends the
        // command.
        if (lock.error().domain == InstanceLock::kErrorDomain && lock.error().code == InstanceLock::kHeld)
            return follow(*settings, out, err, cancel);
        err << "velmora: " << lock.error().description << "\n";
        return 1;
    }

    auto where = bridge::DriveBridge::reencryptionPaths(driveJournalDirectory(), *settings);
    // This client does the writing, so it alone is given the conditional-write state kept for this
    // bucket's settings. The clock and limits are spelled out because that argument comes after
    // them.
    auto slot = std::make_shared<r2::R2ClientSlot>(std::make_shared<r2::R2Client>(
        *settings, std::make_shared<net::CurlHttpTransport>(), util::Clock::system(), r2::R2TransferLimits{},
        bridge::DriveBridge::conditionalWrites(driveJournalDirectory(), *settings)));
    drive::Reencryptor reencryptor(slot, where.stateFile, where.workDirectory);
    // Must come after the locks are taken: they keep a running drive from using the same work
    // directory while it is cleared.
    drive::Reencryptor::removeWorkFiles(where.workDirectory);
    if (!reencryptor.isNeeded()) {
        out << "Nothing to do: every file is sealed with the current key.\n";
        return 0;
    }

    // Set one interval back so that the first report is printed at once instead of after a second.
    auto lastLine = std::chrono::steady_clock::now() - kProgressInterval;
    Status walked = reencryptor.runOnce(cancel, [&](const drive::ReencryptionProgress& progress) {
        auto now = std::chrono::steady_clock::now();
        // Reports at 0, 0.4 and 1.1 seconds print the first and the third. A report that is no
        // longer running passes this check but prints nothing; the summary below covers the end.
        if (progress.running && now - lastLine < kProgressInterval) return;
        lastLine = now;
        if (progress.running) out << drive::describeReencryption(progress) << "\n" << std::flush;
    });
    auto progress = reencryptor.progress();
    if (!walked.ok()) {
        err << "velmora: encrypting files stopped: " << walked.error().description
            << "; run this again to go on from there\n";
        return 1;
    }
    // A walk can end without an error and still be incomplete. It returns 1 so that a script does
    // not take a partial walk for a finished one.
    if (!progress.complete) {
        out << "Stopped after " << progress.examined << " files; run this again to go on from there.\n";
        return 1;
    }
    printSummary(out, progress);
    // A complete walk has gone through the files but may have failed on some, so this is checked
    // apart from `complete`.
    if (progress.failed > 0) {
        err << "velmora: " << progress.failed << (progress.failed == 1 ? " file" : " files")
            << " could not be encrypted again (last: " << progress.lastProblem.value_or("unknown") << ")\n";
        return 1;
    }
    return 0;
}

int EncryptionCommand::follow(const r2::R2ClientSettings& settings, std::ostream& out, std::ostream& err,
                              const std::atomic<bool>& cancel) {
    auto where = bridge::DriveBridge::reencryptionPaths(driveJournalDirectory(), settings);
    // Asks nothing of the bucket: only which key is current, against the state file.
    drive::Reencryptor done(std::make_shared<r2::R2ClientSlot>(std::make_shared<r2::R2Client>(
                                settings, std::make_shared<net::CurlHttpTransport>())),
                            where.stateFile, where.workDirectory);

    out << "The running drive encrypts the files; following its progress.\n";
    std::string shown;
    // Set once the drive has shown any progress. From then on startPatience no longer applies, and
    // the closing line says "Done" instead of "Nothing to do".
    bool seen = false;
    auto deadline = std::chrono::steady_clock::now() + options_.startPatience;
    while (!cancel) {
        if (!InstanceLock::holder(InstanceLock::defaultPath())) {
            err << "velmora: the drive stopped; run this again to go on\n";
            return 1;
        }
        auto status = StatusFile::read(StatusFile::defaultPath());
        // Points into `status`, so it is valid for this round of the loop only.
        const auto* progress = status.ok() && status->report.reencryption ? &*status->report.reencryption : nullptr;
        if (progress) {
            seen = true;
            std::string line = drive::describeReencryption(*progress);
            if (line != shown) out << line << "\n" << std::flush;
            shown = line;
            if (!progress->running && !progress->complete) {
                err << "velmora: encrypting files stopped; the drive tries again when it starts\n";
                return 1;
            }
            // Comes before the check below so that a walk with failed files cannot end as "Done".
            // The progress line has already been printed.
            if (!progress->running && progress->failed > 0) return 1;
        }
        // The state file alone is not enough: while the drive still reports a running walk,
        // following goes on.
        if (!done.isNeeded() && (!progress || !progress->running)) {
            out << (seen ? "Done: every file is sealed with the current key.\n"
                         : "Nothing to do: every file is sealed with the current key.\n");
            return 0;
        }
        if (!seen && std::chrono::steady_clock::now() >= deadline) {
            err << "velmora: the running drive is not encrypting files; restart it to start\n";
            return 1;
        }
        std::this_thread::sleep_for(options_.pollInterval);
    }
    // Cancelling ends only the following. The drive is not told, so this counts as success.
    out << "Stopped following; the drive goes on.\n";
    return 0;
}

}  // namespace velmora::app
