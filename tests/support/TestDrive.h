#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/bridge/DriveBridge.h"
#include "support/RawClient.h"

namespace velmora::test {

inline constexpr const char* kTestPassphrase = "passphrase for tests";

// Settings for a bucket of the S3 test server (its signature-checking endpoint unless another is
// given), encrypted with kTestPassphrase when asked.
r2::R2ClientSettings testBucketSettings(const std::string& bucket, bool encrypted = false,
                                        const std::string& endpoint = {});

// A running drive (server, drive state, file cache and write-back queue) on a free loopback port,
// with its folders (cache/, spool/, uploads/) in `root`, a fresh temporary folder unless given: a
// drive started again on the same root finds the journal and cache of the earlier one. Without a
// transport it talks through libcurl.
class TestDrive {
public:
    explicit TestDrive(r2::R2ClientSettings bucket, std::shared_ptr<net::HttpTransport> transport = nullptr,
                       std::filesystem::path root = {}, drive::DriveState::Options options = {});

    bool started() const { return started_; }
    std::uint16_t port() const { return bridge->port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/Velmora/"; }
    // One request on its own connection; a PUT always carries a Content-Length.
    ParsedResponse request(const std::string& method, const std::string& path,
                           const std::vector<std::string>& headers = {}, const std::string& body = {}) const;

    std::filesystem::path root;
    std::shared_ptr<cache::FileCache> cache;
    std::unique_ptr<bridge::DriveBridge> bridge;

private:
    bool started_ = false;
};

}  // namespace velmora::test
