/*
 * Carries out bucket operations as signed S3 requests: an operation builds a Call, execute() signs
 * and sends it, and the answer's status, headers or XML become a Result. Listings and HEADs go
 * through executeRead(), which repeats passing failures; writes and deletions use execute()
 * without that repetition. Uploads run from putObject() or putObjectFromFile() through upload(),
 * which settles conditions, to uploadOnce(), which seals, hashes and chooses between one PUT and
 * parts. The constructor fixes endpoint, keys and limits, while the record of refused conditions
 * may change later and may be shared with other clients.
 */
#include "core/http/HttpDate.h"
#include "core/r2/R2Client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/crypto/CryptoManager.h"
#include "core/crypto/KeyRing.h"
#include "core/crypto/Sha256.h"
#include "core/r2/ErrorXml.h"
#include "core/r2/MimeTypes.h"
#include "core/r2/R2Call.h"
#include "core/r2/S3ListObjectsParser.h"
#include "core/util/FileIO.h"
#include "core/util/Log.h"
#include "core/util/Text.h"

// The bucket client's front: construction, signing and sending, listings, heads, single uploads,
// deletions and copies. Downloads (R2Download.cpp), parts (R2Multipart.cpp) and the cipher's side
// (R2Cipher.cpp) have files of their own.

namespace velmora::r2 {

using namespace detail;
using net::BodySource;
using net::TransportResponse;

namespace {

// A refused listing, with the service's error code when its answer names one.
std::string listFailure(const TransportResponse& response) {
    std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    // The code is used only when the root is <Error>, so a stray Code element in some other
    // document is not quoted. A refusal then reads, for example, "Failed to list objects:
    // AccessDenied".
    auto code = probeXml(body, "Code");
    if (!code.rootIsError || !code.found || code.found->empty()) return "Failed to list objects";
    return "Failed to list objects: " + text::oneLine(*code.found);
}

// Reads one listing page whole into `parser`. A page that cannot be read is never taken for a
// shorter listing: it fails the listing.
Status readListingPage(const TransportResponse& answer, S3ListObjectsParser& parser) {
    std::string_view body = bodyText(answer);
    auto unreadable = [](const std::string& why) {
        return r2Error(502, "Failed to list objects: the bucket's answer could not be read (" + why + ")");
    };
    // Two checks are needed: the parser rejects broken XML, and the root element check rejects
    // well-formed XML of another kind, such as an HTML page or an error document sent with status
    // 200, which would otherwise pass for an empty bucket.
    if (!parser.parse(body)) return unreadable(parser.failure());
    if (parser.rootElement() != "ListBucketResult") {
        return unreadable(parser.rootElement().empty() ? std::string("empty answer")
                                                       : "its root element is " + parser.rootElement());
    }
    return Status::success();
}

}  // namespace

// A null clock, condition record or file system is replaced by a default: the system clock, a
// fresh record that lives in memory, and the system's files. The body reads settings_, not the
// parameter, which has been moved from by then.
R2Client::R2Client(R2ClientSettings settings, std::shared_ptr<net::HttpTransport> transport,
                   std::shared_ptr<const util::Clock> clock, R2TransferLimits limits,
                   std::shared_ptr<ConditionalWriteSupport> conditions, fileio::FileSystem* files)
    : settings_(std::move(settings)),
      transport_(std::move(transport)),
      clock_(clock ? std::move(clock) : util::Clock::system()),
      limits_(limits),
      signer_(settings_.accessKeyId, settings_.secretAccessKey, "auto", "s3"),
      files_(files ? *files : fileio::systemFileSystem()) {
    // endpoint_ stays unset when no URL is given. Operations test it first and answer "Invalid R2
    // URL", because the path helpers below dereference it unchecked.
    if (settings_.endpointUrl && !settings_.endpointUrl->empty()) endpoint_ = R2Endpoint::parse(*settings_.endpointUrl);
    keys_ = std::make_unique<crypto::KeyRing>(settings_.encryptionPassphrase, settings_.previousEncryptionPassphrases,
                                              settings_.bucketName);
    // A configured 0 becomes 1, so part sizes and the part count are never zero when transfers are
    // divided up.
    limits_.minimumPartSize = std::max<std::uint64_t>(limits_.minimumPartSize, 1);
    limits_.maximumParts = std::max<std::uint64_t>(limits_.maximumParts, 1);
    limits_.copyPartSize = std::max<std::uint64_t>(limits_.copyPartSize, 1);
    conditions_ = conditions ? std::move(conditions) : std::make_shared<ConditionalWriteSupport>();
}

// Defaulted here, where KeyRing.h is included: destroying the key ring that keys_ owns needs its
// complete type.
R2Client::~R2Client() = default;

// Precondition for this and objectPath(): endpoint_ is set.
std::string R2Client::bucketPath() const { return endpoint_->bucketPath(settings_.bucketName); }

std::string R2Client::objectPath(std::string_view normalisedKey) const {
    return endpoint_->objectPath(settings_.bucketName, normalisedKey);
}

// Consumes part of the call: body, sink, onHead and pacing are moved into the transport request,
// while method, path, query, headers and payloadHash stay. Sending the same Call again therefore
// works only for one that carries none of the moved fields. Headers must be complete before this
// point, since the signer works from them.
Result<TransportResponse> R2Client::execute(Call& call) const {
    SignableRequest signable{call.method, endpoint_->host, call.path, call.query, call.headers};
    // payloadHash must describe exactly the bytes in call.body. A Call starts out with the hash of
    // an empty payload, so whoever sets a body must set the hash too, or the service will reject
    // the request.
    SignedRequest signed_ = signer_.sign(signable, call.payloadHash, clock_->wallNow());
    net::TransportRequest request;
    request.method = call.method;
    // The path and query that go out are exactly the canonical ones that were signed.
    request.url = endpoint_->origin + signed_.canonicalUri;
    if (!signed_.canonicalQuery.empty()) request.url += "?" + signed_.canonicalQuery;
    request.headers = std::move(signed_.headers);
    request.body = std::move(call.body);
    request.sink = std::move(call.sink);
    request.onHead = std::move(call.onHead);
    request.firstByteTimeout = call.firstByteTimeout;
    request.cancel = call.cancel;
    request.pacing = std::move(call.pacing);
    return transport_->send(std::move(request));
}

// S3 services answer a read now and then with a passing InternalError (500) or SlowDown /
// ServiceUnavailable (503) and expect it to be sent again. Without a second try the drive would
// call the bucket unreachable, and answer a file manager 502, for what the next request serves.
Result<TransportResponse> R2Client::executeRead(Call& call) const {
    constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds{100}, std::chrono::milliseconds{400}};
    for (std::size_t attempt = 0;; ++attempt) {
        auto response = execute(call);
        if (!response.ok() || (response->status != 500 && response->status != 503)) return response;
        // Cancellation is looked at before a pause, not during it, so a cancelled read may still
        // sleep for up to 400 ms and enter execute() once more with the cancel flag set.
        if (attempt == std::size(kPauses) || (call.cancel && call.cancel->load())) return response;
        std::this_thread::sleep_for(kPauses[attempt]);
    }
}

// ---- Operations ----

Result<ConnectionTestResult> R2Client::testConnection(const std::atomic<bool>* cancel) const {
    // Incomplete settings come back as a successful Result holding false and a text to show.
    // Transport failures and refusals by the service come back as errors, so callers have to look
    // at both.
    if (!settings_.isConfigured()) return ConnectionTestResult{false, "Missing required Cloudflare R2 credentials."};
    if (!endpoint_) return ConnectionTestResult{false, "Invalid endpoint or bucket name."};
    // One key is enough: the request exercises endpoint, credentials and bucket name without
    // fetching a real listing.
    Call call{"GET", bucketPath(), {{"list-type", "2"}, {"max-keys", "1"}}, {}, {}};
    call.cancel = cancel;
    auto response = execute(call);
    if (!response.ok()) return response.error();
    if (response->status == 200) {
        return ConnectionTestResult{true, "Successfully connected to R2 bucket '" + settings_.bucketName + "'!"};
    }
    return r2Error(response->status, "Failed to list objects: " + bodyDetail(response.value()));
}

// Follows continuation tokens until a page is no longer truncated and gathers the pages into one
// result. A failure on any page discards what was gathered, so a caller gets the whole listing or
// an error.
Result<ListObjectsResult> R2Client::listObjects(std::string_view prefix, std::string_view delimiter,
                                               std::chrono::milliseconds firstByteTimeout) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string normalisedPrefix = normalise(prefix);
    ListObjectsResult result;
    std::optional<std::string> token;
    for (;;) {
        // The Call is built anew for each page, so the query holds one continuation-token at most.
        Call call{"GET",
                  bucketPath(),
                  {{"list-type", "2"}, {"delimiter", std::string(delimiter)}, {"encoding-type", "url"}},
                  {},
                  {}};
        if (!normalisedPrefix.empty()) call.query.emplace_back("prefix", normalisedPrefix);
        if (token) call.query.emplace_back("continuation-token", *token);
        call.firstByteTimeout = firstByteTimeout;
        auto response = executeRead(call);
        if (!response.ok()) return response.error();
        if (response->status != 200) return r2Error(response->status, listFailure(*response));
        S3ListObjectsParser parser;
        if (auto page = readListingPage(response.value(), parser); !page.ok()) return page.error();
        for (const auto& item : parser.objects()) {
            // One level: folder markers show as folders, not files. Everything below (no delimiter):
            // nested markers are listed like any object, so a folder operation can reach them.
            if (item.key == normalisedPrefix && !normalisedPrefix.empty()) result.markerListed = true;
            if (item.key == normalisedPrefix || (item.isDirectory && !delimiter.empty())) continue;
            result.files.push_back(item);
        }
        result.folders.insert(result.folders.end(), parser.commonPrefixes().begin(), parser.commonPrefixes().end());
        if (!parser.isTruncated()) break;
        // A truncated page without a fresh token cannot be continued; a partial listing would look
        // complete to the caller, so it is an error.
        const auto& next = parser.nextContinuationToken();
        // A token equal to the one just sent would fetch the same page for ever, so it counts as
        // no token.
        if (!next || next->empty() || next == token) return r2Error(500, "Failed to list objects");
        token = next;
    }
    return result;
}

// Fetches a single page and leaves continuing to the caller, who passes the last key received as
// startAfter. No delimiter is sent and nothing is filtered: folder markers, including the prefix's
// own, stay in the objects. Only the prefix is normalised; startAfter goes out exactly as given.
Result<ListPageResult> R2Client::listPage(std::string_view prefix, std::string_view startAfter, int maxKeys,
                                          std::chrono::milliseconds firstByteTimeout,
                                          const std::atomic<bool>* cancel) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    // S3 returns at most 1000 keys a page; zero and negative requests become 1.
    maxKeys = std::clamp(maxKeys, 1, 1000);
    Call call{"GET",
              bucketPath(),
              {{"list-type", "2"}, {"max-keys", std::to_string(maxKeys)}, {"encoding-type", "url"}},
              {},
              {}};
    std::string normalisedPrefix = normalise(prefix);
    if (!normalisedPrefix.empty()) call.query.emplace_back("prefix", normalisedPrefix);
    if (!startAfter.empty()) call.query.emplace_back("start-after", std::string(startAfter));
    call.firstByteTimeout = firstByteTimeout;
    call.cancel = cancel;
    auto response = executeRead(call);
    if (!response.ok()) return response.error();
    if (response->status != 200) return r2Error(response->status, listFailure(*response));
    S3ListObjectsParser parser;
    if (auto page = readListingPage(response.value(), parser); !page.ok()) return page.error();
    ListPageResult result;
    result.objects = parser.objects();
    result.truncated = parser.isTruncated();
    // A truncated page without objects leaves the caller no last key to continue from, so it is an
    // error and not an empty page.
    if (result.truncated && result.objects.empty()) return r2Error(500, "Failed to list objects");
    return result;
}

// Asks for one key, so the cost does not grow with the folder. The folder's own marker counts as
// an object, so a prefix holding nothing but its marker gives true.
Result<bool> R2Client::hasObjectsUnder(std::string_view prefix, std::chrono::milliseconds firstByteTimeout) const {
    auto page = listPage(prefix, "", 1, firstByteTimeout);
    if (!page.ok()) return page.error();
    return !page->objects.empty();
}

// How the body of an answer is read: in the clear, or opened with one of `keys` (tried in order).
Result<ObjectHead> R2Client::headObject(std::string_view key, const std::atomic<bool>* cancel) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string normalisedKey = normalise(key);
    Call call{"HEAD", objectPath(normalisedKey), {}, {}, {}};
    call.cancel = cancel;
    auto response = executeRead(call);
    if (!response.ok()) return response.error();
    // A HEAD answer has no body to quote, so the status is all there is to report. It is kept as
    // the error code: upload() relies on 404 to tell a missing object from a failed request.
    if (response->status != 200) return r2Error(response->status, "Object not found (" + normalisedKey + ")");
    ObjectHead head;
    auto parsed = text::parseDecimal(response->header("Content-Length").value_or(""));
    // The size is that of the stored form, so for a sealed object it includes the encryption
    // overhead. A missing or unreadable Content-Length gives 0.
    head.size = parsed ? static_cast<std::int64_t>(*parsed) : 0;
    head.contentType = response->header("Content-Type").value_or("application/octet-stream");
    head.etag = stripQuotes(response->header("ETag").value_or(""));
    head.lastModified = http::parseHttpDate(response->header("Last-Modified").value_or(""));
    head.encryptedMarker = response->header(kEncryptedMarkerName).value_or("") == kEncryptedMarkerValue;
    head.keyFingerprint = response->header(kKeyFingerprintName).value_or("");
    for (const auto& [name, value] : response->headers) {
        std::string lower = text::toLowerAscii(name);
        // The marker and fingerprint have fields of their own and are kept out of the user
        // metadata. Other names are stored in lower case without the prefix: "X-Amz-Meta-Color"
        // becomes "color". copyStoredObject() depends on that spelling when it compares names.
        if (!lower.starts_with(kUserMetadataPrefix) || lower == kEncryptedMarkerName || lower == kKeyFingerprintName)
            continue;
        head.userMetadata.emplace_back(lower.substr(kUserMetadataPrefix.size()), value);
    }
    return head;
}

// Both lambdas hold a view of the caller's bytes, not a copy, so data must stay valid and
// unchanged until this returns. An upload may read it several times: for the hash, for the body,
// and again after a refused condition.
Result<std::string> R2Client::putObject(std::string_view key, std::span<const std::uint8_t> data,
                                        std::string_view contentType, const PutConditions& conditions) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    UploadSource source;
    source.size = data.size();
    source.readAt = [data](std::uint64_t offset, std::uint8_t* out, std::size_t count) -> Status {
        // An empty span may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (count > 0) std::memcpy(out, data.data() + offset, count);
        return Status::success();
    };
    source.body = [data](std::uint64_t offset, std::uint64_t length) {
        return BodySource::fromMemory(data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    };
    return upload(normalise(key), source, contentType, conditions, {});
}

Result<std::string> R2Client::putObjectFromFile(std::string_view key, const std::filesystem::path& path,
                                                std::string_view contentType, const PutConditions& conditions,
                                                const UserMetadata& metadata) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileio::errnoError("open");
    // std::function needs copyable captures, so the descriptor is shared. The deleter closes it
    // when the last holder goes, on the early returns as well.
    auto descriptor = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fileio::errnoError("stat");
    UploadSource source;
    // The size is taken once, here, and fixes the Content-Length and the choice between one PUT
    // and parts. Bytes appended later are not sent, and a file that shrinks makes readAt fail.
    source.size = static_cast<std::uint64_t>(info.st_size);
    source.readAt = [descriptor](std::uint64_t offset, std::uint8_t* out, std::size_t count) -> Status {
        std::size_t done = 0;
        while (done < count) {
            // pread takes an explicit offset and leaves the descriptor's position alone, so reads
            // at different offsets do not disturb one another. It may return fewer bytes than
            // asked, hence the loop.
            ssize_t n = ::pread(*descriptor, out + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fileio::errnoError("read");
            if (n == 0) return Error{"POSIX", EIO, "File shrank while it was being uploaded"};
            done += static_cast<std::size_t>(n);
        }
        return Status::success();
    };
    source.body = [path](std::uint64_t offset, std::uint64_t length) {
        return BodySource::fromFile(path, offset, length);
    };
    return upload(normalise(key), source, contentType, conditions, metadata);
}

bool R2Client::isPermanentObjectRefusal(const Error& error) {
    // A refused condition can also arrive as 400 InvalidArgument, but it concerns the service and
    // not the object, so it is ruled out before the codes are compared.
    if (error.domain != kR2ErrorDomain || error.code != 400 || isConditionRefusal(error)) return false;
    // The refusals that concern this one object and will never change by retrying it. Other 400s
    // (a malformed authorization, a request that timed out) may be the configuration's or the
    // moment's, and are retried like any failure.
    static const char* const kCodes[] = {"InvalidURI", "KeyTooLongError", "EntityTooLarge", "InvalidArgument",
                                         "InvalidObjectName", "MetadataTooLarge"};
    const std::string prefix = "Failed to upload: ";
    if (error.description.rfind(prefix, 0) != 0) return false;
    std::string_view rest = std::string_view(error.description).substr(prefix.size());
    for (const char* code : kCodes) {
        std::string_view c(code);
        // The code must end at a colon or at the end of the text. "Failed to upload:
        // InvalidArgument: bad name" matches, while a longer code that merely begins with
        // "InvalidArgument" does not.
        if (rest.substr(0, c.size()) == c && (rest.size() == c.size() || rest[c.size()] == ':')) return true;
    }
    return false;
}

// Gives a pause for 429, and for 503 when the text names SlowDown; for any other error there is
// none. "Failed to upload: SlowDown: ... (retry after 5 s)" gives 5000 ms, a stated 0 is raised to
// 1000 ms, and a missing or unreadable delay also gives 1000 ms.
std::optional<std::chrono::milliseconds> R2Client::slowDownDelay(const Error& error) {
    if (error.domain != kR2ErrorDomain) return std::nullopt;
    const bool slowDown = error.code == 429 || (error.code == 503 && error.description.find("SlowDown") != std::string::npos);
    if (!slowDown) return std::nullopt;
    constexpr std::string_view kMark = " (retry after ";
    constexpr std::chrono::milliseconds kDefault{1000};
    // Searched from the end, because uploadFailure() appends its mark after the service's own
    // message, which could contain the same words.
    auto at = error.description.rfind(kMark);
    if (at == std::string::npos) return kDefault;
    auto end = error.description.find(" s)", at);
    if (end == std::string::npos) return kDefault;
    auto seconds = text::parseDecimal(std::string_view(error.description).substr(at + kMark.size(), end - at - kMark.size()));
    if (!seconds || *seconds < 0) return kDefault;
    return std::chrono::milliseconds(std::max<long long>(*seconds, 1) * 1000);
}

// Tells "this service does not support conditions" from "the condition did not hold". The latter
// is a 412 and must not match here, or upload() would note a refusal and fall back to its own
// check. A 400 counts only if it is InvalidArgument and its text also mentions a conditional
// header or a condition.
bool R2Client::isConditionRefusal(const Error& error) {
    if (error.domain != kR2ErrorDomain) return false;
    if (error.code == 501 || error.description.find("NotImplemented") != std::string::npos) return true;
    if (error.code != 400 || error.description.find("InvalidArgument") == std::string::npos) return false;
    std::string lower = text::toLowerAscii(error.description);
    return lower.find("if-match") != std::string::npos || lower.find("if-none-match") != std::string::npos ||
           lower.find("condition") != std::string::npos;
}

// Three routes: an unconditional upload goes straight to uploadOnce(); a conditional one is left
// to the service while that is believed to work; after a refusal, now or earlier, the condition is
// checked here against a HEAD and the upload is sent without it. The source must be readable more
// than once, since the refused attempt may already have consumed a body.
Result<std::string> R2Client::upload(const std::string& key, const UploadSource& source, std::string_view contentType,
                                     const PutConditions& conditions, const UserMetadata& metadata) const {
    const bool conditional = conditions.ifMatch || conditions.ifNoneMatchAny;
    if (conditional && !conditions_->refused()) {
        auto sent = uploadOnce(key, source, contentType, conditions, metadata);
        // Success and ordinary failures, including a 412, end here. Only a refusal of conditions
        // as such falls through to the check below.
        if (sent.ok() || !isConditionRefusal(sent.error())) return sent;
        if (conditions_->noteRefused()) log::line(std::string(ConditionalWriteSupport::kStatusLine));
    }
    if (!conditional) return uploadOnce(key, source, contentType, conditions, metadata);
    // The service does not evaluate conditions: ask what it holds right before the write.
    auto head = headObject(key, conditions.cancel);
    std::optional<std::string> current;
    if (head.ok()) {
        current = head->etag;
    } else if (head.error().domain != kR2ErrorDomain || head.error().code != 404) {
        return head.error();
    }
    // With ifMatch "abc", a current ETag of "abc" holds, while "def" or no object fails. Without
    // ifMatch the condition is ifNoneMatchAny, which holds when there is no object. ETags are
    // compared without quotes, as headObject() returns them.
    const bool holds = conditions.ifMatch ? current && *current == *conditions.ifMatch : !current.has_value();
    if (!holds) return preconditionFailure(key);
    // The copy keeps cancel and pacing and drops just the two conditions, which this service would
    // refuse again.
    PutConditions plain = conditions;
    plain.ifMatch.reset();
    plain.ifNoneMatchAny = false;
    return uploadOnce(key, source, contentType, plain, metadata);
}

Result<std::string> R2Client::uploadOnce(const std::string& key, const UploadSource& source,
                                         std::string_view contentType, const PutConditions& conditions,
                                         const UserMetadata& metadata) const {
    // Settled before anything is sent: a null key means encryption is off, and a missing key while
    // it is on ends the upload with an error.
    auto sealing = sealingKey();
    if (!sealing.ok()) return sealing.error();
    const crypto::CryptoManager* seal = sealing.value();
    std::uint64_t storedSize = source.size + (seal ? crypto::kStoredFormOverhead : 0);
    // Sealing in one piece holds both plaintext and sealed bytes in memory, so a sealed upload has
    // a limit of its own and the smaller of the two applies. The comparison uses the stored size,
    // overhead included; a size exactly at the limit still goes as one PUT.
    const std::uint64_t singleLimit =
        seal ? std::min(limits_.multipartThreshold, limits_.sealedSinglePutLimit) : limits_.multipartThreshold;
    if (storedSize > singleLimit)
        return uploadInParts(key, source, contentType, storedSize, conditions, seal, metadata);

    Call call{"PUT", objectPath(key), {}, {{"Content-Type", std::string(contentType)},
                                           {"Content-Length", std::to_string(storedSize)}},
              {}};
    addPutConditions(call.headers, conditions);
    addContentHeaders(call.headers, seal, metadata);
    call.cancel = conditions.cancel;
    call.pacing = conditions.pacing;
    // Declared outside the branch so that the sealed bytes live until execute() has returned.
    std::vector<std::uint8_t> stored;
    if (seal) {
        std::vector<std::uint8_t> plain(static_cast<std::size_t>(source.size));
        if (auto status = source.readAt(0, plain.data(), plain.size()); !status.ok()) return status.error();
        auto sealed = seal->encrypt(plain);
        if (!sealed.ok()) return sealed.error();
        stored = std::move(sealed.value());
        // The hash covers the sealed bytes, since those are what is sent, and not the plaintext.
        call.payloadHash = crypto::Sha256::hexDigest(stored);
        call.body = BodySource::fromMemory(stored);
    } else {
        // Hash pass, then the body streams from the source.
        auto hash = payloadHashOf(source.readAt, 0, source.size);
        if (!hash.ok()) return hash.error();
        call.payloadHash = std::move(hash.value());
        call.body = source.body(0, source.size);
    }
    auto response = execute(call);
    if (!response.ok()) return response.error();
    if (!isSuccess(response->status)) return uploadFailure(key, response.value());
    return stripQuotes(response->header("ETag").value_or(""));
}

Status R2Client::deleteObject(std::string_view key) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string normalisedKey = normalise(key);
    Call call{"DELETE", objectPath(normalisedKey), {}, {}, {}};
    auto response = execute(call);
    if (!response.ok()) return response.error();
    if (!isSuccess(response->status)) return r2Error(response->status, "Failed to delete " + normalisedKey);
    return Status::success();
}

// Copies within the bucket by one request, without moving the content through the client. No
// metadata directive is sent, so S3's default applies and the metadata, encryption marker
// included, goes along with the object. Gives the new ETag without quotes, or an empty string if
// the answer names none.
Result<std::string> R2Client::singleCopy(const std::string& fromKey, const std::string& toKey) const {
    Call call{"PUT", objectPath(toKey), {}, {{"x-amz-copy-source", R2Endpoint::copySource(settings_.bucketName, fromKey)}},
              {}};
    auto response = execute(call);
    if (!response.ok()) return response.error();
    std::string_view body = bodyText(response.value());
    if (!isSuccess(response->status)) return r2Error(response->status, "Failed to copy object");
    // The service may answer 200 and still report an error in the body.
    auto probe = probeXml(body, "ETag");
    if (probe.rootIsError) return r2Error(500, "Failed to copy object");
    return stripQuotes(probe.found.value_or(""));
}

// Looks at the source first, because its size decides between one request and a copy in parts, and
// the parts route also needs the head's metadata. A service error keeps its code but gets a copy
// message; a transport error is passed on unchanged.
Status R2Client::copyObject(std::string_view fromKey, std::string_view toKey) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string from = normalise(fromKey);
    std::string to = normalise(toKey);
    auto head = headObject(from);
    if (!head.ok()) {
        if (head.error().domain == kR2ErrorDomain) return r2Error(head.error().code, "Failed to copy object");
        return head.error();
    }
    if (static_cast<std::uint64_t>(head->size) > limits_.copyPartThreshold) return copyInParts(from, to, head.value());
    if (auto copied = singleCopy(from, to); !copied.ok()) return copied.error();
    return Status::success();
}

Result<std::string> R2Client::copyListedObject(std::string_view fromKey, std::string_view toKey,
                                               std::int64_t storedSize) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    // The size from a listing spares the HEAD for objects small enough for one request. A negative
    // size cannot be judged, so it takes the route through copyObject(), as a large one does; the
    // new ETag is not known there and an empty string is returned.
    if (storedSize < 0 || static_cast<std::uint64_t>(storedSize) > limits_.copyPartThreshold) {
        if (auto copied = copyObject(fromKey, toKey); !copied.ok()) return copied.error();
        return std::string();
    }
    return singleCopy(normalise(fromKey), normalise(toKey));
}

// Copies an object while changing its user metadata, and returns the head of the source as it was
// copied, not the head of the new object. Source and target may be the same key, which rewrites
// the metadata in place. An onlyIfEtag that does not match the source gives 412 and copies
// nothing.
Result<ObjectHead> R2Client::copyStoredObject(std::string_view fromKey, std::string_view toKey,
                                              const UserMetadata& addMetadata,
                                              const std::vector<std::string>& dropMetadata,
                                              const std::optional<std::string>& onlyIfEtag) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    const std::string from = normalise(fromKey);
    const std::string to = normalise(toKey);
    constexpr int kAttempts = 3;
    // Attempts are numbered 0, 1 and 2. A 412 on the first two starts over with a fresh HEAD, so
    // metadata and ETag again describe the same version; on the third it is returned as an error.
    // If onlyIfEtag is set, the fresh HEAD exposes the change and ends the loop sooner.
    for (int attempt = 0;; ++attempt) {
        auto head = headObject(from);
        if (!head.ok()) {
            if (head.error().domain == kR2ErrorDomain) return r2Error(head.error().code, "Failed to copy " + from);
            return head.error();
        }
        if (onlyIfEtag && head->etag != *onlyIfEtag) return r2Error(412, "Not copied: " + from + " changed");
        ObjectHead copied = *head;
        // Fields that will be added are removed first, so an added "Color" replaces an existing
        // "color" instead of producing the header twice. Names in dropMetadata are compared as
        // given with the head's lower-case names, so they have to be in lower case.
        std::erase_if(copied.userMetadata, [&](const auto& field) {
            if (std::find(dropMetadata.begin(), dropMetadata.end(), field.first) != dropMetadata.end()) return true;
            return std::any_of(addMetadata.begin(), addMetadata.end(),
                               [&](const auto& added) { return text::toLowerAscii(added.first) == field.first; });
        });
        for (const auto& [name, value] : addMetadata) copied.userMetadata.emplace_back(text::toLowerAscii(name), value);
        if (static_cast<std::uint64_t>(head->size) > limits_.copyPartThreshold) {
            // Each part is conditioned on the head's ETag.
            if (auto inParts = copyInParts(from, to, copied); !inParts.ok()) return inParts.error();
            return *head;
        }
        // REPLACE makes the service take the metadata from this request and none from the source.
        // Whatever should survive must be sent again: content type, user fields, encryption marker
        // and fingerprint. Without the marker, planRead() would take the sealed bytes for plain
        // content.
        Call call{"PUT",
                  objectPath(to),
                  {},
                  {{"x-amz-copy-source", R2Endpoint::copySource(settings_.bucketName, from)},
                   {"x-amz-metadata-directive", "REPLACE"},
                   {"Content-Type", copied.contentType}},
                  {}};
        // Ties the copy to the version whose metadata was read above. If the source changes in
        // between, the service answers 412 instead of joining new content to old metadata.
        if (!head->etag.empty()) call.headers.emplace_back("x-amz-copy-source-if-match", quotedEtag(head->etag));
        for (const auto& [name, value] : copied.userMetadata)
            call.headers.emplace_back(std::string(kUserMetadataPrefix) + name, value);
        if (copied.encryptedMarker) call.headers.emplace_back(kEncryptedMarkerName, kEncryptedMarkerValue);
        if (!copied.keyFingerprint.empty()) call.headers.emplace_back(kKeyFingerprintName, copied.keyFingerprint);
        auto response = execute(call);
        if (!response.ok()) return response.error();
        if (response->status == 412 && attempt + 1 < kAttempts) continue;  // changed since the HEAD
        if (!isSuccess(response->status)) return r2Error(response->status, "Failed to copy " + from);
        std::string_view body = bodyText(response.value());
        // As in singleCopy(), a 200 may still carry an <Error> document.
        if (probeXml(body, "ETag").rootIsError) return r2Error(500, "Failed to copy " + from);
        return *head;
    }
}

namespace {
// The base64 of the MD5 of `text`: the Content-MD5 header S3 asks of a DeleteObjects request and a
// lifecycle configuration.
std::string contentMd5(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    // Base64 turns each started group of 3 bytes into 4 characters: an MD5 has 16 bytes, so 4 *
    // ((16 + 2) / 3) = 24. EVP_EncodeBlock also writes a terminating NUL, which lands on the
    // string's own terminator.
    std::string encoded(4 * ((length + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
    encoded.resize(static_cast<std::size_t>(std::max(written, 0)));
    return encoded;
}
}  // namespace

// Builds a request that sends an XML document to a subresource of the bucket. The query item has a
// name and no value, which is how S3 spells "?delete" or "?lifecycle". The body is made from a
// view of document, so the caller keeps that string alive and unchanged until execute() has
// returned.
R2Client::Call R2Client::xmlBucketCall(std::string method, std::string subresource, const std::string& document) const {
    Call call{std::move(method),
              bucketPath(),
              {{std::move(subresource), std::nullopt}},
              {{"Content-Type", "application/xml"},
               {"Content-Length", std::to_string(document.size())},
               {"Content-MD5", contentMd5(document)}},
              {}};
    call.payloadHash = crypto::Sha256::hexDigest(std::string_view(document));
    call.body = BodySource::fromMemory(bytesOf(document));
    return call;
}

Result<std::string> R2Client::bucketLifecycle() const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    Call call{"GET", bucketPath(), {{"lifecycle", std::nullopt}}, {}, {}};
    auto response = executeRead(call);
    if (!response.ok()) return response.error();
    std::string body(bodyText(response.value()));
    // S3 answers 404 when a bucket has no lifecycle configuration, so that is an empty result and
    // not a failure.
    if (response->status == 404) return std::string();
    if (!isSuccess(response->status)) {
        auto code = probeXml(body, "Code");
        return r2Error(response->status, "The bucket's lifecycle rules could not be read" +
                                             (code.found ? " (" + text::oneLine(*code.found) + ")" : std::string()));
    }
    return body;
}

// The PUT replaces the bucket's whole lifecycle configuration, so rules must include the existing
// ones that are to stay. Ids and prefixes are escaped because a "&" or "<" in them would break the
// document.
Status R2Client::setBucketLifecycle(const std::vector<LifecycleRule>& rules) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string document = "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (const auto& rule : rules) {
        document += "<Rule><ID>" + xmlEscape(rule.id) + "</ID><Filter><Prefix>" + xmlEscape(rule.prefix) +
                    "</Prefix></Filter><Status>Enabled</Status><Expiration><Days>" + std::to_string(rule.days) +
                    "</Days></Expiration></Rule>";
    }
    document += "</LifecycleConfiguration>";
    Call call = xmlBucketCall("PUT", "lifecycle", document);
    auto response = execute(call);
    if (!response.ok()) return response.error();
    if (!isSuccess(response->status)) {
        auto code = probeXml(bodyText(response.value()), "Code");
        return r2Error(response->status, "The bucket refused the lifecycle rule" +
                                             (code.found ? " (" + text::oneLine(*code.found) + ")" : std::string()));
    }
    return Status::success();
}

// Works through the keys in batches and stops at the first failure. Batches already done stay
// deleted, and within the failing batch other keys may be gone too, so an error does not mean that
// nothing was deleted. An empty list succeeds without a request.
Status R2Client::deleteObjects(const std::vector<std::string>& keys) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    auto oneByOne = [&](std::size_t start, std::size_t end) -> Status {
        for (std::size_t i = start; i < end; ++i) {
            if (auto deleted = deleteObject(keys[i]); !deleted.ok()) return deleted;
        }
        return Status::success();
    };
    for (std::size_t start = 0; start < keys.size(); start += kDeleteBatch) {
        const std::size_t end = std::min(keys.size(), start + kDeleteBatch);
        // A batch of one, such as the remainder after full batches, gains nothing from the XML
        // request and goes as a plain DELETE.
        if (end - start == 1) {
            if (auto deleted = oneByOne(start, end); !deleted.ok()) return deleted;
            continue;
        }
        // Quiet: the answer names only the keys that could not be deleted.
        std::string document = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
        // Normalised to the same spelling deleteObject() uses, then escaped, since keys may
        // contain characters that are markup in XML.
        for (std::size_t i = start; i < end; ++i) document += "<Object><Key>" + xmlEscape(normalise(keys[i])) + "</Key></Object>";
        document += "</Delete>";
        Call call = xmlBucketCall("POST", "delete", document);
        auto response = execute(call);
        if (!response.ok()) return response.error();
        std::string_view body = bodyText(response.value());
        if (response->status == 501) {
            // A service without the batch: one request per key.
            if (auto deleted = oneByOne(start, end); !deleted.ok()) return deleted;
            continue;
        }
        if (!isSuccess(response->status)) return r2Error(response->status, "Failed to delete " + normalise(keys[start]));
        // A successful status is not enough: the root may be <Error>, which concerns the whole
        // request, or the answer may list single keys that failed, which the loop below handles.
        if (probeXml(body, "Code").rootIsError) return r2Error(500, "Failed to delete " + normalise(keys[start]));
        // <Error><Key>..</Key><Code>..</Code></Error> per key not deleted; a key already gone is not
        // reported by S3, and counts as deleted where a service reports it.
        for (const auto& failure : deleteFailures(body)) {
            if (failure.code == "NoSuchKey") continue;
            return r2Error(500, "Failed to delete " + failure.key + ": " + failure.code);
        }
    }
    return Status::success();
}

// S3 has no rename, so this is a copy followed by a delete. The source is removed only after the
// copy succeeded; if the delete then fails, both objects exist and the error is returned.
Status R2Client::moveObject(std::string_view fromKey, std::string_view toKey) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    if (auto copied = copyObject(fromKey, toKey); !copied.ok()) return copied;
    return deleteObject(normalise(fromKey));
}

// Buckets have no real folders: a marker object with no content, whose key ends in "/", stands for
// one. "photos" and "photos/" both give "photos/". The marker goes through the ordinary upload, so
// with encryption on it is sealed like other content.
Status R2Client::createDirectory(std::string_view prefix) const {
    std::string key = normalise(prefix);
    if (key.empty() || key.back() != '/') key += '/';
    auto made = putObject(key, {}, "application/x-directory");
    if (!made.ok()) return made.error();
    return Status::success();
}

std::string R2Client::mimeType(std::string_view name) { return mimeTypeForName(name); }

}  // namespace velmora::r2
