#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/DriveServices.h"
#include "app/DriveStatusModel.h"
#include "core/drive/DriveState.h"

namespace velmora::app {

// A desktop notification: its summary (the bold line) and body.
struct Notice {
    std::string summary;
    std::string body;
    friend bool operator==(const Notice&, const Notice&) = default;
};

// Decides which of the drive's troubles deserve a notification, from the report and the pending
// uploads it is shown at each status refresh:
//  - uploads failing: saves are pending, the drive reports a problem (or being offline) and no
//    upload has moved for `failingAfter`; once per stretch of trouble, again only after uploads
//    moved or the problem cleared;
//  - a conflict copy the policy has not seen before;
//  - more files that the keys at hand cannot open than at the last look.
// The clock is injected so the time rule can be checked without waiting. Plain object; one
// thread at a time.
class NotificationPolicy {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kFailingAfter{3};

    explicit NotificationPolicy(std::function<Clock::time_point()> now = Clock::now,
                                std::chrono::steady_clock::duration failingAfter = kFailingAfter);

    // `summary`: the drive as the tray shows it; the uploads-failing notice then says what the
    // tray's headline and saves line say.
    std::vector<Notice> observe(const drive::DriveReport& report, const PendingUploads& pending,
                                const std::optional<DriveSummary>& summary = std::nullopt);

private:
    std::function<Clock::time_point()> now_;
    Clock::duration failingAfter_;
    std::optional<Clock::time_point> troubleSince_;
    bool failingNotified_ = false;
    // Progress at the last look: fewer saves pending or more bytes sent means uploads moved.
    std::uint64_t lastCount_ = 0;
    std::uint64_t lastBytesDone_ = 0;
    std::vector<std::string> seenConflicts_;
    std::size_t lastFilesWithoutKey_ = 0;
};

}  // namespace velmora::app
