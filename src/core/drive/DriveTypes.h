#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Error.h"
#include "core/cache/CachedFile.h"
#include "core/cache/ListingCache.h"
#include "core/drive/Reencryption.h"

// The vocabulary of the drive's state, shared by its parts and by the doors into it (the WebDAV
// handlers, the bridge).

namespace velmora::drive {

// Errors of the drive's state, coded by the HTTP status that tells a client what happened.
inline constexpr const char* kDriveErrorDomain = "VelmoraDrive";
enum DriveErrorCode : long {
    kBadPath = 400,
    kForbidden = 403,
    kNotFound = 404,
    kMethodNotAllowed = 405,  // MKCOL of something that exists
    kConflict = 409,          // the parent folder is missing
    kPreconditionFailed = 412,
    kFailed = 500,               // this computer could not do it (the disk, the journal)
    kLocked = 423,               // another move or delete of the same file or folder is under way
    kBucketError = 502,          // the bucket refused or failed the request
    kUnavailable = 503,          // the bucket could not be reached: nothing was changed
    kInsufficientStorage = 507,  // this computer's disk is full
};
Error driveError(long code, std::string description);

// What sealing adds to a file's content in the bucket (the nonce and the tag): listings give
// stored sizes.
inline constexpr std::int64_t kEncryptionOverhead = 28;

// User metadata naming the version an object replaced when it was sealed again with another key.
inline constexpr const char* kReencryptedFromMetadata = "reencrypted-from";
// User metadata naming the save that wrote an object (upload::UploadJob::saveTag).
inline constexpr const char* kSaveMetadata = "velmora-save";
// User metadata holding a file's modification time, as other tools that write to buckets keep it:
// seconds since the epoch with nine decimals ("1700000000.123456789").
inline constexpr const char* kModifiedTimeMetadata = "mtime";
std::string modifiedTimeMetadataValue(std::chrono::system_clock::time_point when);

// The hidden object of a folder that holds the properties clients set on its entries (PROPPATCH):
// JSON {entry name: {"{namespace}name": XML value}}, a file by its name, a sub-folder by its name
// and "/", the root itself by "". Never listed, read or written as a file; moved, copied and
// deleted with its folder. Sealed like content on an encrypted drive.
inline constexpr const char* kPropertiesName = ".velmora-properties";
// Whether the last segment of `path` is kPropertiesName.
bool isPropertiesKey(const std::string& path);

// The drive's safety net in the bucket: what a delete removes, and what a save replaces of another
// device's or an earlier run's, is kept under this folder of the root (see SafetyNet). Nothing
// under it is ever listed, read, written, moved or deleted as a file of the drive; the name alone
// (a file ".velmora" at the root) is kept for it too.
inline constexpr const char* kSafetyNetFolder = ".velmora";
// Whether `path` is kSafetyNetFolder or lies under it.
bool isSafetyNetKey(std::string_view path);
// Whether `path` is one of the drive's own objects, never a file or folder of the user's: a
// properties object or anything of the safety net.
inline bool isDriveOwnKey(const std::string& path) { return isPropertiesKey(path) || isSafetyNetKey(path); }

// The properties of one entry, by name in Clark notation ("{ns}name"), each an XML fragment.
using PropertyMap = std::map<std::string, std::string>;

// The modification time a program gave a file (a copy or an unpacked archive keeps its files'
// times), kept as a property of the file. It stands until the file's content changes: a save
// drops it, and the file's time is then the save's.
inline constexpr const char* kModifiedProperty = "{urn:velmora}modified";
// The property's value: seconds and nanoseconds since the epoch in an XML fragment.
std::string modifiedPropertyValue(std::chrono::system_clock::time_point when);
// The time in a value made by modifiedPropertyValue(); nothing for anything else.
std::optional<std::chrono::system_clock::time_point> parseModifiedProperty(const std::string& value);

// What a path names.
struct Entry {
    enum class Kind { missing, file, folder };
    Kind kind = Kind::missing;
    cache::ListedFile file;    // a file: its key, stored size, time and ETag ("" for a pending save)
    std::string folderPrefix;  // a folder: its prefix, ending in "/"
    bool local = false;        // answered from this computer (a pending save, or offline from the cache)
};

// What a read found.
struct ReadResult {
    enum class Kind {
        local,     // `file` holds the content (a pending save, a current cached copy, or a finished download)
        streamed,  // the observer was given the whole body as it arrived
        missing,
    };
    Kind kind = Kind::missing;
    std::optional<cache::CachedFile> file;
    std::string contentType;
    bool partial = false;                     // `file` is the range asked for, not the whole object
    std::optional<std::string> contentRange;  // of a partial answer
    std::string etag;  // of a `local` result from the bucket or the cache: the version served
};

// A file's size and type without its content (HEAD). Whole files are typed by their names, however
// they are answered.
struct HeadResult {
    bool found = false;
    std::uint64_t size = 0;  // content bytes
    std::string contentType;
    std::string etag;  // the version found (empty for a pending save)
    std::optional<std::chrono::system_clock::time_point> lastModified;  // the bucket's time, when asked
};

// The drive's own account of itself, for status lines.
struct DriveReport {
    bool offline = false;                                       // the bucket could not be reached lately
    std::chrono::system_clock::time_point offlineSince{};       // since when (while offline)
    std::vector<std::string> conflictCopies;                    // newest last
    std::map<std::string, std::size_t> waitingForOtherBuckets;  // journaled saves, by bucket name
    std::optional<std::string> lastProblem;                     // one line, the latest
    std::optional<std::string> lastError;  // the latest failure as cause and fix, until that kind of request works
    bool cacheOverLimit = false;
    // The service refused conditional writes: versions are checked just before each write instead
    // (r2::ConditionalWriteSupport::kStatusLine).
    bool writesUnchecked = false;
    std::size_t couldNotUpload = 0;     // saves the bucket refused for good, kept as local files
    std::string couldNotUploadFolder;   // where they are kept (when there are any)
    std::size_t filesWithoutKey = 0;    // files no key at hand opens (or damaged), since the drive started
    std::size_t filesNotEncrypted = 0;  // files refused because they are stored unencrypted while encryption is on
    std::optional<ReencryptionProgress> reencryption;  // while the bucket is being sealed with the current key
    // The keys open none of the bucket's sealed files: nothing is written, saves wait
    // (KeyCheck::kRefusedLine).
    bool keyRefused = false;
    // What the safety net (Recently Deleted and earlier versions) holds in the bucket, as its last
    // walk counted it plus what this drive kept since; not counted yet while `safetyNetCounted` is
    // false. Off (keepDeletedDays 0) when `safetyNetDays` is 0.
    int safetyNetDays = 0;
    bool safetyNetCounted = false;
    std::uint64_t safetyNetObjects = 0;
    std::uint64_t safetyNetBytes = 0;

    friend bool operator==(const DriveReport&, const DriveReport&) = default;
};

// Helpers on clean keys ("a/b/c.txt", folders "a/b/"), shared by the drive state's parts.
namespace keys {
inline bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}
// The folder prefix that holds `path`: "a/b/c" -> "a/b/", "a/b/" -> "a/", "x" -> "".
inline std::string parentPrefix(const std::string& path) {
    std::string trimmed = path;
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? std::string() : trimmed.substr(0, slash + 1);
}
// "a/b" and "a/b/" -> "a/b/".
inline std::string folderPrefixOf(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + "/";
}
}  // namespace keys

}  // namespace velmora::drive
