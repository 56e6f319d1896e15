#pragma once

// What the bucket client's files share: a request before it is signed, the sources of uploads,
// the plan for reading an answer, and the helpers around answers. Only for core/r2's own files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/HttpTransport.h"
#include "core/r2/R2Client.h"

namespace velmora::r2 {

namespace detail {

inline constexpr const char* kEncryptedMarkerName = "x-amz-meta-encrypted";
inline constexpr const char* kEncryptedMarkerValue = "aes-gcm-256";
inline constexpr const char* kKeyFingerprintName = "x-amz-meta-key-fingerprint";
inline constexpr std::string_view kUserMetadataPrefix = "x-amz-meta-";
inline constexpr std::size_t kIoChunk = 1u << 20;

using ReadAt = std::function<Status(std::uint64_t offset, std::uint8_t* out, std::size_t count)>;

Error r2Error(long code, std::string description);
// One leading "/" removed.
std::string normalise(std::string_view key);
bool isSuccess(long status);
std::string_view bodyText(const net::TransportResponse& response);
// What an answer that is not a success says, on one line: the S3 error code and message of an
// error document ("SignatureDoesNotMatch: The request signature ..."), else "HTTP <status>".
std::string bodyDetail(const net::TransportResponse& response);
std::span<const std::uint8_t> bytesOf(std::string_view text);
std::string stripQuotes(std::string_view s);
std::string quotedEtag(std::string_view etag);
// The hex SHA-256 of `length` bytes read from `offset` on, in pieces.
Result<std::string> payloadHashOf(const ReadAt& readAt, std::uint64_t offset, std::uint64_t length);
void addPutConditions(HeaderList& headers, const PutConditions& conditions);
// An upload whose condition did not hold (code 412).
Error preconditionFailure(const std::string& key);
// A refused upload as one line: a 412 says which condition failed; an S3 error document gives its
// code and message, never the raw XML.
Error uploadFailure(const std::string& key, const net::TransportResponse& response);
// What an opener's failure means for the user once every candidate key was tried.
Error unopenedError(const Error& failure, bool fingerprinted);

}  // namespace detail

struct R2Client::Call {
    Call(std::string m, std::string p, QueryItems q = {}, HeaderList h = {}, std::optional<net::BodySource> b = {})
        : method(std::move(m)), path(std::move(p)), query(std::move(q)), headers(std::move(h)), body(std::move(b)) {}
    std::string method;
    std::string path;  // decoded
    QueryItems query;
    HeaderList headers;
    std::optional<net::BodySource> body;
    std::string payloadHash = std::string(RequestSigner::kEmptyPayloadHash);
    net::BodySink sink;
    std::function<Status(const net::TransportResponse&)> onHead;
    std::chrono::milliseconds firstByteTimeout{0};
    const std::atomic<bool>* cancel = nullptr;
    std::optional<net::BodyPacing> pacing;
};

// Plaintext to upload: `size` bytes readable at any offset, and a body for a range of them.
struct R2Client::UploadSource {
    std::uint64_t size = 0;
    detail::ReadAt readAt;
    std::function<net::BodySource(std::uint64_t offset, std::uint64_t length)> body;
};

// How the body of an answer is read: in the clear, or opened with one of `keys` (tried in order).
struct R2Client::ReadPlan {
    bool encrypted = false;
    bool fingerprinted = false;  // the object named its key, so `keys` holds that key alone
    std::vector<const crypto::CryptoManager*> keys;
};

}  // namespace velmora::r2
