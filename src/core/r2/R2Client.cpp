#include "core/r2/R2Client.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "core/crypto/CryptoManager.h"
#include "core/crypto/KeyRing.h"
#include "core/crypto/Sha256.h"
#include "core/r2/S3ListObjectsParser.h"
#include "core/util/FileIO.h"
#include "core/util/Text.h"
#include "core/util/WriteBehind.h"

namespace velmora::r2 {

using net::BodySource;
using net::TransportResponse;

namespace {

constexpr const char* kEncryptedMarkerName = "x-amz-meta-encrypted";
constexpr const char* kEncryptedMarkerValue = "aes-gcm-256";
constexpr const char* kKeyFingerprintName = "x-amz-meta-key-fingerprint";
constexpr std::string_view kUserMetadataPrefix = "x-amz-meta-";
constexpr std::size_t kIoChunk = 1u << 20;
constexpr std::size_t kDownloadGather = 1u << 20;
constexpr std::size_t kDownloadBuffers = 4;  // gathered buffers waiting for the disk, at most
constexpr std::uint64_t kWritebackStep = 8u << 20;

Error r2Error(long code, std::string description) { return Error{kR2ErrorDomain, code, std::move(description)}; }

std::string normalise(std::string_view key) {
    if (!key.empty() && key.front() == '/') key.remove_prefix(1);
    return std::string(key);
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The answer's body as text, or "HTTP <status>" when it is not UTF-8.
std::string bodyDetail(const TransportResponse& response) {
    std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    if (text::isValidUtf8(body)) return std::string(body);
    return "HTTP " + std::to_string(response.status);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Text of the first element called `name` anywhere in an S3 answer, and whether the root is <Error>.
struct XmlProbe {
    std::string wanted;
    std::optional<std::string> found;
    bool rootIsError = false;
    int depth = 0;
    bool capturing = false;
    std::string text;
};

XmlProbe probeXml(std::string_view document, std::string wanted) {
    XmlProbe probe;
    probe.wanted = std::move(wanted);
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return probe;
    XML_SetUserData(parser, &probe);
    XML_SetStartDoctypeDeclHandler(parser, [](void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        (void)user;
    });
    XML_SetElementHandler(
        parser,
        [](void* user, const XML_Char* name, const XML_Char**) {
            auto* p = static_cast<XmlProbe*>(user);
            if (p->depth == 0 && std::string_view(name) == "Error") p->rootIsError = true;
            ++p->depth;
            if (!p->found && name == p->wanted) {
                p->capturing = true;
                p->text.clear();
            }
        },
        [](void* user, const XML_Char* name) {
            auto* p = static_cast<XmlProbe*>(user);
            --p->depth;
            if (p->capturing && name == p->wanted) {
                p->capturing = false;
                p->found = p->text;
            }
        });
    XML_SetCharacterDataHandler(parser, [](void* user, const XML_Char* s, int length) {
        auto* p = static_cast<XmlProbe*>(user);
        if (p->capturing) p->text.append(s, static_cast<std::size_t>(length));
    });
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    if (document.size() < (1u << 30)) XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1);
    XML_ParserFree(parser);
    return probe;
}

// A refused listing, with the service's error code when its answer names one.
std::string listFailure(const TransportResponse& response) {
    std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    auto code = probeXml(body, "Code");
    if (!code.rootIsError || !code.found || code.found->empty()) return "Failed to list objects";
    return "Failed to list objects: " + text::oneLine(*code.found);
}

std::string stripQuotes(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != '"') out.push_back(c);
    }
    return out;
}

std::string xmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The copy source reference: percent-encoded with the characters a URL path may carry unencoded.
std::string encodeCopySource(std::string_view text) {
    static const std::string_view kAllowed = "-._~!$&'()*+,=:@/";
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    kAllowed.find(ch) != std::string_view::npos;
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

// A file removed when this goes out of scope, unless released.
class TemporaryFileGuard {
public:
    TemporaryFileGuard(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~TemporaryFileGuard() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    Status closeAndRenameTo(const std::filesystem::path& destination) {
        if (::fsync(fd_) != 0) return fileio::errnoError("fsync");
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return fileio::errnoError("close");
        if (::rename(path_.c_str(), destination.c_str()) != 0) return fileio::errnoError("rename");
        path_.clear();
        return Status::success();
    }

private:
    int fd_;
    std::filesystem::path path_;
};

// The hex SHA-256 of `length` bytes read from `offset` on, in pieces.
Result<std::string> payloadHashOf(const std::function<Status(std::uint64_t, std::uint8_t*, std::size_t)>& readAt,
                                  std::uint64_t offset, std::uint64_t length) {
    crypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kIoChunk, length)));
    for (std::uint64_t done = 0; done < length;) {
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        if (auto status = readAt(offset + done, buffer.data(), count); !status.ok()) return status.error();
        hash.update(std::span<const std::uint8_t>(buffer.data(), count));
        done += count;
    }
    return crypto::Sha256::hex(hash.finish());
}

// Reads one listing page whole into `parser`. A page that cannot be read is never taken for a
// shorter listing: it fails the listing.
Status readListingPage(const TransportResponse& answer, S3ListObjectsParser& parser) {
    std::string_view body(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
    auto unreadable = [](const std::string& why) {
        return r2Error(502, "Failed to list objects: the bucket's answer could not be read (" + why + ")");
    };
    if (!parser.parse(body)) return unreadable(parser.failure());
    if (parser.rootElement() != "ListBucketResult") {
        return unreadable(parser.rootElement().empty() ? std::string("empty answer")
                                                       : "its root element is " + parser.rootElement());
    }
    return Status::success();
}

std::string quotedEtag(std::string_view etag) {
    return "\"" + std::string(etag) + "\"";
}

}  // namespace

// ---- Request plumbing ----

struct R2Client::Endpoint {
    std::string origin;    // scheme://authority as given
    std::string host;      // host name without port, for signing
    std::string basePath;  // decoded path of the endpoint without trailing "/", usually empty
};

struct R2Client::Call {
    Call(std::string m, std::string p, QueryItems q = {}, HeaderList h = {}, std::optional<BodySource> b = {})
        : method(std::move(m)), path(std::move(p)), query(std::move(q)), headers(std::move(h)), body(std::move(b)) {}
    std::string method;
    std::string path;  // decoded
    QueryItems query;
    HeaderList headers;
    std::optional<BodySource> body;
    std::string payloadHash = std::string(RequestSigner::kEmptyPayloadHash);
    net::BodySink sink;
    std::function<Status(const TransportResponse&)> onHead;
    std::chrono::milliseconds firstByteTimeout{0};
    const std::atomic<bool>* cancel = nullptr;
    std::optional<net::BodyPacing> pacing;
};

// Plaintext to upload: `size` bytes readable at any offset, and a body for a range of them.
struct R2Client::UploadSource {
    std::uint64_t size = 0;
    std::function<Status(std::uint64_t offset, std::uint8_t* out, std::size_t count)> readAt;
    std::function<BodySource(std::uint64_t offset, std::uint64_t length)> body;
};

namespace {
std::optional<std::pair<std::string, std::string>> splitOrigin(std::string_view url, std::string& host) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string schemeText = text::toLowerAscii(url.substr(0, scheme));
    if (schemeText != "http" && schemeText != "https") return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) return std::nullopt;  // no credentials in URLs
    if (authority.empty()) return std::nullopt;
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = std::string(authority.substr(0, close + 1));
    } else {
        host = std::string(authority.substr(0, authority.find(':')));
    }
    if (host.empty()) return std::nullopt;
    host = text::toLowerAscii(host);
    return std::make_pair(schemeText + "://" + std::string(authority), std::string(path));
}
}  // namespace

R2Client::R2Client(R2ClientSettings settings, std::shared_ptr<net::HttpTransport> transport,
                   std::shared_ptr<Clock> clock, R2TransferLimits limits)
    : settings_(std::move(settings)),
      transport_(std::move(transport)),
      clock_(clock ? std::move(clock) : Clock::system()),
      limits_(limits),
      signer_(settings_.accessKeyId, settings_.secretAccessKey, "auto", "s3") {
    if (settings_.endpointUrl && !settings_.endpointUrl->empty()) {
        std::string host;
        if (auto parts = splitOrigin(*settings_.endpointUrl, host)) {
            auto decoded = text::percentDecode(parts->second);
            if (decoded) {
                std::string base = *decoded;
                while (!base.empty() && base.back() == '/') base.pop_back();
                endpoint_ = std::make_unique<Endpoint>(Endpoint{parts->first, host, base});
            }
        }
    }
    keys_ = std::make_unique<crypto::KeyRing>(settings_.encryptionPassphrase, settings_.previousEncryptionPassphrases,
                                              settings_.bucketName);
    limits_.minimumPartSize = std::max<std::uint64_t>(limits_.minimumPartSize, 1);
    limits_.maximumParts = std::max<std::uint64_t>(limits_.maximumParts, 1);
    limits_.copyPartSize = std::max<std::uint64_t>(limits_.copyPartSize, 1);
}

R2Client::~R2Client() = default;

std::string R2Client::bucketPath() const { return endpoint_->basePath + "/" + settings_.bucketName; }

std::string R2Client::objectPath(std::string_view normalisedKey) const {
    return bucketPath() + "/" + std::string(normalisedKey);
}

Result<TransportResponse> R2Client::execute(Call& call) const {
    SignableRequest signable{call.method, endpoint_->host, call.path, call.query, call.headers};
    SignedRequest signed_ = signer_.sign(signable, call.payloadHash, clock_->now());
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

// ---- Operations ----

Result<ConnectionTestResult> R2Client::testConnection() const {
    if (!settings_.isConfigured()) return ConnectionTestResult{false, "Missing required Cloudflare R2 credentials."};
    if (!endpoint_) return ConnectionTestResult{false, "Invalid endpoint or bucket name."};
    Call call{"GET", bucketPath(), {{"list-type", "2"}, {"max-keys", "1"}}, {}, {}};
    auto response = execute(call);
    if (!response.ok()) return response.error();
    if (response->status == 200) {
        return ConnectionTestResult{true, "Successfully connected to R2 bucket '" + settings_.bucketName + "'!"};
    }
    return ConnectionTestResult{
        false, "R2 Error (" + std::to_string(response->status) + "): " + bodyDetail(response.value())};
}

Result<ListObjectsResult> R2Client::listObjects(std::string_view prefix, std::string_view delimiter) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string normalisedPrefix = normalise(prefix);
    ListObjectsResult result;
    std::optional<std::string> token;
    for (;;) {
        Call call{"GET",
                  bucketPath(),
                  {{"list-type", "2"}, {"delimiter", std::string(delimiter)}, {"encoding-type", "url"}},
                  {},
                  {}};
        if (!normalisedPrefix.empty()) call.query.emplace_back("prefix", normalisedPrefix);
        if (token) call.query.emplace_back("continuation-token", *token);
        auto response = execute(call);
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
        if (!next || next->empty() || next == token) return r2Error(500, "Failed to list objects");
        token = next;
    }
    return result;
}

Result<ListPageResult> R2Client::listPage(std::string_view prefix, std::string_view startAfter, int maxKeys) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    maxKeys = std::clamp(maxKeys, 1, 1000);
    Call call{"GET",
              bucketPath(),
              {{"list-type", "2"}, {"max-keys", std::to_string(maxKeys)}, {"encoding-type", "url"}},
              {},
              {}};
    std::string normalisedPrefix = normalise(prefix);
    if (!normalisedPrefix.empty()) call.query.emplace_back("prefix", normalisedPrefix);
    if (!startAfter.empty()) call.query.emplace_back("start-after", std::string(startAfter));
    auto response = execute(call);
    if (!response.ok()) return response.error();
    if (response->status != 200) return r2Error(response->status, listFailure(*response));
    S3ListObjectsParser parser;
    if (auto page = readListingPage(response.value(), parser); !page.ok()) return page.error();
    ListPageResult result;
    result.objects = parser.objects();
    result.truncated = parser.isTruncated();
    if (result.truncated && result.objects.empty()) return r2Error(500, "Failed to list objects");
    return result;
}

Result<bool> R2Client::hasObjectsUnder(std::string_view prefix) const {
    auto page = listPage(prefix, "", 1);
    if (!page.ok()) return page.error();
    return !page->objects.empty();
}

// How the body of an answer is read: in the clear, or opened with one of `keys` (tried in order).
struct R2Client::ReadPlan {
    bool encrypted = false;
    bool fingerprinted = false;  // the object named its key, so `keys` holds that key alone
    std::vector<const crypto::CryptoManager*> keys;
};

std::string R2Client::currentKeyFingerprint() const {
    return settings_.encryptionEnabled && keys_->current() ? keys_->current()->fingerprint() : std::string();
}

bool R2Client::hasKeyWithFingerprint(std::string_view fingerprint) const {
    return !fingerprint.empty() && !keys_->candidates(fingerprint).empty();
}

Result<R2Client::ReadPlan> R2Client::planRead(const TransportResponse& answer, bool acceptPlaintext) const {
    ReadPlan plan;
    plan.encrypted = answer.header(kEncryptedMarkerName).value_or("") == kEncryptedMarkerValue;
    if (!plan.encrypted) {
        // With encryption on, content in the clear is not what this bucket stores: it is refused
        // rather than handed out as if it had been sealed by the user's key.
        if (settings_.encryptionEnabled && !acceptPlaintext) return crypto::notEncryptedError();
        return plan;
    }
    std::string fingerprint = answer.header(kKeyFingerprintName).value_or("");
    plan.fingerprinted = !fingerprint.empty();
    plan.keys = keys_->candidates(fingerprint);
    if (plan.keys.empty()) return crypto::wrongKeyError();
    return plan;
}

namespace {
// What an opener's failure means for the user once every candidate key was tried.
Error unopenedError(const Error& failure, bool fingerprinted) {
    if (failure.domain == crypto::kCipherErrorDomain && failure.code == crypto::kIncorrectParameterSize)
        return crypto::damagedError();
    if (failure.domain == crypto::kCipherErrorDomain && failure.code == crypto::kAuthenticationFailure)
        return fingerprinted ? crypto::damagedError() : crypto::wrongKeyError();
    return failure;
}
}  // namespace

Result<GetObjectResult> R2Client::getObject(std::string_view key, const std::optional<std::string>& rangeHeader) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string normalisedKey = normalise(key);
    bool ranged = rangeHeader && !settings_.encryptionEnabled;
    for (;;) {
        Call call{"GET", objectPath(normalisedKey), {}, {}, {}};
        if (ranged) call.headers.emplace_back("Range", *rangeHeader);
        auto response = execute(call);
        if (!response.ok()) return response.error();
        if (response->status != 200 && response->status != 206) {
            return r2Error(response->status, "Object not found (" + normalisedKey + ")");
        }
        auto plan = planRead(response.value());
        if (!plan.ok()) return plan.error();
        if (plan->encrypted && response->status == 206) {
            ranged = false;  // a sealed object opens only whole
            continue;
        }
        GetObjectResult result;
        result.mimeType = response->header("Content-Type").value_or("application/octet-stream");
        if (plan->encrypted) {
            std::optional<Error> failure;
            for (const auto* candidate : plan->keys) {
                auto plaintext = candidate->decrypt(response->body);
                if (plaintext.ok()) {
                    result.data = std::move(plaintext.value());
                    failure.reset();
                    break;
                }
                failure = plaintext.error();
            }
            if (failure) return unopenedError(*failure, plan->fingerprinted);
        } else {
            result.data = std::move(response->body);
        }
        auto length = response->header("Content-Length");
        auto parsed = length ? text::parseDecimal(*length) : std::nullopt;
        result.fullSize =
            parsed ? static_cast<std::int64_t>(*parsed) : static_cast<std::int64_t>(result.data.size());
        result.isPartial = response->status == 206;
        if (result.isPartial) result.contentRange = response->header("Content-Range");
        return result;
    }
}

Result<GetObjectToFileResult> R2Client::getObjectToFile(std::string_view key, const std::filesystem::path& destination,
                                                        const std::optional<std::string>& rangeHeader,
                                                        const DownloadObserver* observer,
                                                        const GetConditions* conditions) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string normalisedKey = normalise(key);
    auto directory = destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
    auto temporary = fileio::createTemporaryFile(directory, "." + destination.filename().string() + ".download-");
    if (!temporary.ok()) return temporary.error();
    TemporaryFileGuard file(temporary->fd, temporary->path);

    // An encrypted object is opened whole, so a range is asked for only while encryption is off
    // (and asked again without it should the object turn out to be sealed). One that names no key
    // is tried with each key of the ring in turn, fetched again for each.
    bool ranged = rangeHeader && !settings_.encryptionEnabled;
    std::size_t keyIndex = 0;
    for (;;) {
        if (::ftruncate(file.fd(), 0) != 0 || ::lseek(file.fd(), 0, SEEK_SET) != 0) return fileio::errnoError("truncate");
        bool observing = false;
        bool wantWhole = false;
        std::optional<ReadPlan> plan;
        std::optional<Error> planError;
        std::optional<crypto::CryptoManager::Opener> opener;
        std::uint64_t written = 0;
        std::vector<std::uint8_t> plaintext;
        Call call{"GET", objectPath(normalisedKey), {}, {}, {}};
        if (ranged) call.headers.emplace_back("Range", *rangeHeader);
        if (conditions) {
            if (conditions->ifNoneMatch)
                call.headers.emplace_back("If-None-Match", quotedEtag(*conditions->ifNoneMatch));
            call.firstByteTimeout = conditions->firstByteTimeout;
            call.cancel = conditions->cancel;
        }
        // The answer's head decides how its body is read (planRead never gives a sealed object
        // without a key to try).
        auto adoptPlan = [&](const TransportResponse& answer) -> Status {
            auto planned = planRead(answer, conditions && conditions->acceptPlaintext);
            if (!planned.ok()) return planned.error();
            plan = std::move(planned.value());
            if (plan->encrypted) opener.emplace(plan->keys[keyIndex]->beginOpen());
            return Status::success();
        };
        call.onHead = [&](const TransportResponse& head) -> Status {
            if (head.status != 200 && head.status != 206) return Status::success();
            if (auto adopted = adoptPlan(head); !adopted.ok()) {
                planError = adopted.error();
                return adopted;
            }
            if (plan->encrypted) {
                if (head.status == 206) {
                    wantWhole = true;
                    return r2Error(206, "ranged answer of a sealed object");
                }
                return Status::success();  // plaintext is released only after its tag verified
            }
            if (!observer) return Status::success();
            auto length = head.header("Content-Length");
            auto parsed = length ? text::parseDecimal(*length) : std::nullopt;
            if (head.status != 200 || !parsed) return Status::success();  // not passed on; the file still fills
            observing = true;
            return observer->begin(head.header("Content-Type").value_or("application/octet-stream"), *parsed);
        };
        // The network hands over small pieces; they are gathered into large writes, which cost far
        // fewer system calls, and written (and passed on) by a thread of their own, so the transfer
        // keeps reading meanwhile. The file is synced before it is renamed into place; its disk
        // writes start as it fills, so that sync has little left to wait for.
        std::uint64_t writebackStart = 0;
        WriteBehind writer(
            [&](const std::vector<std::uint8_t>& buffer) -> Status {
                if (auto status = fileio::writeAll(file.fd(), buffer.data(), buffer.size()); !status.ok())
                    return status;
                written += buffer.size();
                if (written - writebackStart >= kWritebackStep) {
                    fileio::startWriteback(file.fd(), writebackStart, written - writebackStart);
                    writebackStart = written;
                }
                return observing ? observer->data(buffer) : Status::success();
            },
            kDownloadBuffers);
        std::vector<std::uint8_t> gathered;
        call.sink = [&](std::span<const std::uint8_t> chunk) -> Status {
            std::span<const std::uint8_t> out = chunk;
            if (opener) {
                plaintext.clear();
                if (auto status = opener->update(chunk, plaintext); !status.ok()) return status;
                out = plaintext;
            }
            if (gathered.capacity() == 0) gathered.reserve(kDownloadGather + out.size());
            gathered.insert(gathered.end(), out.begin(), out.end());
            return gathered.size() >= kDownloadGather ? writer.push(gathered) : Status::success();
        };
        auto response = execute(call);
        if (wantWhole) {
            ranged = false;
            continue;
        }
        if (planError) return *planError;
        if (!response.ok()) return response.error();
        if (response->status == 304 && conditions && conditions->ifNoneMatch) {
            GetObjectToFileResult unchanged;
            unchanged.notModified = true;
            unchanged.etag = stripQuotes(response->header("ETag").value_or(quotedEtag(*conditions->ifNoneMatch)));
            return unchanged;  // the temporary file goes; nothing reached it
        }
        if (response->status != 200 && response->status != 206) {
            return r2Error(response->status, "Object not found (" + normalisedKey + ")");
        }
        if (!plan) {
            // An empty body reaches no sink; its head still decides.
            if (auto adopted = adoptPlan(response.value()); !adopted.ok()) return adopted.error();
        }
        if (auto status = writer.finish(gathered); !status.ok()) return status.error();
        if (opener) {
            if (auto status = opener->finish(); !status.ok()) {
                const bool wrongKey = status.error().domain == crypto::kCipherErrorDomain &&
                                      status.error().code == crypto::kAuthenticationFailure;
                if (wrongKey && keyIndex + 1 < plan->keys.size()) {
                    ++keyIndex;
                    continue;
                }
                return unopenedError(status.error(), plan->fingerprinted);
            }
        }
        if (auto status = file.closeAndRenameTo(destination); !status.ok()) return status.error();
        GetObjectToFileResult result;
        result.bytesWritten = written;
        result.mimeType = response->header("Content-Type").value_or("application/octet-stream");
        auto length = response->header("Content-Length");
        auto parsed = length ? text::parseDecimal(*length) : std::nullopt;
        result.fullSize = parsed ? static_cast<std::int64_t>(*parsed) : static_cast<std::int64_t>(written);
        result.isPartial = response->status == 206;
        if (result.isPartial) result.contentRange = response->header("Content-Range");
        result.etag = stripQuotes(response->header("ETag").value_or(""));
        result.encrypted = plan->encrypted;
        return result;
    }
}

Result<ObjectHead> R2Client::headObject(std::string_view key, const std::atomic<bool>* cancel) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string normalisedKey = normalise(key);
    Call call{"HEAD", objectPath(normalisedKey), {}, {}, {}};
    call.cancel = cancel;
    auto response = execute(call);
    if (!response.ok()) return response.error();
    if (response->status != 200) return r2Error(response->status, "Object not found (" + normalisedKey + ")");
    ObjectHead head;
    auto parsed = text::parseDecimal(response->header("Content-Length").value_or(""));
    head.size = parsed ? static_cast<std::int64_t>(*parsed) : 0;
    head.contentType = response->header("Content-Type").value_or("application/octet-stream");
    head.etag = stripQuotes(response->header("ETag").value_or(""));
    head.encryptedMarker = response->header(kEncryptedMarkerName).value_or("") == kEncryptedMarkerValue;
    head.keyFingerprint = response->header(kKeyFingerprintName).value_or("");
    for (const auto& [name, value] : response->headers) {
        std::string lower = text::toLowerAscii(name);
        if (!lower.starts_with(kUserMetadataPrefix) || lower == kEncryptedMarkerName || lower == kKeyFingerprintName)
            continue;
        head.userMetadata.emplace_back(lower.substr(kUserMetadataPrefix.size()), value);
    }
    return head;
}

Status R2Client::putObject(std::string_view key, std::span<const std::uint8_t> data, std::string_view contentType) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    UploadSource source;
    source.size = data.size();
    source.readAt = [data](std::uint64_t offset, std::uint8_t* out, std::size_t count) -> Status {
        if (count > 0) std::memcpy(out, data.data() + offset, count);
        return Status::success();
    };
    source.body = [data](std::uint64_t offset, std::uint64_t length) {
        return BodySource::fromMemory(data.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
    };
    auto uploaded = upload(normalise(key), source, contentType, {}, {});
    if (!uploaded.ok()) return uploaded.error();
    return Status::success();
}

Result<std::string> R2Client::putObjectFromFile(std::string_view key, const std::filesystem::path& path,
                                                std::string_view contentType, const PutConditions& conditions,
                                                const UserMetadata& metadata) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileio::errnoError("open");
    auto descriptor = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fileio::errnoError("stat");
    UploadSource source;
    source.size = static_cast<std::uint64_t>(info.st_size);
    source.readAt = [descriptor](std::uint64_t offset, std::uint8_t* out, std::size_t count) -> Status {
        std::size_t done = 0;
        while (done < count) {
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

namespace {
void addPutConditions(HeaderList& headers, const PutConditions& conditions) {
    if (conditions.ifMatch) headers.emplace_back("If-Match", quotedEtag(*conditions.ifMatch));
    if (conditions.ifNoneMatchAny) headers.emplace_back("If-None-Match", "*");
}

Error uploadFailure(const std::string& key, const TransportResponse& response) {
    if (response.status == 412) {
        return r2Error(412, "Not uploaded: the bucket's object " + key +
                                " is not the version this upload was conditioned on (precondition failed)");
    }
    // An S3 error document becomes one line: its code and message, never the raw XML.
    std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    auto code = probeXml(body, "Code");
    if (code.rootIsError && code.found && !code.found->empty()) {
        std::string line = "Failed to upload: " + *code.found;
        if (auto message = probeXml(body, "Message").found; message && !message->empty())
            line += ": " + text::oneLine(*message);
        return r2Error(response.status, line);
    }
    return r2Error(response.status, "Failed to upload: " + bodyDetail(response));
}
}  // namespace

bool R2Client::isPermanentObjectRefusal(const Error& error) {
    if (error.domain != kR2ErrorDomain || error.code != 400) return false;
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
        if (rest.substr(0, c.size()) == c && (rest.size() == c.size() || rest[c.size()] == ':')) return true;
    }
    return false;
}

Result<const crypto::CryptoManager*> R2Client::sealingKey() const {
    if (!settings_.encryptionEnabled) return nullptr;
    // Never content in the clear while encryption is on: without a key nothing is uploaded.
    if (!keys_->current()) return crypto::noKeyError();
    return keys_->current();
}

void R2Client::addContentHeaders(HeaderList& headers, const crypto::CryptoManager* seal,
                                 const UserMetadata& metadata) const {
    for (const auto& [name, value] : metadata) {
        std::string header = std::string(kUserMetadataPrefix) + text::toLowerAscii(name);
        if (header == kEncryptedMarkerName || header == kKeyFingerprintName) continue;
        headers.emplace_back(std::move(header), value);
    }
    if (seal) {
        headers.emplace_back(kEncryptedMarkerName, kEncryptedMarkerValue);
        headers.emplace_back(kKeyFingerprintName, seal->fingerprint());
    }
}

Result<std::string> R2Client::upload(const std::string& key, const UploadSource& source, std::string_view contentType,
                                     const PutConditions& conditions, const UserMetadata& metadata) const {
    auto sealing = sealingKey();
    if (!sealing.ok()) return sealing.error();
    const crypto::CryptoManager* seal = sealing.value();
    std::uint64_t storedSize = source.size + (seal ? crypto::kStoredFormOverhead : 0);
    if (storedSize > limits_.multipartThreshold)
        return uploadInParts(key, source, contentType, storedSize, conditions, seal, metadata);

    Call call{"PUT", objectPath(key), {}, {{"Content-Type", std::string(contentType)},
                                           {"Content-Length", std::to_string(storedSize)}},
              {}};
    addPutConditions(call.headers, conditions);
    addContentHeaders(call.headers, seal, metadata);
    call.cancel = conditions.cancel;
    call.pacing = conditions.pacing;
    std::vector<std::uint8_t> stored;
    if (seal) {
        std::vector<std::uint8_t> plain(static_cast<std::size_t>(source.size));
        if (auto status = source.readAt(0, plain.data(), plain.size()); !status.ok()) return status.error();
        auto sealed = seal->encrypt(plain);
        if (!sealed.ok()) return sealed.error();
        stored = std::move(sealed.value());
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

namespace {
// The stored form as one sequential stream: nonce, ciphertext of the plaintext, tag (or the
// plaintext itself without encryption).
class StoredStream {
public:
    StoredStream(std::function<Status(std::uint64_t, std::uint8_t*, std::size_t)> readAt, std::uint64_t plainSize,
                 crypto::CryptoManager::Sealer* sealer)
        : readAt_(std::move(readAt)), plainSize_(plainSize), sealer_(sealer) {}

    Status read(std::uint8_t* out, std::size_t count) {
        while (count > 0) {
            if (sealer_ && nonceDone_ < crypto::kNonceSize) {
                std::size_t n = std::min(count, crypto::kNonceSize - nonceDone_);
                std::memcpy(out, sealer_->nonce().data() + nonceDone_, n);
                nonceDone_ += n;
                out += n;
                count -= n;
            } else if (plainDone_ < plainSize_) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, plainSize_ - plainDone_));
                if (auto status = readAt_(plainDone_, out, n); !status.ok()) return status;
                if (sealer_) {
                    if (auto status = sealer_->update({out, n}, out); !status.ok()) return status;
                }
                plainDone_ += n;
                out += n;
                count -= n;
            } else if (sealer_) {
                if (!tag_) {
                    auto tag = sealer_->finish();
                    if (!tag.ok()) return tag.error();
                    tag_ = tag.value();
                }
                std::size_t n = std::min(count, crypto::kTagSize - tagDone_);
                if (n == 0) return Error{"POSIX", EIO, "Upload source ended early"};
                std::memcpy(out, tag_->data() + tagDone_, n);
                tagDone_ += n;
                out += n;
                count -= n;
            } else {
                return Error{"POSIX", EIO, "Upload source ended early"};
            }
        }
        return Status::success();
    }

private:
    std::function<Status(std::uint64_t, std::uint8_t*, std::size_t)> readAt_;
    std::uint64_t plainSize_;
    crypto::CryptoManager::Sealer* sealer_;
    std::size_t nonceDone_ = 0;
    std::uint64_t plainDone_ = 0;
    std::optional<std::array<std::uint8_t, crypto::kTagSize>> tag_;
    std::size_t tagDone_ = 0;
};
}  // namespace

Result<std::string> R2Client::uploadInParts(const std::string& key, const UploadSource& source,
                                            std::string_view contentType, std::uint64_t storedSize,
                                            const PutConditions& conditions, const crypto::CryptoManager* seal,
                                            const UserMetadata& metadata) const {
    // Equal parts (the last may be shorter), whole MiB, at most maximumParts of them.
    constexpr std::uint64_t kMiB = 1ull << 20;
    std::uint64_t partSize = std::max(limits_.minimumPartSize,
                                      (storedSize + limits_.maximumParts - 1) / limits_.maximumParts);
    if (partSize >= kMiB) partSize = (partSize + kMiB - 1) / kMiB * kMiB;
    std::uint64_t partCount = (storedSize + partSize - 1) / partSize;

    std::string path = objectPath(key);
    auto failed = [](const TransportResponse& response) {
        return r2Error(response.status, "Failed to upload: " + bodyDetail(response));
    };

    Call create{"POST", path, {{"uploads", std::nullopt}}, {{"Content-Type", std::string(contentType)}}, {}};
    addContentHeaders(create.headers, seal, metadata);
    create.cancel = conditions.cancel;
    auto created = execute(create);
    if (!created.ok()) return created.error();
    if (!isSuccess(created->status)) return failed(created.value());
    std::string_view createdBody(reinterpret_cast<const char*>(created->body.data()), created->body.size());
    auto uploadId = probeXml(createdBody, "UploadId").found;
    if (!uploadId || uploadId->empty()) return r2Error(500, "Failed to upload: " + std::string(createdBody));

    // From here on every failure aborts the upload so no parts are left behind.
    auto abortWith = [&](Error error) -> Error {
        abortMultipartUpload(key, *uploadId);
        return error;
    };

    std::optional<crypto::CryptoManager::Sealer> sealer;
    if (seal) {
        auto begun = seal->beginSeal();
        if (!begun.ok()) return abortWith(begun.error());
        sealer.emplace(std::move(begun.value()));
    }
    // Sends one part (its body and payload hash set); returns the part's ETag.
    auto sendPart = [&](Call call) -> Result<std::string> {
        auto response = execute(call);
        if (!response.ok()) return response.error();
        if (!isSuccess(response->status)) return failed(response.value());
        auto etag = response->header("ETag");
        if (!etag || etag->empty()) return r2Error(500, "Failed to upload: part without ETag");
        return *etag;
    };
    auto partCall = [&](std::uint64_t part, std::uint64_t length) {
        Call call{"PUT", path, {{"partNumber", std::to_string(part + 1)}, {"uploadId", *uploadId}},
                  {{"Content-Length", std::to_string(length)}}, {}};
        call.cancel = conditions.cancel;
        call.pacing = conditions.pacing;
        return call;
    };
    std::vector<std::string> etags(static_cast<std::size_t>(partCount));

    if (seal) {
        // One cipher stream over the whole object: parts are sealed in order, one at a time, each
        // made once in memory so its hash and its bytes agree.
        StoredStream stream(source.readAt, source.size, &*sealer);
        std::vector<std::uint8_t> partBuffer;
        for (std::uint64_t part = 0; part < partCount; ++part) {
            std::uint64_t length = std::min(partSize, storedSize - part * partSize);
            partBuffer.resize(static_cast<std::size_t>(length));
            if (auto status = stream.read(partBuffer.data(), partBuffer.size()); !status.ok()) {
                return abortWith(status.error());
            }
            Call call = partCall(part, length);
            call.payloadHash = crypto::Sha256::hexDigest(partBuffer);
            call.body = BodySource::fromMemory(partBuffer);
            auto etag = sendPart(std::move(call));
            if (!etag.ok()) return abortWith(etag.error());
            etags[static_cast<std::size_t>(part)] = std::move(etag.value());
        }
    } else {
        // Plain parts are independent: several go up at once, each hashed and streamed from the
        // source by the thread that sends it. The first failure stops the others.
        std::atomic<std::uint64_t> next{0};
        std::mutex failureMutex;
        std::optional<Error> failure;
        auto fail = [&](Error error) {
            std::lock_guard lock(failureMutex);
            if (!failure) failure = std::move(error);
        };
        auto worker = [&] {
            for (;;) {
                {
                    std::lock_guard lock(failureMutex);
                    if (failure) return;
                }
                std::uint64_t part = next++;
                if (part >= partCount) return;
                std::uint64_t offset = part * partSize;
                std::uint64_t length = std::min(partSize, storedSize - offset);
                auto hash = payloadHashOf(source.readAt, offset, length);
                if (!hash.ok()) return fail(hash.error());
                Call call = partCall(part, length);
                call.payloadHash = std::move(hash.value());
                call.body = source.body(offset, length);
                auto etag = sendPart(std::move(call));
                if (!etag.ok()) return fail(etag.error());
                etags[static_cast<std::size_t>(part)] = std::move(etag.value());
            }
        };
        std::size_t helpers = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::size_t>(limits_.parallelParts, 1), partCount) - 1);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(worker);
        worker();
        for (auto& thread : threads) thread.join();
        if (failure) return abortWith(*failure);
    }

    auto completed = completeMultipartUpload(path, *uploadId, etags, conditions,
                                             [&key](long status, const TransportResponse& answer) {
                                                 TransportResponse refusal{status, answer.headers, answer.body};
                                                 return uploadFailure(key, refusal);
                                             });
    if (!completed.ok()) {
        abortMultipartUpload(key, *uploadId);
        return completed.error();
    }
    return completed;
}

Result<std::string> R2Client::completeMultipartUpload(
    const std::string& path, const std::string& uploadId, const std::vector<std::string>& etags,
    const PutConditions& conditions, const std::function<Error(long, const TransportResponse&)>& failure) const {
    std::string document = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i) {
        document += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + xmlEscape(etags[i]) +
                    "</ETag></Part>";
    }
    document += "</CompleteMultipartUpload>";
    Call complete{"POST", path, {{"uploadId", uploadId}},
                  {{"Content-Type", "application/xml"}, {"Content-Length", std::to_string(document.size())}}, {}};
    addPutConditions(complete.headers, conditions);
    complete.cancel = conditions.cancel;
    complete.payloadHash = crypto::Sha256::hexDigest(std::string_view(document));
    complete.body = BodySource::fromMemory(bytesOf(document));
    auto completed = execute(complete);
    if (!completed.ok()) return completed.error();
    // The service may answer 200 and still report an error in the body.
    std::string_view completedBody(reinterpret_cast<const char*>(completed->body.data()), completed->body.size());
    auto probe = probeXml(completedBody, "ETag");
    if (!isSuccess(completed->status) || probe.rootIsError) {
        return failure(isSuccess(completed->status) ? 500 : completed->status, completed.value());
    }
    return stripQuotes(probe.found.value_or(""));
}

void R2Client::abortMultipartUpload(const std::string& key, const std::string& uploadId) const {
    Call call{"DELETE", objectPath(key), {{"uploadId", uploadId}}, {}, {}};
    // Best effort, and never cancelled: it runs after a cancel too. The error being reported is the
    // one that made us abort; a bucket that does not answer soon is not waited for.
    call.firstByteTimeout = std::chrono::milliseconds(2000);
    (void)execute(call);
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

Status R2Client::singleCopy(const std::string& fromKey, const std::string& toKey) const {
    Call call{"PUT", objectPath(toKey), {}, {{"x-amz-copy-source", encodeCopySource(settings_.bucketName + "/" + fromKey)}},
              {}};
    auto response = execute(call);
    if (!response.ok()) return response.error();
    std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    if (!isSuccess(response->status)) return r2Error(response->status, "Failed to copy object");
    if (probeXml(body, "Code").rootIsError) return r2Error(500, "Failed to copy object");
    return Status::success();
}

Status R2Client::copyInParts(const std::string& fromKey, const std::string& toKey, const ObjectHead& head) const {
    std::string path = objectPath(toKey);
    std::uint64_t size = static_cast<std::uint64_t>(head.size);
    std::uint64_t partSize = std::max(limits_.copyPartSize, (size + limits_.maximumParts - 1) / limits_.maximumParts);
    std::uint64_t partCount = (size + partSize - 1) / partSize;

    // A copy made of parts does not take over the source's metadata by itself.
    Call create{"POST", path, {{"uploads", std::nullopt}}, {{"Content-Type", head.contentType}}, {}};
    for (const auto& [name, value] : head.userMetadata) create.headers.emplace_back(std::string(kUserMetadataPrefix) + name, value);
    if (head.encryptedMarker) create.headers.emplace_back(kEncryptedMarkerName, kEncryptedMarkerValue);
    if (!head.keyFingerprint.empty()) create.headers.emplace_back(kKeyFingerprintName, head.keyFingerprint);
    auto created = execute(create);
    if (!created.ok()) return created.error();
    if (!isSuccess(created->status)) return r2Error(created->status, "Failed to copy object");
    std::string_view createdBody(reinterpret_cast<const char*>(created->body.data()), created->body.size());
    auto uploadId = probeXml(createdBody, "UploadId").found;
    if (!uploadId || uploadId->empty()) return r2Error(500, "Failed to copy object");
    auto abortWith = [&](Error error) -> Status {
        abortMultipartUpload(toKey, *uploadId);
        return error;
    };

    std::string source = encodeCopySource(settings_.bucketName + "/" + fromKey);
    std::vector<std::string> etags;
    for (std::uint64_t part = 0; part < partCount; ++part) {
        std::uint64_t first = part * partSize;
        std::uint64_t last = std::min(size, first + partSize) - 1;
        Call call{"PUT", path, {{"partNumber", std::to_string(part + 1)}, {"uploadId", *uploadId}},
                  {{"x-amz-copy-source", source},
                   {"x-amz-copy-source-range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}},
                  {}};
        if (!head.etag.empty()) call.headers.emplace_back("x-amz-copy-source-if-match", head.etag);
        auto response = execute(call);
        if (!response.ok()) return abortWith(response.error());
        if (!isSuccess(response->status)) return abortWith(r2Error(response->status, "Failed to copy object"));
        std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
        auto probe = probeXml(body, "ETag");
        if (probe.rootIsError || !probe.found) return abortWith(r2Error(500, "Failed to copy object"));
        etags.push_back(*probe.found);
    }
    auto completed = completeMultipartUpload(path, *uploadId, etags, {}, [](long status, const TransportResponse&) {
        return r2Error(status, "Failed to copy object");
    });
    if (!completed.ok()) return abortWith(completed.error());
    return Status::success();
}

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
    return singleCopy(from, to);
}

Status R2Client::moveObject(std::string_view fromKey, std::string_view toKey) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    if (auto copied = copyObject(fromKey, toKey); !copied.ok()) return copied;
    return deleteObject(normalise(fromKey));
}

Status R2Client::createDirectory(std::string_view prefix) const {
    std::string key = normalise(prefix);
    if (key.empty() || key.back() != '/') key += '/';
    return putObject(key, {}, "application/x-directory");
}

std::string R2Client::mimeType(std::string_view name) {
    auto slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = last.rfind('.');
    std::string extension = dot == std::string_view::npos ? std::string() : text::toLowerAscii(last.substr(dot + 1));
    static const std::pair<const char*, const char*> kTable[] = {
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},     {"png", "image/png"},
        {"gif", "image/gif"},        {"webp", "image/webp"},     {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},  {"mp4", "video/mp4"},       {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},       {"zip", "application/zip"},
        {"json", "application/json"}, {"txt", "text/plain"},     {"md", "text/plain"},
        {"html", "text/html"},
    };
    for (const auto& [ext, type] : kTable) {
        if (extension == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace velmora::r2
