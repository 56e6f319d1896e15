/*
 * Describes a bucket on the shared S3 test server and runs a drive bridge for it inside one
 * folder, which tests then address with hand-built HTTP requests. The constructor starts the
 * bridge at once and keeps only whether that worked, so a test checks started() before it sends
 * anything.
 */
#include "support/TestDrive.h"

#include "core/net/CurlHttpTransport.h"
#include "support/S3TestServer.h"
#include "support/TestEnvironment.h"

namespace velmora::test {

r2::R2ClientSettings testBucketSettings(const std::string& bucket, bool encrypted, const std::string& endpoint) {
    auto& s3 = S3TestServer::instance();
    r2::R2ClientSettings settings;
    // Only the address is replaced by `endpoint`; the credentials remain those of the shared test
    // server.
    settings.endpointUrl = endpoint.empty() ? s3.endpoint() : endpoint;
    settings.accessKeyId = s3.accessKeyId();
    settings.secretAccessKey = s3.secretAccessKey();
    settings.bucketName = bucket;
    settings.encryptionEnabled = encrypted;
    settings.encryptionPassphrase = encrypted ? kTestPassphrase : "";
    return settings;
}

TestDrive::TestDrive(r2::R2ClientSettings bucket, std::shared_ptr<net::HttpTransport> transport,
                     std::filesystem::path folder, drive::DriveState::Options options)
    : root(folder.empty() ? makeTempDirectory("drive") : std::move(folder)) {
    // `folder` may have been moved from by now, so paths are built from `root`.
    cache = std::make_shared<cache::FileCache>(root / "cache");
    bridge::DriveBridgeSettings settings;
    settings.bucket = std::move(bucket);
    // Port 0 lets the system choose a free one; port() asks the bridge for the result.
    settings.port = 0;
    settings.spoolDirectory = root / "spool";
    settings.journalDirectory = root / "uploads";
    settings.drive = std::move(options);
    if (!transport) transport = std::make_shared<net::CurlHttpTransport>();
    bridge = std::make_unique<bridge::DriveBridge>(settings, cache, std::move(transport));
    started_ = bridge->start().ok();
}

ParsedResponse TestDrive::request(const std::string& method, const std::string& path,
                                  const std::vector<std::string>& headers, const std::string& body) const {
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    bool named = false;  // the caller gives the Host
    for (const auto& h : headers) {
        text += h + "\r\n";
        // The comparison is exact, so a caller replacing the default has to write "Host:" with
        // this capital.
        named = named || h.rfind("Host:", 0) == 0;
    }
    if (!named) text += "Host: localhost\r\n";
    if (!body.empty() || method == "PUT") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    return parseResponse(roundTrip(port(), text));
}

}  // namespace velmora::test
