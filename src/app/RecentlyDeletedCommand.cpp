/*
 * Carries out the recently-deleted commands directly against the bucket, with no need for a
 * running drive. Each command opens the bucket from the stored configuration, lets SafetyNet do
 * the work through an R2Client, and turns the result into text and an exit code. Paths typed by
 * the user first become keys relative to the drive. Exit code 1 stands for a missing configuration
 * or a failed bucket request, 2 mostly for a request that cannot be carried out as given, or one
 * not confirmed.
 */
#include "app/RecentlyDeletedCommand.h"

#include <algorithm>
#include <istream>
#include <ostream>

#include "app/DefaultDriveServices.h"
#include "app/SizeText.h"
#include "app/SystemVolumeMounter.h"
#include "core/config/VelmoraConfig.h"
#include "core/drive/DriveTypes.h"
#include "core/drive/SafetyNet.h"
#include "core/net/CurlHttpTransport.h"
#include "core/r2/R2Client.h"
#include "core/util/Paths.h"
#include "core/util/Text.h"

namespace velmora::app {
namespace {

// A path as a user gives it: relative to the drive, with or without slashes around it, or an
// absolute path on the mounted drive (its own file system's mount, or the GVfs one).
std::string drivePath(std::string path, const config::VelmoraConfig& config) {
    // With a mount at /mnt/v, "/mnt/v/Documents/a.odt" loses the mount and then its leading slash,
    // giving "Documents/a.odt". The slash in the comparison keeps "/mnt/vault/x" from matching. A
    // mount that is empty once its slashes are trimmed is skipped, since it would match every
    // absolute path.
    for (std::string mount : {SystemVolumeMounter::fileSystemMountPoint(config.mountPath).string(), config.mountPath}) {
        while (!mount.empty() && mount.back() == '/') mount.pop_back();
        if (!mount.empty() && (path == mount || path.starts_with(mount + "/"))) {
            path = path.substr(mount.size());
            break;
        }
    }
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Empty when the path names the drive's root; list() then shows everything, while restore()
    // refuses it.
    return path;
}

}  // namespace

// A null transport or clock is replaced by the real one, so callers pass these only to substitute
// their own.
RecentlyDeletedCommand::RecentlyDeletedCommand(config::SecretStore& secrets,
                                               std::shared_ptr<net::HttpTransport> transport,
                                               std::shared_ptr<const util::Clock> clock)
    : secrets_(secrets),
      transport_(transport ? std::move(transport) : std::make_shared<net::CurlHttpTransport>()),
      clock_(clock ? std::move(clock) : util::Clock::system()) {}

namespace {
// What one command needs of the bucket, opened anew for each command, so a changed configuration
// counts from the next one on.
struct Bucket {
    config::VelmoraConfig config;
    std::unique_ptr<r2::R2Client> client;
    std::unique_ptr<drive::SafetyNet> net;
};

// Writes its own message to `err` before it returns nothing, so callers just end with 1 and print
// no more.
std::optional<Bucket> openBucket(config::SecretStore& secrets, const std::shared_ptr<net::HttpTransport>& transport,
                                 const std::shared_ptr<const util::Clock>& clock, std::ostream& err) {
    Bucket bucket;
    bucket.config = config::VelmoraConfig::load(secrets);
    if (!bucket.config.isConfigured()) {
        err << "velmora: no bucket is configured; sign in first or set it with velmora config set\n";
        return std::nullopt;
    }
    // Kept objects are copied as they are stored: no key is needed to list, restore or empty.
    bucket.client = std::make_unique<r2::R2Client>(bucketSettings(bucket.config), transport);
    bucket.net = std::make_unique<drive::SafetyNet>(
        drive::SafetyNet::Settings{bucket.config.keepDeletedDays, paths::shortHostName("computer"), clock});
    return bucket;
}

// Error descriptions may span lines; folding them keeps each failure to one line of output.
std::string failure(const Error& error) {
    return text::oneLine(error.description);
}
}  // namespace

int RecentlyDeletedCommand::list(const std::optional<std::string>& path, std::ostream& out, std::ostream& err) {
    auto bucket = openBucket(secrets_, transport_, clock_, err);
    if (!bucket) return 1;
    auto kept = drive::SafetyNet::list(*bucket->client);
    if (!kept.ok()) {
        err << "velmora: Recently Deleted cannot be listed: " << failure(kept.error()) << "\n";
        return 1;
    }
    const std::string wanted = path ? drivePath(*path, bucket->config) : std::string();
    std::size_t shown = 0;
    for (const auto& one : *kept) {
        std::string original = one.originalKey;
        // The added slash limits a folder to its own content: "Documents" shows "Documents/a.odt"
        // but not "Documents2/a.odt".
        if (!wanted.empty() && original != wanted && !original.starts_with(wanted + "/")) continue;
        // The header waits for the first row that matches, so an empty result prints only its
        // sentence.
        if (shown++ == 0) out << "Time                         Computer         Size       Path\n";
        std::string computer = one.computer.substr(0, 16);
        // Names are cut at 16 characters and then padded to 16, which keeps the columns aligned.
        computer.resize(16, ' ');
        std::string size = formatSize(one.size);
        // Sizes are padded to 10 characters but never cut: a longer one shifts its row rather than
        // lose digits.
        size.resize(std::max<std::size_t>(size.size(), 10), ' ');
        out << drive::SafetyNet::timeText(one.when) << "  " << computer << " " << size << " " << original
            << (one.kind == drive::SafetyNet::Kind::version ? "  (earlier version)" : "") << "\n";
    }
    if (shown == 0) {
        out << (wanted.empty() ? "Recently Deleted is empty.\n" : "Nothing of " + wanted + " is kept.\n");
    }
    if (bucket->config.keepDeletedDays == 0)
        out << "keepDeletedDays is 0: deletes and replaced files are not kept now.\n";
    return 0;
}

int RecentlyDeletedCommand::restore(const std::string& path, const std::optional<std::string>& as,
                                    const std::optional<std::string>& version, std::ostream& out, std::ostream& err) {
    auto bucket = openBucket(secrets_, transport_, clock_, err);
    if (!bucket) return 1;
    const std::string from = drivePath(path, bucket->config);
    std::optional<std::string> target;
    if (as) target = drivePath(*as, bucket->config);
    // An `as` that reduces to nothing, such as "/", is refused here too, so a restore never aims
    // at the root of the drive.
    if (from.empty() || (target && target->empty())) {
        err << "velmora: name the file or folder to restore, as the drive shows it (for example "
               "Documents/report.odt)\n";
        return 2;
    }
    // Both ends are checked: the folder that holds the kept objects can be neither the source nor
    // the target of a restore.
    if (drive::isSafetyNetKey(from) || (target && drive::isSafetyNetKey(*target))) {
        err << "velmora: " << drive::kSafetyNetFolder << " is the drive's own folder\n";
        return 2;
    }
    std::size_t lastShown = 0;
    auto restored =
        bucket->net->restore(*bucket->client, from, target, version, [&](std::size_t done, std::size_t total) {
            // Big folders show how far they are, every 100 files.
            if (total >= 100 && (done - lastShown >= 100 || done == total)) {
                // Remembers the count last printed. If the callback comes after each file, 250
                // files give lines at 100, 200 and 250, and 99 files give none.
                lastShown = done;
                out << "Restored " << done << " of " << total << " files\n" << std::flush;
            }
        });
    if (!restored.ok()) {
        const Error& error = restored.error();
        err << "velmora: " << from << " was not restored: " << failure(error) << "\n";
        // Errors of the drive's own domain give 2, except kBucketError, which gives 1 like the
        // errors of other domains.
        return error.domain == drive::kDriveErrorDomain && error.code != drive::kBucketError ? 2 : 1;
    }
    out << "Restored " << restored->target << " (" << restored->files << (restored->files == 1 ? " file, " : " files, ")
        << formatSize(static_cast<std::int64_t>(restored->bytes)) << ") as it was at " << restored->from << "\n";
    // A restore that replaced existing files is itself reversible: the line names the command that
    // lists those earlier versions.
    if (restored->replacedKept > 0)
        out << restored->replacedKept
            << (restored->replacedKept == 1 ? " file it replaced is" : " files it replaced are")
            << " kept as earlier versions (velmora recently-deleted list " << restored->target << ")\n";
    return 0;
}

int RecentlyDeletedCommand::empty(std::optional<int> olderThanDays, bool yes, std::istream& in, std::ostream& out,
                                  std::ostream& err) {
    auto bucket = openBucket(secrets_, transport_, clock_, err);
    if (!bucket) return 1;
    // Without `yes` the question comes before anything is deleted, and its wording follows
    // `olderThanDays`, so the user confirms the actual extent.
    if (!yes) {
        out << (olderThanDays ? "Delete everything Recently Deleted and the earlier versions kept for more than " +
                                    std::to_string(*olderThanDays) + " days"
                              : std::string("Delete everything in Recently Deleted and every earlier version"))
            << " for good, on every device? Type yes to go on: " << std::flush;
        std::string answer;
        std::getline(in, answer);
        // Only the whole word counts, in any letter case and with blanks around it: " YES "
        // passes, "y" does not. At the end of the input the answer stays empty, so a script
        // without input deletes nothing.
        if (text::toLowerAscii(text::trimSpacesAndTabs(answer)) != "yes") {
            out << "Nothing was deleted.\n";
            return 2;
        }
    }
    auto gone = bucket->net->empty(*bucket->client, olderThanDays);
    if (!gone.ok()) {
        err << "velmora: Recently Deleted was not emptied: " << failure(gone.error()) << "\n";
        return 1;
    }
    out << "Deleted " << *gone << (*gone == 1 ? " kept object" : " kept objects") << " for good\n";
    return 0;
}

int RecentlyDeletedCommand::lifecycle(std::ostream& out, std::ostream& err) {
    auto bucket = openBucket(secrets_, transport_, clock_, err);
    if (!bucket) return 1;
    const int days = bucket->config.keepDeletedDays;
    // Checked before the bucket is asked for anything: a rule of 0 days would have nothing to
    // express, so the command ends with 2.
    if (days == 0) {
        err << "velmora: keepDeletedDays is 0: nothing is kept, so the bucket needs no rule\n";
        return 2;
    }
    auto set = drive::SafetyNet::setLifecycle(*bucket->client, days);
    if (!set.ok()) {
        const Error& error = set.error();
        // 501 (not implemented) and 405 (method not allowed) mean the service lacks the feature,
        // so the user is told what removes old objects instead of being shown a bare error.
        if (r2::isR2Status(error, 501) || r2::isR2Status(error, 405)) {
            err << "velmora: this service does not take lifecycle rules; the drive itself removes kept objects older "
                   "than "
                << days << " days, once a day while it runs\n";
            return 1;
        }
        err << "velmora: the lifecycle rule was not set: " << failure(error) << "\n";
        // Here every error of the drive's own domain gives 2, without the exception restore()
        // makes for kBucketError.
        return error.domain == drive::kDriveErrorDomain ? 2 : 1;
    }
    out << "The bucket now removes what Recently Deleted keeps (" << drive::SafetyNet::kRoot << ") " << days
        << " days after it was kept, even while no computer runs\n";
    return 0;
}

}  // namespace velmora::app
