#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/net/HttpTransport.h"
#include "core/r2/ConditionalWriteSupport.h"
#include "core/r2/R2Endpoint.h"
#include "core/r2/RequestSigner.h"
#include "core/r2/S3ObjectItem.h"
#include "core/util/Clock.h"
#include "core/util/FileIO.h"

namespace velmora::crypto {
class CryptoManager;
class KeyRing;
}

namespace velmora::r2 {

inline constexpr const char* kR2ErrorDomain = "VelmoraR2";
// Whether `error` is the bucket's answer with HTTP status `status`.
inline bool isR2Status(const Error& error, long status) {
    return error.domain == kR2ErrorDomain && error.code == status;
}

// What the bucket client needs to know; a plain copy, fixed for the client's life.
struct R2ClientSettings {
    // Base URL of the S3 API, e.g. "https://<account>.r2.cloudflarestorage.com". Absent (or not a
    // http/https URL): every operation but testConnection() fails with code 1.
    std::optional<std::string> endpointUrl;
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string bucketName;
    bool encryptionEnabled = false;
    std::string encryptionPassphrase;               // the current key's; seals every upload
    std::vector<std::string> previousEncryptionPassphrases;  // earlier keys' (oldest first); only open

    // Credentials and bucket present.
    bool isConfigured() const { return !accessKeyId.empty() && !secretAccessKey.empty() && !bucketName.empty(); }
};

// Sizes that decide how large bodies travel. The defaults are what the service needs; tests lower
// them to exercise the part logic with small bodies.
struct R2TransferLimits {
    // Stored bodies above this go in parts. Below it one PUT is both fewer round trips and, on a
    // link far from the bucket, faster than parts of 16 MiB (a 100 MiB save: 4.8 s against 6.8 s
    // over a 40 ms round trip); a failed one is sent again whole, at most this much.
    std::uint64_t multipartThreshold = 128ull << 20;
    // A sealed body goes in one PUT only up to this: it is sealed in memory (its hash is signed
    // before it is sent), plaintext and sealed form together. Above it, in parts of their own.
    std::uint64_t sealedSinglePutLimit = 64ull << 20;
    std::uint64_t minimumPartSize = 16ull << 20;     // every part but the last has the same size
    std::uint64_t maximumParts = 10000;
    std::size_t parallelParts = 4;  // parts of a plain upload in flight at once
    std::uint64_t copyPartThreshold = 5ull << 30;  // server-side copies above this go in parts
    std::uint64_t copyPartSize = 512ull << 20;
    // Plaintext of a sealed download held in memory, at most, when its file cannot take it (see
    // getObjectToFile): the tag must verify before any of it is passed on.
    std::uint64_t sealedHeldInMemory = 16ull << 20;
};

struct ConnectionTestResult {
    bool success = false;
    std::string message;
};

struct ListObjectsResult {
    std::vector<S3ObjectItem> files;   // objects directly below the prefix, without folder markers
    std::vector<std::string> folders;  // full common prefixes, e.g. "docs/sub/"
    bool markerListed = false;         // the prefix's own folder marker object exists
};

// One page of a walk over every object under a prefix, in the bucket's key order.
struct ListPageResult {
    std::vector<S3ObjectItem> objects;  // folder markers included
    bool truncated = false;             // more keys follow the last one
};

struct GetObjectResult {
    std::vector<std::uint8_t> data;
    std::int64_t fullSize = 0;  // the answer's Content-Length (stored size; part length for a range)
    std::string mimeType;
    bool isPartial = false;
    std::optional<std::string> contentRange;  // the answer's "Content-Range", for a partial answer
};

struct GetObjectToFileResult {
    std::uint64_t bytesWritten = 0;  // plaintext bytes now in the destination file (0 when `unkept`)
    std::int64_t fullSize = 0;       // as in GetObjectResult
    std::string mimeType;
    bool isPartial = false;
    std::optional<std::string> contentRange;  // the answer's "Content-Range", for a partial answer
    std::string etag;                         // the answer's ETag without quotes (empty when it named none)
    bool encrypted = false;                   // the object was sealed (and opened with a key of the ring)
    // The object still has the ETag given as ifNoneMatch (304): nothing was written, the
    // destination is untouched and the observer was not called. `etag` is that ETag.
    bool notModified = false;
    // The file could not be kept (why: a write, the sync or the rename failed, or the temporary
    // file could not be made; a POSIX error), or none was asked for: nothing is at the destination,
    // and the observer was given the whole body all the same.
    std::optional<Error> unkept;
};

// Conditions of a download.
struct GetConditions {
    // An ETag without quotes, sent as If-None-Match: "etag": an object that still has it is not
    // sent again (GetObjectToFileResult::notModified).
    std::optional<std::string> ifNoneMatch;
    // 0: none. Otherwise the answer's head must arrive within this time or the download fails with
    // the transport's net::firstByteTimeoutError (nothing written); a body that is slow after its
    // head is not cut by it.
    std::chrono::milliseconds firstByteTimeout{0};
    // Not null: raising it abandons the download (see net::TransportRequest::cancel).
    const std::atomic<bool>* cancel = nullptr;
    // With encryption on, an object stored in the clear is handed out as it is instead of refused.
    // Only for sealing such objects; never for content served to the user.
    bool acceptPlaintext = false;
};

// Conditions of an upload, evaluated by the service against the key's current object. One that
// does not hold fails the upload with code 412 and leaves the bucket as it was.
struct PutConditions {
    std::optional<std::string> ifMatch;  // ETag without quotes, sent as If-Match: "etag"
    bool ifNoneMatchAny = false;         // sent as If-None-Match: * (only when there is no object)
    // Not an HTTP condition: raising it abandons the upload between parts or mid-transfer, with
    // net::cancelledError(); a multipart upload is aborted so no parts stay behind.
    const std::atomic<bool>* cancel = nullptr;
    // How the upload's bodies (every part's) are paced and counted while they are sent.
    std::optional<net::BodyPacing> pacing;
};

// Sees a download of a plain object as it is written to its file: `begin` once the service
// answered with the object (200), before any byte (with the answer's content type and length),
// then `data` with each piece. An error from any callback stops the download.
struct DownloadObserver {
    // When set, called just before `begin` or `partial` with the version being passed on: the
    // object's ETag (without quotes) and its time in the bucket.
    std::function<void(const std::string& etag, std::optional<std::chrono::system_clock::time_point> lastModified)>
        version;
    std::function<Status(const std::string& contentType, std::uint64_t length)> begin;
    // When set, a part of the object (206) is seen too: this is called in place of `begin`, with
    // the answer's Content-Range. Unset, a partial answer only fills the file.
    std::function<Status(const std::string& contentType, std::uint64_t length, const std::string& contentRange)>
        partial;
    std::function<Status(std::span<const std::uint8_t> piece)> data;
    // When set, called instead of `data` once a piece is in the download's file: `length` bytes
    // at `offset` of the open file `fd`, which stay there (the file is only renamed afterwards).
    // Passing those on by descriptor spares a copy of every byte. A sealed object is passed on
    // this way whole once its tag verified, before the file is made durable.
    //
    // Bytes the file could not take are never passed this way: from the first piece a write of the
    // file refused on, every piece goes to `data` from memory, and so does the part of a sealed
    // object after what its file holds.
    std::function<Status(int fd, std::uint64_t offset, std::uint64_t length)> written;
};

struct ObjectHead {
    std::int64_t size = 0;  // stored size
    std::string contentType;
    std::string etag;  // without quotes
    std::optional<std::chrono::system_clock::time_point> lastModified;  // the bucket's time of the object
    bool encryptedMarker = false;  // "x-amz-meta-encrypted" = "aes-gcm-256"
    std::string keyFingerprint;    // "x-amz-meta-key-fingerprint": which key sealed it ("" for none)
    // Every other "x-amz-meta-<name>" header, as (name in lower case, value).
    std::vector<std::pair<std::string, std::string>> userMetadata;
};

// User metadata that travels with an upload, as "x-amz-meta-<name>" headers. The encryption marker
// and the key fingerprint are the client's own and are never taken from here.
using UserMetadata = std::vector<std::pair<std::string, std::string>>;

// The bucket client: every S3 request of the drive, path style (endpoint / bucket / key), signed
// with Signature V4 (region "auto", service "s3").
//
// Contents: with encryption on, every upload is sealed with the ring's current key and carries the
// encryption marker and that key's fingerprint; without a current key nothing is uploaded
// (crypto::noKeyError). A download is opened when its object carries the marker, whatever the
// setting, with the key its fingerprint names or else each key of the ring in turn (the tag
// decides); none that opens it is crypto::wrongKeyError, a damaged one crypto::damagedError. With
// encryption on, an object without the marker is refused (crypto::notEncryptedError). Errors of the domain "VelmoraR2" carry the HTTP status as code (1 for
// a missing endpoint); the transport's and the cipher's errors are passed on unchanged.
//
// Thread-safety: all fields are fixed at construction; any number of operations may run at once
// from any threads (each blocks its caller while it waits for the network). No lock is held.
// Keys and prefixes are "normalised" by removing one leading "/" (so "//a" is the key "/a").
class R2Client {
public:
    // `conditions` is what the bucket's service has shown of conditional writes, shared by the
    // clients of one bucket (null: this client learns it for itself). `files` is where downloads
    // are written (getObjectToFile); null: the real file system.
    R2Client(R2ClientSettings settings, std::shared_ptr<net::HttpTransport> transport,
             std::shared_ptr<const util::Clock> clock = util::Clock::system(), R2TransferLimits limits = {},
             std::shared_ptr<ConditionalWriteSupport> conditions = nullptr, fileio::FileSystem* files = nullptr);
    ~R2Client();
    R2Client(const R2Client&) = delete;
    R2Client& operator=(const R2Client&) = delete;

    // Lists one object: success, or (false, message) for settings that cannot make a request. A
    // request that failed is an error: the transport's, or the service's refusal (its status as
    // the code, "Failed to list objects: <S3 code>: <message>"), which upload::describeFailure
    // puts in words.
    // `cancel` (when given) set ends the request at once.
    [[nodiscard]] Result<ConnectionTestResult> testConnection(const std::atomic<bool>* cancel = nullptr) const;

    // Everything directly below `prefix` (all pages, in order). With an empty delimiter, every
    // object under `prefix` at any depth, nested folder markers included (not the prefix's own).
    // Keys are asked for url-encoded (encoding-type=url), so any key travels, control characters
    // included, and are decoded when the answer says they are. A page that cannot be read (not
    // well-formed, not a ListBucketResult, a key that does not decode) fails the whole listing
    // with code 502: never a partial or empty listing in its place.
    // `firstByteTimeout` (0: none) bounds the wait for each page's answer as in GetConditions.
    [[nodiscard]] Result<ListObjectsResult> listObjects(std::string_view prefix, std::string_view delimiter,
                                                        std::chrono::milliseconds firstByteTimeout = {}) const;

    // At most `maxKeys` (1..1000) objects under `prefix` at any depth whose keys sort after
    // `startAfter` ("" for the first page). A walk resumes from any key, so it can be continued
    // after a restart. Unreadable pages fail like listObjects.
    // `firstByteTimeout` (0: none) bounds the wait for the answer as in GetConditions; raising
    // `cancel` abandons the request.
    [[nodiscard]] Result<ListPageResult> listPage(std::string_view prefix, std::string_view startAfter,
                                                  int maxKeys = 1000, std::chrono::milliseconds firstByteTimeout = {},
                                                  const std::atomic<bool>* cancel = nullptr) const;

    // `rangeHeader` such as "bytes=0-1023" is sent only without encryption; an encrypted object is
    // always fetched and opened whole.
    [[nodiscard]] Result<GetObjectResult> getObject(std::string_view key,
                                                    const std::optional<std::string>& rangeHeader = {}) const;
    // Streams the object into `destination` through a temporary file beside it, renamed over it
    // only after the whole body arrived (and, when encrypted, its tag verified). On failure nothing
    // is left behind and an existing destination is untouched.
    //
    // An observer sees the bytes as they arrive, so they can be passed on before the download
    // ends: the last piece reaches it before the file is synced and renamed. It is called only for
    // an answer with a known length (200, or 206 when it takes parts), and a sealed object reaches
    // it only whole, after its tag verified, and only through `written`.
    //
    // A file that cannot take the body (a full or failing disk) never cuts short what the observer
    // was promised: the download goes on without the file, the observer gets the rest through
    // `data`, and the result is a success with `unkept` set. A sealed object's plaintext is then
    // held in memory until its tag verified, up to R2TransferLimits::sealedHeldInMemory; past that
    // the download fails with the file's error, before the observer saw anything. An empty
    // `destination` asks for no file at all: the same, from the first byte. Without an observer
    // taking the body, a file that cannot take it fails the download as before.
    //
    // `conditions` (may be null) make the download conditional on the ETag and bound the wait
    // for the answer's head (see GetConditions); a 304 answer is a success with notModified set.
    [[nodiscard]] Result<GetObjectToFileResult> getObjectToFile(std::string_view key,
                                                                const std::filesystem::path& destination,
                                                                const std::optional<std::string>& rangeHeader = {},
                                                                const DownloadObserver* observer = nullptr,
                                                                const GetConditions* conditions = nullptr) const;
    [[nodiscard]] Result<ObjectHead> headObject(std::string_view key, const std::atomic<bool>* cancel = nullptr) const;
    // Whether any object's key begins with `prefix` (one listing request of at most one key,
    // url-encoded like listObjects; an answer that cannot be read is an error with code 502).
    // `firstByteTimeout` (0: none) bounds the wait for the answer as in GetConditions.
    [[nodiscard]] Result<bool> hasObjectsUnder(std::string_view prefix,
                                               std::chrono::milliseconds firstByteTimeout = {}) const;

    // Stores `data` under `key` and returns the new object's ETag without quotes (empty when the
    // service named none).
    [[nodiscard]] Result<std::string> putObject(std::string_view key, std::span<const std::uint8_t> data,
                                                std::string_view contentType, const PutConditions& conditions = {}) const;
    // Uploads the file's current content, reading it in pieces (parts above the multipart
    // threshold), and returns the new object's ETag without quotes (empty when the service named
    // none). The conditions go with the single PUT, or with the CompleteMultipartUpload of a
    // multipart upload (where the service evaluates them; the parts are then discarded). A
    // condition that does not hold is an error with code 412.
    [[nodiscard]] Result<std::string> putObjectFromFile(std::string_view key, const std::filesystem::path& source,
                                                        std::string_view contentType,
                                                        const PutConditions& conditions = {},
                                                        const UserMetadata& metadata = {}) const;

    [[nodiscard]] Status deleteObject(std::string_view key) const;
    // Server-side copy, then deletion of the source: a move. If the deletion fails, both remain.
    [[nodiscard]] Status moveObject(std::string_view fromKey, std::string_view toKey) const;
    // Server-side copy that keeps the source; objects above the copy-part threshold go in parts.
    [[nodiscard]] Status copyObject(std::string_view fromKey, std::string_view toKey) const;
    // The same for an object whose stored size a listing gave: one request, no HEAD, unless it goes
    // in parts. Returns the copy's ETag ("" when the service named none or it went in parts).
    [[nodiscard]] Result<std::string> copyListedObject(std::string_view fromKey, std::string_view toKey,
                                                       std::int64_t storedSize) const;
    // A server-side copy of the object as it is stored (sealed or not, with its type and every
    // metadata field), with `addMetadata` set on the copy and the names in `dropMetadata` (lower
    // case, without "x-amz-meta-") left off. One HEAD learns what the object carries, then the copy
    // replaces the metadata on the condition that the source is still the object the HEAD saw
    // (x-amz-copy-source-if-match), so the metadata always belongs to the content; a source changed
    // in between is looked at again, twice at most. Objects above the copy-part threshold go in
    // parts. Returns the source's head as copied; a source that is not there is code 404. With
    // `onlyIfEtag`, a source of another ETag is not copied (code 412).
    [[nodiscard]] Result<ObjectHead> copyStoredObject(std::string_view fromKey, std::string_view toKey,
                                                      const UserMetadata& addMetadata,
                                                      const std::vector<std::string>& dropMetadata = {},
                                                      const std::optional<std::string>& onlyIfEtag = {}) const;
    // The bucket's lifecycle configuration (GetBucketLifecycleConfiguration) as the service wrote
    // it; an empty text when the bucket has none.
    [[nodiscard]] Result<std::string> bucketLifecycle() const;
    // Replaces the bucket's lifecycle configuration with `rules`: each expires the objects under
    // its prefix `days` after they were written (PutBucketLifecycleConfiguration). Every rule the
    // bucket had goes: read bucketLifecycle() first.
    struct LifecycleRule {
        std::string id;
        std::string prefix;
        int days = 30;
    };
    [[nodiscard]] Status setBucketLifecycle(const std::vector<LifecycleRule>& rules) const;
    // Deletes many objects, up to 1,000 in one request (DeleteObjects). Keys already gone count as
    // deleted. On failure some may be deleted and some not; the error names one that was not.
    [[nodiscard]] Status deleteObjects(const std::vector<std::string>& keys) const;
    static constexpr std::size_t kDeleteBatch = 1000;
    // Stores the empty folder marker "prefix/" with type "application/x-directory".
    [[nodiscard]] Status createDirectory(std::string_view prefix) const;

    // Whether the service refused a conditional write: `conditions` are then checked with a HEAD
    // right before an unconditional write, which a change made elsewhere in between escapes.
    bool conditionalWritesRefused() const { return conditions_->refused(); }
    // Whether an upload's error is the service refusing the write's conditions themselves (501
    // NotImplemented, or 400 InvalidArgument naming the header), not the object.
    static bool isConditionRefusal(const Error& error);
    // How long a service that slows this client down (429, or 503 SlowDown) asked it to wait: its
    // Retry-After, or a second when it named none. Nothing for any other error. Such an answer is
    // the service's pace, not the bucket being out of reach.
    static std::optional<std::chrono::milliseconds> slowDownDelay(const Error& error);

    // Whether an upload's error is the bucket refusing that object for good (its name, size or
    // metadata): retrying cannot help. Errors of credentials, bucket or service are not.
    static bool isPermanentObjectRefusal(const Error& error);

    // Content type from the file-name extension; pure, callable from anywhere.
    static std::string mimeType(std::string_view keyOrFileName);

    // Encryption is on: new content is sealed (or refused without a key), and listed sizes are
    // those of sealed objects.
    bool isEncrypting() const { return settings_.encryptionEnabled; }
    const R2TransferLimits& limits() const { return limits_; }
    // The fingerprint of the key new content is sealed with ("" while encryption is off or there
    // is no key).
    std::string currentKeyFingerprint() const;
    // Whether the ring holds earlier keys besides the current one: the user made a new key on purpose.
    bool hasEarlierKeys() const { return !settings_.previousEncryptionPassphrases.empty(); }
    // Whether a key of the ring has this fingerprint (false for "").
    bool hasKeyWithFingerprint(std::string_view fingerprint) const;

private:
    struct Call;
    struct UploadSource;
    struct ReadPlan;

    [[nodiscard]] Result<net::TransportResponse> execute(Call& call) const;
    // For a call without body or sink (a listing, a HEAD): a passing 500 or 503 is tried again,
    // twice at most, after a short pause.
    [[nodiscard]] Result<net::TransportResponse> executeRead(Call& call) const;
    std::string bucketPath() const;
    std::string objectPath(std::string_view normalisedKey) const;
    // A request on the bucket itself (`subresource`: "delete", "lifecycle") that carries the XML
    // `document`, with the Content-MD5 that S3 and R2 ask of those.
    Call xmlBucketCall(std::string method, std::string subresource, const std::string& document) const;
    // Both return the stored object's ETag without quotes. upload() sends the conditions to the
    // service, or, once it refused them, checks them itself and writes without them.
    [[nodiscard]] Result<std::string> upload(const std::string& key, const UploadSource& source,
                                             std::string_view contentType, const PutConditions& conditions,
                                             const UserMetadata& metadata) const;
    [[nodiscard]] Result<std::string> uploadOnce(const std::string& key, const UploadSource& source,
                                             std::string_view contentType, const PutConditions& conditions,
                                             const UserMetadata& metadata) const;
    [[nodiscard]] Result<std::string> uploadInParts(const std::string& key, const UploadSource& source,
                                                    std::string_view contentType, std::uint64_t storedSize,
                                                    const PutConditions& conditions, const crypto::CryptoManager* seal,
                                                    const UserMetadata& metadata) const;
    // The key that seals uploads: null while encryption is off.
    [[nodiscard]] Result<const crypto::CryptoManager*> sealingKey() const;
    void addContentHeaders(std::vector<std::pair<std::string, std::string>>& headers,
                           const crypto::CryptoManager* seal, const UserMetadata& metadata) const;
    // Decides from an answer's head how its body is read.
    [[nodiscard]] Result<ReadPlan> planRead(const net::TransportResponse& answer, bool acceptPlaintext = false) const;
    [[nodiscard]] Status copyInParts(const std::string& fromKey, const std::string& toKey,
                                     const ObjectHead& head) const;
    // One CopyObject request; the copy's ETag ("" when the service named none).
    [[nodiscard]] Result<std::string> singleCopy(const std::string& fromKey, const std::string& toKey) const;
    void abortMultipartUpload(const std::string& key, const std::string& uploadId) const;
    // Completes an upload of parts 1..n with these ETags, sending `conditions` along, and returns
    // the object's ETag without quotes. A refusal (an error status, or an error document in a 200
    // answer, which then counts as 500) becomes failure(status, answer).
    [[nodiscard]] Result<std::string> completeMultipartUpload(
        const std::string& path, const std::string& uploadId, const std::vector<std::string>& etags,
        const PutConditions& conditions,
        const std::function<Error(long status, const net::TransportResponse& answer)>& failure) const;

    R2ClientSettings settings_;
    std::shared_ptr<net::HttpTransport> transport_;
    std::shared_ptr<const util::Clock> clock_;  // its wall readings date the requests
    R2TransferLimits limits_;
    RequestSigner signer_;
    std::optional<R2Endpoint> endpoint_;  // absent when the endpoint URL is missing or unusable
    std::unique_ptr<crypto::KeyRing> keys_;
    std::shared_ptr<ConditionalWriteSupport> conditions_;
    fileio::FileSystem& files_;
};

}  // namespace velmora::r2
