#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/cache/DiskCache.h"
#include "core/net/HttpTransport.h"
#include "core/r2/R2ClientSlot.h"
#include "core/upload/UploadQueue.h"
#include "core/vfs/WebDAVServer.h"

namespace velmora::bridge {

struct DriveBridgeSettings {
    r2::R2ClientSettings bucket;
    std::uint16_t port = 9876;  // 0 picks a free port
    std::vector<std::string> hostAliases;
    bool allowOtherUsers = false;            // serve programs of every local user, not only this user's
    std::filesystem::path spoolDirectory;    // request bodies while they arrive
    std::filesystem::path journalDirectory;  // the write-back journal
};

// One running drive: the bucket client, the write-back queue, the WebDAV handlers and the server
// on the local port, sharing the one disk cache of the process.
//
// Owned by the drive controller's thread; start(), stop() and updateBucket() are called from it.
// The server's and the queue's threads run inside.
class DriveBridge {
public:
    DriveBridge(DriveBridgeSettings settings, std::shared_ptr<cache::DiskCache> cache,
                std::shared_ptr<net::HttpTransport> transport);
    ~DriveBridge();
    DriveBridge(const DriveBridge&) = delete;
    DriveBridge& operator=(const DriveBridge&) = delete;

    // Replays the journal (pending uploads start again) and starts listening.
    [[nodiscard]] Status start();
    // Stops listening, lets uploads in flight finish within `grace`, and leaves the rest journaled.
    void stop(std::chrono::milliseconds grace);

    // Switches to a new bucket client; requests in flight finish on the old one.
    void updateBucket(const r2::R2ClientSettings& bucket);

    std::uint16_t port() const;
    bool isRunning() const;
    // Saves waiting for their upload: how many, and their bytes.
    std::size_t pendingUploads() const;
    std::uint64_t pendingBytes() const;
    const std::shared_ptr<upload::UploadQueue>& uploads() const { return uploads_; }

private:
    DriveBridgeSettings settings_;
    std::shared_ptr<cache::DiskCache> cache_;
    std::shared_ptr<net::HttpTransport> transport_;
    std::shared_ptr<r2::R2ClientSlot> client_;
    std::shared_ptr<upload::UploadQueue> uploads_;
    std::unique_ptr<vfs::WebDAVServer> server_;
};

}  // namespace velmora::bridge
