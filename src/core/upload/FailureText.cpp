/*
 * Turns a failed bucket request into a failure kind with one line for the user, and limits how
 * often a kind is logged. describeFailure goes from the most exact source to the vaguest: the curl
 * code, an S3 code named in the description, the HTTP status, then the description itself.
 * UploadQueue passes the kind to FailureLog::shouldLog and calls reset once an upload succeeds.
 */
#include "core/upload/FailureText.h"

#include <curl/curl.h>

#include <string_view>

#include "core/net/CurlError.h"
#include "core/r2/R2Client.h"
#include "core/util/Text.h"

namespace velmora::upload {
namespace {

// S3 error codes the service names in its answers, with what they mean here.
struct CodeRow {
    std::string_view code;
    FailureKind kind;
    std::string_view text;
};

// Searched from the top, and the first code found wins, so the order decides when a description
// names two of them.
constexpr CodeRow kCodes[] = {
    {"SignatureDoesNotMatch", FailureKind::wrongSecret,
     "The secret access key is wrong (SignatureDoesNotMatch): check it with velmora config set secretAccessKey"},
    {"InvalidAccessKeyId", FailureKind::unknownAccessKey,
     "The access key ID is not known to the service (InvalidAccessKeyId): check it with velmora config set "
     "accessKeyId"},
    {"AccessDenied", FailureKind::accessDenied,
     "The key may not use this bucket (AccessDenied): give its API token read and write access to the bucket, "
     "or check accessKeyId and secretAccessKey with velmora config set"},
    {"NoSuchBucket", FailureKind::noSuchBucket,
     "The bucket does not exist (NoSuchBucket): check its name with velmora config set bucketName"},
    {"RequestTimeTooSkewed", FailureKind::clockSkew,
     "This computer's clock is off (RequestTimeTooSkewed): set the right date and time, for example by turning "
     "on network time"},
    {"SlowDown", FailureKind::serviceTrouble,
     "The bucket's service is having trouble (SlowDown: too many requests); retrying"},
};

// Whether `code` stands in `text` as a word of its own.
bool namesCode(std::string_view text, std::string_view code) {
    // Only ASCII letters and digits count, whatever the locale, so a code followed by ":" or "_"
    // still stands alone.
    auto isWordChar = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // A hit inside a longer word does not end the search. In "NotAccessDenied: AccessDenied" the
    // hit at 3 follows a "t" and is rejected; the search resumes at 4 and accepts the one at 17.
    for (auto at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
        bool before = at == 0 || !isWordChar(text[at - 1]);
        bool after = at + code.size() == text.size() || !isWordChar(text[at + code.size()]);
        if (before && after) return true;
    }
    return false;
}

FailureText transportFailure(const Error& error) {
    const std::string detail = text::oneLine(error.description);
    switch (static_cast<CURLcode>(error.code)) {
        case CURLE_COULDNT_CONNECT:
            return {FailureKind::unreachable,
                    "The bucket's endpoint cannot be reached (connection refused): check the endpoint with velmora "
                    "config show, and the network"};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {FailureKind::unreachable,
                    "The bucket's endpoint cannot be reached (its host name is not found): check the endpoint with "
                    "velmora config show, and the network"};
        case CURLE_OPERATION_TIMEDOUT:
            return {FailureKind::unreachable,
                    "The bucket's endpoint cannot be reached (no answer in time): check the endpoint with velmora "
                    "config show, and the network"};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return {FailureKind::secureConnection,
                    "The secure connection to the bucket's endpoint failed (TLS: " + detail +
                        "): check the endpoint URL, this computer's date and time, and its certificates"};
        // Shares its kind with the cases for refused connections and timeouts, so FailureLog
        // treats a change between them as the same trouble and does not log it anew.
        default:
            return {FailureKind::unreachable,
                    "The connection to the bucket failed (" + detail + "): check the network; retrying"};
    }
}

}  // namespace

FailureText describeFailure(const Error& error) {
    if (error.domain == net::kCurlErrorDomain) return transportFailure(error);
    // Comes before the status check because a code says more: a 403 naming SignatureDoesNotMatch
    // becomes wrongSecret, not accessDenied.
    for (const auto& row : kCodes) {
        if (namesCode(error.description, row.code)) return {row.kind, std::string(row.text)};
    }
    if (error.domain == r2::kR2ErrorDomain) {
        const long status = error.code;
        if (status == 403) {
            return {FailureKind::accessDenied,
                    "The bucket refused this computer's key (HTTP 403): check accessKeyId and secretAccessKey with "
                    "velmora config set"};
        }
        // Other statuses without a known code, such as 404, fall through to the last return.
        if (status == 429 || status >= 500) {
            return {FailureKind::serviceTrouble,
                    "The bucket's service is having trouble (HTTP " + std::to_string(status) + "); retrying"};
        }
    }
    return {FailureKind::other, text::oneLine(error.description)};
}

// A suppressed failure changes nothing, so the quiet time runs from the last logged one. With 10
// minutes, failures of one kind at minutes 0, 4 and 11 are logged at 0 and 11. Just the latest
// kind is remembered, so two kinds taking turns are logged each time.
bool FailureLog::shouldLog(FailureKind kind) {
    const auto now = clock_->now();
    util::LockGuard lock(mutex_);
    if (any_ && kind == last_ && now - loggedAt_ < quiet_) return false;
    any_ = true;
    last_ = kind;
    loggedAt_ = now;
    return true;
}

void FailureLog::reset() {
    util::LockGuard lock(mutex_);
    // Enough on its own: shouldLog looks at last_ and loggedAt_ only while any_ is set.
    any_ = false;
}

}  // namespace velmora::upload
