#pragma once

#include <memory>
#include <string>

#include "core/drive/DriveState.h"
#include "core/vfs/WebDAVDispatcher.h"

namespace velmora::vfs {

// The WebDAV methods on the drive: each translates its request into an operation of the drive
// state (which decides what is current, from the journal, the caches and the bucket) and its
// outcome into an answer.
//
// Thread-safe: called from the server's worker threads, several at a time. Holds no state of its
// own.
class WebDAVHandlers final : public MethodHandlers {
public:
    explicit WebDAVHandlers(std::shared_ptr<drive::DriveState> state);

    void handlePropfind(HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                        const HeaderMap& headers) override;
    void handleGet(HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                   const HeaderMap& headers, bool isHead) override;
    void handlePut(HttpConnection&, const std::string& cleanPath, HttpRequest& request) override;
    void handleMkcol(HttpConnection&, const std::string& cleanPath) override;
    void handleDelete(HttpConnection&, const std::string& cleanPath, const HeaderMap& headers) override;
    void handleMove(HttpConnection&, const std::string& cleanPath, const HeaderMap& headers) override;
    void handleCopy(HttpConnection&, const std::string& cleanPath, const HeaderMap& headers) override;
    void handleLock(HttpConnection&, const std::string& cleanPath, const HttpRequest& request) override;
    void handleUnlock(HttpConnection&, const std::string& cleanPath) override;
    bool answersLocally(const std::string& cleanPath, bool listing) const override {
        return state_->answersLocally(cleanPath, listing);
    }

private:
    void transfer(HttpConnection&, const std::string& cleanPath, const HeaderMap& headers, bool keepSource);
    // GET or HEAD of a folder: a small HTML page of its entries.
    void answerFolderIndex(HttpConnection&, const std::string& baseHref, const std::string& cleanPath, bool isHead);

    std::shared_ptr<drive::DriveState> state_;
};

}  // namespace velmora::vfs
