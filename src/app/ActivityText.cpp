#include "app/ActivityText.h"

#include "app/SizeText.h"

namespace velmora::app {
namespace {

std::string progress(std::uint64_t done, std::uint64_t total) {
    return formatSize(static_cast<std::int64_t>(done)) + " of " + formatSize(static_cast<std::int64_t>(total));
}

}  // namespace

std::string activityLine(const PendingUploads& pending) {
    if (pending.count == 0) return "All changes saved to the bucket";
    return "Uploading " + std::to_string(pending.count) + (pending.count == 1 ? " file" : " files") + " \u2014 " +
           progress(pending.bytesDone, pending.bytes);
}

std::vector<std::string> uploadingLines(const PendingUploads& pending) {
    std::vector<std::string> lines;
    for (const auto& upload : pending.uploading) {
        auto slash = upload.key.find_last_of('/');
        std::string name = slash == std::string::npos ? upload.key : upload.key.substr(slash + 1);
        lines.push_back(name + " \u2014 " + progress(upload.bytesDone, upload.bytesTotal));
    }
    return lines;
}

}  // namespace velmora::app
