/*
 * Turns the raw facts about a drive into one phase and the words and icon names shown for it.
 * factsOf gathers the facts from another instance's status and a journal count such as
 * journaledSaves returns; summarize picks a single phase from them, and headline, savesLine,
 * iconName and iconDescription work from that summary, so their answers agree. quitQuestion skips
 * the summary and words the pending counts directly, sharing its sentence with savesLine. Nothing
 * is kept here between calls.
 */
#include "app/DriveStatusModel.h"

#include <numeric>

#include "app/ActivityText.h"
#include "app/SizeText.h"
#include "core/drive/KeyCheck.h"
#include "core/r2/ConditionalWriteSupport.h"
#include "core/upload/UploadQueue.h"

namespace velmora::app {
namespace {

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// "2 saves (14.0 MB)", "2 saves (14.0 MB) and 3 deletes", "1 delete".
std::string savesOf(const PendingUploads& pending) {
    std::string saves = std::to_string(pending.count) + (pending.count == 1 ? " save (" : " saves (") +
                        formatSize(static_cast<std::int64_t>(pending.bytes)) + ")";
    if (pending.deletes == 0) return saves;
    std::string deletes = std::to_string(pending.deletes) + (pending.deletes == 1 ? " delete" : " deletes");
    // Without saves the text built above is dropped: 0 saves and 3 deletes give "3 deletes", not
    // "0 saves (...) and 3 deletes".
    return pending.count == 0 ? deletes : saves + " and " + deletes;
}

// Picks the verb for the whole sentence, so saves and deletes are added up: 1 save and 1 delete
// make 2 and take "are", while a lone delete takes "is".
bool one(const PendingUploads& pending) { return pending.count + pending.deletes == 1; }

std::string notUploadedYet(const PendingUploads& pending) {
    // One delete is enough for this wording, since a delete is not uploaded: 2 saves and 1 delete
    // "are not done in the bucket yet".
    if (pending.deletes > 0)
        return savesOf(pending) + (one(pending) ? " is not done in the bucket yet: it will be" : " are not done in the bucket yet: they will be") +
               " at the next start";
    return savesOf(pending) + (one(pending) ? " is not uploaded yet: it will" : " are not uploaded yet: they will") +
           " upload at the next start";
}

}  // namespace

// The order of the tests is the order of precedence, because several facts can hold at once. An
// offline drive with 3 saves waiting and a last error is reported as offline, and the error does
// not reach the summary. The counts and the status message are copied whatever the phase.
DriveSummary summarize(const DriveFacts& facts) {
    DriveSummary summary;
    summary.statusMessage = facts.statusMessage;
    summary.pending = facts.saves;
    summary.uploadsRun = facts.uploadsRun;
    summary.otherBuckets = facts.report.waitingForOtherBuckets;
    const drive::DriveReport& report = facts.report;
    if (facts.starting) {
        summary.phase = DrivePhase::starting;
    } else if (!facts.driveRuns) {
        if (facts.notSetUp) {
            summary.phase = DrivePhase::notSetUp;
            summary.why = *facts.notSetUp;
        } else {
            summary.phase = DrivePhase::stopped;
            summary.why = facts.lastError.value_or("");
        }
    } else if (report.keyRefused) {
        // Nothing is written with keys that open none of the bucket's files.
        summary.phase = DrivePhase::failing;
        summary.why = drive::KeyCheck::kRefusedLine;
    } else if (report.offline) {
        summary.phase = DrivePhase::offline;
        summary.since = report.offlineSince;
    } else if (facts.saves.count > 0 && report.lastError) {
        // Needs both a waiting save and an error: an error with no save waiting does not make the
        // phase failing.
        summary.phase = DrivePhase::failing;
        summary.why = *report.lastError;
    } else if (report.writesUnchecked) {
        summary.phase = DrivePhase::unsupported;
        summary.why = r2::ConditionalWriteSupport::kStatusLine;
    } else {
        summary.phase = DrivePhase::connected;
    }
    return summary;
}

DriveFacts factsOf(const std::optional<DriveStatus>& status, const PendingUploads& journal,
                   const config::VelmoraConfig& config) {
    DriveFacts facts;
    // With no instance running, driveRuns and uploadsRun keep their false defaults, so summarize
    // ends at notSetUp or stopped and the journal supplies the counts.
    if (!status) {
        facts.saves = journal;
        facts.notSetUp = notSetUpReason(config);
        return facts;
    }
    // `serve` is there for programs without a mount; a tray whose mount failed is not.
    const bool serving = status->port && status->statusMessage.rfind("Serving on port", 0) == 0;
    facts.driveRuns = status->isMounted || serving;
    facts.starting = status->isConnecting;
    facts.statusMessage = status->statusMessage;
    facts.lastError = status->lastError;
    facts.report = status->report;
    // Wider than driveRuns: a port is enough, whatever the message says. With a port but a failed
    // mount, the phase can be stopped while savesLine still takes its words from activityLine.
    facts.uploadsRun = status->port.has_value() || status->isMounted;
    facts.saves = facts.uploadsRun ? status->pendingUploads : journal;
    // The running instance knows its own configuration (and the secrets of its environment).
    if (!facts.driveRuns) facts.notSetUp = status->notSetUp;
    return facts;
}

PendingUploads journaledSaves(const std::filesystem::path& journalDirectory) {
    const upload::UploadQueue::Totals totals = upload::UploadQueue::readJournal(journalDirectory);
    PendingUploads pending;
    pending.count = totals.count;
    pending.bytes = totals.bytes;
    pending.deletes = totals.removals;
    return pending;
}

std::optional<std::string> notSetUpReason(const config::VelmoraConfig& config) {
    if (config.isConfigured()) return std::nullopt;
    // An account without a bucket gets one at the start.
    if (!blank(config.userEmail)) return std::nullopt;
    const bool anyBucketSetting = !config.accountId.empty() || !config.customEndpoint.empty() ||
                                  !config.accessKeyId.empty() || !config.bucketName.empty();
    if (!anyBucketSetting) return std::string("log in or bring your own bucket in Settings");
    // The first empty field in this order is the one named: with accountId and accessKeyId filled
    // in and no bucketName, the answer starts with "bucketName is missing". The pairs hold
    // references, so the strings of config are read in place.
    for (const auto& [field, value] : {std::pair<const char*, const std::string&>{"accountId", config.accountId},
                                       {"accessKeyId", config.accessKeyId},
                                       {"bucketName", config.bucketName}}) {
        if (value.empty())
            return std::string(field) + " is missing: enter it in Settings or with `velmora config set " + field + "`";
    }
    // The three fields above are filled in and the configuration still does not count as
    // configured, so the secret is taken to be what is absent. The flag tells a keyring that could
    // not be read from a secret that is not stored.
    if (config.secretsUnavailable)
        return std::string("the keyring could not be read: unlock it, or set VELMORA_SECRET_ACCESS_KEY");
    return std::string(
        "the secret access key is not stored here: enter it in Settings, or set "
        "VELMORA_SECRET_ACCESS_KEY");
}

std::string headline(const DriveSummary& summary, std::chrono::system_clock::time_point now) {
    switch (summary.phase) {
        case DrivePhase::notSetUp:
            return "Not set up: " + summary.why;
        case DrivePhase::stopped:
            return summary.why.empty() ? "Not connected" : "Not connected: " + summary.why;
        case DrivePhase::starting:
            return summary.statusMessage.empty() ? "Starting..." : summary.statusMessage;
        case DrivePhase::connected:
            return summary.statusMessage.empty() ? "Connected" : summary.statusMessage;
        case DrivePhase::offline:
            return offlineLine(summary.since, now);
        case DrivePhase::failing:
            return "Uploads failing: " + summary.why;
        case DrivePhase::unsupported:
            return summary.why;
    }
    return {};
}

std::string savesLine(const DriveSummary& summary) {
    const PendingUploads& pending = summary.pending;
    if (pending.none()) {
        // The start value is a std::size_t because std::accumulate keeps its running sum in that
        // type; a plain 0 would make it an int. Totals of 2 and 1 for two buckets give 3, worded
        // as "3 saves wait".
        const std::size_t others =
            std::accumulate(summary.otherBuckets.begin(), summary.otherBuckets.end(), std::size_t{0},
                            [](std::size_t sum, const auto& entry) { return sum + entry.second; });
        if (others > 0) {
            return "Nothing waits for this bucket; " + std::to_string(others) +
                   (others == 1 ? " save waits" : " saves wait") + " for another bucket";
        }
        // Not set up, nothing journaled: there is no bucket to have saved anything to.
        if (summary.phase == DrivePhase::notSetUp) return {};
        return "All changes saved to the bucket";
    }
    if (!summary.uploadsRun) {
        if (summary.phase == DrivePhase::starting)
            return savesOf(pending) + (one(pending) ? " waits" : " wait") + " for the drive to start";
        return notUploadedYet(pending);
    }
    switch (summary.phase) {
        case DrivePhase::offline:
            return savesOf(pending) + (one(pending) ? " waits" : " wait") + " until the bucket can be reached";
        case DrivePhase::failing:
            return savesOf(pending) + (one(pending) ? " waits" : " wait") + " for the upload to work";
        // Covers connected and unsupported, and also stopped or starting while a server uploads
        // without a mount.
        default:
            return activityLine(pending);
    }
}

std::string iconName(const DriveSummary& summary) {
    switch (summary.phase) {
        case DrivePhase::notSetUp:
            return "externaldrive.badge.xmark";
        case DrivePhase::stopped:
            // Pending work changes the icon for stopped and connected alone. iconDescription
            // branches on the same conditions, so a change here needs its counterpart there.
            return !summary.pending.none() ? "externaldrive.badge.clock" : "externaldrive";
        case DrivePhase::starting:
            return "arrow.triangle.2.circlepath.circle";
        case DrivePhase::connected:
            return !summary.pending.none() ? "externaldrive.badge.arrow.up" : "externaldrive.badge.checkmark";
        case DrivePhase::offline:
            return "externaldrive.badge.offline";
        case DrivePhase::failing:
            return "externaldrive.badge.exclamationmark";
        case DrivePhase::unsupported:
            return "externaldrive.badge.info";
    }
    return "externaldrive";
}

std::string iconDescription(const DriveSummary& summary) {
    switch (summary.phase) {
        case DrivePhase::notSetUp:
            return "Velmora: Not Set Up";
        case DrivePhase::stopped:
            return !summary.pending.none() ? "Velmora: Not Connected, Saves Waiting" : "Velmora: Not Connected";
        case DrivePhase::starting:
            return "Velmora: Connecting";
        case DrivePhase::connected:
            return !summary.pending.none() ? "Velmora: Uploading" : "Velmora";
        case DrivePhase::offline:
            return "Velmora: Offline";
        case DrivePhase::failing:
            return "Velmora: Uploads Failing";
        case DrivePhase::unsupported:
            return "Velmora: Limited Service";
    }
    return "Velmora";
}

std::optional<std::string> quitQuestion(const PendingUploads& pending) {
    // Only saves raise the question; deletes alone give nothing, though they are named beside the
    // saves when both wait.
    if (pending.count == 0) return std::nullopt;
    return notUploadedYet(pending);
}

}  // namespace velmora::app
