/*
 * Keeps file contents on disk in one folder per identity under a root, within a byte limit. A
 * content file counts only with its matching "~meta" record; items_ indexes the served folder and
 * is rebuilt by scanLocked() when useIdentity() switches. A download takes stamp(), fills a
 * staging file and ends in commitDownload(), local saves enter through adoptSave(), and both
 * finish in installLocked(). Changes advance one counter, so work begun before a conflicting
 * change is refused. Methods ending in "Locked" need mutex_ held; pin predicates and commit hooks
 * run without it, so evict() checks its candidates again after asking them.
 */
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

// A content name may have 250 bytes, so that with the 5 bytes of "~meta" the record's name still
// fits in 255.
constexpr std::size_t kMaxFileNameBytes = 255 - 5;  // room for the record's suffix
// An escaped name never contains "~" (it becomes "%7E"), and a digest name has it only in front,
// so no content file can be mistaken for a record.
constexpr std::string_view kRecordSuffix = "~meta";
// No key's file name begins with ".", because a leading dot is escaped as "%2E". That lets
// scanLocked() treat every dot name as a leftover.
constexpr std::string_view kTemporaryPrefix = ".tmp-";
constexpr std::uint64_t kAutomaticCeiling = 10'000'000'000ull;  // 10 GB

// Upper-case letters do not count as plain, so "A" becomes "%41" and cannot collide with "a" on a
// case-insensitive file system.
bool isPlainNameByte(unsigned char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') return true;
    return c == '.' && !first;
}

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Copies `source` into a new temporary file in `dir`. Returns its path.
Result<fs::path> copyIntoTemporary(fileio::FileSystem& files, const fs::path& source, const fs::path& dir) {
    // The temporary file is created first to reserve a unique name; its descriptor is closed
    // because the copy works on paths.
    auto temp = files.createTemporary(dir, std::string(kTemporaryPrefix));
    if (!temp.ok()) return temp.error();
    files.close(temp->fd);
    if (auto copied = files.copyFile(source, temp->path, false); !copied.ok()) {
        (void)files.remove(temp->path);
        return copied.error();
    }
    return temp->path;
}

// A folder that cannot be listed counts as empty, so callers find nothing to remove in it and add
// nothing to their totals.
std::vector<fileio::DirectoryEntry> listOf(fileio::FileSystem& files, const fs::path& folder) {
    auto entries = files.list(folder);
    return entries.ok() ? std::move(*entries) : std::vector<fileio::DirectoryEntry>{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Naming

std::string FileCache::fileNameForKey(std::string_view key) {
    // The empty key gets the empty name, which callers must treat as "no file": joined to a folder
    // it would name the folder itself.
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
            // The high four bits give the first digit and the low four the second: "/" is 0x2F, so
            // 2 and 15 give "%2F".
            name += kHex[c >> 4];
            name += kHex[c & 0x0F];
        }
        // The length is tested after each byte, so a very long key stops early. 83 slashes give
        // 249 bytes and stay escaped; 84 give 252 and the whole key is replaced by "~" and its
        // digest.
        if (name.size() > kMaxFileNameBytes) return "~" + crypto::Sha256::hexDigest(key);
    }
    return name;
}

// Reverses fileNameForKey() for escaped names. A digest name is refused at its "~", since the key
// cannot be computed back from it; for those the key has to come from the record.
std::optional<std::string> FileCache::keyForFileName(std::string_view name) {
    if (name.empty() || name.size() > kMaxFileNameBytes) return std::nullopt;
    std::string key;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c == '%') {
            // Both hexadecimal digits must lie within the name: "a%2" has size 3 with "%" at 1,
            // and 1 + 2 >= 3 refuses it.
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

// 32 hexadecimal digits keep 128 bits of the digest, enough to tell identities apart, and the
// folder name does not show the identity's text.
std::string FileCache::folderNameForIdentity(std::string_view identity) {
    return "bucket-" + crypto::Sha256::hexDigest(identity).substr(0, 32);
}

// ---------------------------------------------------------------------------------------------
// Construction, identity and limit

FileCache::FileCache(fs::path root, std::uint64_t limit, fileio::FileSystem* files)
    : root_(std::move(root)), files_(files ? *files : fileio::systemFileSystem()), configuredLimit_(limit) {
    (void)files_.createDirectories(root_);
    // The older layout kept files directly in the root, for whatever bucket was configured; they
    // cannot be told apart by bucket, so they go.
    for (const auto& entry : listOf(files_, root_))
        if (!entry.directory) (void)files_.remove(root_ / entry.name);
    util::LockGuard lock(mutex_);
    // A configured limit of 0 selects the automatic one.
    effectiveLimit_ = configuredLimit_ ? configuredLimit_ : automaticLimit(root_);
    // No identity yet: every folder counts as another bucket's until a drive picks one.
    directory_ = root_ / folderNameForIdentity(identity_);
    foreignBytes_ = folderBytes(root_);
}

// Takes a tenth of the file system's total size, not of its free space, capped at the ceiling: 50
// GB gives 5 GB, while 500 GB would give 50 GB and is cut to 10 GB. When the size cannot be read,
// the ceiling itself is used.
std::uint64_t FileCache::automaticLimit(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return kAutomaticCeiling;
    // f_blocks is counted in units of f_frsize; both are widened first so that the product is
    // computed in 64 bits.
    auto total = static_cast<std::uint64_t>(info.f_blocks) * static_cast<std::uint64_t>(info.f_frsize);
    return std::min(total / 10, kAutomaticCeiling);
}

// Sums regular files through all sub-folders. Records and temporary files are included, unlike in
// usedBytes_, which counts contents only. Entries whose status cannot be read add nothing.
std::uint64_t FileCache::folderBytes(const fs::path& folder) const {
    std::uint64_t total = 0;
    for (const auto& entry : listOf(files_, folder)) {
        if (entry.directory) {
            total += folderBytes(folder / entry.name);
        } else if (auto status = files_.status(folder / entry.name); status.ok() && status->regular) {
            total += status->size;
        }
    }
    return total;
}

// Switches the served folder and rebuilds the index from disk. Everything happens under one lock,
// so no other thread sees the new folder with the old index.
void FileCache::useIdentity(const std::string& identity) {
    {
        util::LockGuard lock(mutex_);
        identity_ = identity;
        directory_ = root_ / folderNameForIdentity(identity);
        // Makes every stamp taken before the switch stale, so a download begun for the previous
        // identity cannot be committed into the new folder.
        identityChanged_ = advanceLocked();
        scanLocked();
    }
    // Runs after the lock is released, because evict() takes mutex_ itself and calls pin
    // predicates.
    evict();
}

// The owner is entered before useIdentity(), since that call evicts: its pins must already be
// known or files it wants kept could be dropped. Ids only grow, so the last entry of owners_ is
// the newest registration.
FileCache::Registration FileCache::registerOwner(const std::string& identity, PinPredicate isPinned) {
    std::uint64_t id = 0;
    {
        util::LockGuard lock(mutex_);
        id = ++lastRegistration_;
        owners_.emplace(id, Owner{identity, root_ / folderNameForIdentity(identity), std::move(isPinned)});
    }
    useIdentity(identity);
    return Registration(this, id);
}

// With registrations 1 (A) and 2 (B), ending 2 goes back to serving A, while ending 1 leaves B
// served. When the last one ends, the current folder stays in use. An unknown id does nothing.
void FileCache::unregister(std::uint64_t id) {
    std::optional<std::string> serveAgain;
    {
        util::LockGuard lock(mutex_);
        auto it = owners_.find(id);
        if (it == owners_.end()) return;
        const bool served = std::next(it) == owners_.end();
        owners_.erase(it);
        // The newest registration left is served again, unless it is what is served already.
        if (served && !owners_.empty() && owners_.rbegin()->second.folder != directory_)
            serveAgain = owners_.rbegin()->second.identity;
    }
    // The identity was copied out under the lock because useIdentity() locks mutex_ itself.
    if (serveAgain) useIdentity(*serveAgain);
}

// Returns copies of the predicates, so that callers can release mutex_ before calling them.
// Several owners may share a folder; a file is kept when one of them pins it.
std::vector<FileCache::PinPredicate> FileCache::pinsLocked(const fs::path& folder) const {
    std::vector<PinPredicate> pins;
    for (const auto& [id, owner] : owners_)
        if (owner.folder == folder && owner.isPinned) pins.push_back(owner.isPinned);
    return pins;
}

FileCache::Registration::~Registration() {
    if (cache_) cache_->unregister(id_);
}

// The source's pointer is cleared so that its destructor does not end the registration that has
// just been handed over.
FileCache::Registration::Registration(Registration&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), id_(other.id_) {}

FileCache::Registration& FileCache::Registration::operator=(Registration&& other) noexcept {
    // Without this test a self-assignment would end the registration it is meant to keep.
    if (this != &other) {
        if (cache_) cache_->unregister(id_);
        cache_ = std::exchange(other.cache_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

// The answer may be outdated as soon as the lock is released; commitDownload() and adoptSave()
// therefore compare a staged file's folder with directory_ again before installing it.
fs::path FileCache::directory() const {
    util::LockGuard lock(mutex_);
    return directory_;
}

// A limit of 0 means automatic. The log flag is reset so that exceeding the new limit is reported
// again, and a lower limit takes effect at once through evict().
void FileCache::setLimit(std::uint64_t limit) {
    {
        util::LockGuard lock(mutex_);
        configuredLimit_ = limit;
        effectiveLimit_ = limit ? limit : automaticLimit(root_);
        overLimitLogged_ = false;
    }
    evict();
}

std::uint64_t FileCache::limit() const {
    util::LockGuard lock(mutex_);
    return effectiveLimit_;
}

// Reads the identity's folder into the index: files whose record matches them are kept, anything
// else (no record, a changed file, a file in progress of an earlier run) is removed.
void FileCache::scanLocked() {
    items_.clear();
    usedBytes_ = 0;
    foreignBytes_ = 0;
    (void)files_.createDirectories(directory_);
    for (const auto& entry : listOf(files_, root_))
        if (entry.directory && root_ / entry.name != directory_) foreignBytes_ += folderBytes(root_ / entry.name);
    std::vector<std::pair<std::int64_t, std::string>> byAge;
    std::vector<std::string> names;
    // The names are collected before anything is removed, so the search for a record's content
    // file below works on one fixed list.
    for (const auto& entry : listOf(files_, directory_)) names.push_back(entry.name);
    for (const auto& name : names) {
        if (!name.empty() && name.front() == '.') {
            (void)files_.removeAll(directory_ / name);
            continue;
        }
        // Records are not indexed by themselves: one without its content file is removed, the
        // others are read when the loop reaches their content file.
        if (endsWith(name, kRecordSuffix)) {
            std::string content = name.substr(0, name.size() - kRecordSuffix.size());
            if (std::find(names.begin(), names.end(), content) == names.end()) (void)files_.remove(directory_ / name);
            continue;
        }
        auto bytes = files_.readFile(directory_ / (name + std::string(kRecordSuffix)));
        auto info = files_.status(directory_ / name);
        bool valid = bytes.ok() && info.ok() && info->regular;
        Item item;
        if (valid) {
            // Exceptions are switched off for parsing; malformed text gives a value that is not an
            // object and so fails the next test.
            auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
            // The key must lead back to this very file name, which also verifies digest names that
            // cannot be decoded. Size and modification time must equal the file's present ones, so
            // a file changed since its record was written is not served.
            valid = json.is_object() && json.value("key", std::string()) != "" &&
                    fileNameForKey(json.value("key", std::string())) == name &&
                    json.value("size", std::uint64_t{0}) == info->size &&
                    json.value("mtime", std::int64_t{0}) == info->modifiedNs;
            if (valid) {
                item.key = json.value("key", std::string());
                item.size = info->size;
                item.modifiedNs = info->modifiedNs;
                item.version.etag = json.value("etag", std::string());
                item.version.localSave = json.value("save", std::uint64_t{0});
            }
        }
        if (!valid) {
            (void)files_.remove(directory_ / name);
            (void)files_.remove(directory_ / (name + std::string(kRecordSuffix)));
            continue;
        }
        byAge.emplace_back(item.modifiedNs, name);
        usedBytes_ += item.size;
        items_.emplace(name, std::move(item));
    }
    // Until they are used again, older files count as less recently used.
    std::sort(byAge.begin(), byAge.end());
    // Gives out use numbers in order of modification time: files modified at 30, 10 and 20 get the
    // third, first and second number. Later opens take higher numbers and so rank as more recent.
    for (const auto& [age, name] : byAge) items_[name].lastUse = ++useCounter_;
}

// ---------------------------------------------------------------------------------------------
// Stamps

FileCache::Stamp FileCache::stamp() const {
    // Take the stamp before starting to fetch or save, and hand it back as `since`. If it was 7
    // and the key is then deleted, that change gets 8, and 8 > 7 refuses the late result.
    util::LockGuard lock(mutex_);
    return counter_;
}

FileCache::Stamp FileCache::advanceLocked() { return ++counter_; }

// Tells whether nothing relevant happened after `since`. With savesCount a local save of the key
// counts as a change too; adoptSave() passes false because it orders saves by their own numbers
// and must only yield to a removal or move.
bool FileCache::isCurrentLocked(const std::string& key, Stamp since, bool savesCount) const {
    if (identityChanged_ > since) return false;
    const auto& changes = savesCount ? keyChanged_ : keyRemovedOrMoved_;
    if (auto it = changes.find(key); it != changes.end() && it->second > since) return false;
    // Checks each folder prefix of the key: for "a/b/c" that is "a/" and then "a/b/". Only
    // prefixes ending in "/" are looked up, so prefixChanged() must be given such a prefix to stop
    // work in progress.
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
        if (auto it = prefixChanged_.find(key.substr(0, slash + 1)); it != prefixChanged_.end() && it->second > since)
            return false;
    }
    return true;
}

// Stamps both maps, so downloads and saves of the key that began earlier are refused. adoptSave()
// stamps only keyChanged_, which stops downloads but not other saves.
void FileCache::keyChanged(const std::string& key) {
    util::LockGuard lock(mutex_);
    keyChanged_[key] = keyRemovedOrMoved_[key] = advanceLocked();
    dropLocked(fileNameForKey(key));
}

void FileCache::prefixChanged(const std::string& prefix) {
    util::LockGuard lock(mutex_);
    prefixChanged_[prefix] = advanceLocked();
    // Names are gathered first because dropLocked() erases from items_, which must not happen
    // while iterating over it. The match uses the stored key, as a digest name shows no prefix.
    std::vector<std::string> doomed;
    for (const auto& [name, item] : items_)
        if (startsWith(item.key, prefix)) doomed.push_back(name);
    for (const auto& name : doomed) dropLocked(name);
}

// ---------------------------------------------------------------------------------------------
// Reading

std::optional<FileCache::Opened> FileCache::open(const std::string& key) {
    // Serves a file only if it is in the index and still matches it on disk. While a commit of the
    // key is pending it waits up to kCommitWait, so that a download about to be installed can be
    // used.
    std::string name = fileNameForKey(key);
    if (name.empty()) return std::nullopt;
    util::UniqueLock lock(mutex_);
    if (pendingCommits_.contains(key)) {
        // The hook is copied and then called unlocked, so it may itself use the cache without
        // blocking on mutex_.
        if (auto waiting = hooks_.waiting) {
            lock.unlock();
            waiting(key);
            lock.lock();
        }
        // Bounded: a commit that does not end in time is passed by (the caller downloads again).
        commitEnded_.wait_for(lock.native(), kCommitWait,
                              [&]() REQUIRES(mutex_) { return !pendingCommits_.contains(key); });
    }
    auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    auto fd = files_.open(directory_ / name, O_RDONLY);
    // The status is taken from the open descriptor, not the path, so the file that was checked is
    // the one that will be read.
    auto info = fd.ok() ? files_.status(*fd) : Result<fileio::FileStatus>(fd.error());
    if (!info.ok() || !info->regular || info->size != it->second.size || info->modifiedNs != it->second.modifiedNs) {
        // Gone or changed behind our back: not what was stored.
        if (fd.ok()) files_.close(*fd);
        dropLocked(name);
        return std::nullopt;
    }
    // Readers of one file share a token to which the index holds only a weak reference. As long as
    // a reader keeps it alive, evict() passes the file over.
    auto hold = it->second.reader.lock();
    if (!hold) {
        hold = std::make_shared<int>(0);
        it->second.reader = hold;
    }
    it->second.lastUse = ++useCounter_;
    return Opened{CachedFile(*fd, it->second.size, std::move(hold)), it->second.version};
}

// Answers from the index alone: the file on disk is not checked, and its place in the order of use
// does not change.
std::optional<ContentVersion> FileCache::version(const std::string& key) const {
    util::LockGuard lock(mutex_);
    auto it = items_.find(fileNameForKey(key));
    if (it == items_.end()) return std::nullopt;
    return it->second.version;
}

// ---------------------------------------------------------------------------------------------
// Writing

Result<fs::path> FileCache::createStagingFile() {
    // Staging happens in the served folder so that installing is a plain rename. The descriptor is
    // closed; the caller reopens the file by its path.
    auto folder = directory();
    (void)files_.createDirectories(folder);
    auto temp = files_.createTemporary(folder, std::string(kTemporaryPrefix));
    if (!temp.ok()) return temp.error();
    files_.close(temp->fd);
    return temp->path;
}

void FileCache::discardStaged(const fs::path& staged) { (void)files_.remove(staged); }

void FileCache::dropLocked(const std::string& name) {
    // An empty name would make the second removal below address the cache folder itself.
    if (name.empty()) return;
    (void)files_.remove(directory_ / (name + std::string(kRecordSuffix)));
    (void)files_.remove(directory_ / name);
    // The files are removed even if the name is not in the index. Should only one of the pair be
    // gone after an interruption, the next scanLocked() removes the other.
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
    auto temp = files_.createTemporary(directory_, std::string(kTemporaryPrefix));
    if (!temp.ok()) return temp.error();
    Status written = files_.write(temp->fd, text.data(), text.size());
    files_.close(temp->fd);
    // Renaming a finished temporary file means that a scan finds a complete record or none, not a
    // half-written one.
    if (written.ok()) written = files_.rename(temp->path, directory_ / (name + std::string(kRecordSuffix)));
    if (!written.ok()) (void)files_.remove(temp->path);
    return written;
}

// Renames `source` into place as the key's file with its record. On failure the key has no file.
Status FileCache::installLocked(const std::string& key, const fs::path& source, ContentVersion version) {
    // The caller holds mutex_ and has checked that `source` lies in the served folder. If the
    // rename fails, `source` is still there and is the caller's to remove.
    std::string name = fileNameForKey(key);
    dropLocked(name);
    ::chmod(source.c_str(), 0600);
    if (auto renamed = files_.rename(source, directory_ / name); !renamed.ok()) return renamed;
    // Size and time are read after the rename, from the file as installed, because open() and
    // scanLocked() compare against exactly these values.
    auto info = files_.status(directory_ / name);
    if (!info.ok()) {
        (void)files_.remove(directory_ / name);
        return info.error();
    }
    Item item;
    item.key = key;
    item.size = info->size;
    item.modifiedNs = info->modifiedNs;
    item.version = std::move(version);
    item.lastUse = ++useCounter_;
    // Without a record the next scan would discard the file, so a failed record undoes the
    // installation. The index and usedBytes_ are touched only after both files are in place.
    if (auto written = writeRecordLocked(name, item); !written.ok()) {
        (void)files_.remove(directory_ / name);
        return written;
    }
    usedBytes_ += item.size;
    items_.insert_or_assign(name, std::move(item));
    return {};
}

// Marks a commit of the key as pending for as long as the object lives. It is a count, not a flag,
// because commits of one key may overlap: open() stops waiting only when the last has ended.
FileCache::PendingCommit::PendingCommit(FileCache& cache, std::string key) : cache_(cache), key_(std::move(key)) {
    util::LockGuard lock(cache_.mutex_);
    ++cache_.pendingCommits_[key_];
}

FileCache::PendingCommit::~PendingCommit() {
    {
        util::LockGuard lock(cache_.mutex_);
        auto it = cache_.pendingCommits_.find(key_);
        if (it != cache_.pendingCommits_.end() && --it->second <= 0) cache_.pendingCommits_.erase(it);
    }
    // Wakes waiting open() calls after the lock is released, so they can take it at once; each
    // then tests its own key again.
    cache_.commitEnded_.notify_all();
}

void FileCache::setCommitHooks(CommitHooks hooks) {
    util::LockGuard lock(mutex_);
    hooks_ = std::move(hooks);
}

// Returns false when the download was not cached, which is no error for the data itself. The
// staged file is gone afterwards either way, renamed into place or removed.
bool FileCache::commitDownload(const std::string& key, const fs::path& staged, ContentVersion version, Stamp since) {
    std::function<void(const std::string&)> committing;
    {
        util::LockGuard lock(mutex_);
        committing = hooks_.committing;
    }
    if (committing) committing(key);
    bool installed = false;
    {
        util::LockGuard lock(mutex_);
        auto info = files_.status(staged);
        // A file larger than the whole limit is refused, since keeping it would push out
        // everything else and still not fit.
        bool fits = info.ok() && info->size <= effectiveLimit_;
        // A file staged before a switch of identity lies in the other folder and must not be
        // installed in this one.
        bool sameFolder = staged.parent_path() == directory_;
        if (!key.empty() && fits && sameFolder && isCurrentLocked(key, since))
            installed = installLocked(key, staged, std::move(version)).ok();
    }
    if (!installed) (void)files_.remove(staged);
    if (installed) evict();
    return installed;
}

// Caches the bytes of a local save, leaving `source` in place. Saves are ordered by localSave: if
// 5 is adopted before 4, the newest number is 5 and the late 4 gets error 3, so the newer bytes
// stay.
Status FileCache::adoptSave(const std::string& key, const fs::path& source, std::uint64_t localSave, Stamp since) {
    if (key.empty()) return Error{"VelmoraCache", 1, "no cache file for the bucket root"};
    // When the bytes cannot be cached, what the cache holds of an older state must not answer for
    // the key either; a newer save's file stays.
    auto abandon = [&](Error error) -> Status {
        util::LockGuard lock(mutex_);
        if (newestSave_[key] <= localSave) {
            keyChanged_[key] = advanceLocked();
            dropLocked(fileNameForKey(key));
        }
        return error;
    };
    auto folder = directory();
    // A hard link shares the journaled bytes; another file system needs a copy.
    auto temp = files_.createTemporary(folder, std::string(kTemporaryPrefix));
    if (!temp.ok()) return abandon(temp.error());
    files_.close(temp->fd);
    (void)files_.remove(temp->path);
    fs::path staged = temp->path;
    if (!files_.link(source, staged).ok()) {
        auto copy = copyIntoTemporary(files_, source, folder);
        if (!copy.ok()) return abandon(copy.error());
        staged = *copy;
    }
    Status installed;
    {
        util::LockGuard lock(mutex_);
        // A reference into the map, so the assignment below records the new number. A key without
        // earlier saves starts at 0.
        auto& newest = newestSave_[key];
        if (newest > localSave) {
            installed = Error{"VelmoraCache", 3, "a newer save of the key is cached"};
        } else if (!isCurrentLocked(key, since, false)) {
            installed = Error{"VelmoraCache", 4, "the key was deleted or moved meanwhile"};
        } else {
            newest = localSave;
            // Refuses downloads of the key that began before this save; they would bring back the
            // older content.
            keyChanged_[key] = advanceLocked();
            // The ETag stays empty until saveUploaded() supplies it; until then localSave alone
            // identifies the content.
            installed = staged.parent_path() == directory_ ? installLocked(key, staged, ContentVersion{"", localSave})
                                                           : Error{"VelmoraCache", 2, "the bucket changed"};
        }
    }
    if (!installed.ok()) {
        (void)files_.remove(staged);
        return installed;
    }
    evict();
    return {};
}

// Adds the ETag once the save has reached the bucket. If a later save or a download has replaced
// the file meanwhile, the numbers differ and nothing is changed.
void FileCache::saveUploaded(const std::string& key, std::uint64_t localSave, const std::string& etag) {
    util::LockGuard lock(mutex_);
    std::string name = fileNameForKey(key);
    auto it = items_.find(name);
    if (it == items_.end() || it->second.version.localSave != localSave) return;
    it->second.version.etag = etag;
    // Index and record must agree: with the old record left on disk, the next scan would bring
    // back the outdated version, so the file is given up instead.
    if (!writeRecordLocked(name, it->second).ok()) dropLocked(name);
}

void FileCache::contentRewritten(const std::string& key, const std::string& fromEtag, const std::string& toEtag) {
    util::LockGuard lock(mutex_);
    std::string name = fileNameForKey(key);
    auto it = items_.find(name);
    // An empty ETag belongs to a save not yet uploaded, so an empty `fromEtag` must not match one.
    if (it == items_.end() || fromEtag.empty() || it->second.version.etag != fromEtag) return;
    it->second.version.etag = toEtag;
    if (!writeRecordLocked(name, it->second).ok()) dropLocked(name);
}

// Drops the file only while it still holds that save; a newer content of the key is left alone.
void FileCache::forgetSave(const std::string& key, std::uint64_t localSave) {
    util::LockGuard lock(mutex_);
    std::string name = fileNameForKey(key);
    auto it = items_.find(name);
    if (it != items_.end() && it->second.version.localSave == localSave) dropLocked(name);
}

void FileCache::move(const std::string& from, const std::string& to) {
    util::LockGuard lock(mutex_);
    // Both keys are stamped, so a download or save begun before the move can restore neither the
    // old key nor the target's earlier content.
    keyChanged_[from] = keyRemovedOrMoved_[from] = advanceLocked();
    keyChanged_[to] = keyRemovedOrMoved_[to] = advanceLocked();
    std::string fromName = fileNameForKey(from);
    std::string toName = fileNameForKey(to);
    auto it = items_.find(fromName);
    // With nothing cached for `from`, the target is dropped as well, since its bytes date from
    // before the move.
    if (it == items_.end() || toName.empty()) {
        dropLocked(fromName);
        dropLocked(toName);
        return;
    }
    // Copied before the entry is erased, which would invalidate `it`.
    ContentVersion version = it->second.version;
    // The file first gets a name of its own because installLocked() begins by dropping the target:
    // if both keys were equal, that would delete the file being moved. After an interruption the
    // leading dot lets the next scan remove it.
    fs::path moving = directory_ / (".move-" + fromName);
    (void)files_.remove(directory_ / (fromName + std::string(kRecordSuffix)));
    bool renamed = files_.rename(directory_ / fromName, moving).ok();
    usedBytes_ -= it->second.size;
    items_.erase(it);
    if (!renamed || !installLocked(to, moving, version).ok()) {
        (void)files_.remove(moving);
        dropLocked(toName);
    }
}

// ---------------------------------------------------------------------------------------------
// Size

std::uint64_t FileCache::totalBytes() const {
    // The served folder counts with its contents only, the other folders with everything in them.
    util::LockGuard lock(mutex_);
    return usedBytes_ + foreignBytes_;
}

bool FileCache::overLimit() const {
    util::LockGuard lock(mutex_);
    return overLimit_;
}

namespace {

// Call it without mutex_ held, since the predicates are the owners' code and may take locks of
// their own or come back to the cache.
bool anyPins(const std::vector<FileCache::PinPredicate>& pins, const std::string& key) {
    return std::any_of(pins.begin(), pins.end(), [&](const auto& isPinned) { return isPinned(key); });
}

}  // namespace

// Folders of other identities are emptied in two passes: those without a pin predicate are removed
// whole under the lock, the rest are gone through file by file with the lock released while
// predicates run.
void FileCache::trimForeign() {
    std::vector<std::pair<fs::path, std::vector<PinPredicate>>> registered;
    {
        util::LockGuard lock(mutex_);
        for (const auto& entry : listOf(files_, root_)) {
            const fs::path folder = root_ / entry.name;
            if (!entry.directory || folder == directory_) continue;
            if (auto pins = pinsLocked(folder); !pins.empty()) {
                registered.emplace_back(folder, std::move(pins));
            } else {
                (void)files_.removeAll(folder);
            }
        }
    }
    // An owner still registered with another identity keeps its pinned files there; everything
    // else in its folder goes, files in progress (names beginning with ".") left to it.
    for (const auto& [folder, pins] : registered) {
        for (const auto& entry : listOf(files_, folder)) {
            const std::string& name = entry.name;
            if (name.empty() || name.front() == '.' || endsWith(name, kRecordSuffix)) continue;
            const fs::path record = folder / (name + std::string(kRecordSuffix));
            auto bytes = files_.readFile(record);
            auto json = bytes.ok() ? nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false)
                                   : nlohmann::json();
            // A record that is missing or cannot be parsed gives an empty key, which no predicate
            // is asked about, so its file is removed.
            std::string key = json.is_object() && json.contains("key") && json["key"].is_string()
                                  ? json["key"].get<std::string>()
                                  : std::string();
            if (!key.empty() && anyPins(pins, key)) continue;
            // The lock is taken anew for each file because the served folder may change between
            // two removals.
            util::LockGuard lock(mutex_);
            if (folder == directory_) break;  // served again meanwhile: its index decides
            (void)files_.remove(record);
            (void)files_.removeAll(folder / name);
        }
    }
    // Counted again from disk, because pinned files and files in progress may remain.
    util::LockGuard lock(mutex_);
    foreignBytes_ = 0;
    for (const auto& entry : listOf(files_, root_))
        if (entry.directory && root_ / entry.name != directory_) foreignBytes_ += folderBytes(root_ / entry.name);
}

// Gets the cache below its limit: other buckets' files first (nothing serves them now), then the
// least recently used files that are neither pinned nor being read.
void FileCache::evict() {
    {
        util::LockGuard lock(mutex_);
        if (usedBytes_ + foreignBytes_ <= effectiveLimit_) {
            overLimit_ = false;
            return;
        }
    }
    bool foreign = false;
    {
        util::LockGuard lock(mutex_);
        foreign = foreignBytes_ > 0;
    }
    if (foreign) trimForeign();
    std::vector<PinPredicate> pins;
    std::vector<std::pair<std::uint64_t, std::string>> candidates;
    {
        util::LockGuard lock(mutex_);
        if (foreign && usedBytes_ + foreignBytes_ <= effectiveLimit_) return;
        pins = pinsLocked(directory_);
        for (const auto& [name, item] : items_)
            if (item.reader.expired()) candidates.emplace_back(item.lastUse, name);
    }
    // The use number comes first in each pair, so the least recently used file is tried first.
    // With a limit of 100 and files of 20, 15 and 95 bytes in that order, the total falls from 130
    // to 110 to 95, and the third file stays.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [lastUse, name] : candidates) {
        std::string key;
        {
            util::LockGuard lock(mutex_);
            auto it = items_.find(name);
            if (it == items_.end()) continue;
            key = it->second.key;
        }
        if (anyPins(pins, key)) continue;
        util::LockGuard lock(mutex_);
        if (usedBytes_ + foreignBytes_ <= effectiveLimit_) {
            overLimit_ = false;
            return;
        }
        auto it = items_.find(name);
        // While the predicates ran unlocked, the file may have been dropped, replaced or opened.
        // Replacing and opening both give a new use number, so a file that is no longer the one
        // chosen is skipped.
        if (it == items_.end() || it->second.lastUse != lastUse || !it->second.reader.expired()) continue;
        dropLocked(name);
    }
    util::LockGuard lock(mutex_);
    overLimit_ = usedBytes_ + foreignBytes_ > effectiveLimit_;
    // Reached when the candidates have run out. The flag keeps repeated calls from writing the
    // same line while the cache stays over its limit.
    if (overLimit_ && !overLimitLogged_) {
        overLimitLogged_ = true;
        log::line("The file cache is over its limit of " + std::to_string(effectiveLimit_) +
                  " bytes: what is left is waiting for upload or open");
    } else if (!overLimit_) {
        overLimitLogged_ = false;
    }
}

// Removes what is not pinned, whatever the limit. Unlike evict() it does not spare files being
// read: their names go, but open descriptors can still read to the end. Stamps do not advance, so
// a download in progress may still be committed afterwards.
void FileCache::clearAll() {
    trimForeign();
    std::vector<PinPredicate> pins;
    std::vector<std::pair<std::string, std::string>> entries;
    {
        util::LockGuard lock(mutex_);
        pins = pinsLocked(directory_);
        for (const auto& [name, item] : items_) entries.emplace_back(name, item.key);
    }
    for (const auto& [name, key] : entries) {
        if (anyPins(pins, key)) continue;
        util::LockGuard lock(mutex_);
        dropLocked(name);
    }
    util::LockGuard lock(mutex_);
    overLimit_ = usedBytes_ + foreignBytes_ > effectiveLimit_;
}

}  // namespace velmora::cache
