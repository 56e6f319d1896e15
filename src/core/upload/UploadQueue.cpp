#include "core/upload/UploadQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <random>

#include "core/upload/FailureText.h"
#include "core/util/FileIO.h"
#include "core/util/Log.h"
#include "core/util/Paths.h"

namespace velmora::upload {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordSuffix = ".json";
constexpr const char* kDamagedFolder = "damaged";
constexpr const char* kCouldNotUploadFolder = "could not upload";
constexpr const char* kReasonsFile = "reasons.txt";

constexpr const char* kWriterFile = "writer-id";  // beside the journal folder

// readJournal()'s size of a delete's record, which has no content.
constexpr std::uint64_t kRemovalSize = ~std::uint64_t{0};

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// 16 random hex digits.
std::string randomId() {
    static thread_local std::mt19937_64 random{std::random_device{}() ^
                                               (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t value = random();
    std::string id(16, '0');
    for (auto& digit : id) {
        digit = kHex[value & 0xF];
        value >>= 4;
    }
    return id;
}

// A journal record names its key, its content file and its sequence number; one that does not is
// damaged.
bool isRecord(const nlohmann::json& json) {
    return json.is_object() && json.contains("key") && json["key"].is_string() && json.contains("data") &&
           json["data"].is_string() && json.contains("sequence") && json["sequence"].is_number_unsigned();
}

}  // namespace

std::vector<Status> ObjectUploader::removeObjects(const std::vector<RemovalJob>& jobs, const std::atomic<bool>&) {
    return std::vector<Status>(jobs.size(), Status(Error{"upload", 501, "This uploader does not delete"}));
}

UploadQueue::UploadQueue(std::shared_ptr<ObjectUploader> uploader, fs::path journalDirectory, Options options)
    : uploader_(std::move(uploader)),
      directory_(std::move(journalDirectory)),
      options_(options),
      clock_(options.clock ? options.clock : util::Clock::system()),
      files_(options.fileSystem ? *options.fileSystem : fileio::systemFileSystem()),
      failureLog_(std::chrono::minutes(10), clock_) {
    (void)files_.createDirectories(directory_);
    const fs::path writerFile = directory_.parent_path() / kWriterFile;
    if (auto known = files_.readFile(writerFile); known.ok() && known->size() == 16) {
        writerId_.assign(known->begin(), known->end());
    } else {
        // Best effort: a writer id that is not kept only makes the next run's unfinished saves look
        // like another device's, which ends in a conflict copy, never a loss.
        writerId_ = randomId();
        (void)files_.writeFileAtomically(writerFile, writerId_.data(), writerId_.size());
    }
    util::LockGuard lock(mutex_);  // nobody else sees the queue yet; the analysis wants it held
    loadJournal();
    refusedEarlier_ = countKept(couldNotUploadDirectory());
}

std::size_t UploadQueue::countKept(const fs::path& folder) {
    std::size_t count = 0;
    auto entries = files_.list(folder);
    if (!entries.ok()) return 0;
    for (const auto& entry : *entries) {
        if (entry.directory) {
            count += countKept(folder / entry.name);
        } else if (entry.name != kReasonsFile) {
            auto status = files_.status(folder / entry.name);
            if (status.ok() && status->regular) ++count;
        }
    }
    return count;
}

fs::path UploadQueue::couldNotUploadDirectory() const { return directory_.parent_path() / kCouldNotUploadFolder; }

std::vector<RefusedUpload> UploadQueue::refused() const {
    util::LockGuard lock(mutex_);
    return refused_;
}

std::size_t UploadQueue::refusedCount() const {
    util::LockGuard lock(mutex_);
    return refusedEarlier_ + refused_.size();
}

bool UploadQueue::setAside(const Entry& entry, const std::string& reason) {
    // The key's own path where the file system takes it (the user looks for it by name), one with
    // the save's number otherwise; never over another kept file.
    const fs::path folder = couldNotUploadDirectory();
    (void)files_.createDirectories(folder);
    auto tryPlace = [&](const fs::path& target) {
        if (files_.exists(target)) return false;
        (void)files_.createDirectories(target.parent_path());
        return files_.link(entry.dataFile, target).ok() || files_.copyFile(entry.dataFile, target, false).ok();
    };
    fs::path kept = folder / fs::path(entry.key).relative_path();
    bool placed = kept.filename() != kReasonsFile && kept.lexically_normal().string().rfind(folder.string(), 0) == 0 &&
                  tryPlace(kept);
    if (!placed) {
        kept = folder / (std::to_string(entry.sequence) + " " + fs::path(entry.key).filename().string());
        placed = tryPlace(kept);
    }
    if (!placed) {
        kept = folder / std::to_string(entry.sequence);
        placed = tryPlace(kept);
    }
    if (!placed) {
        // Nothing may be lost: the save stays journaled and is retried like any failure.
        log::line("Could not keep " + entry.key + " in " + folder.string() + "; it stays in the upload journal");
        return false;
    }
    std::string line = kept.lexically_relative(folder).string() + "\t" + entry.key + "\t" + reason + "\n";
    if (auto fd = files_.open(folder / kReasonsFile, O_WRONLY | O_CREAT | O_APPEND, 0600); fd.ok()) {
        (void)files_.write(*fd, line.data(), line.size());
        files_.close(*fd);
    }
    log::line("The bucket refused " + entry.key + " for good (" + reason + "); it is kept as " + kept.string());
    refused_.push_back(RefusedUpload{entry.key, kept, reason});
    discard(entry);
    return true;
}

UploadQueue::~UploadQueue() { stop(std::chrono::milliseconds(0)); }

UploadQueue::Totals UploadQueue::readJournal(const fs::path& journalDirectory) {
    // Per bucket and key, the newest record and the size of its content.
    std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::uint64_t>> newest;
    std::error_code error;
    for (fs::directory_iterator it(journalDirectory, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() != kRecordSuffix) continue;
        auto bytes = fileio::readFile(it->path());
        if (!bytes.ok()) continue;
        auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
        if (!isRecord(json)) continue;
        std::string identity = json.contains("identity") && json["identity"].is_string()
                                   ? json["identity"].get<std::string>()
                                   : std::string();
        const std::uint64_t sequence = json["sequence"].get<std::uint64_t>();
        if (json.contains("removal") && json["removal"] == true) {
            auto& slot = newest[{identity, json["key"].get<std::string>()}];
            if (slot.first < sequence + 1) slot = {sequence + 1, kRemovalSize};
            continue;
        }
        std::error_code sizeError;
        const std::uint64_t size = fs::file_size(journalDirectory / json["data"].get<std::string>(), sizeError);
        if (sizeError) continue;  // content gone: nothing the next queue can upload
        auto& slot = newest[{identity, json["key"].get<std::string>()}];
        if (slot.first < sequence + 1) slot = {sequence + 1, size};
    }
    Totals totals;
    for (const auto& [key, entry] : newest) {
        if (entry.second == kRemovalSize) {
            ++totals.removals;
            continue;
        }
        ++totals.count;
        totals.bytes += entry.second;
    }
    return totals;
}

void UploadQueue::loadJournal() {
    std::map<std::string, Entry> newest;
    std::vector<Entry> older;
    std::vector<fs::path> referenced;
    // A record that cannot be read is set aside, not thrown away: the save it stood for may still
    // be recovered by hand from the folder "damaged".
    bool damagedFound = false;
    auto setAside = [&](const fs::path& path) {
        (void)files_.createDirectories(directory_ / kDamagedFolder);
        (void)files_.rename(path, directory_ / kDamagedFolder / path.filename());
        log::line("A damaged upload journal record was set aside: " +
                  (directory_ / kDamagedFolder / path.filename()).string());
        damagedFound = true;
    };
    auto listed = files_.list(directory_);
    const std::vector<fileio::DirectoryEntry> names = listed.ok() ? std::move(*listed) : std::vector<fileio::DirectoryEntry>{};
    for (const auto& name : names) {
        const fs::path file = directory_ / name.name;
        if (file.extension() != kRecordSuffix) continue;
        auto bytes = files_.readFile(file);
        if (!bytes.ok()) continue;
        auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
        bool readable = isRecord(json);
        try {
            // Members of the wrong type make value() throw: such a record is damaged too.
            if (readable) {
                (void)json.value("identity", std::string());
                (void)json.value("bucket", std::string());
                (void)json.value("contentType", std::string());
                (void)json.value("savedAt", std::int64_t{0});
                (void)json.value("removal", false);
                (void)json.value("place", std::string());
            }
        } catch (const nlohmann::json::exception&) {
            readable = false;
        }
        if (!readable) {
            setAside(file);
            continue;
        }
        // Records written before saves named their bucket belong to the one configured then,
        // which is the one running now as far as anyone can tell.
        std::string identity = json.value("identity", options_.identity);
        if (identity != options_.identity) {
            referenced.push_back(directory_ / json.value("data", std::string()));
            nextSequence_ = std::max(nextSequence_, json.value("sequence", std::uint64_t{0}) + 1);
            foreign_[json.value("bucket", std::string("another bucket"))] += 1;
            continue;
        }
        Entry entry;
        entry.sequence = json.value("sequence", std::uint64_t{0});
        if (json.contains("base") && json["base"].is_string()) entry.base = json["base"].get<std::string>();
        entry.saveId = json.contains("saveId") && json["saveId"].is_string() ? json["saveId"].get<std::string>()
                                                                            : randomId();
        entry.key = json.value("key", std::string());
        entry.contentType = json.value("contentType", std::string("application/octet-stream"));
        entry.dataFile = directory_ / json.value("data", std::string());
        entry.savedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(json.value("savedAt", std::int64_t{0})));
        entry.removal = json.value("removal", false);
        entry.place = json.value("place", std::string());
        auto content = entry.removal ? Result<fileio::FileStatus>(fileio::FileStatus{}) : files_.status(entry.dataFile);
        if (!content.ok()) {
            // A record whose content is gone cannot be uploaded; nothing acknowledged depends on it
            // unless the content was lost outside our control, which we cannot repair.
            (void)files_.remove(file);
            continue;
        }
        entry.size = content->size;
        nextSequence_ = std::max(nextSequence_, entry.sequence + 1);
        auto& slot = newest[entry.key];
        if (slot.sequence < entry.sequence) {
            if (slot.sequence != 0) older.push_back(slot);
            slot = entry;
        } else {
            older.push_back(entry);
        }
    }
    for (const auto& entry : older) discard(entry);
    for (auto& [key, entry] : newest) {
        if (!entry.removal) referenced.push_back(entry.dataFile);
        // A delete carried out at the next start still settles: one of a folder's goes with the rest.
        if (entry.removal) entry.notBefore = clock_->now() + options_.removalSettle;
        slots_[key].waiting = entry;
    }
    // Content without a record was never acknowledged (the record is written last), unless its
    // record was set aside as damaged: then it goes aside too.
    for (const auto& name : names) {
        const fs::path file = directory_ / name.name;
        auto status = files_.status(file);
        if (!status.ok() || !status->regular || file.extension() == kRecordSuffix) continue;
        if (std::find(referenced.begin(), referenced.end(), file) != referenced.end()) continue;
        if (damagedFound) {
            (void)files_.rename(file, directory_ / kDamagedFolder / file.filename());
        } else {
            (void)files_.remove(file);
        }
    }
}

fs::path UploadQueue::newDataPath() {
    util::LockGuard lock(mutex_);
    static std::atomic<std::uint64_t> counter{0};
    std::random_device random;
    return directory_ / ("content-" + std::to_string(nextSequence_) + "-" + std::to_string(counter++) + "-" +
                         std::to_string(random()) + ".data");
}

Status UploadQueue::writeRecord(const Entry& entry, bool flush) {
    nlohmann::json json = {
        {"sequence", entry.sequence},
        {"key", entry.key},
        {"contentType", entry.contentType},
        {"data", entry.dataFile.filename().string()},
        {"savedAt", std::chrono::duration_cast<std::chrono::milliseconds>(entry.savedAt.time_since_epoch()).count()},
        {"identity", options_.identity},
        {"bucket", options_.identityName},
    };
    if (entry.base) json["base"] = *entry.base;
    json["saveId"] = entry.saveId;
    if (entry.removal) {
        json["removal"] = true;
        json["place"] = entry.place;
    }
    std::string text = json.dump();
    auto path = directory_ / (std::to_string(entry.sequence) + kRecordSuffix);
    if (!flush) {
        const fs::path unflushed = directory_ / ("." + std::to_string(entry.sequence) + ".unflushed");
        auto fd = files_.open(unflushed, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (!fd.ok()) return fd.error();
        Status wrote = files_.write(*fd, text.data(), text.size());
        files_.close(*fd);
        if (wrote.ok()) wrote = files_.rename(unflushed, path);
        if (!wrote.ok()) (void)files_.remove(unflushed);
        return wrote;
    }
    auto written = files_.writeFileAtomically(path, text.data(), text.size());
    if (!written.ok()) return written;
    if (auto synced = files_.syncDirectory(directory_); !synced.ok()) {
        (void)files_.remove(path);  // not durable, so not acknowledged: it must not come back either
        return synced;
    }
    return {};
}

void UploadQueue::removeRecord(std::uint64_t sequence) {
    (void)files_.remove(directory_ / (std::to_string(sequence) + kRecordSuffix));
}

void UploadQueue::discard(const Entry& entry) {
    (void)files_.remove(directory_ / (std::to_string(entry.sequence) + kRecordSuffix));
    if (!entry.removal) (void)files_.remove(entry.dataFile);
}

UploadQueue::BaseWatch UploadQueue::watchBase() { return BaseWatch(*this); }

UploadQueue::BaseWatch::BaseWatch(UploadQueue& queue) : queue_(queue) {
    util::LockGuard lock(queue_.mutex_);
    landings_ = queue_.landings_;
    queue_.watchStarts_.insert(landings_);
}

UploadQueue::BaseWatch::~BaseWatch() {
    util::LockGuard lock(queue_.mutex_);
    auto& starts = queue_.watchStarts_;
    starts.erase(starts.find(landings_));
    if (starts.empty()) {
        queue_.recentLandings_.clear();
    } else if (*starts.begin() > landings_) {
        // No live watch looks at landings this old any more.
        const std::uint64_t oldest = *starts.begin();
        std::erase_if(queue_.recentLandings_, [&](const auto& item) { return item.second.number <= oldest; });
    }
}

Result<std::uint64_t> UploadQueue::enqueue(const std::string& key, const fs::path& dataFile,
                                           const std::string& contentType, std::optional<std::string> base,
                                           const BaseWatch* watch, std::chrono::milliseconds heldBack) {
    Entry entry;
    entry.key = key;
    entry.contentType = contentType;
    entry.dataFile = dataFile;
    auto status = files_.status(dataFile);
    entry.size = status.ok() ? status->size : static_cast<std::uint64_t>(-1);
    // An empty file held back for the content that follows it (what a LOCK of a new name makes, a
    // folder's marker) is not flushed to the disk: nobody saved anything in it yet, and should the
    // computer stop first, the content's own save is what counts.
    const bool flush = !(heldBack.count() > 0 && entry.size == 0);
    // The content must be on disk before the record that makes it count.
    if (flush) {
        if (auto synced = files_.syncFile(dataFile); !synced.ok()) return synced.error();
    }
    entry.savedAt = clock_->wallNow();
    entry.base = std::move(base);
    entry.saveId = randomId();
    if (heldBack.count() > 0) {
        entry.notBefore = clock_->now() + heldBack;
        entry.heldBack = true;
    } else if (options_.settle.count() > 0) {
        entry.notBefore = clock_->now() + options_.settle;
    }
    // Without the caller's watch, the base is at least guarded while this call runs: an earlier
    // save may land while the record is flushed.
    std::unique_ptr<BaseWatch> ownWatch;
    if (!watch) {
        ownWatch.reset(new BaseWatch(*this));
        watch = ownWatch.get();
    }
    std::uint64_t seen = watch->landings_;
    {
        util::LockGuard lock(mutex_);
        entry.sequence = nextSequence_++;
        // An earlier save of the key that has not landed yet knows as much of the bucket as anyone.
        if (auto it = slots_.find(key); it != slots_.end()) {
            if (it->second.waiting) {
                entry.base = it->second.waiting->base;
            } else if (it->second.inFlight) {
                entry.base = it->second.inFlight->base;
            }
        }
    }
    // The record is flushed without the lock, so reads of the queue never wait for the disk.
    if (auto written = writeRecord(entry, flush); !written.ok()) return written.error();
    util::UniqueLock lock(mutex_);
    // A save of the key that landed since the base was read is what this one replaces now. The
    // record is brought up to date too; should that fail, a crash before the upload costs at most
    // a conflict copy, never the save.
    for (auto landed = recentLandings_.find(key); landed != recentLandings_.end() && landed->second.number > seen;
         landed = recentLandings_.find(key)) {
        seen = landed->second.number;
        if (landed->second.etag == entry.base) continue;
        entry.base = landed->second.etag;
        lock.unlock();
        (void)writeRecord(entry);
        lock.lock();
    }
    auto& slot = slots_[key];
    const std::uint64_t sequence = entry.sequence;
    if (overtaken(slot, sequence)) {
        // A newer save of the key was journaled meanwhile: it wins, as it would have anyway.
        discard(entry);
        return sequence;
    }
    if (slot.waiting) {
        // The empty file held back, saved empty again (as a client that locked the name may do
        // before it writes): nothing changed, and it waits as before.
        if (slot.waiting->heldBack && entry.size == 0) {
            entry.notBefore = slot.waiting->notBefore;
            entry.heldBack = true;
        } else if (!slot.waiting->heldBack && !entry.heldBack && !slot.waiting->removal) {
            // Saved again while it settles: it still goes when the first save would have.
            entry.notBefore = std::min(entry.notBefore, slot.waiting->notBefore);
        }
    }
    supersede(slot, std::move(entry));
    lock.unlock();
    changed_.notify_all();
    announce();
    return sequence;
}

bool UploadQueue::overtaken(const Slot& slot, std::uint64_t sequence) {
    return (slot.waiting && slot.waiting->sequence > sequence) ||
           (slot.inFlight && slot.inFlight->sequence > sequence && !slot.inFlightDropped);
}

void UploadQueue::supersede(Slot& slot, Entry entry) {
    if (slot.waiting) discard(*slot.waiting);
    // An upload of an older save in flight is let finish, not cancelled: once cancelled, nobody
    // knows whether it reached the bucket, and the newer change, based on what came before it,
    // would take this computer's own write for another device's. Finished, it becomes the newer
    // change's base (for a delete: what it removes).
    if (slot.inFlight) slot.inFlightDropped = true;
    slot.waiting = std::move(entry);
}

Result<std::uint64_t> UploadQueue::enqueueRemoval(const std::string& key, std::optional<std::string> base,
                                                  const std::string& place) {
    Entry entry;
    entry.key = key;
    entry.removal = true;
    entry.place = place;
    entry.savedAt = clock_->wallNow();
    entry.base = std::move(base);
    entry.saveId = randomId();
    entry.notBefore = clock_->now() + options_.removalSettle;
    {
        util::LockGuard lock(mutex_);
        entry.sequence = nextSequence_++;
        // A save of the key not landed yet was based on what the bucket holds: that is what goes.
        if (auto it = slots_.find(key); it != slots_.end()) {
            if (const Entry* older = newest(it->second); older && !older->removal) entry.base = older->base;
        }
    }
    if (auto written = writeRecord(entry); !written.ok()) return written.error();
    util::UniqueLock lock(mutex_);
    auto& slot = slots_[key];
    const std::uint64_t sequence = entry.sequence;
    if (overtaken(slot, sequence)) {
        discard(entry);  // a newer save or delete of the key came meanwhile
        return sequence;
    }
    supersede(slot, std::move(entry));
    lock.unlock();
    changed_.notify_all();
    announce();
    return sequence;
}

const UploadQueue::Entry* UploadQueue::newest(const Slot& slot) {
    if (slot.waiting) return &*slot.waiting;
    if (slot.inFlight) return &*slot.inFlight;
    return nullptr;
}

std::optional<UploadQueue::PendingRemoval> UploadQueue::removalFor(const std::string& key) const {
    util::LockGuard lock(mutex_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return std::nullopt;
    const Entry* entry = newest(it->second);
    if (!entry || !entry->removal) return std::nullopt;
    return PendingRemoval{entry->key, entry->base};
}

std::vector<std::string> UploadQueue::removalsUnder(const std::string& prefix) const {
    util::LockGuard lock(mutex_);
    std::vector<std::string> keys;
    for (auto it = slots_.lower_bound(prefix); it != slots_.end() && startsWith(it->first, prefix); ++it) {
        if (const Entry* entry = newest(it->second); entry && entry->removal) keys.push_back(it->first);
    }
    return keys;
}

Status UploadQueue::carryOutRemovals(const std::string& keyOrPrefix, std::chrono::milliseconds timeout) {
    const bool prefix = !keyOrPrefix.empty() && keyOrPrefix.back() == '/';
    util::UniqueLock lock(mutex_);
    // Each delete looked for, by the sequence and attempts it had: gone, replaced, or tried again
    // since, it has been answered.
    std::map<std::string, std::pair<std::uint64_t, unsigned>> wanted;
    const auto now = clock_->now();
    auto look = [&](const std::string& key, Slot& slot) REQUIRES(mutex_) {
        const Entry* entry = newest(slot);
        if (!entry || !entry->removal) return;
        wanted[key] = {entry->sequence, entry->attempts};
        if (slot.waiting) slot.waiting->notBefore = std::min(slot.waiting->notBefore, now);
    };
    if (prefix) {
        for (auto it = slots_.lower_bound(keyOrPrefix); it != slots_.end() && startsWith(it->first, keyOrPrefix); ++it)
            look(it->first, it->second);
    } else if (auto it = slots_.find(keyOrPrefix); it != slots_.end()) {
        look(it->first, it->second);
    }
    if (wanted.empty()) return {};
    const Error unavailable{"upload", 503, "A delete here still waits for the bucket"};
    if (!running_ || stopping_) return unavailable;
    changed_.notify_all();
    bool failed = false;
    auto answered = [&]() REQUIRES(mutex_) {
        for (const auto& [key, seen] : wanted) {
            auto it = slots_.find(key);
            if (it == slots_.end()) continue;
            const Entry* entry = newest(it->second);
            if (!entry || entry->sequence != seen.first) continue;
            if (it->second.waiting && it->second.waiting->attempts > seen.second) {
                failed = true;
                continue;
            }
            return false;
        }
        return true;
    };
    if (!changed_.wait_for(lock.native(), timeout, answered) || failed) return unavailable;
    return {};
}

void UploadQueue::releaseHeldBack(const std::string& key) {
    {
        util::LockGuard lock(mutex_);
        auto it = slots_.find(key);
        if (it == slots_.end() || !it->second.waiting || !it->second.waiting->heldBack) return;
        it->second.waiting->notBefore = {};
        it->second.waiting->heldBack = false;
    }
    changed_.notify_all();
}

void UploadQueue::retryNow() {
    {
        util::LockGuard lock(mutex_);
        const auto now = clock_->now();
        for (auto& [key, slot] : slots_) {
            if (!slot.waiting || slot.waiting->heldBack || slot.waiting->attempts == 0) continue;
            slot.waiting->notBefore = std::min(slot.waiting->notBefore, now);
        }
    }
    changed_.notify_all();
}

void UploadQueue::dropInFlight(Slot& slot) {
    if (!slot.inFlight) return;
    slot.inFlightDropped = true;
    if (slot.cancelInFlight) slot.cancelInFlight->store(true);
}

void UploadQueue::waitForInFlight(util::UniqueLock& lock, const std::string& key) {
    // A record being rewritten (a landed save's successor taking its new base) is as good as in
    // flight: what is done with the key must wait for it, not pass it by.
    changed_.wait(lock.native(), [&]() REQUIRES(mutex_) {
        auto it = slots_.find(key);
        return it == slots_.end() || (!it->second.inFlight && !it->second.rewriting);
    });
}

std::vector<std::string> UploadQueue::keysUnder(const std::string& prefix) const {
    std::vector<std::string> keys;
    for (auto it = slots_.lower_bound(prefix); it != slots_.end() && startsWith(it->first, prefix); ++it)
        keys.push_back(it->first);
    return keys;
}

void UploadQueue::cancel(const std::string& key) {
    util::UniqueLock lock(mutex_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    if (it->second.waiting) {
        discard(*it->second.waiting);
        it->second.waiting.reset();
    }
    dropInFlight(it->second);
    waitForInFlight(lock, key);
    it = slots_.find(key);
    if (it != slots_.end() && !it->second.waiting && !it->second.inFlight && it->second.held == 0) slots_.erase(it);
    lock.unlock();
    changed_.notify_all();
    announce();
}

UploadQueue::Hold UploadQueue::hold(const std::string& key) { return Hold(*this, {key}); }

UploadQueue::Hold UploadQueue::holdPrefix(const std::string& prefix) {
    std::vector<std::string> keys;
    {
        util::LockGuard lock(mutex_);
        keys = keysUnder(prefix);
    }
    return Hold(*this, std::move(keys));
}

UploadQueue::Hold::Hold(UploadQueue& queue, std::vector<std::string> keys) : queue_(&queue), keys_(std::move(keys)) {
    util::UniqueLock lock(queue.mutex_);
    std::vector<bool> inFlight(keys_.size(), false);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        auto& slot = queue.slots_[keys_[i]];
        slot.held += 1;
        if (slot.inFlight) {
            inFlight[i] = true;
            // Its save stays: not dropped. A delete in flight is let finish: it does what the
            // holder's change would.
            if (slot.cancelInFlight && !slot.inFlight->removal) slot.cancelInFlight->store(true);
        }
    }
    sequences_.assign(keys_.size(), 0);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        queue.waitForInFlight(lock, keys_[i]);
        auto it = queue.slots_.find(keys_[i]);
        // An upload that could not reach the bucket left nothing there.
        if (inFlight[i] && it != queue.slots_.end() && it->second.lastAttemptUnsent) inFlight[i] = false;
        if (it == queue.slots_.end() || !it->second.waiting) {
            if (inFlight[i]) saves_.push_back(Save{keys_[i], std::nullopt, false, false, true});
            continue;
        }
        sequences_[i] = it->second.waiting->sequence;
        const bool removal = it->second.waiting->removal;
        saves_.push_back(Save{keys_[i], it->second.waiting->base, !removal, removal, inFlight[i]});
    }
}

UploadQueue::Hold::Hold(Hold&& other) noexcept
    : queue_(std::exchange(other.queue_, nullptr)),
      keys_(std::move(other.keys_)),
      sequences_(std::move(other.sequences_)),
      saves_(std::move(other.saves_)) {}

void UploadQueue::Hold::drop() {
    if (!queue_) return;
    util::UniqueLock lock(queue_->mutex_);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        auto it = queue_->slots_.find(keys_[i]);
        if (it == queue_->slots_.end() || !it->second.waiting || sequences_[i] == 0) continue;
        if (it->second.waiting->sequence > sequences_[i]) continue;  // saved after the hold began
        queue_->discard(*it->second.waiting);
        it->second.waiting.reset();
    }
    lock.unlock();
    queue_->changed_.notify_all();
    queue_->announce();
}

UploadQueue::Hold::~Hold() {
    if (!queue_) return;
    {
        util::LockGuard lock(queue_->mutex_);
        for (const auto& key : keys_) {
            auto it = queue_->slots_.find(key);
            if (it == queue_->slots_.end()) continue;
            if (it->second.held > 0) it->second.held -= 1;
            if (it->second.held == 0 && !it->second.waiting && !it->second.inFlight) queue_->slots_.erase(it);
        }
    }
    queue_->changed_.notify_all();
    queue_->announce();
}

void UploadQueue::cancelPrefix(const std::string& prefix) {
    std::vector<std::string> keys;
    {
        util::LockGuard lock(mutex_);
        keys = keysUnder(prefix);
    }
    for (const auto& key : keys) cancel(key);
}

std::vector<std::string> UploadQueue::moveSlots(util::UniqueLock& lock, const std::vector<Move>& moves) {
    struct Planned {
        std::string from;
        std::uint64_t sourceSequence = 0;
        Entry moved;
        bool written = false;
    };
    std::vector<Planned> planned;
    for (const auto& [from, to, base] : moves) {
        waitForInFlight(lock, from);
        auto it = slots_.find(from);
        // One claimed by a move running beside this one goes with that move.
        // A delete is no save to move: it stays with its key.
        if (it == slots_.end() || !it->second.waiting || it->second.claimed || it->second.waiting->removal) continue;
        it->second.claimed = true;  // not uploaded under its old key meanwhile
        Entry moved = *it->second.waiting;
        moved.key = to;
        moved.sequence = nextSequence_++;
        moved.attempts = 0;
        // A save moved settles again under its new name: an editor that saves again at once
        // replaces it there before it goes. An empty file held back stays held back (a client
        // renames the file it locked, then writes the content under the new name).
        if (!moved.heldBack) {
            moved.notBefore = options_.settle.count() > 0 ? clock_->now() + options_.settle
                                                          : std::chrono::steady_clock::time_point{};
        }
        moved.base = base;
        planned.push_back(Planned{from, it->second.waiting->sequence, std::move(moved)});
    }
    if (planned.empty()) return {};
    ++recordRewrites_;
    {
        util::Unlocked unlocked(lock, mutex_);
        for (auto& plan : planned) plan.written = writeRecord(plan.moved).ok();
    }
    --recordRewrites_;
    std::vector<std::string> done;
    for (auto& plan : planned) {
        auto it = slots_.find(plan.from);
        const bool unchanged =
            it != slots_.end() && it->second.waiting && it->second.waiting->sequence == plan.sourceSequence;
        if (it != slots_.end()) it->second.claimed = false;
        if (!plan.written || !unchanged) {
            // Kept under its old key rather than lost; or a newer save of it came meanwhile and
            // took its content, so the moved record would name nothing.
            if (plan.written) removeRecord(plan.moved.sequence);
            continue;
        }
        Entry entry = std::move(*it->second.waiting);
        it->second.waiting.reset();
        if (!it->second.inFlight && it->second.held == 0) slots_.erase(it);
        removeRecord(entry.sequence);
        auto& target = slots_[plan.moved.key];
        if (target.waiting) discard(*target.waiting);
        dropInFlight(target);
        target.waiting = std::move(plan.moved);
        done.push_back(plan.from);
    }
    return done;
}

std::vector<std::string> UploadQueue::retarget(const std::string& from, const std::string& to,
                                               std::optional<std::string> base) {
    util::UniqueLock lock(mutex_);
    auto moved = moveSlots(lock, {Move{from, to, std::move(base)}});
    lock.unlock();
    changed_.notify_all();
    announce();
    return moved;
}

std::vector<std::string> UploadQueue::retargetPrefix(const std::string& fromPrefix, const std::string& toPrefix) {
    util::UniqueLock lock(mutex_);
    std::vector<Move> moves;
    for (const auto& key : keysUnder(fromPrefix))
        moves.push_back(Move{key, toPrefix + key.substr(fromPrefix.size()), std::string()});
    auto moved = moveSlots(lock, moves);
    lock.unlock();
    changed_.notify_all();
    announce();
    return moved;
}

bool UploadQueue::copyPending(const std::string& from, const std::string& to, std::optional<std::string> base) {
    std::optional<Entry> source;
    {
        util::LockGuard lock(mutex_);
        auto it = slots_.find(from);
        if (it == slots_.end()) return false;
        source = it->second.waiting ? it->second.waiting : it->second.inFlight;
    }
    if (!source || source->removal) return false;
    fs::path data = newDataPath();
    std::error_code ec;
    if (!files_.link(source->dataFile, data).ok() && !files_.copyFile(source->dataFile, data).ok()) return false;
    return enqueue(to, data, source->contentType, std::move(base)).ok();
}

std::map<std::string, std::size_t> UploadQueue::waitingForOtherBuckets() const {
    util::LockGuard lock(mutex_);
    return foreign_;
}

PendingUpload UploadQueue::describe(const Slot& slot) const {
    const Entry& entry = slot.waiting ? *slot.waiting : *slot.inFlight;
    PendingUpload pending{entry.key, entry.size, entry.savedAt, entry.dataFile, entry.sequence};
    pending.base = entry.base;
    // An older save's upload in flight does not count for the newer one waiting behind it.
    if (!slot.waiting && slot.sentInFlight) {
        pending.uploading = true;
        std::int64_t sent = std::max<std::int64_t>(slot.sentInFlight->load(), 0);
        pending.bytesSent = std::min(static_cast<std::uint64_t>(sent), entry.size);
    }
    return pending;
}

void UploadQueue::setChangeObserver(std::function<void()> observer) {
    util::LockGuard lock(mutex_);
    changeObserver_ = std::move(observer);
}

void UploadQueue::announce() const {
    std::function<void()> observer;
    {
        util::LockGuard lock(mutex_);
        observer = changeObserver_;
    }
    if (observer) observer();
}

std::vector<PendingUpload> UploadQueue::pending(const std::string& prefix) const {
    util::LockGuard lock(mutex_);
    std::vector<PendingUpload> out;
    for (auto it = slots_.lower_bound(prefix); it != slots_.end() && startsWith(it->first, prefix); ++it) {
        if (const Entry* entry = newest(it->second); entry && !entry->removal) out.push_back(describe(it->second));
    }
    return out;
}

UploadQueue::Totals UploadQueue::totals() const {
    util::LockGuard lock(mutex_);
    Totals totals;
    for (const auto& [key, slot] : slots_) {
        if (!slot.waiting && !slot.inFlight) continue;
        const Entry& entry = slot.waiting ? *slot.waiting : *slot.inFlight;
        if (entry.removal) {
            totals.removals += 1;
            continue;
        }
        totals.count += 1;
        totals.bytes += entry.size;
        if (!slot.waiting && slot.sentInFlight) totals.uploading.push_back(describe(slot));
    }
    return totals;
}

std::optional<PendingUpload> UploadQueue::pendingFor(const std::string& key) const {
    util::LockGuard lock(mutex_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return std::nullopt;
    if (const Entry* entry = newest(it->second); !entry || entry->removal) return std::nullopt;
    return describe(it->second);
}

bool UploadQueue::hasPendingUnder(const std::string& prefix) const {
    util::LockGuard lock(mutex_);
    for (auto it = slots_.lower_bound(prefix); it != slots_.end() && startsWith(it->first, prefix); ++it) {
        if (const Entry* entry = newest(it->second); entry && !entry->removal) return true;
    }
    return false;
}

bool UploadQueue::waitUntilIdle(std::chrono::milliseconds timeout) {
    util::UniqueLock lock(mutex_);
    return changed_.wait_for(lock.native(), timeout,
                             [this]() REQUIRES(mutex_) { return slots_.empty() && recordRewrites_ == 0; });
}

std::chrono::milliseconds UploadQueue::backoff(unsigned attempts) {
    auto delay = options_.initialBackoff;
    for (unsigned i = 1; i < attempts && delay < options_.maxBackoff; ++i) delay *= 2;
    delay = std::min(delay, options_.maxBackoff);
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(delay.count()) * jitter(random)));
}

void UploadQueue::start() {
    util::LockGuard lock(mutex_);
    if (running_ || stopping_) return;
    running_ = true;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.workers); ++i)
        workers_.emplace_back([this] { run(); });
}

void UploadQueue::stop(std::chrono::milliseconds grace) {
    std::vector<std::thread> workers;
    {
        util::UniqueLock lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        changed_.notify_all();
        // Let uploads in flight finish within the grace period, then ask them to give up.
        changed_.wait_for(lock.native(), grace, [this]() REQUIRES(mutex_) {
            return std::none_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.second.inFlight.has_value(); });
        });
        for (auto& [key, slot] : slots_)
            if (slot.inFlight && slot.cancelInFlight) slot.cancelInFlight->store(true);
        workers.swap(workers_);
    }
    changed_.notify_all();
    for (auto& worker : workers) worker.join();
}

void UploadQueue::run() {
    util::UniqueLock lock(mutex_);
    while (!stopping_) {
        // The oldest save that is ready and whose key has nothing in flight.
        Slot* chosen = nullptr;
        auto now = clock_->now();
        std::optional<std::chrono::steady_clock::time_point> soonest;
        const bool largeAllowed = largeInFlight_ < std::max<std::size_t>(options_.largeWorkers, 1);
        for (auto& [key, slot] : slots_) {
            if (!slot.waiting || slot.inFlight || slot.rewriting || slot.claimed || slot.held > 0) continue;
            if (!largeAllowed && slot.waiting->size >= options_.largeSize) continue;
            if (slot.waiting->notBefore > now) {
                if (!soonest || slot.waiting->notBefore < *soonest) soonest = slot.waiting->notBefore;
                continue;
            }
            if (!chosen || slot.waiting->sequence < chosen->waiting->sequence) chosen = &slot;
        }
        if (!chosen) {
            if (soonest) {
                changed_.wait_for(lock.native(), clock_->realTimeUntil(*soonest));
            } else {
                changed_.wait(lock.native());
            }
            continue;
        }
        if (chosen->waiting->removal) {
            runRemovals(lock, *chosen);
            continue;
        }
        chosen->inFlight = std::move(chosen->waiting);
        chosen->waiting.reset();
        chosen->inFlight->heldBack = false;
        const bool large = chosen->inFlight->size >= options_.largeSize;
        if (large) ++largeInFlight_;
        chosen->lastAttemptUnsent = false;
        auto cancelFlag = std::make_shared<std::atomic<bool>>(false);
        chosen->cancelInFlight = cancelFlag;
        auto sent = std::make_shared<std::atomic<std::int64_t>>(0);
        chosen->sentInFlight = sent;
        Entry entry = *chosen->inFlight;
        lock.unlock();
        announce();

        UploadJob job{entry.key, entry.dataFile, entry.contentType, entry.base, entry.sequence,
                      writerId_ + "/" + entry.saveId, {}};
        job.progress = [sent](std::int64_t bytes) { sent->fetch_add(bytes); };
        auto uploaded = uploader_->uploadFile(job, *cancelFlag);
        const bool refusedForGood = !uploaded.ok() && uploader_->isPermanentRefusal(uploaded.error());
        if (!uploaded.ok() && !cancelFlag->load() && !refusedForGood && !uploader_->isReported(uploaded.error())) {
            // Once per kind of failure, not at every retry of every save.
            auto failure = describeFailure(uploaded.error());
            if (failureLog_.shouldLog(failure.kind))
                log::line("Could not upload " + entry.key + " (saves wait and are retried): " + failure.line);
        } else if (uploaded.ok()) {
            failureLog_.reset();
        }

        lock.lock();
        if (large) --largeInFlight_;
        finish(lock, std::move(entry), uploaded, refusedForGood);
        lock.unlock();
        announce();
        lock.lock();
    }
}

void UploadQueue::runRemovals(util::UniqueLock& lock, Slot& first) {
    // The deletes waiting beside the first go with it, settled or not (the trip is made anyway);
    // not those backing off after a failure.
    const auto now = clock_->now();
    std::vector<Slot*> batch{&first};
    for (auto& [key, slot] : slots_) {
        if (batch.size() >= std::max<std::size_t>(options_.removalBatch, 1)) break;
        if (&slot == &first || !slot.waiting || !slot.waiting->removal || slot.inFlight || slot.rewriting ||
            slot.claimed || slot.held > 0)
            continue;
        if (slot.waiting->attempts > 0 && slot.waiting->notBefore > now) continue;
        batch.push_back(&slot);
    }
    auto cancelFlag = std::make_shared<std::atomic<bool>>(false);
    std::vector<Entry> entries;
    std::vector<RemovalJob> jobs;
    for (Slot* slot : batch) {
        slot->inFlight = std::move(slot->waiting);
        slot->waiting.reset();
        slot->lastAttemptUnsent = false;
        slot->cancelInFlight = cancelFlag;
        entries.push_back(*slot->inFlight);
        jobs.push_back(RemovalJob{entries.back().key, entries.back().base, entries.back().place,
                                  entries.back().sequence, writerId_ + "/"});
    }
    std::vector<Status> outcomes;
    {
        util::Unlocked unlocked(lock, mutex_);
        announce();
        outcomes = uploader_->removeObjects(jobs, *cancelFlag);
        outcomes.resize(jobs.size(), Status(Error{"upload", 500, "The delete was not carried out"}));
        for (const auto& outcome : outcomes) {
            if (outcome.ok()) continue;
            if (!cancelFlag->load() && !uploader_->isReported(outcome.error())) {
                auto failure = describeFailure(outcome.error());
                if (failureLog_.shouldLog(failure.kind))
                    log::line("Could not delete " + std::to_string(jobs.size()) +
                              (jobs.size() == 1 ? " file" : " files") +
                              " in the bucket (deletes wait and are retried): " + failure.line);
            }
            break;
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Result<Uploaded> outcome = outcomes[i].ok() ? Result<Uploaded>(Uploaded{}) : Result<Uploaded>(outcomes[i].error());
        finish(lock, std::move(entries[i]), outcome, false);
    }
    util::Unlocked unlocked(lock, mutex_);
    announce();
}

void UploadQueue::finish(util::UniqueLock& lock, Entry entry, const Result<Uploaded>& outcome, bool refusedForGood) {
    const std::string key = entry.key;
    auto& slot = slots_[key];
    bool dropped = slot.inFlightDropped;
    slot.inFlight.reset();
    slot.cancelInFlight.reset();
    slot.sentInFlight.reset();
    slot.inFlightDropped = false;
    slot.lastAttemptUnsent = !outcome.ok() && uploader_->neverReachedBucket(outcome.error());
    // What the bucket holds under the key now: nothing after a delete.
    std::optional<std::string> left;
    if (outcome.ok() && (entry.removal || !outcome->etag.empty())) left = entry.removal ? std::string() : outcome->etag;
    std::optional<Entry> rebased;
    if (outcome.ok() && !outcome->conflictCopy) {
        ++landings_;
        if (!watchStarts_.empty()) recentLandings_[key] = {left, landings_};
    }
    if (outcome.ok() && slot.waiting && !outcome->conflictCopy) {
        // This drive's own change is now the bucket's version: the newer one builds on it.
        slot.waiting->base = left;
        rebased = *slot.waiting;
    }
    if (outcome.ok() || dropped || slot.waiting) {
        discard(entry);  // done, or no longer wanted, or a newer save of the key is waiting
    } else if (refusedForGood && setAside(entry, outcome.error().description)) {
        // Kept in the "could not upload" folder; nothing more to do for it.
    } else {
        // A service that asks for a pause gets it, per key; the count of attempts (and so the
        // back-off of real failures) is left as it was.
        if (stopping_) {
            // Cancelled by the stop (or failed during it): it stays in the journal for the
            // next start, and is counted with what the stop leaves.
        } else if (auto asked = uploader_->retryDelay(outcome.error())) {
            entry.notBefore = clock_->now() + std::min(*asked, options_.maxBackoff);
        } else {
            entry.attempts += 1;
            entry.notBefore = clock_->now() + backoff(entry.attempts);
        }
        slot.waiting = std::move(entry);
    }
    if (!slot.waiting && !slot.inFlight && slot.held == 0) slots_.erase(key);
    changed_.notify_all();
    if (rebased) {
        // The new base is recorded with the lock released, so reads never wait for the disk;
        // the save is not uploaded meanwhile. Losing it in a crash costs at most a conflict
        // copy, never a save.
        slots_[key].rewriting = true;
        ++recordRewrites_;
        {
            util::Unlocked unlocked(lock, mutex_);
            (void)writeRecord(*rebased);
        }
        --recordRewrites_;
        auto it = slots_.find(key);
        if (it != slots_.end()) it->second.rewriting = false;
        changed_.notify_all();
        auto holds = [&](const std::optional<Entry>& e) { return e && e->sequence == rebased->sequence; };
        // Replaced or moved meanwhile: the rewritten record must not bring it back.
        if (it == slots_.end() || !(holds(it->second.waiting) || holds(it->second.inFlight)))
            removeRecord(rebased->sequence);
    }
}

}  // namespace velmora::upload
