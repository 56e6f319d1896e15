/*
 * Turns successive looks at the drive into notifications by comparing each look with what the
 * object remembers of the earlier ones. observe() judges stalled uploads, conflict copies and
 * files without a key in turn, and updates its memory as it goes. One object therefore has to be
 * kept across refreshes; a new one would announce known conflict copies again.
 */
#include "app/NotificationPolicy.h"

#include <algorithm>
#include <utility>

namespace velmora::app {

NotificationPolicy::NotificationPolicy(std::function<Clock::time_point()> now, Clock::duration failingAfter)
    : now_(std::move(now)), failingAfter_(failingAfter) {}

std::vector<Notice> NotificationPolicy::observe(const drive::DriveReport& report, const PendingUploads& pending,
                                                const std::optional<DriveSummary>& summary) {
    std::vector<Notice> notices;
    const Clock::time_point now = now_();

    // A count going from 5 to 4, or more bytes sent, is progress; a new save that raises 5 to 6 is
    // not, and leaves the trouble's clock running.
    const bool moved = pending.count < lastCount_ || pending.bytesDone > lastBytesDone_;
    const bool trouble = pending.count > 0 && (report.offline || report.lastProblem.has_value());
    if (!trouble || moved) {
        troubleSince_.reset();
        failingNotified_ = false;
    }
    // When uploads moved but the trouble persists, the start was cleared just above and is set to
    // now again, so the full `failingAfter_` has to pass once more.
    if (trouble && !troubleSince_) troubleSince_ = now;
    if (trouble && !failingNotified_ && now - *troubleSince_ >= failingAfter_) {
        failingNotified_ = true;
        std::string body;
        if (summary && (summary->phase == DrivePhase::offline || summary->phase == DrivePhase::failing)) {
            body = headline(*summary) + "\n" + savesLine(*summary);
        } else {
            body = report.lastProblem ? *report.lastProblem : "The bucket cannot be reached.";
            body += "\n" + std::to_string(pending.count) + (pending.count == 1 ? " save waits" : " saves wait") +
                    " on this computer and will be uploaded when it works again.";
        }
        notices.push_back({"Velmora cannot upload", std::move(body)});
    }
    // Stored on every call, also when the values went the other way, so progress is measured
    // against the last look and not against a record high.
    lastCount_ = pending.count;
    lastBytesDone_ = pending.bytesDone;

    std::vector<std::string> fresh;
    for (const std::string& copy : report.conflictCopies) {
        // Names are never removed from the list, so a copy that leaves the report and returns is
        // not announced twice, and a name repeated within one report counts once.
        if (std::find(seenConflicts_.begin(), seenConflicts_.end(), copy) != seenConflicts_.end()) continue;
        seenConflicts_.push_back(copy);
        fresh.push_back(copy);
    }
    if (fresh.size() == 1) {
        notices.push_back({"Conflict copy made",
                           "Another device changed this file at the same time; both versions are kept: " + fresh[0]});
    } else if (fresh.size() > 1) {
        notices.push_back({"Conflict copies made", std::to_string(fresh.size()) +
                                                       " files were changed on another device at the same time; both "
                                                       "versions are kept, the latest: " +
                                                       fresh.back()});
    }

    // Only a rise is announced, with the total: 2 and then 5 says 5 files. A fall is remembered as
    // well, so 5, 0, 2 gives a notice again at 2.
    if (report.filesWithoutKey > lastFilesWithoutKey_) {
        const std::size_t count = report.filesWithoutKey;
        notices.push_back(
            {"Files cannot be opened",
             std::to_string(count) + (count == 1 ? " file cannot" : " files cannot") +
                 " be opened with the keys on this computer: pair it with a device that has the key "
                 "they were saved with."});
    }
    lastFilesWithoutKey_ = report.filesWithoutKey;
    return notices;
}

}  // namespace velmora::app
