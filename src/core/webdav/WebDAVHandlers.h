#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/drive/DriveState.h"
#include "core/drive/LockTable.h"
#include "core/webdav/WebDAVDispatcher.h"

namespace velmora::webdav {

// The WebDAV methods on the drive: each translates its request into an operation of the drive
// state (which decides what is current, from the journal, the caches and the bucket) and its
// outcome into an answer.
//
// Locks: the drive's lock table (this computer's only; the bucket keeps none), which the drive
// state keeps in step with its deletes and moves. PUT, DELETE, MOVE, COPY onto, MKCOL and
// PROPPATCH of a locked resource need its token in the If header ("423 Locked" otherwise); an If
// header that holds for no resource is "412 Precondition Failed".
//
// Thread-safe: called from the server's worker threads, several at a time. It keeps no state of
// its own.
class WebDAVHandlers final : public MethodHandlers {
public:
    explicit WebDAVHandlers(std::shared_ptr<drive::DriveState> state);

    void handlePropfind(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                        const http::HttpRequest& request) override;
    void handleProppatch(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                         const http::HttpRequest& request) override;
    void handleGet(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                   const http::HeaderMap& headers, bool isHead) override;
    void handlePut(http::HttpConnection&, const std::string& cleanPath, http::HttpRequest& request) override;
    void handleMkcol(http::HttpConnection&, const std::string& cleanPath, const http::HttpRequest& request) override;
    void handleDelete(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) override;
    void handleMove(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) override;
    void handleCopy(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) override;
    void handleLock(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath,
                    const http::HttpRequest& request) override;
    void handleUnlock(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers) override;
    bool answersLocally(const std::string& cleanPath, bool listing) const override {
        return state_->answersLocally(cleanPath, listing);
    }
    bool savesLocally(const std::string& cleanPath) const override { return state_->parentKnown(cleanPath); }

    drive::LockTable& locks() { return locks_; }

private:
    void transfer(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers, bool keepSource);
    // GET or HEAD of a folder: a small HTML page of its entries.
    void answerFolderIndex(http::HttpConnection&, const std::string& baseHref, const std::string& cleanPath, bool isHead);

    // Whether the request may change `cleanPath` (and with `andBelow` what lies below it): answers
    // 423 or 412 and returns false when not.
    bool mayChange(http::HttpConnection&, const std::string& cleanPath, const http::HeaderMap& headers, bool andBelow);
    // Whether the If header holds (true without one).
    bool ifHeaderHolds(const std::string& cleanPath, const http::HeaderMap& headers);

    std::shared_ptr<drive::DriveState> state_;
    drive::LockTable& locks_;  // the drive state's
    // The time folders are shown with: the bucket keeps none for them, and a time that moved with
    // every listing would tell programs (tar) that a folder changed while they read it.
    const std::chrono::system_clock::time_point folderTime_ =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

}  // namespace velmora::webdav
