#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/DriveServices.h"
#include "app/StatusFile.h"
#include "core/config/VelmoraConfig.h"
#include "core/drive/DriveState.h"

namespace velmora::app {

// Where the drive stands, as the tray's icon, its menu's first line, its tooltip, `velmora status`
// and the quit question all tell it: one summary made from the facts, rendered by the functions
// below, so that no face of the program says something another contradicts.
enum class DrivePhase {
    notSetUp,     // nothing to connect to, or a part of it missing (why)
    stopped,      // set up; no drive runs (never started, stopped, or a start failed: why)
    starting,     // a start is under way
    connected,    // the drive runs and the bucket answers
    offline,      // the drive runs and the bucket cannot be reached (since)
    failing,      // the drive runs, saves wait and their uploads fail (why)
    unsupported,  // the drive runs, but the service lacks something it would use (why)
};

// What the summary is made from: this program's drive controller, or another instance's status
// file, and the journal on disk while no drive runs.
struct DriveFacts {
    bool driveRuns = false;  // the drive is there for programs (mounted, or `serve` serving)
    bool starting = false;
    std::string statusMessage;             // the controller's
    std::optional<std::string> lastError;  // the controller's own (a start or a change that failed)
    drive::DriveReport report;             // of the running drive
    // Saves not in the bucket yet: the running server's, or the journal on disk while none runs.
    PendingUploads saves;
    bool uploadsRun = false;  // a server runs that uploads them (also one whose mount failed)
    // Why no drive can be started (notSetUpReason()); nothing when one can.
    std::optional<std::string> notSetUp;
};

struct DriveSummary {
    DrivePhase phase = DrivePhase::notSetUp;
    std::string why;                                  // see DrivePhase
    std::chrono::system_clock::time_point since{};    // offline: since when
    std::string statusMessage;                        // connected, starting: the controller's words
    PendingUploads pending;                           // saves not in the bucket yet
    bool uploadsRun = false;                          // whether anything uploads them now
    std::map<std::string, std::size_t> otherBuckets;  // saves journaled for other buckets
    friend bool operator==(const DriveSummary&, const DriveSummary&) = default;
};

// Plain functions; any thread.
DriveSummary summarize(const DriveFacts& facts);
// The facts of another instance's drive from its status file; `status` nothing: no instance runs
// (then `config` says whether a drive could start). `journal`: the saves on disk, counted while
// no server of that instance uploads them.
DriveFacts factsOf(const std::optional<DriveStatus>& status, const PendingUploads& journal,
                   const config::VelmoraConfig& config);

// The saves journaled in `journalDirectory` (driveJournalDirectory()) while no drive runs on it,
// every bucket's. Reads the folder; any thread.
PendingUploads journaledSaves(const std::filesystem::path& journalDirectory);

// Why `config` cannot start a drive, as the part of a line after "Not set up: "; nothing when it
// can (a bucket of one's own complete, or an account that gets its bucket at the start).
std::optional<std::string> notSetUpReason(const config::VelmoraConfig& config);

// The first line: what the drive is ("Offline since 14:05: the bucket cannot be reached").
std::string headline(const DriveSummary& summary,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// What became of the saves: "All changes saved to the bucket" only when nothing waits, here or in
// the journal; "2 saves (14.0 MB) are not uploaded yet: they will upload at the next start" while
// no drive runs (and none starts); empty when there is nothing to say (not set up, nothing
// journaled).
std::string savesLine(const DriveSummary& summary);
// The tray icon's name in the program's resources (without the "tray." prefix) and its
// accessible description.
std::string iconName(const DriveSummary& summary);
std::string iconDescription(const DriveSummary& summary);
// The question before quitting with saves that are not uploaded: "2 saves (14.0 MB) are not
// uploaded yet: they will upload at the next start"; nothing when none wait.
std::optional<std::string> quitQuestion(const PendingUploads& pending);

}  // namespace velmora::app
