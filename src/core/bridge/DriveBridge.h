#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/cache/FileCache.h"
#include "core/drive/DriveState.h"
#include "core/drive/Reencryption.h"
#include "core/net/HttpTransport.h"
#include "core/r2/R2ClientSlot.h"
#include "core/upload/UploadQueue.h"
#include "core/http/WebDAVServer.h"

namespace velmora::bridge {

struct DriveBridgeSettings {
    r2::R2ClientSettings bucket;
    std::uint16_t port = 9876;  // 0 picks a free port
    std::vector<std::string> hostAliases;
    bool allowOtherUsers = false;            // serve programs of every local user, not only this user's
    std::filesystem::path spoolDirectory;    // request bodies while they arrive
    std::filesystem::path journalDirectory;  // the write-back journal
    // Clocks, time-outs and names of the drive state (with its upload limiter, which a caller may
    // share between drives); the bridge fills in the bucket identity.
    drive::DriveState::Options drive;
    // A request to the bucket that waited this long for its answer is logged, once per slow spell.
    std::chrono::milliseconds slowRequest{10000};
};

// One running drive: the bucket client, the drive state (journal, caches) and the server on the
// local port, using the one file cache of the process for its bucket.
//
// Owned by the drive controller's thread; start(), stop() and updateBucket() are called from it.
// The server's and the queue's threads run inside.
class DriveBridge {
public:
    DriveBridge(DriveBridgeSettings settings, std::shared_ptr<cache::FileCache> files,
                std::shared_ptr<net::HttpTransport> transport);
    ~DriveBridge();
    DriveBridge(const DriveBridge&) = delete;
    DriveBridge& operator=(const DriveBridge&) = delete;

    // What names a bucket for the cache and the journal: its endpoint and its name. A new key or
    // other credentials for the same bucket keep it.
    static std::string bucketIdentity(const r2::R2ClientSettings& bucket);

    // Where the re-encryption of a bucket keeps its state file and its work files: beside the
    // journal directory, one state file per bucket identity.
    struct ReencryptionPaths {
        std::filesystem::path stateFile;
        std::filesystem::path workDirectory;
    };
    static ReencryptionPaths reencryptionPaths(const std::filesystem::path& journalDirectory,
                                               const r2::R2ClientSettings& bucket);
    // What the bucket's service has shown of conditional writes, remembered beside the journal
    // directory, one file per bucket identity.
    static std::shared_ptr<r2::ConditionalWriteSupport> conditionalWrites(const std::filesystem::path& journalDirectory,
                                                                          const r2::R2ClientSettings& bucket);

    // Replays the journal (pending uploads start again) and starts listening; then, with
    // encryption on, seals the bucket's objects not sealed with the current key in the background.
    // Neither writes before the keys passed the drive's KeyCheck.
    [[nodiscard]] Status start();
    // Stops listening, lets uploads in flight finish within `grace`, and leaves the rest journaled.
    void stop(std::chrono::milliseconds grace);

    // Switches to a new bucket client of the same bucket identity; requests in flight finish on
    // the old one. Fails, changing nothing, for another identity: that takes a drive of its own.
    // A re-encryption under way starts again with the new client (a new key, encryption on), and
    // the new keys are checked against the bucket.
    [[nodiscard]] Status updateBucket(const r2::R2ClientSettings& bucket);

    std::uint16_t port() const;
    bool isRunning() const;
    // Saves waiting for their upload (or in it), one per key.
    std::vector<upload::PendingUpload> pendingUploads() const;
    upload::UploadQueue::Totals pendingTotals() const;
    // Called from the drive's threads whenever a save is journaled, an upload begins or ends, or a
    // save leaves the journal. Cheap and non-blocking, please.
    void setPendingObserver(std::function<void()> observer);
    drive::DriveReport report() const { return state_->report(); }
    const std::shared_ptr<upload::UploadQueue>& uploads() const { return state_->uploads(); }
    // The drive state this bridge serves (for another door into it, such as the file system).
    const std::shared_ptr<drive::DriveState>& state() const { return state_; }

private:
    DriveBridgeSettings settings_;
    std::string identity_;
    std::shared_ptr<net::HttpTransport> transport_;
    std::shared_ptr<r2::ConditionalWriteSupport> conditions_;
    std::shared_ptr<r2::R2ClientSlot> client_;
    std::shared_ptr<drive::DriveState> state_;
    std::unique_ptr<http::WebDAVServer> server_;
    std::unique_ptr<drive::Reencryptor> reencryptor_;
    bool started_ = false;
};

}  // namespace velmora::bridge
