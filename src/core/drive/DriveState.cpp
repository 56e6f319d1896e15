#include "core/drive/DriveState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/crypto/KeyRing.h"
#include "core/crypto/Sha256.h"
#include "core/net/CurlError.h"
#include "core/drive/KnownListings.h"
#include "core/util/FileIO.h"
#include "core/util/Log.h"
#include "core/util/Parallel.h"
#include "core/util/Paths.h"
#include "core/util/Text.h"

namespace velmora::drive {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKeyBytes = 1024;
constexpr const char* kOctetStream = "application/octet-stream";

using keys::folderPrefixOf;
using keys::parentPrefix;

// The first line of an error, short enough for a status line.
using text::oneLine;

// The entity tag of a save while it waits for its upload, and afterwards (see savedTimes_): new
// with every save, the same for as long as the save is the file's content.
std::string pendingTag(const upload::PendingUpload& pending) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(pending.savedAt.time_since_epoch()).count();
    return "\"v" + std::to_string(pending.sequence) + "-" + std::to_string(nanos) + "\"";
}

std::optional<cache::CachedFile> openForReading(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return cache::CachedFile(fd, static_cast<std::uint64_t>(info.st_size));
}

cache::ListedFile listedFile(r2::S3ObjectItem&& item) {
    return cache::ListedFile{std::move(item.key), item.size, item.lastModified, std::move(item.etag)};
}

// What the last walk of the safety net left (the file tidySafetyNet writes): when it ran, and
// what stayed kept. Nothing when there is no readable record.
struct TidyRecord {
    std::chrono::system_clock::time_point at;
    SafetyNet::Totals left;
};
std::optional<TidyRecord> readTidyRecord(const fs::path& file) {
    auto text = fileio::readFile(file);
    if (!text.ok()) return std::nullopt;
    auto json = nlohmann::json::parse(std::string(text->begin(), text->end()), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    TidyRecord record;
    record.at = std::chrono::system_clock::time_point(std::chrono::seconds(json.value("lastRun", 0LL)));
    record.left.objects = json.value("objects", std::uint64_t{0});
    record.left.bytes = json.value("bytes", std::uint64_t{0});
    return record;
}

// The real clock and this machine's name where the options leave them empty.
DriveState::Options withDefaults(DriveState::Options options) {
    if (!options.clock) options.clock = util::Clock::system();
    if (options.hostName.empty()) options.hostName = paths::shortHostName("this computer");
    return options;
}

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string truncateUtf8(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

// Uploads the queue's saves through the drive state, which knows the versions.
class DriveState::Uploader final : public upload::ObjectUploader {
public:
    explicit Uploader(DriveState& state) : state_(state) {}
    Result<upload::Uploaded> uploadFile(const upload::UploadJob& job, const std::atomic<bool>& cancel) override {
        return state_.upload(job, cancel);
    }
    std::vector<Status> removeObjects(const std::vector<upload::RemovalJob>& jobs,
                                      const std::atomic<bool>& cancel) override {
        return state_.removeStored(jobs, cancel);
    }
    bool isPermanentRefusal(const Error& error) const override { return r2::R2Client::isPermanentObjectRefusal(error); }
    std::optional<std::chrono::milliseconds> retryDelay(const Error& error) const override {
        return r2::R2Client::slowDownDelay(error);
    }
    // The key check says its refusal once, in the log and the report.
    bool isReported(const Error& error) const override { return KeyCheck::isRefusal(error); }
    // No connection to the bucket was made: nothing of the upload can have landed.
    bool neverReachedBucket(const Error& error) const override {
        return error.domain == net::kCurlErrorDomain &&
               (error.code == CURLE_COULDNT_RESOLVE_PROXY || error.code == CURLE_COULDNT_RESOLVE_HOST ||
                error.code == CURLE_COULDNT_CONNECT);
    }

private:
    DriveState& state_;  // owns the queue that owns this uploader
};

DriveState::DriveState(std::shared_ptr<r2::R2ClientSlot> client, std::shared_ptr<cache::FileCache> files,
                       fs::path journalDirectory, Options options)
    : knownListingsFile_(journalDirectory.parent_path() / "listings" /
                         (crypto::Sha256::hexDigest(options.queue.identity).substr(0, 32) + ".json")),
      client_(std::move(client)),
      files_(std::move(files)),
      options_(withDefaults(std::move(options))),
      health_(options_.clock),
      listings_(options_.clock),
      safetyNetFile_(journalDirectory.parent_path() / "safety-net" /
                     (crypto::Sha256::hexDigest(options_.queue.identity).substr(0, 32) + ".json")) {
    safetyNet_ =
        std::make_unique<SafetyNet>(SafetyNet::Settings{options_.keepDeletedDays, options_.hostName, options_.clock});
    keyCheck_ = std::make_shared<KeyCheck>(client_);
    uploads_ = std::make_shared<upload::UploadQueue>(std::make_shared<Uploader>(*this), std::move(journalDirectory),
                                                     options_.queue);
    std::weak_ptr<upload::UploadQueue> queue = uploads_;
    // Content whose upload is pending stays in the cache whatever the limit or the user says.
    cacheOwner_ = files_->registerOwner(options_.queue.identity, [queue](const std::string& key) {
        auto uploads = queue.lock();
        return uploads && uploads->pendingFor(key).has_value();
    });
    properties_ = std::make_unique<PropertiesStore>(
        client_, listings_, health_, keyCheck_,
        [this](const r2::R2Client& bucket, const std::string& prefix) { return fetchListing(bucket, prefix); });
    transfers_ = std::make_unique<NamespaceTransfers>(NamespaceTransfers::Parts{
        client_, uploads_, files_, &listings_, &health_, properties_.get(),
        [this](const std::string& path) { return parentMissing(path); }, options_.clock, safetyNet_.get(),
        [this](std::uint64_t objects, std::uint64_t bytes) { noteKept(objects, bytes); }});
    probe_ = std::make_unique<ReachProbe>(
        options_.reachProbe, [this] { return health_.offline(); },
        [this](const std::atomic<bool>& cancel) {
            auto answered = client_->get()->testConnection(&cancel);
            return answered.ok() || !DriveHealth::isUnreachable(answered.error());
        },
        [this] {
            health_.noteReachable();
            uploads_->retryNow();
        });
    // The count the last walk of the safety net left, until this run's own.
    if (safetyNet_->enabled()) {
        if (auto last = readTidyRecord(safetyNetFile_)) {
            util::LockGuard lock(safetyNetMutex_);
            safetyNetCounted_ = true;
            safetyNetTotals_ = last->left;
        }
    }
}

DriveState::~DriveState() {
    probe_->stop();
    stopTidying();
    uploads_->stop(std::chrono::milliseconds(0));
    cacheOwner_ = {};
}

void DriveState::stopTidying() {
    if (!tidyThread_.joinable()) return;
    {
        std::lock_guard lock(tidyWaitMutex_);
        tidyStopping_ = true;
    }
    tidyWake_.notify_all();
    tidyThread_.join();
}

void DriveState::start() {
    if (!std::exchange(knownListingsLoaded_, true)) loadKnownListings(knownListingsFile_, listings_);
    keyCheck_->start();
    uploads_->start();
    properties_->start();
    probe_->start();
    if (options_.tidySafetyNet && safetyNet_->enabled() && !tidyThread_.joinable()) {
        {
            std::lock_guard lock(tidyWaitMutex_);
            tidyStopping_ = false;
        }
        tidyThread_ = std::thread([this] {
            std::unique_lock lock(tidyWaitMutex_);
            // Not in the way of the start: a minute later, then looked at hourly; the walk itself
            // runs at most once a day (tidySafetyNet()).
            tidyWake_.wait_for(lock, std::chrono::minutes(1), [this] { return tidyStopping_; });
            while (!tidyStopping_) {
                lock.unlock();
                auto tidied = tidySafetyNet(false);
                if (!tidied.ok())
                    log::line("Recently Deleted could not be tidied: " + oneLine(tidied.error().description));
                lock.lock();
                tidyWake_.wait_for(lock, std::chrono::hours(1), [this] { return tidyStopping_; });
            }
        });
    }
}

void DriveState::stop(std::chrono::milliseconds grace) {
    probe_->stop();
    stopTidying();
    properties_->stop();
    keyCheck_->stop();
    uploads_->stop(grace);
    // Once, however often the drive is told to stop.
    if (std::exchange(knownListingsLoaded_, false)) saveKnownListings(knownListingsFile_, listings_);
}

void DriveState::noteOffline(const std::string& line) { health_.noteOffline(line); }

void DriveState::setReachObserver(std::function<void()> observer) { health_.setReachObserver(std::move(observer)); }

bool DriveState::isEncrypting() const { return client_->get()->isEncrypting(); }

void DriveState::setReencryptionSource(std::function<std::optional<ReencryptionProgress>()> source) {
    health_.setReencryptionSource(std::move(source));
}

DriveReport DriveState::report() const {
    DriveReport report = health_.report();
    report.waitingForOtherBuckets = uploads_->waitingForOtherBuckets();
    report.couldNotUpload = uploads_->refusedCount();
    if (report.couldNotUpload > 0) report.couldNotUploadFolder = uploads_->couldNotUploadDirectory().string();
    report.cacheOverLimit = files_->overLimit();
    report.writesUnchecked = client_->get()->conditionalWritesRefused();
    report.keyRefused = keyCheck_->refused();
    report.safetyNetDays = safetyNet_->keepDays();
    {
        util::LockGuard lock(safetyNetMutex_);
        report.safetyNetCounted = safetyNet_->enabled() && safetyNetCounted_;
        report.safetyNetObjects = safetyNetTotals_.objects;
        report.safetyNetBytes = safetyNetTotals_.bytes;
    }
    return report;
}

void DriveState::noteKept(std::uint64_t objects, std::uint64_t bytes) {
    util::LockGuard lock(safetyNetMutex_);
    safetyNetTotals_.objects += objects;
    safetyNetTotals_.bytes += bytes;
}

Result<SafetyNet::Expiry> DriveState::tidySafetyNet(bool force) {
    SafetyNet::Expiry expiry;
    if (!safetyNet_->enabled()) return expiry;
    const auto now = options_.clock->wallNow();
    if (!force) {
        if (auto last = readTidyRecord(safetyNetFile_);
            last && now >= last->at && now - last->at < std::chrono::hours(24))
            return expiry;
    }
    auto client = client_->get();
    auto done = safetyNet_->expire(*client);
    if (!done.ok()) return done.error();
    if (done->removed > 0) log::line("Recently Deleted: " + std::to_string(done->removed) + " kept objects expired");
    {
        util::LockGuard lock(safetyNetMutex_);
        safetyNetCounted_ = true;
        safetyNetTotals_ = done->left;
    }
    nlohmann::json record = {
        {"lastRun", std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()},
        {"objects", done->left.objects},
        {"bytes", done->left.bytes}};
    std::error_code ec;
    fs::create_directories(safetyNetFile_.parent_path(), ec);
    const std::string text = record.dump();
    if (auto written = fileio::writeFileAtomically(safetyNetFile_, text.data(), text.size()); !written.ok())
        log::line("The time of Recently Deleted's last tidy could not be kept: " + written.error().description);
    return done;
}

bool DriveState::hasPendingSave(const std::string& key) const { return uploads_->pendingFor(key).has_value(); }

void DriveState::contentRewritten(const std::string& key, const std::string& fromEtag, const std::string& toEtag) {
    files_->contentRewritten(key, fromEtag, toEtag);
    listings_.invalidateShowing(key);
}

// ---------------------------------------------------------------------------------------------
// Listings

Result<cache::ListingCache::Shared> DriveState::fetchListing(const r2::R2Client& client, const std::string& prefix) {
    if (auto cached = listings_.get(prefix)) return cached;
    auto mark = listings_.mark(prefix);
    // With an older listing to show, or the bucket out of reach lately, a bucket that does not
    // answer soon is taken as out of reach. Out of reach with an older listing, the bucket is asked
    // again only now and then: the older listing is shown at once meanwhile.
    const bool older = listings_.lastKnown(prefix) != nullptr;
    const bool offline = health_.offline();
    if (older && offline) {
        const auto now = options_.clock->now().time_since_epoch().count();
        auto last = lastOfflineListing_.load();
        const auto spacing = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.listingTimeout).count();
        if (now - last < spacing || !lastOfflineListing_.compare_exchange_strong(last, now))
            return Error{net::kCurlErrorDomain, 7, "The bucket is out of reach"};
    }
    const auto bound = older || offline ? options_.listingTimeout : std::chrono::milliseconds(0);
    auto listed = client.listObjects(prefix, "/", bound);
    if (!listed.ok()) {
        health_.noteFailure(listed.error(), "list " + (prefix.empty() ? std::string("the bucket") : prefix));
        return listed.error();
    }
    health_.noteReachable();
    // A folder can hold many thousand objects: the listing is taken over, not copied.
    cache::Listing listing;
    listing.files.reserve(listed->files.size());
    for (auto& item : listed->files) listing.files.push_back(listedFile(std::move(item)));
    listed->files = {};
    listing.folders = std::move(listed->folders);
    listing.markerListed = listed->markerListed;
    if (prefix.empty()) {
        // The safety net is no part of the drive: its folder is never listed, nor kept listed.
        std::erase_if(listing.folders, [](const std::string& folder) { return isSafetyNetKey(folder); });
        std::erase_if(listing.files, [](const cache::ListedFile& file) { return isSafetyNetKey(file.key); });
    }
    {
        // This drive's own saves are dated by when they were saved, not when their upload ended.
        util::LockGuard lock(savedTimesMutex_);
        if (!savedTimes_.empty()) {
            for (auto& file : listing.files) {
                auto saved = savedTimes_.find(file.key);
                if (saved != savedTimes_.end() && saved->second.etag == file.etag) {
                    file.lastModified = saved->second.savedAt;
                    file.tag = saved->second.tag;
                }
            }
        }
    }
    auto shared = std::make_shared<const cache::Listing>(std::move(listing));
    listings_.putIfCurrent(prefix, shared, mark);
    return shared;
}

// Saves still waiting for their upload belong in their folder's listing (with their local size
// and time), and so do the folders they imply, so a file never vanishes between save and upload.
void DriveState::mergePending(const std::string& prefix, cache::Listing& listing, bool encrypting,
                              const std::vector<std::string>& removed) const {
    // A delete this drive acknowledged is gone from the folder, also while the bucket still has it.
    if (!removed.empty()) {
        std::erase_if(listing.files, [&](const cache::ListedFile& file) {
            return std::binary_search(removed.begin(), removed.end(), file.key);
        });
    }
    for (const auto& pending : uploads_->pending(prefix)) {
        std::string rest = pending.key.substr(prefix.size());
        if (rest.empty()) continue;
        if (auto slash = rest.find('/'); slash != std::string::npos) {
            std::string folder = prefix + rest.substr(0, slash + 1);
            if (std::find(listing.folders.begin(), listing.folders.end(), folder) == listing.folders.end())
                listing.folders.push_back(folder);
            continue;
        }
        // Listed sizes of encrypted objects are stored sizes; the answer takes the overhead off.
        cache::ListedFile item{pending.key,
                               static_cast<std::int64_t>(pending.size) + (encrypting ? kEncryptionOverhead : 0),
                               pending.savedAt, "", pendingTag(pending)};
        auto existing = std::find_if(listing.files.begin(), listing.files.end(),
                                     [&](const cache::ListedFile& f) { return f.key == item.key; });
        if (existing != listing.files.end()) {
            *existing = item;
        } else {
            listing.files.push_back(item);
        }
    }
}

Result<cache::ListingCache::Shared> DriveState::list(const std::string& prefix) {
    auto client = client_->get();
    auto fetched = fetchListing(*client, prefix);
    if (!fetched.ok()) {
        // Out of reach, the folder is what the drive last saw of it, with its own saves since.
        auto known = health_.isUnreachable(fetched.error()) ? listings_.lastKnown(prefix) : nullptr;
        if (!known && !uploads_->hasPendingUnder(prefix)) {
            return driveError(kBucketError, "The bucket could not list this folder: " + oneLine(fetched.error().description));
        }
        fetched = known ? known : std::make_shared<const cache::Listing>();
    }
    const cache::Listing& shown = **fetched;
    const auto hiddenFile = [](const cache::ListedFile& file) { return isDriveOwnKey(file.key); };
    // Saves on their way to the safety net imply its folder at the root: never shown.
    const auto hiddenFolder = [](const std::string& folder) { return isDriveOwnKey(folder); };
    // Most listings are shown as the bucket gave them; only one with pending saves under it or
    // the hidden properties object in it is copied to be changed.
    const auto removed = uploads_->removalsUnder(prefix);
    const bool edited = uploads_->hasPendingUnder(prefix) || !removed.empty() ||
                        std::ranges::any_of(shown.files, hiddenFile) ||
                        std::ranges::any_of(shown.folders, hiddenFolder);
    if (!edited) return std::move(*fetched);
    cache::Listing listing = shown;
    mergePending(prefix, listing, client->isEncrypting(), removed);
    std::erase_if(listing.files, hiddenFile);
    std::erase_if(listing.folders, hiddenFolder);
    return std::make_shared<const cache::Listing>(std::move(listing));
}

Result<Entry> DriveState::stat(const std::string& path) {
    Entry entry;
    if (path.empty()) {
        entry.kind = Entry::Kind::folder;
        return entry;
    }
    if (isDriveOwnKey(path)) return entry;
    auto client = client_->get();
    bool encrypting = client->isEncrypting();
    const std::string folder = folderPrefixOf(path);
    const std::string parent = parentPrefix(path);

    if (path.back() != '/') {
        if (auto pending = uploads_->pendingFor(path)) {
            entry.kind = Entry::Kind::file;
            entry.file = {path, static_cast<std::int64_t>(pending->size) + (encrypting ? kEncryptionOverhead : 0),
                          pending->savedAt, "", pendingTag(*pending)};
            entry.local = true;
            return entry;
        }
    }
    if (uploads_->hasPendingUnder(folder)) {
        entry.kind = Entry::Kind::folder;
        entry.folderPrefix = folder;
        return entry;
    }
    // Deleted here, on its way out of the bucket: gone, unless a folder of the name is there.
    const bool removed = path.back() != '/' && uploads_->removalFor(path).has_value();
    // A folder named with its trailing slash shows itself in its own listing, which a PROPFIND
    // needs anyway: one bucket call instead of two when the parent's listing (the root's can be
    // large) is not cached.
    if (path.back() == '/' && !listings_.get(parent)) {
        auto own = fetchListing(*client, folder);
        if (own.ok() && ((*own)->markerListed || !(*own)->files.empty() || !(*own)->folders.empty())) {
            entry.kind = Entry::Kind::folder;
            entry.folderPrefix = folder;
            return entry;
        }
    }
    auto siblings = fetchListing(*client, parent);
    if (!siblings.ok() && health_.isUnreachable(siblings.error())) {
        // Out of reach: what the drive last saw of the folder.
        if (auto known = listings_.lastKnown(parent)) {
            siblings = known;
            entry.local = true;
        }
    }
    if (!siblings.ok()) {
        if (path.back() != '/' && !removed) {
            if (auto cached = files_->open(path)) {
                entry.kind = Entry::Kind::file;
                entry.file = {path,
                              static_cast<std::int64_t>(cached->file.size()) + (encrypting ? kEncryptionOverhead : 0),
                              options_.clock->wallNow(), cached->version.etag};
                entry.local = true;
                return entry;
            }
        }
        return driveError(kBucketError, "The bucket could not be asked about this file: " +
                                            oneLine(siblings.error().description));
    }
    const cache::Listing& listed = **siblings;
    if (path.back() != '/' && !removed) {
        if (const auto* file = listed.find(path)) {
            entry.kind = Entry::Kind::file;
            entry.file = *file;
            return entry;
        }
    }
    if (std::find(listed.folders.begin(), listed.folders.end(), folder) != listed.folders.end()) {
        entry.kind = Entry::Kind::folder;
        entry.folderPrefix = folder;
    }
    return entry;
}

// ---------------------------------------------------------------------------------------------
// Reads

Result<ReadResult> DriveState::read(const std::string& key, const std::optional<std::string>& range,
                                    const r2::DownloadObserver* observer) {
    ReadResult result;
    if (key.empty() || key.back() == '/' || isDriveOwnKey(key)) return result;
    const std::string localType = r2::R2Client::mimeType(key);

    // A save still waiting for its upload is read from its journaled content.
    if (auto pending = uploads_->pendingFor(key)) {
        if (auto content = openForReading(pending->dataFile)) {
            result.kind = ReadResult::Kind::local;
            result.file = std::move(content);
            result.contentType = localType;
            return result;
        }
    }
    if (uploads_->removalFor(key)) return result;  // deleted here, on its way out of the bucket

    auto client = client_->get();
    const bool encrypting = client->isEncrypting();
    const auto stamp = files_->stamp();
    auto cached = files_->open(key);
    auto serveCached = [&]() -> Result<ReadResult> {
        result.kind = ReadResult::Kind::local;
        result.etag = cached->version.etag;
        result.file = std::move(cached->file);
        result.contentType = localType;
        return std::move(result);
    };

    std::optional<r2::GetConditions> conditions;
    if (cached) {
        if (auto listing = listings_.get(parentPrefix(key))) {
            const auto* item = listing->find(key);
            if (!item) {
                files_->keyChanged(key);  // gone from the bucket
                return result;
            }
            if (!cached->version.etag.empty() && item->etag == cached->version.etag) return serveCached();
            // Another version is current: fetched below.
        } else if (!cached->version.etag.empty()) {
            conditions = r2::GetConditions{cached->version.etag, options_.revalidateTimeout};
        }
    }

    // Encrypted objects are opened whole anyway, so a range of one is cut from the local copy.
    const bool whole = !range || encrypting;
    // The bytes reach the observer as they arrive (a sealed object's once opened): then the read
    // can go on from the bucket should the file cache not take them.
    const bool observed = observer && (!range || (!encrypting && observer->partial));
    auto staged = files_->createStagingFile();
    if (!staged.ok() && !observed) {
        if (range && encrypting)
            return health_.cacheRefused(staged.error(), DriveHealth::CacheTrouble::sealedPart,
                                        client->limits().sealedHeldInMemory);
        return driveError(kFailed, "The file cache cannot take the download: " + staged.error().description);
    }
    bool begun = false;
    // From the last byte handed out until the download is installed (or dropped), a read of the
    // key waits for it in the cache.
    std::optional<cache::FileCache::PendingCommit> committing;
    std::uint64_t promised = 0;
    std::uint64_t handedOut = 0;
    r2::DownloadObserver watched;
    if (observed && !range) {
        watched.begin = [&](const std::string& type, std::uint64_t length) {
            begun = true;
            promised = length;
            return observer->begin(type, length);
        };
    } else if (observed) {
        // A whole answer to a range (a service that ignores ranges) only fills the file, and the
        // range is cut from it below.
        watched.partial = [&](const std::string& type, std::uint64_t length, const std::string& contentRange) {
            begun = true;
            return observer->partial(type, length, contentRange);
        };
    }
    if (observed) {
        watched.version = observer->version;
        // Bytes are handed out from memory or from the download file; either way the last one of
        // a whole object starts the wait for the commit.
        auto handOut = [&](std::uint64_t count) {
            handedOut += count;
            if (!range && handedOut >= promised && !committing) committing.emplace(*files_, key);
        };
        watched.data = [&, handOut](std::span<const std::uint8_t> piece) {
            handOut(piece.size());
            return observer->data(piece);
        };
        if (observer->written) {
            watched.written = [&, handOut](int fd, std::uint64_t offset, std::uint64_t length) {
                handOut(length);
                return observer->written(fd, offset, length);
            };
        }
    }
    // Without a staging file the download keeps no file: it goes to the observer alone.
    const fs::path destination = staged.ok() ? *staged : fs::path();
    // Adaptive uploads make way while the drive reads from the bucket.
    if (options_.uploadLimiter) options_.uploadLimiter->readStarted();
    auto fetched = client->getObjectToFile(key, destination, whole ? std::nullopt : range,
                                           observed ? &watched : nullptr, conditions ? &*conditions : nullptr);
    if (options_.uploadLimiter) options_.uploadLimiter->readEnded();
    // Staged for nothing unless the download filled it.
    if (staged.ok() && !(fetched.ok() && !fetched->notModified && !fetched->unkept)) files_->discardStaged(*staged);
    if (!fetched.ok()) {
        if (auto refused = health_.keyProblem(fetched.error(), key)) return *refused;
        if (r2::isR2Status(fetched.error(), 404)) {
            health_.noteReachable();
            if (cached) files_->keyChanged(key);
            return result;
        }
        if (fetched.error().domain == "POSIX" && !begun) {
            // The bucket answered; this computer's disk could not take the answer, and the observer
            // could not have it otherwise.
            health_.noteReachable();
            const auto trouble = !encrypting ? DriveHealth::CacheTrouble::unserved
                                 : range     ? DriveHealth::CacheTrouble::sealedPart
                                             : DriveHealth::CacheTrouble::sealedTooLarge;
            return health_.cacheRefused(staged.ok() ? fetched.error() : staged.error(), trouble,
                                        client->limits().sealedHeldInMemory);
        }
        health_.noteFailure(fetched.error(), "read " + key);
        // Offline, or the check did not answer in time: the cached copy is what there is.
        if (cached && !begun) return serveCached();
        if (begun) return fetched.error();
        return driveError(kBucketError, "The bucket could not be read: " + oneLine(fetched.error().description));
    }
    health_.noteReachable();
    if (!fetched->notModified) health_.noteOpened(key);
    if (fetched->notModified) {
        if (cached) return serveCached();
        return driveError(kFailed, "The bucket answered 'not modified' for a file this computer does not have");
    }
    if (fetched->unkept) {
        // The observer had every byte from the bucket; only the cache's copy is missing.
        health_.noteCacheTrouble(staged.ok() ? *fetched->unkept : staged.error(), DriveHealth::CacheTrouble::served,
                                 client->limits().sealedHeldInMemory);
        result.kind = ReadResult::Kind::streamed;
        result.contentType = localType;
        return result;
    }
    auto content = openForReading(*staged);
    if (!whole) {
        files_->discardStaged(*staged);  // ranged fetches are never cached; the open file stays readable
    } else if (files_->commitDownload(key, *staged, cache::ContentVersion{fetched->etag, 0}, stamp)) {
        health_.noteCacheWorks();
    }
    if (begun) {
        result.kind = ReadResult::Kind::streamed;
        result.contentType = localType;
        return result;
    }
    if (!content) return driveError(kFailed, "The downloaded file could not be opened");
    result.kind = ReadResult::Kind::local;
    result.file = std::move(content);
    result.etag = fetched->etag;
    result.contentType = whole ? localType : fetched->mimeType;
    if (!whole) {
        result.partial = fetched->isPartial;
        result.contentRange = fetched->contentRange;
    }
    return result;
}

Result<HeadResult> DriveState::head(const std::string& key) {
    HeadResult result;
    if (key.empty() || key.back() == '/' || isDriveOwnKey(key)) return result;
    const std::string localType = r2::R2Client::mimeType(key);
    if (auto pending = uploads_->pendingFor(key)) {
        return HeadResult{true, pending->size, localType};
    }
    if (uploads_->removalFor(key)) return result;
    auto client = client_->get();
    auto cached = files_->open(key);
    if (cached) {
        if (auto listing = listings_.get(parentPrefix(key))) {
            const auto* item = listing->find(key);
            if (!item) {
                files_->keyChanged(key);
                return result;
            }
            if (!cached->version.etag.empty() && item->etag == cached->version.etag)
                return HeadResult{true, cached->file.size(), localType, cached->version.etag};
        }
    }
    auto head = client->headObject(key);
    if (!head.ok()) {
        if (r2::isR2Status(head.error(), 404)) {
            health_.noteReachable();
            if (cached) files_->keyChanged(key);
            return result;
        }
        health_.noteFailure(head.error(), "look up " + key);
        if (cached) return HeadResult{true, cached->file.size(), localType, cached->version.etag};
        return driveError(kBucketError, "The bucket could not be asked about this file: " +
                                            oneLine(head.error().description));
    }
    health_.noteReachable();
    if (cached && !cached->version.etag.empty() && head->etag == cached->version.etag)
        return HeadResult{true, cached->file.size(), localType, head->etag, head->lastModified};
    if (cached) files_->keyChanged(key);  // another version is current now
    // A HEAD answers as the GET would where the object's metadata or an earlier read already says
    // it cannot be opened; content damaged in a way only reading shows is found by the GET.
    if (client->isEncrypting() && !head->encryptedMarker)
        return *health_.keyProblem(crypto::notEncryptedError(), key);
    if (head->encryptedMarker && head->size < kEncryptionOverhead) return *health_.keyProblem(crypto::damagedError(), key);
    if (head->encryptedMarker)
        if (auto refused = health_.knownKeyProblem(key)) return *refused;
    std::int64_t size = head->size - (head->encryptedMarker ? kEncryptionOverhead : 0);
    return HeadResult{true, static_cast<std::uint64_t>(std::max<std::int64_t>(0, size)), localType, head->etag,
                      head->lastModified};
}

std::optional<Entry> DriveState::knownEntry(const std::string& path) const {
    if (path.empty() || path.back() == '/' || isDriveOwnKey(path)) return std::nullopt;
    Entry entry;
    if (auto pending = uploads_->pendingFor(path)) {
        entry.kind = Entry::Kind::file;
        const std::int64_t overhead = client_->get()->isEncrypting() ? kEncryptionOverhead : 0;
        entry.file = {path, static_cast<std::int64_t>(pending->size) + overhead, pending->savedAt, "",
                      pendingTag(*pending)};
        entry.local = true;
        return entry;
    }
    if (uploads_->removalFor(path)) return entry;
    auto listing = listings_.get(parentPrefix(path));
    if (!listing) return std::nullopt;
    if (const auto* item = listing->find(path)) {
        entry.kind = Entry::Kind::file;
        entry.file = *item;
    }
    return entry;
}

cache::ListedFile DriveState::shownVersion(const std::string& key, const std::string& etag,
                                          std::optional<std::chrono::system_clock::time_point> bucketTime) const {
    cache::ListedFile file{key, 0, bucketTime.value_or(std::chrono::system_clock::time_point{}), etag, ""};
    util::LockGuard lock(savedTimesMutex_);
    if (auto saved = savedTimes_.find(key); saved != savedTimes_.end() && !etag.empty() && saved->second.etag == etag) {
        file.lastModified = saved->second.savedAt;
        file.tag = saved->second.tag;
    } else if (!bucketTime) {
        file.lastModified = {};
    }
    return file;
}

bool DriveState::answersLocally(const std::string& path, bool listing) const {
    if (path.empty()) return listings_.get("") != nullptr;
    if (path.back() != '/' && (uploads_->pendingFor(path) || uploads_->removalFor(path))) return true;
    const std::string parent = parentPrefix(path);
    if (listing) return listings_.get(folderPrefixOf(path)) != nullptr || listings_.get(parent) != nullptr;
    if (path.back() == '/') return listings_.get(path) != nullptr;  // a folder's index page
    auto cached = files_->version(path);
    if (!cached || cached->etag.empty()) return false;
    auto shown = listings_.get(parent);
    if (!shown) return false;
    const auto* item = shown->find(path);
    return !item || item->etag == cached->etag;  // gone (404) or current: no bucket request either way
}

bool DriveState::hasLocalCopy(const std::string& key) const {
    return uploads_->pendingFor(key).has_value() || files_->version(key).has_value();
}

// ---------------------------------------------------------------------------------------------
// Saves and uploads

std::optional<std::string> DriveState::knownVersion(const std::string& key) {
    // What the user saw is what the save replaces: the cached copy's version first.
    if (auto version = files_->version(key); version && !version->etag.empty()) return version->etag;
    // A listing too old to serve still names what the user saw; the upload's condition catches a
    // change since, as for a fresh one.
    auto listing = listings_.get(parentPrefix(key));
    if (!listing) listing = listings_.lastKnown(parentPrefix(key));
    if (listing) {
        const auto* item = listing->find(key);
        return item ? item->etag : std::string();
    }
    return std::nullopt;
}

fs::path DriveState::newContentPath() { return uploads_->newDataPath(); }

Result<std::uint64_t> DriveState::save(const std::string& key, const fs::path& content,
                                       std::chrono::milliseconds heldBack) {
    if (key.empty() || key.back() == '/') return driveError(kForbidden, "A folder cannot be written as a file");
    if (isPropertiesKey(key)) return driveError(kForbidden, std::string(kPropertiesName) + " is kept for the drive itself");
    if (isSafetyNetKey(key)) return driveError(kNotFound, "There is no such folder");
    auto watch = uploads_->watchBase();
    auto base = knownVersion(key);
    const auto stamp = files_->stamp();
    auto sequence = uploads_->enqueue(key, content, kOctetStream, base, &watch, heldBack);
    if (!sequence.ok()) return sequence.error();
    // The cache gets the same bytes (a hard link: no second copy of a large file), unless a newer
    // save, a delete or a move overtook this one meanwhile. If that fails, the key simply has no
    // cached copy; earlier bytes are never left to answer for it.
    (void)files_->adoptSave(key, content, *sequence, stamp);
    dropModifiedTime(key);
    return sequence;
}

void DriveState::noteLanded(const upload::UploadJob& job, const std::string& etag, bool encrypting) {
    if (isSafetyNetKey(job.key)) return;  // never listed
    std::error_code ec;
    const auto size = fs::file_size(job.file, ec);
    if (etag.empty() || ec) {
        listings_.invalidateShowing(job.key);
        return;
    }
    auto savedAt = options_.clock->wallNow();
    std::string tag;
    if (auto pending = uploads_->pendingFor(job.key); pending && pending->sequence == job.sequence) {
        savedAt = pending->savedAt;
        tag = pendingTag(*pending);
    }
    {
        util::LockGuard lock(savedTimesMutex_);
        if (savedTimes_.size() >= kSavedTimesRemembered) savedTimes_.clear();
        savedTimes_[job.key] = {etag, savedAt, tag, options_.clock->wallNow()};
    }
    // The listing learns of the upload from here: no listing of the folder for it.
    listings_.noteWritten(
        {job.key, static_cast<std::int64_t>(size) + (encrypting ? kEncryptionOverhead : 0), savedAt, etag, tag});
}

void DriveState::dropModifiedTime(const std::string& key) {
    // A save must not wait for a listing: with the folder's listing at hand, a file without a time
    // of its own costs nothing; without it, the drop is written with the folder's next changes
    // (and costs nothing there either when the folder has no properties).
    if (listings_.get(parentPrefix(key))) {
        auto known = properties_->properties(key, false, false);
        if (known.ok() && !known->contains(kModifiedProperty)) return;
    }
    properties_->changeSoon(key, false, {{kModifiedProperty, std::nullopt}});
}

Result<upload::Uploaded> DriveState::upload(const upload::UploadJob& job, const std::atomic<bool>& cancel) {
    auto client = client_->get();
    if (!job.key.empty() && job.key.back() == '/') {
        // A folder's marker (journaled when its last entry left): an empty object of its own type,
        // never sealed, the same whoever writes it.
        if (auto made = client->createDirectory(job.key); !made.ok()) {
            if (!cancel.load()) health_.noteFailure(made.error(), "keep the folder " + job.key);
            return made.error();
        }
        health_.noteReachable(true);
        listings_.noteFolderMade(job.key);
        return upload::Uploaded{};
    }
    // Keys that open nothing of the bucket never write: the save stays journaled and is retried,
    // with the queue's back-off, until a passphrase that fits replaces them.
    if (Status allowed = keyCheck_->mayWrite(*client, &cancel); !allowed.ok()) {
        if (!cancel.load() && !KeyCheck::isRefusal(allowed.error())) health_.noteFailure(allowed.error(), "upload " + job.key);
        return allowed.error();
    }
    r2::PutConditions conditions;
    conditions.cancel = &cancel;  // a stop, a delete, a move or a newer save ends the transfer
    conditions.pacing = net::BodyPacing{options_.uploadLimiter, job.progress};
    r2::UserMetadata metadata{{kSaveMetadata, job.saveTag}};
    // A deleted file's unsent save, on its way to the safety net, says what it was.
    if (auto kept = SafetyNet::metadataForKey(job.key)) metadata.insert(metadata.end(), kept->begin(), kept->end());
    // The file's time goes with it, in the field other tools that write to buckets read: the time a
    // program gave the file, or else when it was saved.
    if (auto pending = uploads_->pendingFor(job.key); pending && pending->sequence == job.sequence) {
        auto when = pending->savedAt;
        if (auto known = properties_->properties(job.key, false, false); known.ok()) {
            if (auto given = known->find(kModifiedProperty); given != known->end())
                when = parseModifiedProperty(given->second).value_or(when);
        }
        metadata.emplace_back(kModifiedTimeMetadata, modifiedTimeMetadataValue(when));
    }
    const std::string writer = job.saveTag.substr(0, job.saveTag.find('/') + 1);
    // The save goes over the version it was based on, or over nothing when it knew of none or did
    // not know: the service checks that in the same step as the write (or the bucket client just
    // before it, where the service cannot), so the common case costs one request. Only a refusal
    // makes us look at what the bucket holds.
    if (job.base && !job.base->empty()) {
        conditions.ifMatch = *job.base;
        if (Status kept = keepReplacedVersion(*client, job, cancel); !kept.ok()) {
            if (!cancel.load()) health_.noteFailure(kept.error(), "keep the earlier version of " + job.key);
            return kept.error();
        }
    } else {
        conditions.ifNoneMatchAny = true;
    }
    auto landed = [&](const std::string& etag) -> upload::Uploaded {
        health_.noteReachable(true);
        files_->saveUploaded(job.key, job.sequence, etag);
        noteLanded(job, etag, client->isEncrypting());
        return upload::Uploaded{etag, false};
    };
    constexpr int kAttempts = 3;  // a key rewritten under us more often than this is a conflict
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto put = client->putObjectFromFile(job.key, job.file, job.contentType, conditions, metadata);
        if (put.ok()) return landed(*put);
        if (!r2::isR2Status(put.error(), 412)) {
            if (!cancel.load()) health_.noteFailure(put.error(), "upload " + job.key);
            return put.error();
        }
        auto head = client->headObject(job.key, &cancel);
        if (!head.ok()) {
            if (r2::isR2Status(head.error(), 404)) {
                // Deleted elsewhere meanwhile: the edit is what is left of the file.
                conditions.ifMatch.reset();
                conditions.ifNoneMatchAny = true;
                continue;
            }
            if (!cancel.load()) health_.noteFailure(head.error(), "upload " + job.key);
            return head.error();
        }
        std::string tag;
        bool resealedBase = false;
        for (const auto& [name, value] : head->userMetadata) {
            if (name == kSaveMetadata) tag = value;
            // The object the save was based on, only sealed again with another key: the same
            // content, so no conflict.
            if (name == kReencryptedFromMetadata && job.base && value == *job.base) resealedBase = true;
        }
        // This very save landed before, and its answer was lost on the way back.
        if (!job.saveTag.empty() && tag == job.saveTag) return landed(head->etag);
        // An object this drive wrote is never another device's change: each of its writes was
        // conditioned on what this drive knew, and a later save of the same key replaces it (an
        // earlier save that landed unnoticed, a save cancelled in flight that landed anyway).
        const bool ownEarlierWrite = !writer.empty() && tag.rfind(writer, 0) == 0;
        if (!resealedBase && !ownEarlierWrite) break;
        conditions.ifNoneMatchAny = false;
        conditions.ifMatch = head->etag;
    }
    // Another device saved this key meanwhile: both versions stay, this one beside the other.
    auto now = options_.clock->wallNow();
    std::string copy = conflictCopyName(job.key, now, options_.hostName);
    r2::PutConditions copyConditions;
    copyConditions.cancel = &cancel;
    copyConditions.pacing = conditions.pacing;
    auto put = client->putObjectFromFile(copy, job.file, job.contentType, copyConditions);
    if (!put.ok()) {
        if (!cancel.load()) health_.noteFailure(put.error(), "upload the conflict copy of " + job.key);
        return put.error();
    }
    health_.noteReachable(true);
    files_->forgetSave(job.key, job.sequence);
    listings_.invalidateShowing(job.key);
    listings_.invalidateShowing(copy);
    health_.noteConflict(copy);
    log::line("Conflict: " + job.key + " was changed on another device while this computer's save waited; " +
              "this computer's version is saved as " + copy);
    return upload::Uploaded{*put, true};
}

std::vector<Status> DriveState::removeStored(const std::vector<upload::RemovalJob>& jobs,
                                             const std::atomic<bool>& cancel) {
    auto client = client_->get();
    std::vector<Status> results(jobs.size());
    const Error stopped{"upload", 499, "The delete was stopped"};
    // What each delete finds in the bucket: nothing (done), the version it was asked of or one this
    // drive wrote since (it goes), or another device's version (it stays).
    enum class Found { unknown, absent, asked, other };
    std::vector<Found> found(jobs.size(), Found::unknown);
    std::vector<std::string> etags(jobs.size());
    auto judge = [&](std::size_t i, const r2::ObjectHead& head) {
        etags[i] = head.etag;
        if (!jobs[i].base || head.etag == *jobs[i].base) {
            found[i] = Found::asked;
            return;
        }
        std::string tag;
        for (const auto& [name, value] : head.userMetadata)
            if (name == kSaveMetadata) tag = value;
        found[i] = !jobs[i].writer.empty() && tag.rfind(jobs[i].writer, 0) == 0 ? Found::asked : Found::other;
    };
    auto lookUp = [&](std::size_t i) {
        auto head = client->headObject(jobs[i].key, &cancel);
        if (head.ok()) {
            judge(i, *head);
        } else if (r2::isR2Status(head.error(), 404)) {
            found[i] = Found::absent;
        } else {
            results[i] = head.error();
        }
    };
    // Without the safety net, a folder many of the deletes share is listed once (its ETags say
    // enough for those whose version is the one asked of); the others, and those the listing
    // leaves in doubt, get a HEAD.
    constexpr std::size_t kListedAtLeast = 4;
    std::map<std::string, std::vector<std::size_t>> byFolder;
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].place.empty()) byFolder[parentPrefix(jobs[i].key)].push_back(i);
    for (const auto& [folder, members] : byFolder) {
        if (members.size() < kListedAtLeast || cancel.load()) continue;
        auto listed = client->listObjects(folder, "/");
        if (!listed.ok()) continue;  // each is asked on its own below
        std::map<std::string_view, const r2::S3ObjectItem*> byKey;
        for (const auto& item : listed->files) byKey.emplace(item.key, &item);
        for (std::size_t i : members) {
            auto it = byKey.find(jobs[i].key);
            if (it == byKey.end()) {
                found[i] = Found::absent;
            } else if (!jobs[i].base || it->second->etag == *jobs[i].base) {
                found[i] = Found::asked;
                etags[i] = it->second->etag;
            }
        }
    }
    (void)util::runAtOnce(jobs.size(), SafetyNet::kParallelCopies, [&](std::size_t i) -> Status {
        if (cancel.load()) {
            if (found[i] == Found::unknown) results[i] = stopped;
            return {};
        }
        if (jobs[i].place.empty() || !SafetyNet::canKeep(jobs[i].key, jobs[i].place)) {
            if (!jobs[i].place.empty())
                log::line("Recently Deleted cannot keep " + jobs[i].key + ": its name is too long to be kept there");
            if (found[i] == Found::unknown) lookUp(i);
            return {};
        }
        // What goes is kept first. The copy itself is conditioned on the version asked of; one
        // that changed since is looked at (this drive's own later write still goes).
        for (int attempt = 0; attempt < 2 && results[i].ok(); ++attempt) {
            const auto version = attempt == 0 ? jobs[i].base : std::optional(etags[i]);
            auto kept = safetyNet_->keep(*client, jobs[i].key, jobs[i].place,
                                         version && !version->empty() ? version : std::nullopt);
            if (kept.ok()) {
                if (!*kept) {
                    found[i] = Found::absent;
                } else {
                    found[i] = Found::asked;
                    noteKept(1, static_cast<std::uint64_t>(std::max<std::int64_t>(0, **kept)));
                }
                return {};
            }
            if (!r2::isR2Status(kept.error(), 412)) {
                results[i] = kept.error();
                return {};
            }
            if (attempt > 0) break;
            lookUp(i);
            if (found[i] != Found::asked) return {};
        }
        if (results[i].ok()) found[i] = Found::other;
        return {};
    });
    std::vector<std::size_t> going;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!results[i].ok()) continue;
        if (found[i] == Found::asked) going.push_back(i);
        if (found[i] == Found::absent) listings_.noteRemoved(jobs[i].key);
        if (found[i] == Found::other) {
            // The delete was of an older version: another device's newer one stays, shown again.
            listings_.invalidateShowing(jobs[i].key);
            log::line(jobs[i].key + " was changed on another device after this computer deleted it; that version stays");
        }
    }
    for (std::size_t from = 0; from < going.size(); from += r2::R2Client::kDeleteBatch) {
        const std::size_t to = std::min(going.size(), from + r2::R2Client::kDeleteBatch);
        if (cancel.load()) {
            for (std::size_t k = from; k < to; ++k) results[going[k]] = stopped;
            continue;
        }
        std::vector<std::string> keys;
        for (std::size_t k = from; k < to; ++k) keys.push_back(jobs[going[k]].key);
        if (auto deleted = client->deleteObjects(keys); !deleted.ok()) {
            for (std::size_t k = from; k < to; ++k) results[going[k]] = deleted.error();
            continue;
        }
        // A listing fetched while the deletes waited showed them; it learns they are gone.
        for (const auto& key : keys) listings_.noteRemoved(key);
    }
    for (const auto& result : results) {
        if (result.ok()) continue;
        if (!cancel.load()) health_.noteFailure(result.error(), "delete " + jobs.front().key);
        return results;
    }
    health_.noteReachable();
    return results;
}

Status DriveState::keepReplacedVersion(const r2::R2Client& client, const upload::UploadJob& job,
                                       const std::atomic<bool>& cancel) {
    if (!safetyNet_->enabled() || !job.base || job.base->empty() || isSafetyNetKey(job.key)) return {};
    const auto now = options_.clock->wallNow();
    {
        // This drive's own save of a moment ago: an editor saving every few seconds keeps nothing.
        util::LockGuard lock(savedTimesMutex_);
        if (auto saved = savedTimes_.find(job.key); saved != savedTimes_.end() && saved->second.etag == *job.base &&
                                                    now - saved->second.landedAt < options_.ownSaveWindow)
            return {};
    }
    {
        util::LockGuard lock(safetyNetMutex_);
        if (auto kept = keptVersions_.find(job.key); kept != keptVersions_.end() && kept->second == *job.base)
            return {};
    }
    // Only the very version the save replaces; another one there now makes the upload a conflict
    // copy, which replaces nothing. An object this drive's earlier runs wrote is kept like any.
    const std::string place = safetyNet_->newPlace(SafetyNet::Kind::version);
    auto kept =
        client.copyStoredObject(job.key, place + job.key, SafetyNet::metadataFor(place, job.key), {}, *job.base);
    if (!kept.ok()) {
        const Error& error = kept.error();
        if (r2::isR2Status(error, 404) || r2::isR2Status(error, 412)) return {};
        if (cancel.load()) return error;
        // A service that refuses the copy itself must not hold every save back: said, and the save
        // goes. Anything passing (the link, the service's own trouble) is tried again with the save.
        const bool refused = error.domain == r2::kR2ErrorDomain && error.code >= 400 && error.code < 500 &&
                             error.code != 408 && error.code != 429;
        if (!refused) return error;
        log::line("The earlier version of " + job.key + " could not be kept (" + oneLine(error.description) +
                  "); the save replaces it");
        return {};
    }
    {
        util::LockGuard lock(safetyNetMutex_);
        keptVersions_[job.key] = *job.base;
    }
    noteKept(1, static_cast<std::uint64_t>(std::max<std::int64_t>(0, kept->size)));
    return {};
}

std::string DriveState::conflictCopyName(const std::string& key, std::chrono::system_clock::time_point when,
                                         const std::string& hostName) {
    auto slash = key.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
    std::string name = key.substr(folder.size());
    auto dot = name.rfind('.');
    std::string extension = dot != std::string::npos && dot > 0 ? name.substr(dot) : std::string();
    std::string stem = name.substr(0, name.size() - extension.size());

    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H%M%S", &local);
    std::string suffix = " (conflicted copy " + std::string(date) + " " + hostName + ")";

    std::size_t fixed = folder.size() + suffix.size() + extension.size();
    std::size_t room = fixed < kMaxKeyBytes ? kMaxKeyBytes - fixed : 0;
    return folder + truncateUtf8(stem, room) + suffix + extension;
}

// ---------------------------------------------------------------------------------------------
// Namespace changes

Status DriveState::makeFolder(const std::string& prefix) {
    if (isPropertiesKey(prefix)) return driveError(kForbidden, std::string(kPropertiesName) + " is kept for the drive itself");
    if (isSafetyNetKey(prefix)) return driveError(kNotFound, "There is no such folder");
    // A file of the name counts as much as a folder: "a/" is taken by "a".
    auto existing = stat(prefix.empty() || prefix.back() != '/' ? prefix : prefix.substr(0, prefix.size() - 1));
    if (existing.ok() && existing->kind != Entry::Kind::missing)
        return driveError(kMethodNotAllowed, "Something of that name exists");
    if (parentMissing(prefix)) return driveError(kConflict, "The folder to hold it does not exist");
    auto client = client_->get();
    if (auto made = client->createDirectory(prefix); !made.ok()) {
        health_.noteFailure(made.error(), "create the folder " + prefix);
        return driveError(kBucketError, oneLine(made.error().description));
    }
    listings_.noteFolderMade(folderPrefixOf(prefix));
    return {};
}

Status DriveState::createEmptyFile(const std::string& key, std::chrono::milliseconds heldBack) {
    // Journaled like any save, so the save that follows builds on it in order.
    auto content = newContentPath();
    if (!std::ofstream(content, std::ios::binary)) return Error{"POSIX", errno, "Could not create " + content.string()};
    auto saved = save(key, content, heldBack);
    if (!saved.ok()) {
        std::error_code ec;
        fs::remove(content, ec);
        return saved.error();
    }
    return {};
}

Status DriveState::remove(const std::string& path) { return transfers_->remove(path); }

Result<bool> DriveState::transfer(const std::string& from, const std::string& to, bool keepSource, bool overwrite,
                                  bool depthZero) {
    return transfers_->transfer(from, to, keepSource, overwrite, depthZero);
}

// ---------------------------------------------------------------------------------------------
// Parents

bool DriveState::parentKnown(const std::string& path) const {
    const std::string parent = parentPrefix(path);
    if (parent.empty() || uploads_->hasPendingUnder(parent)) return true;
    if (auto own = listings_.get(parent); own && (own->markerListed || !own->files.empty() || !own->folders.empty()))
        return true;
    if (auto above = listings_.get(parentPrefix(parent))) {
        if (std::find(above->folders.begin(), above->folders.end(), parent) != above->folders.end()) return true;
    }
    return false;
}

bool DriveState::parentMissing(const std::string& path) {
    if (parentKnown(path)) return false;
    const std::string parent = parentPrefix(path);
    auto client = client_->get();
    // Bounded like a revalidation: a bucket that does not answer soon is taken as out of reach.
    auto any = client->hasObjectsUnder(parent, options_.revalidateTimeout);
    if (!any.ok()) {
        health_.noteFailure(any.error(), "look up " + parent);
        return false;  // the save is journaled; the bucket decides when it is reachable again
    }
    health_.noteReachable();
    return !*any;
}

// ---------------------------------------------------------------------------------------------
// Properties set by clients

Result<PropertyMap> DriveState::properties(const std::string& path, bool folder, bool mayList) {
    return properties_->properties(path, folder, mayList);
}

Result<std::map<std::string, PropertyMap>> DriveState::folderProperties(const std::string& prefix, bool mayList) {
    return properties_->folderProperties(prefix, mayList);
}

Status DriveState::changeProperties(const std::string& path, bool folder,
                                    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    return properties_->change(path, folder, changes);
}

void DriveState::changePropertiesSoon(const std::string& path, bool folder, const PropertiesStore::Changes& changes) {
    properties_->changeSoon(path, folder, changes);
}

}  // namespace velmora::drive
