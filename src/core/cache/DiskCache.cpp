/*
 * Keeps bucket objects as files in one flat folder and folder listings in memory. A key becomes a
 * file name by escaping or, when that grows too long, by a digest with a companion file that holds
 * the key. New contents are staged under a temporary name in the same folder and renamed into
 * place, so a reader opens either the old file or the new one. mutex_ guards the listings, their
 * invalidation counts and the pin predicate, and is held while entries are installed or removed;
 * reading files takes no lock.
 */
#include "core/cache/DiskCache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "core/util/FileIO.h"
#include "core/util/Paths.h"

namespace velmora::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileNameBytes = 255;  // NAME_MAX of the common file systems
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::string_view kCompanionSuffix = ".key";
constexpr char kDigestMark = '~';
// The mark plus the 64 hex digits of a SHA-256 digest. Escaped names never contain the mark
// itself, so the two kinds of name cannot collide.
constexpr std::size_t kDigestNameLength = 1 + 64;

Error cacheError(std::string description) {
    return Error{"VelmoraCache", 1, std::move(description)};
}

Error filesystemError(const char* operation, const std::error_code& ec) {
    return Error{"POSIX", ec.value(), std::string(operation) + ": " + ec.message()};
}

// Upper-case letters are not plain: "A" becomes "%41", so keys that differ only in case get names
// that differ in more than case. A dot is plain except in first place, which keeps leading dots
// free for temporary files.
bool isPlainNameByte(unsigned char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') return true;
    return c == '.' && !first;
}

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Any leading dot counts, which is wider than kTemporaryPrefix. No cached key is caught by it,
// because a key's own leading dot is stored as "%2E".
bool isTemporaryName(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

bool isDigestName(std::string_view name) {
    return name.size() == kDigestNameLength && name.front() == kDigestMark;
}

bool isCompanionName(std::string_view name) {
    return name.size() == kDigestNameLength + kCompanionSuffix.size() && name.front() == kDigestMark &&
           name.substr(kDigestNameLength) == kCompanionSuffix;
}

std::string sha256Hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

std::optional<std::string> readSmallFile(const fs::path& path) {
    auto bytes = fileio::readFile(path);
    if (!bytes.ok()) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Entry names directly in `dir`; absent when the folder cannot be listed.
std::optional<std::vector<std::string>> entryNames(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check and the error has to be caught here.
    if (ec) return std::nullopt;
    return names;
}

// Copies `source` into a new temporary file in `dir`, flushed to disk. Returns its path.
Result<fs::path> copyIntoTemporary(const fs::path& source, const fs::path& dir) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fileio::errnoError("open");
    auto temp = fileio::createTemporaryFile(dir, std::string(kTemporaryPrefix));
    if (!temp.ok()) {
        ::close(in);
        return temp.error();
    }
    // Callers build the error before calling this, so the closes and the unlink cannot overwrite
    // the errno it was made from.
    auto fail = [&](Error e) -> Result<fs::path> {
        ::close(in);
        ::close(temp->fd);
        ::unlink(temp->path.c_str());
        return e;
    };
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fileio::errnoError("read"));
        }
        if (n == 0) break;
        if (auto w = fileio::writeAll(temp->fd, buffer.data(), static_cast<std::size_t>(n)); !w.ok())
            return fail(w.error());
    }
    // Flushed before the path is handed on, so that the later rename does not install a file whose
    // bytes have not been written out.
    if (::fsync(temp->fd) != 0) return fail(fileio::errnoError("fsync"));
    ::close(in);
    ::close(temp->fd);
    return temp->path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and naming

DiskCache::DiskCache() : DiskCache(paths::cacheDirectory()) {}

DiskCache::DiskCache(fs::path directory, Clock clock) : directory_(std::move(directory)), clock_(std::move(clock)) {
    paths::ensurePrivateDirectory(directory_);
    // Temporary files of an earlier run were never completed; nothing else can own them now.
    if (auto names = entryNames(directory_)) {
        std::error_code ec;
        for (const auto& name : *names)
            if (isTemporaryName(name)) fs::remove_all(directory_ / name, ec);
    }
}

// Each byte that is not plain becomes "%" and two upper-case hex digits, so "a/B" is stored as
// "a%2F%42" and the folder stays flat. The limit applies to the escaped length: 85 slashes give
// 255 bytes and still fit, 86 would give 258 and switch to the digest form. The empty key has no
// file, which callers must check for.
std::string DiskCache::fileNameForKey(std::string_view key) {
    if (key.empty()) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    name.reserve(key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto c = static_cast<unsigned char>(key[i]);
        if (isPlainNameByte(c, i == 0)) {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 0x0F];
        }
        if (name.size() > kMaxFileNameBytes) return kDigestMark + sha256Hex(key);
    }
    return name;
}

// Reverses the escaping only. Digest names give no key here, as their mark is not a plain byte.
// Cut-off escapes such as "%4", lower-case hex digits and needless escapes such as "%61" for "a"
// are refused, so an accepted name is the one fileNameForKey() would produce.
std::optional<std::string> DiskCache::keyForFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxFileNameBytes) return std::nullopt;
    std::string key;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c == '%') {
            if (i + 2 >= name.size()) return std::nullopt;
            int hi = upperHexValue(name[i + 1]);
            int lo = upperHexValue(name[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            auto decoded = static_cast<unsigned char>(hi * 16 + lo);
            // Only the canonical form: a byte that stands for itself is never escaped.
            if (isPlainNameByte(decoded, i == 0)) return std::nullopt;
            key += static_cast<char>(decoded);
            i += 2;
        } else if (isPlainNameByte(c, i == 0)) {
            key += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
    }
    return key;
}

// Units step by 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1610612736 gives "1.50 GB". The
// unit is chosen before rounding, so one byte less than a megabyte shows as "1024.0 KB".
std::string DiskCache::formatSize(std::int64_t bytes) {
    if (bytes <= 1023) return std::to_string(bytes) + " B";
    double value;
    const char* unit;
    int precision = 1;
    if (bytes < (std::int64_t{1} << 20)) {
        value = static_cast<double>(bytes) / 1024.0;
        unit = " KB";
    } else if (bytes < (std::int64_t{1} << 30)) {
        value = static_cast<double>(bytes) / 1048576.0;
        unit = " MB";
    } else {
        value = static_cast<double>(bytes) / 1073741824.0;
        unit = " GB";
        precision = 2;
    }
    // to_chars ignores the process locale, so the separator stays "." under any user setting.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    return std::string(buffer, result.ptr) + unit;
}

std::chrono::steady_clock::time_point DiskCache::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void DiskCache::ensureDirectory() const {
    // The system may clear the caches folder while we run; recreate it rather than stop caching.
    std::error_code ec;
    if (!fs::is_directory(directory_, ec)) paths::ensurePrivateDirectory(directory_);
}

// ---------------------------------------------------------------------------------------------
// Listings

std::optional<DiskCache::Listing> DiskCache::getCachedListing(const std::string& prefix) const {
    auto current = now();
    std::lock_guard lock(mutex_);
    auto it = listings_.find(prefix);
    // An expired listing counts as absent but stays in the map until it is replaced or
    // invalidated.
    if (it == listings_.end() || !(it->second.expiry > current)) return std::nullopt;
    return it->second.listing;
}

void DiskCache::setCachedListing(const std::string& prefix, std::vector<r2::S3ObjectItem> items,
                                 std::vector<std::string> folders) {
    ListingEntry entry{Listing{std::move(items), std::move(folders)}, now() + kListingLifetime};
    std::lock_guard lock(mutex_);
    listings_.insert_or_assign(prefix, std::move(entry));
}

// Guards against storing a listing that went stale while it was being fetched. The caller takes
// listingMark() before asking the bucket and passes it in here. If the mark was {0, 0} and the
// prefix was invalidated meanwhile, the counts are now {0, 1}, and the listing is dropped with
// false.
bool DiskCache::setCachedListingIfCurrent(const std::string& prefix, std::vector<r2::S3ObjectItem> items,
                                          std::vector<std::string> folders, ListingMark mark) {
    ListingEntry entry{Listing{std::move(items), std::move(folders)}, now() + kListingLifetime};
    std::lock_guard lock(mutex_);
    auto it = listingInvalidated_.find(prefix);
    if (mark != ListingMark{allListingsInvalidated_, it == listingInvalidated_.end() ? 0 : it->second}) return false;
    listings_.insert_or_assign(prefix, std::move(entry));
    return true;
}

DiskCache::ListingMark DiskCache::listingMark(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    auto it = listingInvalidated_.find(prefix);
    return {allListingsInvalidated_, it == listingInvalidated_.end() ? 0 : it->second};
}

void DiskCache::invalidateListing(const std::optional<std::string>& prefix) {
    std::lock_guard lock(mutex_);
    if (prefix) {
        ++listingInvalidated_[*prefix];
        listings_.erase(*prefix);
    } else {
        // A new count for everything; the per-prefix counts start over.
        ++allListingsInvalidated_;
        // Older marks still fail to match, because the first count has moved on: {0, 3} differs
        // from the {1, 0} a prefix has after this.
        listingInvalidated_.clear();
        listings_.clear();
    }
}

// Walks from the key up to the root and drops the listing of each folder on the way. For
// "a/b/c.txt" these are "a/b/", "a/" and the root's empty prefix. A key that ends in a slash, such
// as "a/b/", also drops its own listing, since the first search starts at its last character.
void DiskCache::invalidateListingsShowing(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (std::size_t end = key.size(); end != std::string::npos;) {
        std::size_t slash = end == 0 ? std::string::npos : key.rfind('/', end - 1);
        std::string prefix = slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
        // Counted even when no listing is cached, so that one being fetched right now is refused
        // when it arrives.
        ++listingInvalidated_[prefix];
        listings_.erase(prefix);
        if (prefix.empty()) break;
        end = slash;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading files

std::optional<CachedFile> DiskCache::openCachedFile(const std::string& key) const {
    std::string name = fileNameForKey(key);
    if (name.empty()) return std::nullopt;
    int fd = ::open((directory_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // Size and type are read from the open descriptor, not the path, so they describe this very
    // file even if a rename replaces the entry meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return CachedFile(fd, static_cast<std::uint64_t>(info.st_size));
}

std::optional<std::vector<std::uint8_t>> DiskCache::getCachedFile(const std::string& key) const {
    auto file = openCachedFile(key);
    if (!file) return std::nullopt;
    // An empty cached file yields an empty vector, which is a hit and differs from an absent
    // result.
    std::vector<std::uint8_t> bytes(file->size());
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pread(file->fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // an error, or the file shrank under us
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::optional<std::uint64_t> DiskCache::cachedFileSize(const std::string& key) const {
    std::string name = fileNameForKey(key);
    if (name.empty()) return std::nullopt;
    struct stat info {};
    if (::stat((directory_ / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<fs::path> DiskCache::cachedFilePath(const std::string& key) const {
    std::string name = fileNameForKey(key);
    if (name.empty()) return std::nullopt;
    fs::path path = directory_ / name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

// ---------------------------------------------------------------------------------------------
// Writing files

Status DiskCache::installLocked(const std::string& key, const std::string& name, const fs::path& source) {
    if (isDigestName(name)) {
        fs::path companion = directory_ / (name + std::string(kCompanionSuffix));
        std::error_code ec;
        if (!fs::exists(companion, ec)) {
            if (auto s = fileio::writeFileAtomically(companion, key.data(), key.size()); !s.ok()) return s;
        }
    }
    if (::rename(source.c_str(), (directory_ / name).c_str()) != 0) return fileio::errnoError("rename");
    return {};
}

Status DiskCache::saveCachedFile(const std::string& key, std::span<const std::uint8_t> bytes) {
    std::string name = fileNameForKey(key);
    if (name.empty()) return cacheError("no cache file for the empty key");
    ensureDirectory();
    auto temp = fileio::createTemporaryFile(directory_, std::string(kTemporaryPrefix));
    if (!temp.ok()) return temp.error();
    Status written = fileio::writeAll(temp->fd, bytes.data(), bytes.size());
    if (written.ok() && ::fsync(temp->fd) != 0) written = fileio::errnoError("fsync");
    ::close(temp->fd);
    // Nothing under the key's own name has changed yet, so after a failed write or flush the
    // earlier cached bytes remain.
    if (!written.ok()) {
        discardStaged(temp->path);
        return written;
    }
    return commitStaged(key, temp->path);
}

Status DiskCache::adoptFile(const std::string& key, const fs::path& source) {
    std::string name = fileNameForKey(key);
    if (name.empty()) return cacheError("no cache file for the empty key");
    ensureDirectory();
    ::chmod(source.c_str(), 0600);
    {
        std::lock_guard lock(mutex_);
        Status moved = installLocked(key, name, source);
        // EXDEV means the source lies on another file system, where a rename cannot reach; success
        // and other errors end here. The lock is released before the copy, which can take long,
        // and commitStaged() takes it again.
        if (moved.ok() || moved.error().code != EXDEV) return moved;
    }
    // Another file system: copy into the cache folder first, then take it over by a rename.
    auto copy = copyIntoTemporary(source, directory_);
    if (!copy.ok()) return copy.error();
    // The source is unlinked only after its copy is installed, so a failure leaves it where it
    // was.
    if (auto s = commitStaged(key, *copy); !s.ok()) return s;
    ::unlink(source.c_str());
    return {};
}

// Only the path is handed out. The caller fills the file and finishes with commitStaged() or
// discardStaged(). Because it lies in the cache folder, it can be renamed into place without a
// copy.
Result<fs::path> DiskCache::createStagingFile() {
    ensureDirectory();
    auto temp = fileio::createTemporaryFile(directory_, std::string(kTemporaryPrefix));
    if (!temp.ok()) return temp.error();
    ::close(temp->fd);
    return temp->path;
}

// Uses up the staged file either way: it is renamed into place or, on failure, deleted. Unlike
// adoptFile() it has no copying fallback, so the file must be on the cache's file system.
Status DiskCache::commitStaged(const std::string& key, const fs::path& stagedPath) {
    std::string name = fileNameForKey(key);
    if (name.empty()) {
        discardStaged(stagedPath);
        return cacheError("no cache file for the empty key");
    }
    ::chmod(stagedPath.c_str(), 0600);
    Status installed;
    {
        std::lock_guard lock(mutex_);
        installed = installLocked(key, name, stagedPath);
    }
    if (!installed.ok()) discardStaged(stagedPath);
    return installed;
}

void DiskCache::discardStaged(const fs::path& stagedPath) {
    ::unlink(stagedPath.c_str());
}

// ---------------------------------------------------------------------------------------------
// Removing and moving files

Status DiskCache::removeLocked(const std::string& name) {
    std::error_code ec;
    fs::remove_all(directory_ / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return filesystemError("remove", ec);
    if (isDigestName(name)) {
        fs::remove(directory_ / (name + std::string(kCompanionSuffix)), ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return filesystemError("remove", ec);
    }
    return {};
}

Status DiskCache::removeCachedFile(const std::string& key) {
    std::string name = fileNameForKey(key);
    if (name.empty()) return {};
    std::lock_guard lock(mutex_);
    return removeLocked(name);
}

Status DiskCache::moveCachedFile(const std::string& from, const std::string& to) {
    std::string fromName = fileNameForKey(from);
    std::string toName = fileNameForKey(to);
    if (fromName == toName) return {};
    if (toName.empty()) {
        std::lock_guard lock(mutex_);
        (void)removeLocked(fromName);
        return cacheError("no cache file for the empty key");
    }
    std::lock_guard lock(mutex_);
    struct stat info {};
    // With no source file to move, the destination is removed instead: its bytes belong to the
    // content from before the move and must not be served as the new one.
    if (fromName.empty() || ::lstat((directory_ / fromName).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return removeLocked(toName);
    if (auto s = installLocked(to, toName, directory_ / fromName); !s.ok()) {
        // Never leave the destination's earlier bytes answering for it.
        (void)removeLocked(toName);
        (void)removeLocked(fromName);
        return s;
    }
    // The rename took only the file along; the companion of the old name would otherwise stay
    // behind.
    if (isDigestName(fromName)) ::unlink((directory_ / (fromName + std::string(kCompanionSuffix))).c_str());
    return {};
}

// A digest cannot be turned back into its key, so the key comes from the companion. A companion
// file yields the same key as the file it belongs to, which lets clearAllCache() keep or drop the
// pair alike.
std::optional<std::string> DiskCache::keyOfEntry(const std::string& name) const {
    if (isTemporaryName(name)) return std::nullopt;
    if (isCompanionName(name)) return readSmallFile(directory_ / name);
    if (isDigestName(name)) return readSmallFile(directory_ / (name + std::string(kCompanionSuffix)));
    return keyForFileName(name);
}

Status DiskCache::removeCachedFilesWithPrefix(const std::string& prefix) {
    auto names = entryNames(directory_);
    if (!names) {
        std::error_code ec;
        if (!fs::exists(directory_, ec)) return {};  // nothing cached at all
        return cacheError("cannot list the cache folder");
    }
    Status result;
    for (const auto& name : *names) {
        if (isCompanionName(name)) continue;  // removed with its file
        auto key = keyOfEntry(name);
        // "a/" selects "a/b" but not "ab", and an empty prefix selects every entry whose key can
        // be told.
        if (!key || key->compare(0, prefix.size(), prefix) != 0) continue;
        std::lock_guard lock(mutex_);
        // One failed removal does not stop the rest; the first error is the one returned.
        if (auto s = removeLocked(name); !s.ok() && result.ok()) result = s;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The whole cache

std::string DiskCache::currentCacheSizeFormatted() const {
    std::error_code ec;
    fs::directory_iterator it(directory_, ec);
    if (ec) return "0 KB";
    std::int64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return "0 KB";
        std::error_code entryError;
        if (!it->is_regular_file(entryError)) continue;
        auto size = it->file_size(entryError);
        if (!entryError) total += static_cast<std::int64_t>(size);
    }
    if (ec) return "0 KB";
    return formatSize(total);
}

void DiskCache::clearAllCache() {
    PinPredicate isPinned;
    {
        std::lock_guard lock(mutex_);
        listings_.clear();
        // Copied out so that the predicate runs later without mutex_ held; it can then call back
        // into this cache without a deadlock.
        isPinned = isPinned_;
    }
    auto names = entryNames(directory_);
    if (!names) return;
    for (const auto& name : *names) {
        if (isTemporaryName(name)) continue;  // a save or download in progress
        if (isPinned) {
            auto key = keyOfEntry(name);
            // An entry whose key cannot be told is not protected by a pin and is removed.
            if (key && isPinned(*key)) continue;
        }
        // Locked anew for each entry, so saves and listing lookups can get in between during a
        // long clear.
        std::lock_guard lock(mutex_);
        std::error_code ec;
        fs::remove_all(directory_ / name, ec);
    }
}

void DiskCache::setPinPredicate(PinPredicate isPinned) {
    std::lock_guard lock(mutex_);
    isPinned_ = std::move(isPinned);
}

}  // namespace velmora::cache
