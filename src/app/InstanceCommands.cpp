/*
 * Answers a second start of the program about the instance that already runs: its state, the end
 * of its uploads, or its stop. Every command begins with the holder of the instance lock, which
 * alone decides whether anything runs. State then comes from the status file, and is used only
 * when the process id in it fits the lock's, so that a file left by an earlier instance is not
 * taken for the current one's. Stopping asks over the tray's socket first and falls back to
 * SIGTERM.
 */
#include "app/InstanceCommands.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <thread>

#include "BuildSettings.h"
#include "app/ActivityText.h"
#include "app/DefaultDriveServices.h"
#include "app/DriveStatusModel.h"
#include "app/InstanceChannel.h"
#include "app/InstanceLock.h"
#include "app/SizeText.h"
#include "app/StatusFile.h"
#include "core/drive/KeyCheck.h"
#include "core/drive/Reencryption.h"
#include "core/r2/ConditionalWriteSupport.h"

namespace velmora::app {

// The lock is looked at before the status file, so a file left behind with no instance running is
// never printed as live state. Without a holder the summary is built from the journal folder and
// the stored configuration instead.
int printDriveStatus(std::ostream& out) {
    auto pid = InstanceLock::holder(InstanceLock::defaultPath());
    if (!pid) {
        // What a stopped drive still holds: saves in the journal, and why it could not start.
        const DriveSummary summary =
            summarize(factsOf(std::nullopt, journaledSaves(driveJournalDirectory()), config::VelmoraConfig::load()));
        out << "Velmora is not running.\n";
        if (summary.phase == DrivePhase::notSetUp) out << headline(summary) << "\n";
        if (std::string saves = savesLine(summary); !saves.empty()) out << saves << "\n";
        return 3;
    }
    auto status = StatusFile::read(StatusFile::defaultPath());
    // holder() gives 0 when the lock is held but its id is unreadable; the comparison is then
    // skipped and any readable status file is accepted. With a known id, say 4120, a file that
    // records 3987 counts as not published yet.
    if (!status.ok() || (*pid > 0 && status->pid != *pid)) {
        out << "Velmora is running (pid " << *pid << ") and has not published its state yet.\n";
        return 0;
    }
    const DriveStatus& s = status.value();
    // A tray whose drive is stopped: its saves are in the journal.
    const bool stopped = !s.port && !s.isConnecting && !s.isMounted;
    // The journal folder is read here only for a stopped drive; in the other cases an empty
    // PendingUploads goes in. The configuration is a default-constructed one, so this path does
    // not load the stored settings.
    const DriveSummary summary = summarize(
        factsOf(s, stopped ? journaledSaves(driveJournalDirectory()) : PendingUploads{}, config::VelmoraConfig{}));
    out << "Status: " << headline(summary) << "\n"
        << "Mounted: " << (s.isMounted ? "yes" : "no") << "\n"
        << "Connecting: " << (s.isConnecting ? "yes" : "no") << "\n"
        << "Last error: " << (s.lastError ? *s.lastError : std::string("none")) << "\n";
    if (!s.mountPath.empty()) out << "Mount path: " << s.mountPath << "\n";
    if (s.port) {
        out << "WebDAV URL: http://" << build::kHostAlias << ":" << *s.port << "/Velmora\n";
    }
    out << "Pending uploads: " << summary.pending.count << " (" << summary.pending.bytes << " bytes)\n";
    if (summary.pending.deletes > 0) out << "Pending deletes: " << summary.pending.deletes << "\n";
    out
        << "Activity: " << (savesLine(summary).empty() ? std::string("no saves waiting") : savesLine(summary)) << "\n";
    for (const auto& line : uploadingLines(s.pendingUploads)) out << "  " << line << "\n";
    for (const auto& [bucket, count] : s.report.waitingForOtherBuckets) {
        out << count << (count == 1 ? " save" : " saves") << " waiting for bucket " << bucket << "\n";
    }
    if (s.report.keyRefused) out << drive::KeyCheck::kRefusedLine << "\n";
    out << "Recently Deleted: " << safetyNetLine(s.report, "velmora recently-deleted list") << "\n";
    if (s.report.offline) out << offlineLine(s.report.offlineSince) << "; cached files are served, saves wait\n";
    for (const auto& copy : s.report.conflictCopies) out << "Conflict copy: " << copy << "\n";
    if (s.report.writesUnchecked) out << r2::ConditionalWriteSupport::kStatusLine << "\n";
    if (s.report.cacheOverLimit)
        out << "File cache: over its limit; everything in it is waiting for upload or open\n";
    if (s.report.reencryption) out << drive::describeReencryption(*s.report.reencryption) << "\n";
    if (s.report.filesWithoutKey > 0)
        out << s.report.filesWithoutKey << (s.report.filesWithoutKey == 1 ? " file cannot" : " files cannot")
            << " be opened: wrong key\n";
    if (s.report.filesNotEncrypted > 0)
        out << s.report.filesNotEncrypted
            << (s.report.filesNotEncrypted == 1 ? " file is stored unencrypted and waits for encryption\n"
                                                : " files are stored unencrypted and wait for encryption\n");
    if (s.report.couldNotUpload > 0)
        out << s.report.couldNotUpload << (s.report.couldNotUpload == 1 ? " save" : " saves")
            << " the bucket refused for good, kept in " << s.report.couldNotUploadFolder << " (see reasons.txt there)\n";
    if (s.report.lastProblem) out << "Last bucket problem: " << *s.report.lastProblem << "\n";
    out << "Process: " << s.pid << "\n";
    return 0;
}

// Each round reads the lock and the status file afresh. An instance that ends is therefore noticed
// at the next poll, and one that has taken its place by then is waited for in its turn.
int waitForUploads(std::ostream& out, std::ostream& err, std::optional<std::chrono::milliseconds> timeout,
                   std::chrono::milliseconds poll) {
    using Clock = std::chrono::steady_clock;
    // Without a timeout the deadline is the clock's largest value, so the comparison and the sleep
    // below serve both cases.
    const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    // Empty until the first line is printed, which makes the first comparison below unequal
    // whatever the count is.
    std::optional<std::uint64_t> shown;
    for (;;) {
        auto pid = InstanceLock::holder(InstanceLock::defaultPath());
        if (!pid) {
            out << "Velmora is not running.\n";
            return 3;
        }
        auto status = StatusFile::read(StatusFile::defaultPath());
        // Until the running instance published its state, nothing is known of its journal.
        if (status.ok() && (*pid <= 0 || status->pid == *pid)) {
            const auto& pending = status->pendingUploads;
            if (pending.none()) {
                out << activityLine(pending) << "\n";
                return 0;
            }
            // Saves and deletes are compared as one sum: going from 3 saves and 1 delete to 2
            // saves and 1 delete changes 4 to 3 and prints a line, while a round with the same sum
            // stays silent.
            if (shown != pending.count + pending.deletes) {
                shown = pending.count + pending.deletes;
                // std::endl flushes, so a script reading through a pipe sees the progress while
                // the wait goes on.
                out << activityLine(status->pendingUploads) << std::endl;
            }
        }
        auto now = Clock::now();
        // Checked after the status was read, so even a timeout of zero gets one look and can still
        // end with 0.
        if (now >= deadline) {
            err << "velmora: saves are still waiting for their upload after the time-out";
            if (status.ok() && status->lastError) err << " (" << *status->lastError << ")";
            err << "\n";
            return 1;
        }
        // Sleeps no longer than the time left: with a poll of 250 ms and 100 ms to go it sleeps
        // 100 ms, then takes one last look before giving up.
        std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - now));
    }
}

// Only an answer that begins with "stopped " ends the work at the socket. No answer, or another
// one such as "elsewhere", leads on to the signal, which goes to the process holding the lock.
int stopRunningInstance(std::ostream& out, std::ostream& err, std::chrono::milliseconds patience) {
    auto lockPath = InstanceLock::defaultPath();
    auto pid = InstanceLock::holder(lockPath);
    if (!pid) {
        out << "Velmora is not running.\n";
        return 0;
    }
    // The tray application stops its drive and keeps running, to be started again from its menu.
    if (auto answer = InstanceChannel::ask(InstanceChannel::defaultPath(), InstanceChannel::kStop, patience);
        answer && answer->rfind(InstanceChannel::kStopped, 0) == 0) {
        out << "Velmora's drive is stopped; the tray application keeps running (Start in its menu mounts it "
               "again).\n";
        // The rest of the answer is used as text: "stopped 2" gives "2", which is compared and
        // printed without being parsed as a number.
        const std::string kept = answer->substr(std::string(InstanceChannel::kStopped).size());
        if (kept != "0") {
            out << kept << (kept == "1" ? " save is" : " saves are")
                << " kept on this computer and will upload at the next start.\n";
        }
        return 0;
    }
    // The id comes from a file; never signal anything but one real other process.
    if (*pid <= 1 || *pid == ::getpid()) {
        // An unreadable id arrives here as 0, and kill() with 0 would signal this process's whole
        // group; 1 is the init process.
        err << "velmora: the running instance's process id is not known\n";
        return 1;
    }
    if (::kill(*pid, SIGTERM) != 0) {
        err << "velmora: cannot signal process " << *pid << "\n";
        return 1;
    }
    // The time allowed starts anew after the socket was tried, so the whole call can last about
    // twice `patience`.
    auto deadline = std::chrono::steady_clock::now() + patience;
    // The end is recognised by the lock coming free, not by the process id vanishing, so an id
    // reused by another process cannot prolong the wait.
    while (InstanceLock::holder(lockPath)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            err << "velmora: process " << *pid << " has not stopped yet\n";
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    out << "Velmora stopped (pid " << *pid << ").\n";
    return 0;
}

}  // namespace velmora::app
