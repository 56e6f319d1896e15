#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/drive/SafetyNet.h"
#include "core/r2/R2Client.h"
#include "core/util/Mutex.h"

namespace velmora::app {

// What the "Recently Deleted" window shows and does, without any widget: what the bucket's safety
// net keeps (drive::SafetyNet), newest first, narrowed by a search, and the window's Restore and
// Delete Now. A row is one kept file or folder; restoring a folder's row brings back the folder
// with what was deleted with it.
//
// refresh(), restore() and deleteNow() ask the bucket and block: the window runs them off its main
// thread, one at a time. Everything is guarded by one mutex, so the window may read rows() on its
// main thread while a refresh runs; a refresh replaces the rows in one step.
class RecentlyDeletedModel {
public:
    struct Row {
        std::string key;   // the kept object
        std::string path;  // where it was ("Photos/cat.jpg"; a folder ends in "/")
        std::string time;  // when it was kept, as list prints it (drive::SafetyNet::timeText)
        std::string computer;
        std::string size;             // as the Storage tab writes sizes ("" for a folder)
        bool earlierVersion = false;  // a version a save replaced, not a delete
        friend bool operator==(const Row&, const Row&) = default;
    };

    // `client` null: no bucket is set up (every call says so). `keepDays` as configured.
    RecentlyDeletedModel(std::shared_ptr<const r2::R2Client> client, drive::SafetyNet net);

    // Lists the bucket's safety net again. A failure keeps the rows as they were.
    [[nodiscard]] Status refresh();
    // Narrows rows() to paths that hold `text`, ignoring case; "" shows every row.
    void setSearch(std::string text);
    std::vector<Row> rows() const;
    // The line the window shows above the list: that keeping is off (keepDeletedDays 0), how long
    // files are kept, and how many objects and bytes that is now.
    std::string summary() const;
    // The line in place of an empty list.
    std::string emptyText() const;

    // Brings back the row's file, or its folder with what was deleted with it, as it was at the
    // row's time; `progress(done, total)` hears each file. The rows are listed again afterwards.
    [[nodiscard]] Result<drive::SafetyNet::Restored> restore(
        const Row& row, const std::function<void(std::size_t, std::size_t)>& progress = {});
    // Deletes the rows' kept objects for good (a folder's row: its kept folder, and what was kept
    // under it at that time), then lists again. The window asks before it calls this.
    [[nodiscard]] Status deleteNow(const std::vector<Row>& rows);

private:
    std::shared_ptr<const r2::R2Client> client_;
    drive::SafetyNet net_;
    mutable util::Mutex mutex_;
    std::vector<drive::SafetyNet::Kept> kept_ GUARDED_BY(mutex_);
    bool listed_ GUARDED_BY(mutex_) = false;
    std::string search_ GUARDED_BY(mutex_);
};

}  // namespace velmora::app
