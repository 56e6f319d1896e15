/*
 * Supplies the small steps the bucket client's operations share: key and ETag spelling, payload
 * hashing, conditional headers and the wording of failures. The functions keep no state between
 * calls. Error texts double as data: R2Client searches the description for S3 codes and for the
 * retry delay, so the phrases built here and the parsing there must change together.
 */
#include "core/r2/R2Call.h"

#include <algorithm>

#include "core/crypto/CryptoManager.h"
#include "core/crypto/KeyRing.h"
#include "core/crypto/Sha256.h"
#include "core/r2/ErrorXml.h"
#include "core/util/Text.h"

namespace velmora::r2::detail {

Error r2Error(long code, std::string description) { return Error{kR2ErrorDomain, code, std::move(description)}; }

// "//a" becomes "/a", not "a": an object key may itself begin with a slash, so one is removed and
// no more.
std::string normalise(std::string_view key) {
    if (!key.empty() && key.front() == '/') key.remove_prefix(1);
    return std::string(key);
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The view borrows the response's buffer, so the response must outlive it.
std::string_view bodyText(const net::TransportResponse& response) {
    return {reinterpret_cast<const char*>(response.body.data()), response.body.size()};
}

std::string bodyDetail(const net::TransportResponse& response) {
    // The service's own words, never its whole answer: an S3 error document also carries the
    // request's StringToSign and CanonicalRequest, which have no place in a message or the log.
    std::string_view body = bodyText(response);
    // An answer that is not an S3 error document, such as a proxy's HTML page, fails this test and
    // is reported by its status alone, for example "HTTP 502".
    auto code = probeXml(body, "Code");
    if (code.rootIsError && code.found && !code.found->empty()) {
        std::string line = text::oneLine(*code.found);
        if (auto message = probeXml(body, "Message").found; message && !message->empty())
            line += ": " + text::oneLine(*message);
        return line;
    }
    return "HTTP " + std::to_string(response.status);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string stripQuotes(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '"') out.push_back(c);
    }
    return out;
}

std::string quotedEtag(std::string_view etag) { return "\"" + std::string(etag) + "\""; }

Result<std::string> payloadHashOf(const ReadAt& readAt, std::uint64_t offset, std::uint64_t length) {
    crypto::Sha256 hash;
    // For 2.5 MiB the loop reads 1 MiB, 1 MiB and 0.5 MiB through one buffer. A zero length gives
    // an empty buffer, skips the loop and yields the hash of no bytes.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kIoChunk, length)));
    for (std::uint64_t done = 0; done < length;) {
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        if (auto status = readAt(offset + done, buffer.data(), count); !status.ok()) return status.error();
        hash.update(std::span<const std::uint8_t>(buffer.data(), count));
        done += count;
    }
    return crypto::Sha256::hex(hash.finish());
}

void addPutConditions(HeaderList& headers, const PutConditions& conditions) {
    if (conditions.ifMatch) headers.emplace_back("If-Match", quotedEtag(*conditions.ifMatch));
    if (conditions.ifNoneMatchAny) headers.emplace_back("If-None-Match", "*");
}

Error preconditionFailure(const std::string& key) {
    return r2Error(412, "Not uploaded: the bucket's object " + key +
                            " is not the version this upload was conditioned on (precondition failed)");
}

Error uploadFailure(const std::string& key, const net::TransportResponse& response) {
    if (response.status == 412) return preconditionFailure(key);
    // R2Client::isPermanentObjectRefusal() matches this prefix and expects the S3 code right
    // behind it.
    std::string line = "Failed to upload: " + bodyDetail(response);
    // A service that slows writes down may say for how long (seconds); R2Client::slowDownDelay() reads it back.
    if (auto after = text::parseDecimal(response.header("Retry-After").value_or("")))
        line += " (retry after " + std::to_string(*after) + " s)";
    return r2Error(response.status, line);
}

Error unopenedError(const Error& failure, bool fingerprinted) {
    if (failure.domain == crypto::kCipherErrorDomain && failure.code == crypto::kIncorrectParameterSize)
        return crypto::damagedError();
    // Failed authentication has two readings. If the object named its key, the right key was used
    // and the content must be damaged; without a fingerprint, the likelier cause is that none of
    // the keys tried is the right one.
    if (failure.domain == crypto::kCipherErrorDomain && failure.code == crypto::kAuthenticationFailure)
        return fingerprinted ? crypto::damagedError() : crypto::wrongKeyError();
    return failure;
}

}  // namespace velmora::r2::detail
