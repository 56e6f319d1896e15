#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/DriveServices.h"
#include "core/drive/DriveTypes.h"

namespace velmora::app {

// What the drive is doing with saves, in one line: "Uploading 3 files — 120.0 MB of 300.0 MB",
// or "All changes saved to the bucket" when nothing is pending.
std::string activityLine(const PendingUploads& pending);

// One line per upload in flight, "name — 3.0 MB of 10.0 MB", where name is the key's last segment.
std::vector<std::string> uploadingLines(const PendingUploads& pending);

// "Offline since 14:05: the bucket cannot be reached" (local time; the date too when not today;
// without a time when `since` is unknown).
std::string offlineLine(std::chrono::system_clock::time_point since,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What Recently Deleted holds in the bucket: "12 objects, 3.4 MB (kept 30 days)", "kept 30 days;
// not counted yet", or that nothing is kept (keepDeletedDays 0). `more` goes inside the brackets
// of a count ("kept 30 days; <more>").
std::string safetyNetLine(const drive::DriveReport& report, const std::string& more = {});

}  // namespace velmora::app
