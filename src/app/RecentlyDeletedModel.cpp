/*
 * Keeps the last listing of the bucket's kept objects in memory and serves display rows, a search,
 * restores and permanent deletes from it. refresh() fills the list, rows() filters it, and
 * restore() and deleteNow() look a row up in it by key before they ask the bucket, then list again
 * on success. The mutex covers the in-memory fields and is not held across a bucket request.
 */
#include "app/RecentlyDeletedModel.h"

#include <algorithm>

#include "app/SizeText.h"
#include "core/drive/DriveTypes.h"
#include "core/util/Text.h"

namespace velmora::app {

namespace {
Error noBucket() {
    return drive::driveError(drive::kForbidden, "No bucket is set up: set one up in Settings");
}
}  // namespace

RecentlyDeletedModel::RecentlyDeletedModel(std::shared_ptr<const r2::R2Client> client, drive::SafetyNet net)
    : client_(std::move(client)), net_(std::move(net)) {}

Status RecentlyDeletedModel::refresh() {
    if (!client_) return noBucket();
    // The request runs before the lock is taken, so a reader on another thread waits only for the
    // swap of the list, not for the network.
    auto kept = drive::SafetyNet::list(*client_);
    if (!kept.ok()) return kept.error();
    util::LockGuard lock(mutex_);
    kept_ = std::move(*kept);
    // Stays true after the first success, which lets emptyText() tell an empty bucket from one not
    // yet listed.
    listed_ = true;
    return {};
}

void RecentlyDeletedModel::setSearch(std::string text) {
    util::LockGuard lock(mutex_);
    // Lowered here because rows() compares it with a lowered path: " Cat " is kept as "cat" and
    // finds "Photos/Cat.jpg". Blanks alone become empty and show every row.
    search_ = text::toLowerAscii(text::trimSpacesAndTabs(text));
}

std::vector<RecentlyDeletedModel::Row> RecentlyDeletedModel::rows() const {
    util::LockGuard lock(mutex_);
    std::vector<Row> rows;
    for (const auto& one : kept_) {
        if (!search_.empty() && text::toLowerAscii(one.originalKey).find(search_) == std::string::npos) continue;
        const bool folder = !one.originalKey.empty() && one.originalKey.back() == '/';
        rows.push_back(Row{one.key, one.originalKey, drive::SafetyNet::timeText(one.when), one.computer,
                           folder ? std::string() : formatSize(one.size), one.kind == drive::SafetyNet::Kind::version});
    }
    return rows;
}

std::string RecentlyDeletedModel::summary() const {
    if (!net_.enabled())
        return "Keeping deleted files is off (keepDeletedDays is 0): what is deleted now is gone at once, on every "
               "device.";
    std::string line = "Deleted files and earlier versions are kept for " + std::to_string(net_.keepDays()) +
                       " days in the bucket, for every device.";
    util::LockGuard lock(mutex_);
    if (listed_) {
        // Counts the whole listing, whatever the search hides.
        const auto totals = drive::SafetyNet::totals(kept_);
        line += " Now: " + std::to_string(totals.objects) + (totals.objects == 1 ? " file, " : " files, ") +
                formatSize(static_cast<std::int64_t>(totals.bytes)) + ".";
    }
    return line;
}

std::string RecentlyDeletedModel::emptyText() const {
    util::LockGuard lock(mutex_);
    if (!listed_) return "Looking in the bucket...";
    if (kept_.empty()) return "Nothing was deleted lately.";
    return "Nothing deleted matches \"" + search_ + "\".";
}

Result<drive::SafetyNet::Restored> RecentlyDeletedModel::restore(
    const Row& row, const std::function<void(std::size_t, std::size_t)>& progress) {
    if (!client_) return noBucket();
    std::string path = row.path;
    if (!path.empty() && path.back() == '/') path.pop_back();
    // The row's own copy: its time, to the millisecond, and its computer's stamp.
    std::optional<std::string> version;
    {
        util::LockGuard lock(mutex_);
        // A row drawn before the latest refresh may be gone by now; it then ends here without a
        // request.
        auto found = std::find_if(kept_.begin(), kept_.end(), [&](const auto& one) { return one.key == row.key; });
        if (found == kept_.end()) return drive::driveError(drive::kNotFound, "That file is no longer kept");
        version = found->stamp;
    }
    auto restored = net_.restore(*client_, path, std::nullopt, version, progress);
    if (!restored.ok()) return restored;
    (void)refresh();
    // The outcome of the new listing is dropped: the files are back even if it failed, and the old
    // rows then stay.
    return restored;
}

Status RecentlyDeletedModel::deleteNow(const std::vector<Row>& rows) {
    if (!client_) return noBucket();
    std::vector<std::string> keys;
    {
        util::LockGuard lock(mutex_);
        for (const auto& row : rows) {
            auto found = std::find_if(kept_.begin(), kept_.end(), [&](const auto& one) { return one.key == row.key; });
            if (found == kept_.end()) continue;
            // A folder's row stands for what its delete kept, as a restore of it would bring back.
            std::string path = found->originalKey;
            if (!path.empty() && path.back() == '/') path.pop_back();
            auto chosen = drive::SafetyNet::select(kept_, path, found->stamp);
            // Only a folder takes along what select() chose. If the choice fails, the folder's own
            // object is still deleted.
            if (found->originalKey.back() == '/' && chosen.ok()) {
                for (const auto* one : *chosen) keys.push_back(one->key);
            }
            keys.push_back(found->key);
        }
    }
    // A folder and a file under it may both be picked and give the same key twice. unique() drops
    // only neighbours, so the sort must come first.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (auto deleted = drive::SafetyNet::deleteKept(*client_, keys); !deleted.ok()) return deleted;
    return refresh();
}

}  // namespace velmora::app
