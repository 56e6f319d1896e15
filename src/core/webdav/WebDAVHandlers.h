#pragma once

#include <memory>
#include <string>

#include "core/drive/DriveState.h"
#include "core/webdav/WebDAVDispatcher.h"

namespace velmora::webdav {

// The WebDAV methods on the drive: each translates its request into an operation of the drive
// state (which decides what is current, from the journal, the caches and the bucket) and its
// outcome into an answer.
//
// Thread-safe: called from the server's worker threads, several at a time. Holds no state of its
// own.
class WebDAVHandlers final : public MethodHandlers {
public:
    explicit WebDAVHandlers(std::shared_ptr<drive::DriveState> state);

    void handlePropfind(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                        const http::HeaderMap& headers) override;
    void handleGet(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                   const http::HeaderMap& headers, bool isHead) override;
    void handlePut(http::HttpConnection&, const std::string& cleanPath, http::HttpRequest& request) override;
    void handleMkcol(http::HttpConnection&, const std::string& cleanPath) override;
    void handleDelete(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) override;
    void handleMove(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) override;
    void handleCopy(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) override;
    void handleLock(http::HttpConnection&, const std::string& cleanPath, const http::HttpRequest& request) override;
    void handleUnlock(http::HttpConnection&, const std::string& cleanPath) override;
    bool answersLocally(const std::string& cleanPath, bool listing) const override {
        return state_->answersLocally(cleanPath, listing);
    }

private:
    void transfer(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers, bool keepSource);
    // GET or HEAD of a folder: a small HTML page of its entries.
    void answerFolderIndex(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath, bool isHead);

    std::shared_ptr<drive::DriveState> state_;
};

}  // namespace velmora::webdav
