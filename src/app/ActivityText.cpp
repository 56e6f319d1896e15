/*
 * Builds the short English status lines from upload, report and time values passed in, keeping no
 * state between calls. Both upload functions take their byte counts through one shared helper, so
 * the totals and the per-file lines read alike.
 */
#include "app/ActivityText.h"

#include <ctime>

#include "app/SizeText.h"

namespace velmora::app {
namespace {

std::string progress(std::uint64_t done, std::uint64_t total) {
    return formatSize(static_cast<std::int64_t>(done)) + " of " + formatSize(static_cast<std::int64_t>(total));
}

}  // namespace

std::string activityLine(const PendingUploads& pending) {
    if (pending.none()) return "All changes saved to the bucket";
    // The noun is chosen with the number, giving "1 file" or "2 files", because both the
    // delete-only line and the end of the upload line reuse this text.
    const std::string deletes = std::to_string(pending.deletes) + (pending.deletes == 1 ? " file" : " files");
    if (pending.count == 0) return "Deleting " + deletes + " in the bucket";
    return "Uploading " + std::to_string(pending.count) + (pending.count == 1 ? " file" : " files") + " \u2014 " +
           progress(pending.bytesDone, pending.bytes) + (pending.deletes > 0 ? "; deleting " + deletes : "");
}

std::vector<std::string> uploadingLines(const PendingUploads& pending) {
    std::vector<std::string> lines;
    for (const auto& upload : pending.uploading) {
        // The key "a/b/c.txt" shows as "c.txt"; a key without a slash is shown whole.
        auto slash = upload.key.find_last_of('/');
        std::string name = slash == std::string::npos ? upload.key : upload.key.substr(slash + 1);
        lines.push_back(name + " \u2014 " + progress(upload.bytesDone, upload.bytesTotal));
    }
    return lines;
}

std::string offlineLine(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point now) {
    const std::string what = ": the bucket cannot be reached";
    // A time point of zero ticks, which is what a default-constructed one holds, marks an unknown
    // start.
    if (since.time_since_epoch().count() == 0) return "Offline" + what;
    auto local = [](std::chrono::system_clock::time_point t) {
        std::time_t seconds = std::chrono::system_clock::to_time_t(t);
        std::tm parts{};
        ::localtime_r(&seconds, &parts);
        return parts;
    };
    std::tm then = local(since);
    std::tm today = local(now);
    char text[32];
    // The year must match too: day 40 of two different years has the same tm_yday.
    const bool sameDay = then.tm_year == today.tm_year && then.tm_yday == today.tm_yday;
    std::strftime(text, sizeof text, sameDay ? "%H:%M" : "%d %b %H:%M", &then);
    return "Offline since " + std::string(text) + what;
}

std::string safetyNetLine(const drive::DriveReport& report, const std::string& more) {
    if (report.safetyNetDays <= 0) return "off (keepDeletedDays 0: deletes and replaced files are not kept)";
    const std::string days = "kept " + std::to_string(report.safetyNetDays) + " days";
    // Without a count the line ends here, so `more` is not shown.
    if (!report.safetyNetCounted) return days + "; not counted yet";
    return std::to_string(report.safetyNetObjects) + (report.safetyNetObjects == 1 ? " object, " : " objects, ") +
           formatSize(static_cast<std::int64_t>(report.safetyNetBytes)) + " (" + days +
           (more.empty() ? "" : "; " + more) + ")";
}

}  // namespace velmora::app
