#include "core/cache/FileCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/crypto/Sha256.h"
#include "core/util/FileIO.h"
#include "core/util/Log.h"
#include "core/util/Paths.h"

namespace velmora::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileNameBytes = 255 - 5;  // room for the record's suffix
constexpr std::string_view kRecordSuffix = "~meta";
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::uint64_t kAutomaticCeiling = 10'000'000'000ull;  // 10 GB

bool isPlainNameByte(unsigned char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') return true;
    return c == '.' && !first;
}

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::int64_t modifiedNs(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

std::uint64_t folderBytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (it->is_regular_file(entryError)) {
            auto size = it->file_size(entryError);
            if (!entryError) total += size;
        }
    }
    return total;
}

// Copies `source` into a new temporary file in `dir`. Returns its path.
Result<fs::path> copyIntoTemporary(const fs::path& source, const fs::path& dir) {
    auto temp = fileio::createTemporaryFile(dir, std::string(kTemporaryPrefix));
    if (!temp.ok()) return temp.error();
    ::close(temp->fd);
    if (auto copied = fileio::copyFile(source, temp->path); !copied.ok()) {
        ::unlink(temp->path.c_str());
        return copied.error();
    }
    return temp->path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Naming

std::string FileCache::fileNameForKey(std::string_view key) {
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
        if (name.size() > kMaxFileNameBytes) return "~" + crypto::Sha256::hexDigest(key);
    }
    return name;
}

std::optional<std::string> FileCache::keyForFileName(std::string_view name) {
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

std::string FileCache::folderNameForIdentity(std::string_view identity) {
    return "bucket-" + crypto::Sha256::hexDigest(identity).substr(0, 32);
}

// ---------------------------------------------------------------------------------------------
// Construction, identity and limit

FileCache::FileCache(fs::path root, std::uint64_t limit) : root_(std::move(root)), configuredLimit_(limit) {
    paths::ensurePrivateDirectory(root_);
    // The older layout kept files directly in the root, for whatever bucket was configured; they
    // cannot be told apart by bucket, so they go.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
        std::error_code entryError;
        if (!entry.is_directory(entryError)) fs::remove(entry.path(), entryError);
    }
    std::lock_guard lock(mutex_);
    effectiveLimit_ = configuredLimit_ ? configuredLimit_ : automaticLimit(root_);
    // No identity yet: every folder counts as another bucket's until a drive picks one.
    directory_ = root_ / folderNameForIdentity(identity_);
    foreignBytes_ = folderBytes(root_);
}

std::uint64_t FileCache::automaticLimit(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return kAutomaticCeiling;
    auto total = static_cast<std::uint64_t>(info.f_blocks) * static_cast<std::uint64_t>(info.f_frsize);
    return std::min(total / 10, kAutomaticCeiling);
}

void FileCache::useIdentity(const std::string& identity) {
    {
        std::lock_guard lock(mutex_);
        identity_ = identity;
        directory_ = root_ / folderNameForIdentity(identity);
        identityChanged_ = advanceLocked();
        scanLocked();
    }
    evict();
}

fs::path FileCache::directory() const {
    std::lock_guard lock(mutex_);
    return directory_;
}

void FileCache::setLimit(std::uint64_t limit) {
    {
        std::lock_guard lock(mutex_);
        configuredLimit_ = limit;
        effectiveLimit_ = limit ? limit : automaticLimit(root_);
        overLimitLogged_ = false;
    }
    evict();
}

std::uint64_t FileCache::limit() const {
    std::lock_guard lock(mutex_);
    return effectiveLimit_;
}

// Reads the identity's folder into the index: files whose record matches them are kept, anything
// else (no record, a changed file, a file in progress of an earlier run) is removed.
void FileCache::scanLocked() {
    items_.clear();
    usedBytes_ = 0;
    foreignBytes_ = 0;
    paths::ensurePrivateDirectory(directory_);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
        std::error_code entryError;
        if (entry.is_directory(entryError) && entry.path() != directory_) foreignBytes_ += folderBytes(entry.path());
    }
    std::vector<std::pair<std::int64_t, std::string>> byAge;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_, ec)) names.push_back(entry.path().filename().string());
    for (const auto& name : names) {
        std::error_code removeError;
        if (!name.empty() && name.front() == '.') {
            fs::remove_all(directory_ / name, removeError);
            continue;
        }
        if (endsWith(name, kRecordSuffix)) {
            std::string content = name.substr(0, name.size() - kRecordSuffix.size());
            if (std::find(names.begin(), names.end(), content) == names.end()) fs::remove(directory_ / name, removeError);
            continue;
        }
        auto bytes = fileio::readFile(directory_ / (name + std::string(kRecordSuffix)));
        struct stat info {};
        bool valid = bytes.ok() && ::lstat((directory_ / name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
        Item item;
        if (valid) {
            auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
            valid = json.is_object() && json.value("key", std::string()) != "" &&
                    fileNameForKey(json.value("key", std::string())) == name &&
                    json.value("size", std::uint64_t{0}) == static_cast<std::uint64_t>(info.st_size) &&
                    json.value("mtime", std::int64_t{0}) == modifiedNs(info);
            if (valid) {
                item.key = json.value("key", std::string());
                item.size = static_cast<std::uint64_t>(info.st_size);
                item.modifiedNs = modifiedNs(info);
                item.version.etag = json.value("etag", std::string());
                item.version.localSave = json.value("save", std::uint64_t{0});
            }
        }
        if (!valid) {
            fs::remove(directory_ / name, removeError);
            fs::remove(directory_ / (name + std::string(kRecordSuffix)), removeError);
            continue;
        }
        byAge.emplace_back(item.modifiedNs, name);
        usedBytes_ += item.size;
        items_.emplace(name, std::move(item));
    }
    // Until they are used again, older files count as less recently used.
    std::sort(byAge.begin(), byAge.end());
    for (const auto& [age, name] : byAge) items_[name].lastUse = ++useCounter_;
}

// ---------------------------------------------------------------------------------------------
// Stamps

FileCache::Stamp FileCache::stamp() const {
    std::lock_guard lock(mutex_);
    return counter_;
}

FileCache::Stamp FileCache::advanceLocked() { return ++counter_; }

bool FileCache::isCurrentLocked(const std::string& key, Stamp since, bool savesCount) const {
    if (identityChanged_ > since) return false;
    const auto& changes = savesCount ? keyChanged_ : keyRemovedOrMoved_;
    if (auto it = changes.find(key); it != changes.end() && it->second > since) return false;
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
        if (auto it = prefixChanged_.find(key.substr(0, slash + 1)); it != prefixChanged_.end() && it->second > since)
            return false;
    }
    return true;
}

void FileCache::keyChanged(const std::string& key) {
    std::lock_guard lock(mutex_);
    keyChanged_[key] = keyRemovedOrMoved_[key] = advanceLocked();
    dropLocked(fileNameForKey(key));
}

void FileCache::prefixChanged(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    prefixChanged_[prefix] = advanceLocked();
    std::vector<std::string> doomed;
    for (const auto& [name, item] : items_)
        if (startsWith(item.key, prefix)) doomed.push_back(name);
    for (const auto& name : doomed) dropLocked(name);
}

// ---------------------------------------------------------------------------------------------
// Reading

std::optional<FileCache::Opened> FileCache::open(const std::string& key) {
    std::string name = fileNameForKey(key);
    if (name.empty()) return std::nullopt;
    std::unique_lock lock(mutex_);
    if (pendingCommits_.contains(key)) {
        if (auto waiting = hooks_.waiting) {
            lock.unlock();
            waiting(key);
            lock.lock();
        }
        // Bounded: a commit that does not end in time is passed by (the caller downloads again).
        commitEnded_.wait_for(lock, kCommitWait, [&] { return !pendingCommits_.contains(key); });
    }
    auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    int fd = ::open((directory_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != it->second.size || modifiedNs(info) != it->second.modifiedNs) {
        // Gone or changed behind our back: not what was stored.
        if (fd >= 0) ::close(fd);
        dropLocked(name);
        return std::nullopt;
    }
    auto hold = it->second.reader.lock();
    if (!hold) {
        hold = std::make_shared<int>(0);
        it->second.reader = hold;
    }
    it->second.lastUse = ++useCounter_;
    return Opened{CachedFile(fd, it->second.size, std::move(hold)), it->second.version};
}

std::optional<ContentVersion> FileCache::version(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(fileNameForKey(key));
    if (it == items_.end()) return std::nullopt;
    return it->second.version;
}

// ---------------------------------------------------------------------------------------------
// Writing

Result<fs::path> FileCache::createStagingFile() {
    auto folder = directory();
    paths::ensurePrivateDirectory(folder);
    auto temp = fileio::createTemporaryFile(folder, std::string(kTemporaryPrefix));
    if (!temp.ok()) return temp.error();
    ::close(temp->fd);
    return temp->path;
}

void FileCache::discardStaged(const fs::path& staged) { ::unlink(staged.c_str()); }

void FileCache::dropLocked(const std::string& name) {
    if (name.empty()) return;
    ::unlink((directory_ / (name + std::string(kRecordSuffix))).c_str());
    ::unlink((directory_ / name).c_str());
    if (auto it = items_.find(name); it != items_.end()) {
        usedBytes_ -= it->second.size;
        items_.erase(it);
    }
}

Status FileCache::writeRecordLocked(const std::string& name, const Item& item) {
    nlohmann::json json = {{"key", item.key},
                           {"etag", item.version.etag},
                           {"save", item.version.localSave},
                           {"size", item.size},
                           {"mtime", item.modifiedNs}};
    std::string text = json.dump();
    // No flush: a record lost in a crash only costs the file, which is then fetched again.
    auto temp = fileio::createTemporaryFile(directory_, std::string(kTemporaryPrefix));
    if (!temp.ok()) return temp.error();
    Status written = fileio::writeAll(temp->fd, text.data(), text.size());
    ::close(temp->fd);
    if (written.ok() && ::rename(temp->path.c_str(), (directory_ / (name + std::string(kRecordSuffix))).c_str()) != 0)
        written = fileio::errnoError("rename");
    if (!written.ok()) ::unlink(temp->path.c_str());
    return written;
}

// Renames `source` into place as the key's file with its record. On failure the key has no file.
Status FileCache::installLocked(const std::string& key, const fs::path& source, ContentVersion version) {
    std::string name = fileNameForKey(key);
    dropLocked(name);
    ::chmod(source.c_str(), 0600);
    if (::rename(source.c_str(), (directory_ / name).c_str()) != 0) return fileio::errnoError("rename");
    struct stat info {};
    if (::stat((directory_ / name).c_str(), &info) != 0) {
        Error error = fileio::errnoError("stat");
        ::unlink((directory_ / name).c_str());
        return error;
    }
    Item item;
    item.key = key;
    item.size = static_cast<std::uint64_t>(info.st_size);
    item.modifiedNs = modifiedNs(info);
    item.version = std::move(version);
    item.lastUse = ++useCounter_;
    if (auto written = writeRecordLocked(name, item); !written.ok()) {
        ::unlink((directory_ / name).c_str());
        return written;
    }
    usedBytes_ += item.size;
    items_.insert_or_assign(name, std::move(item));
    return {};
}

FileCache::PendingCommit::PendingCommit(FileCache& cache, std::string key) : cache_(cache), key_(std::move(key)) {
    std::lock_guard lock(cache_.mutex_);
    ++cache_.pendingCommits_[key_];
}

FileCache::PendingCommit::~PendingCommit() {
    {
        std::lock_guard lock(cache_.mutex_);
        auto it = cache_.pendingCommits_.find(key_);
        if (it != cache_.pendingCommits_.end() && --it->second <= 0) cache_.pendingCommits_.erase(it);
    }
    cache_.commitEnded_.notify_all();
}

void FileCache::setCommitHooks(CommitHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

bool FileCache::commitDownload(const std::string& key, const fs::path& staged, ContentVersion version, Stamp since) {
    std::function<void(const std::string&)> committing;
    {
        std::lock_guard lock(mutex_);
        committing = hooks_.committing;
    }
    if (committing) committing(key);
    bool installed = false;
    {
        std::lock_guard lock(mutex_);
        struct stat info {};
        bool fits = ::stat(staged.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) <= effectiveLimit_;
        bool sameFolder = staged.parent_path() == directory_;
        if (!key.empty() && fits && sameFolder && isCurrentLocked(key, since))
            installed = installLocked(key, staged, std::move(version)).ok();
    }
    if (!installed) ::unlink(staged.c_str());
    if (installed) evict();
    return installed;
}

Status FileCache::adoptSave(const std::string& key, const fs::path& source, std::uint64_t localSave, Stamp since) {
    if (key.empty()) return Error{"VelmoraCache", 1, "no cache file for the bucket root"};
    // When the bytes cannot be cached, what the cache holds of an older state must not answer for
    // the key either; a newer save's file stays.
    auto abandon = [&](Error error) -> Status {
        std::lock_guard lock(mutex_);
        if (newestSave_[key] <= localSave) {
            keyChanged_[key] = advanceLocked();
            dropLocked(fileNameForKey(key));
        }
        return error;
    };
    auto folder = directory();
    // A hard link shares the journaled bytes; another file system needs a copy.
    auto temp = fileio::createTemporaryFile(folder, std::string(kTemporaryPrefix));
    if (!temp.ok()) return abandon(temp.error());
    ::close(temp->fd);
    ::unlink(temp->path.c_str());
    fs::path staged = temp->path;
    std::error_code ec;
    fs::create_hard_link(source, staged, ec);
    if (ec) {
        auto copy = copyIntoTemporary(source, folder);
        if (!copy.ok()) return abandon(copy.error());
        staged = *copy;
    }
    Status installed;
    {
        std::lock_guard lock(mutex_);
        auto& newest = newestSave_[key];
        if (newest > localSave) {
            installed = Error{"VelmoraCache", 3, "a newer save of the key is cached"};
        } else if (!isCurrentLocked(key, since, false)) {
            installed = Error{"VelmoraCache", 4, "the key was deleted or moved meanwhile"};
        } else {
            newest = localSave;
            keyChanged_[key] = advanceLocked();
            installed = staged.parent_path() == directory_ ? installLocked(key, staged, ContentVersion{"", localSave})
                                                           : Error{"VelmoraCache", 2, "the bucket changed"};
        }
    }
    if (!installed.ok()) {
        ::unlink(staged.c_str());
        return installed;
    }
    evict();
    return {};
}

void FileCache::saveUploaded(const std::string& key, std::uint64_t localSave, const std::string& etag) {
    std::lock_guard lock(mutex_);
    std::string name = fileNameForKey(key);
    auto it = items_.find(name);
    if (it == items_.end() || it->second.version.localSave != localSave) return;
    it->second.version.etag = etag;
    if (!writeRecordLocked(name, it->second).ok()) dropLocked(name);
}

void FileCache::contentRewritten(const std::string& key, const std::string& fromEtag, const std::string& toEtag) {
    std::lock_guard lock(mutex_);
    std::string name = fileNameForKey(key);
    auto it = items_.find(name);
    if (it == items_.end() || fromEtag.empty() || it->second.version.etag != fromEtag) return;
    it->second.version.etag = toEtag;
    if (!writeRecordLocked(name, it->second).ok()) dropLocked(name);
}

void FileCache::forgetSave(const std::string& key, std::uint64_t localSave) {
    std::lock_guard lock(mutex_);
    std::string name = fileNameForKey(key);
    auto it = items_.find(name);
    if (it != items_.end() && it->second.version.localSave == localSave) dropLocked(name);
}

void FileCache::move(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    keyChanged_[from] = keyRemovedOrMoved_[from] = advanceLocked();
    keyChanged_[to] = keyRemovedOrMoved_[to] = advanceLocked();
    std::string fromName = fileNameForKey(from);
    std::string toName = fileNameForKey(to);
    auto it = items_.find(fromName);
    if (it == items_.end() || toName.empty()) {
        dropLocked(fromName);
        dropLocked(toName);
        return;
    }
    ContentVersion version = it->second.version;
    fs::path moving = directory_ / (".move-" + fromName);
    ::unlink((directory_ / (fromName + std::string(kRecordSuffix))).c_str());
    bool renamed = ::rename((directory_ / fromName).c_str(), moving.c_str()) == 0;
    usedBytes_ -= it->second.size;
    items_.erase(it);
    if (!renamed || !installLocked(to, moving, version).ok()) {
        ::unlink(moving.c_str());
        dropLocked(toName);
    }
}

// ---------------------------------------------------------------------------------------------
// Size

std::uint64_t FileCache::totalBytes() const {
    std::lock_guard lock(mutex_);
    return usedBytes_ + foreignBytes_;
}

bool FileCache::overLimit() const {
    std::lock_guard lock(mutex_);
    return overLimit_;
}

void FileCache::setPinPredicate(PinPredicate isPinned) {
    std::lock_guard lock(mutex_);
    isPinned_ = std::move(isPinned);
}

// Gets the cache below its limit: other buckets' files first (nothing serves them now), then the
// least recently used files that are neither pinned nor being read.
void FileCache::evict() {
    PinPredicate isPinned;
    std::vector<std::pair<std::uint64_t, std::string>> candidates;
    {
        std::lock_guard lock(mutex_);
        if (usedBytes_ + foreignBytes_ <= effectiveLimit_) {
            overLimit_ = false;
            return;
        }
        if (foreignBytes_ > 0) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(root_, ec)) {
                std::error_code entryError;
                if (entry.is_directory(entryError) && entry.path() != directory_) fs::remove_all(entry.path(), entryError);
            }
            foreignBytes_ = 0;
            if (usedBytes_ <= effectiveLimit_) return;
        }
        isPinned = isPinned_;
        for (const auto& [name, item] : items_)
            if (item.reader.expired()) candidates.emplace_back(item.lastUse, name);
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [lastUse, name] : candidates) {
        std::string key;
        {
            std::lock_guard lock(mutex_);
            auto it = items_.find(name);
            if (it == items_.end()) continue;
            key = it->second.key;
        }
        if (isPinned && isPinned(key)) continue;
        std::lock_guard lock(mutex_);
        if (usedBytes_ <= effectiveLimit_) {
            overLimit_ = false;
            return;
        }
        auto it = items_.find(name);
        if (it == items_.end() || it->second.lastUse != lastUse || !it->second.reader.expired()) continue;
        dropLocked(name);
    }
    std::lock_guard lock(mutex_);
    overLimit_ = usedBytes_ > effectiveLimit_;
    if (overLimit_ && !overLimitLogged_) {
        overLimitLogged_ = true;
        log::line("The file cache is over its limit of " + std::to_string(effectiveLimit_) +
                  " bytes: what is left is waiting for upload or open");
    } else if (!overLimit_) {
        overLimitLogged_ = false;
    }
}

void FileCache::clearAll() {
    PinPredicate isPinned;
    std::vector<std::pair<std::string, std::string>> entries;
    {
        std::lock_guard lock(mutex_);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root_, ec)) {
            std::error_code entryError;
            if (entry.is_directory(entryError) && entry.path() != directory_) fs::remove_all(entry.path(), entryError);
        }
        foreignBytes_ = 0;
        isPinned = isPinned_;
        for (const auto& [name, item] : items_) entries.emplace_back(name, item.key);
    }
    for (const auto& [name, key] : entries) {
        if (isPinned && isPinned(key)) continue;
        std::lock_guard lock(mutex_);
        dropLocked(name);
    }
    std::lock_guard lock(mutex_);
    overLimit_ = usedBytes_ > effectiveLimit_;
}

}  // namespace velmora::cache
