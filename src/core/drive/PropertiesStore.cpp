/*
 * Keeps small named text values for the files and folders of a drive, as one JSON object per
 * folder that maps entry name to property name to value. Changes reach the bucket directly through
 * change(), or gather in `pending_` for a background thread; both end in update(), which reads the
 * object, edits it and stores it on condition that nobody else stored it meanwhile. Reads take the
 * stored object, remembered by ETag, and lay the unwritten changes over it. `writeMutex_` lets one
 * writer of this process through at a time and is taken before `mutex_`, which guards the
 * in-memory state and is not held during bucket requests.
 */
#include "core/drive/PropertiesStore.h"

#include <nlohmann/json.hpp>

#include "core/r2/R2Client.h"
#include "core/util/Log.h"
#include "core/util/Text.h"

namespace velmora::drive {

namespace {
using text::oneLine;
}  // namespace

// The listings and the health object are held by reference and used from the writer thread too, so
// both must outlive this store.
PropertiesStore::PropertiesStore(std::shared_ptr<r2::R2ClientSlot> client, cache::ListingCache& listings,
                                 DriveHealth& health, std::shared_ptr<KeyCheck> keyCheck, ListingFetch fetchListing)
    : client_(std::move(client)),
      listings_(listings),
      health_(health),
      keyCheck_(std::move(keyCheck)),
      fetchListing_(std::move(fetchListing)) {}

namespace {

// "a/b/c.txt" -> "c.txt", "a/b/" (a folder) -> "b/", "" -> "".
std::string entryName(const std::string& path, bool folder) {
    // A folder gives the same name with or without its trailing slash, and the slash put back at
    // the end keeps a folder "b/" apart from a file "b" in the same object. The root stays "" even
    // with `folder` set.
    std::string trimmed = path;
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed.empty()) return {};
    auto slash = trimmed.rfind('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    return folder ? name + "/" : name;
}

// The folder whose properties object holds the entry: its parent, or "" for the root itself.
std::string holderOf(const std::string& path) {
    // The root has no parent, so its own properties sit in the root's object under the entry name
    // "".
    return path.empty() ? std::string() : keys::parentPrefix(path);
}

// When this many folders are remembered, read() forgets them all before adding the next. That
// costs no more than reading objects again, since the bucket holds the same content.
constexpr std::size_t kPropertiesObjectsRemembered = 256;
// How long changes made with changeSoon() gather before they are written, and how long a folder
// whose changes could not be written waits before the next try.
constexpr auto kGatherTime = std::chrono::milliseconds(500);
constexpr auto kRetryTime = std::chrono::seconds(5);

}  // namespace

// The writer thread uses the members, so it has to be joined before they go; destroying a
// std::thread that is still joinable would also end the process.
PropertiesStore::~PropertiesStore() { stop(); }

void PropertiesStore::start() {
    util::LockGuard lock(mutex_);
    // A second start() while the thread exists does nothing. After stop() has joined it, start()
    // can run a new one, which is why the stop flag is reset below.
    if (writer_.joinable()) return;
    writerStopping_ = false;
    writer_ = std::thread([this] { writerLoop(); });
}

void PropertiesStore::stop() {
    {
        // Set under the lock so that the writer cannot test the flag, miss this change and then go
        // to sleep past the notification.
        util::LockGuard lock(mutex_);
        writerStopping_ = true;
    }
    pendingChanged_.notify_all();
    // Joined without holding `mutex_`: the writer needs it to wake up and see the flag. With the
    // thread gone, the last write below runs on the caller's thread and is tried once.
    if (writer_.joinable()) writer_.join();
    // What is left goes now, as far as the bucket takes it.
    if (!writePending()) log::line("Some times and properties set on files could not be stored in the bucket before the stop");
}

// Holds `mutex_` except while it waits or writes. It leaves without writing when told to stop,
// because stop() writes the remainder itself after the join.
void PropertiesStore::writerLoop() {
    util::UniqueLock lock(mutex_);
    while (!writerStopping_) {
        pendingChanged_.wait(lock.native(), [this]() REQUIRES(mutex_) { return writerStopping_ || !pending_.empty(); });
        if (writerStopping_) break;
        // Let the changes of a burst gather.
        pendingChanged_.wait_for(lock.native(), kGatherTime, [this]() REQUIRES(mutex_) { return writerStopping_; });
        // The wait above ends early for a stop alone, not for further changes. A steady stream of
        // changes therefore cannot put off the write: it starts about 500 ms after the first one
        // was seen.
        if (writerStopping_) break;
        bool allWritten = false;
        {
            // writePending() locks `mutex_` itself and talks to the bucket, so the lock is given
            // up for that time; callers of changeSoon() and readers go on meanwhile.
            util::Unlocked unlocked(lock, mutex_);
            allWritten = writePending();
        }
        // Failed changes are back in `pending_`, so the wait at the top of the loop would return
        // at once. This pause keeps a bucket that is out of reach from being asked again and
        // again.
        if (!allWritten)
            pendingChanged_.wait_for(lock.native(), kRetryTime, [this]() REQUIRES(mutex_) { return writerStopping_; });
    }
}

// Waits without hurrying the writer and returns false when the time runs out first. An empty
// `pending_` is not enough, since a batch already taken may still be on its way; `writing_` covers
// that. A failed batch is put back before `writing_` drops, so it does not pass for written.
bool PropertiesStore::waitUntilWritten(std::chrono::milliseconds timeout) {
    util::UniqueLock lock(mutex_);
    return pendingChanged_.wait_for(lock.native(), timeout,
                                    [this]() REQUIRES(mutex_) { return pending_.empty() && writing_ == 0; });
}

bool PropertiesStore::writePending() {
    PendingChanges taken;
    {
        util::LockGuard lock(mutex_);
        // Taking the whole map leaves an empty one in which changes made during the write gather
        // for the next round.
        taken.swap(pending_);
        if (taken.empty()) return true;
        ++writing_;
        // A copy for overlayPending(), so that readers keep seeing these changes while they are in
        // neither `pending_` nor, yet, the bucket.
        inFlight_ = taken;
    }
    // Runs on every way out from here, exceptions included; otherwise follow() and dropped(),
    // which wait for `writing_` to reach 0, could hang. It is declared before the loop so that it
    // fires after failed changes were put back.
    struct Done {
        PropertiesStore& store;
        ~Done() {
            {
                util::LockGuard lock(store.mutex_);
                --store.writing_;
                store.inFlight_.clear();
            }
            store.pendingChanged_.notify_all();
        }
    } done{*this};
    auto client = client_->get();
    bool allWritten = true;
    for (auto& folderChanges : taken) {
        const std::string& prefix = folderChanges.first;
        auto& entries = folderChanges.second;
        Status written;
        {
            util::LockGuard write(writeMutex_);
            // update() may call this more than once, each time with freshly read properties, so
            // `entries` is left intact here and values are copied, not moved.
            written = update(*client, prefix, [&](FolderProperties& all) {
                bool changed = false;
                for (const auto& [entry, changes] : entries) {
                    auto& mine = all[entry];
                    for (const auto& [name, value] : changes) {
                        if (value) {
                            changed = mine[name] != *value || changed;
                            mine[name] = *value;
                        } else {
                            // The erase stands first in the expression so that it still runs when
                            // `changed` is already true.
                            changed = mine.erase(name) > 0 || changed;
                        }
                    }
                    // The lookup above creates the entry if it was absent. Dropping empty ones
                    // lets the map become empty, which write() turns into deleting the object.
                    if (mine.empty()) all.erase(entry);
                }
                return changed;
            });
        }
        // One folder's failure does not stop the others; it makes the result false and puts back
        // that folder's changes alone.
        if (written.ok()) continue;
        allWritten = false;
        log::line("The properties of " + (prefix.empty() ? std::string("the drive") : prefix) +
                  " could not be stored yet: " + written.error().description);
        // Kept for the next try, under what was changed since.
        util::LockGuard lock(mutex_);
        auto& now = pending_[prefix];
        for (auto& [entry, changes] : entries) {
            // try_emplace leaves a name that is already there. If the failed batch had color=red
            // and size=5 and color=blue was set since, the result is color=blue and size=5.
            auto& newer = now[entry];
            for (auto& [name, value] : changes) newer.try_emplace(name, std::move(value));
        }
    }
    return allWritten;
}

void PropertiesStore::overlayPending(const std::string& prefix, FolderProperties& all) const {
    // Call with `mutex_` held. The order matters: `inFlight_` holds the older changes, so
    // `pending_` comes second and wins where both name a property. A change without a value hides
    // the stored property.
    for (const PendingChanges* changesOf : {&inFlight_, &pending_}) {
        auto folder = changesOf->find(prefix);
        if (folder == changesOf->end()) continue;
        for (const auto& [entry, changes] : folder->second) {
            auto& mine = all[entry];
            for (const auto& [name, value] : changes) {
                if (value) {
                    mine[name] = *value;
                } else {
                    mine.erase(name);
                }
            }
            if (mine.empty()) all.erase(entry);
        }
    }
}

// Returns without waiting for the bucket, so a failed write is logged and retried, not reported to
// the caller. Until written, the change lives in memory alone, though properties() and
// folderProperties() already show it.
void PropertiesStore::changeSoon(const std::string& path, bool folder, const Changes& changes) {
    {
        util::LockGuard lock(mutex_);
        auto& mine = pending_[holderOf(path)][entryName(path, folder)];
        // The last change of a name wins. A removal is recorded as an empty optional, not by
        // dropping the name, because the stored value still has to be removed.
        for (const auto& [name, value] : changes) mine[name] = value;
    }
    pendingChanged_.notify_all();
}

Result<PropertiesStore::FolderProperties> PropertiesStore::read(const r2::R2Client& client, const std::string& prefix,
                                                                bool mayList, std::string* version) {
    // "" means that the folder has no properties object, and write() then insists on creating a
    // new one. Clearing first makes that hold for the early return below when the listing shows
    // none.
    if (version) version->clear();
    // Without leave to list, a folder whose listing is not at hand reads as having no properties,
    // which is not an error.
    if (!mayList && !listings_.get(prefix)) return FolderProperties{};
    auto listing = fetchListing_(client, prefix);
    if (!listing.ok()) return driveError(kBucketError, oneLine(listing.error().description));
    const std::string key = prefix + kPropertiesName;
    // The listing tells whether the object exists and in which version, so a folder without
    // properties costs no further request.
    const auto* item = (*listing)->find(key);
    if (!item) return FolderProperties{};
    if (version) *version = item->etag;
    {
        util::LockGuard lock(mutex_);
        // A remembered copy counts only while its ETag is the listed one. An empty ETag identifies
        // nothing, so it is never taken as a match.
        auto known = read_.find(prefix);
        if (known != read_.end() && !item->etag.empty() && known->second.first == item->etag)
            return known->second.second;
    }
    auto got = client.getObject(key);
    if (!got.ok()) {
        // Listed but gone by now: the same as having no properties.
        if (r2::isR2Status(got.error(), 404)) return FolderProperties{};
        health_.noteFailure(got.error(),
                            "read the properties of " + (prefix.empty() ? std::string("the drive") : prefix));
        return driveError(kBucketError, oneLine(got.error().description));
    }
    FolderProperties all;
    // Exceptions are off, so malformed text yields a value that is not an object and ends in the
    // log line below. Inside a proper object, entries that are not objects and values that are not
    // strings are skipped one by one.
    auto json = nlohmann::json::parse(got->data.begin(), got->data.end(), nullptr, false);
    if (json.is_object()) {
        for (const auto& [entry, properties] : json.items()) {
            if (!properties.is_object()) continue;
            for (const auto& [name, value] : properties.items()) {
                if (value.is_string()) all[entry][name] = value.get<std::string>();
            }
        }
    } else {
        log::line("The properties of " + (prefix.empty() ? std::string("the drive") : prefix) +
                  " could not be read and are left out");
    }
    util::LockGuard lock(mutex_);
    if (read_.size() >= kPropertiesObjectsRemembered) read_.clear();
    // An unreadable object is remembered too, as empty, so it is not fetched and logged again
    // while it stays in memory under the same ETag.
    read_[prefix] = {item->etag, all};
    return all;
}

Status PropertiesStore::write(const r2::R2Client& client, const std::string& prefix, const FolderProperties& all,
                              const std::string& readVersion) {
    const std::string key = prefix + kPropertiesName;
    // Sealed like content: keys that open nothing of the bucket do not write properties either.
    if (Status allowed = keyCheck_->mayWrite(client); !allowed.ok()) {
        // A refusal is an answer about the keys and goes to the client as kForbidden; a check that
        // could not be made counts as bucket trouble and is noted in the drive's health.
        if (KeyCheck::isRefusal(allowed.error())) return driveError(kForbidden, allowed.error().description);
        health_.noteFailure(allowed.error(),
                            "store the properties of " + (prefix.empty() ? std::string("the drive") : prefix));
        return driveError(kBucketError, oneLine(allowed.error().description));
    }
    Status done;
    std::optional<cache::ListedFile> written;
    // A folder left without properties has its object deleted instead of storing an empty one.
    if (all.empty()) {
        done = client.deleteObject(key);
    } else {
        nlohmann::json json = nlohmann::json::object();
        for (const auto& [entry, properties] : all) {
            // Indexing creates the nested objects, for example {"c.txt":{"color":"red"}}.
            for (const auto& [name, value] : properties) json[entry][name] = value;
        }
        std::string text = json.dump();
        // Only over the version that was read: another device's change in between is not undone.
        r2::PutConditions conditions;
        // No version read means the object must still be absent; otherwise it must still carry the
        // ETag that was read. Either condition failing comes back as status 412.
        if (readVersion.empty()) {
            conditions.ifNoneMatchAny = true;
        } else {
            conditions.ifMatch = readVersion;
        }
        auto stored = client.putObject(key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                       "application/json", conditions);
        if (stored.ok()) {
            written = cache::ListedFile{key, static_cast<std::int64_t>(text.size()), std::chrono::system_clock::now(),
                                        *stored};
        } else {
            done = stored.error();
        }
    }
    // What was written is known as it stands: neither the object nor its folder's listing needs
    // reading again for it.
    const bool known = done.ok() && written && !written->etag.empty();
    {
        util::LockGuard lock(mutex_);
        if (known) {
            // Kept under the ETag the bucket just returned, so the next read() matches it against
            // the patched listing and needs no request. In the other cases what the bucket holds
            // is not known for sure, and both the copy and the listing are dropped.
            read_[prefix] = {written->etag, all};
        } else {
            read_.erase(prefix);
        }
    }
    if (known) {
        listings_.noteWritten(*written);
    } else {
        listings_.invalidateShowing(key);
    }
    if (!done.ok()) {
        // This code is the sign for update() to try again. It is not noted as a health failure,
        // because the bucket did answer as asked.
        if (r2::isR2Status(done.error(), 412)) return driveError(kPreconditionFailed, "changed meanwhile");
        health_.noteFailure(done.error(),
                            "store the properties of " + (prefix.empty() ? std::string("the drive") : prefix));
        return driveError(kBucketError, oneLine(done.error().description));
    }
    return {};
}

// Callers hold `writeMutex_`, which keeps this process's writers apart; the conditional store
// handles other devices. `change` can run up to five times, each on newly read properties, so it
// must not use up what it captures. When it returns false nothing is stored and the result is
// success.
Status PropertiesStore::update(const r2::R2Client& client, const std::string& prefix,
                               const std::function<bool(FolderProperties&)>& change) {
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string version;
        auto all = read(client, prefix, true, &version);
        if (!all.ok()) return all.error();
        if (!change(*all)) return {};
        auto written = write(client, prefix, *all, version);
        // Success and every error but a lost race are final. After a lost race the listing is
        // dropped, so the next read() learns the new ETag and passes over the remembered copy.
        if (written.ok() || written.error().domain != kDriveErrorDomain || written.error().code != kPreconditionFailed)
            return written;
        // Another device stored the folder's properties since they were read: read them again.
        listings_.invalidate(prefix);
    }
    return driveError(kPreconditionFailed, "The properties of " + (prefix.empty() ? std::string("the drive") : prefix) +
                                               " kept changing on another device; try again");
}

// The bucket is read without the lock, and the unwritten changes are laid over the result under
// it. With `mayList` false the result may hold those changes alone.
Result<std::map<std::string, PropertyMap>> PropertiesStore::folderProperties(const std::string& prefix, bool mayList) {
    auto client = client_->get();
    auto all = read(*client, prefix, mayList);
    if (!all.ok()) return all.error();
    util::LockGuard lock(mutex_);
    overlayPending(prefix, *all);
    return all;
}

Result<PropertyMap> PropertiesStore::properties(const std::string& path, bool folder, bool mayList) {
    auto client = client_->get();
    auto all = read(*client, holderOf(path), mayList);
    if (!all.ok()) return all.error();
    {
        util::LockGuard lock(mutex_);
        overlayPending(holderOf(path), *all);
    }
    auto found = all->find(entryName(path, folder));
    // An entry without properties gives an empty map, not kNotFound; whether the file exists is
    // not looked at here.
    if (found == all->end()) return PropertyMap{};
    return found->second;
}

Status PropertiesStore::change(const std::string& path, bool folder, const Changes& changes) {
    auto client = client_->get();
    {
        // This change is newer than any of the same properties not written yet.
        util::LockGuard lock(mutex_);
        // Left in place, an older gathered value would be written later by the background thread,
        // over the one stored below. Other properties of the entry stay pending.
        if (auto holder = pending_.find(holderOf(path)); holder != pending_.end()) {
            if (auto entry = holder->second.find(entryName(path, folder)); entry != holder->second.end())
                for (const auto& [name, value] : changes) entry->second.erase(name);
        }
    }
    util::LockGuard write(writeMutex_);
    // Tells a refusal from a success: the callback returns false when the limit is passed, and
    // update() reports that as ok with nothing stored.
    bool tooLarge = false;
    Status changed = update(*client, holderOf(path), [&](FolderProperties& all) {
        auto& mine = all[entryName(path, folder)];
        for (const auto& [name, value] : changes) {
            if (value) {
                mine[name] = *value;
            } else {
                mine.erase(name);
            }
        }
        if (mine.empty()) all.erase(entryName(path, folder));
        // Every device reads a folder's properties whole with its listing: they stay small.
        std::size_t size = 0;
        // Counts the bytes of names and values, not the JSON punctuation around them: "c.txt" with
        // color=red adds 5 + 5 + 3 = 13.
        for (const auto& [entry, properties] : all) {
            size += entry.size();
            for (const auto& [name, value] : properties) size += name.size() + value.size();
        }
        tooLarge = size > kMaxFolderProperties;
        return !tooLarge;
    });
    if (changed.ok() && tooLarge)
        return driveError(kInsufficientStorage, "The properties of one folder's files are kept to 1 MiB together");
    return changed;
}

// Moves or copies the entry's record from one parent's object to the other's, first among the
// unwritten changes, then in the bucket. Objects stored inside a moved folder are not touched
// here. Failures are logged and not returned, so the caller cannot tell from this call that
// properties stayed behind.
void PropertiesStore::follow(const r2::R2Client& client, const std::string& from, const std::string& to, bool folder,
                             bool keepSource) {
    {
        // Changes not written yet follow too: the entry's own, and for a folder those of the
        // folders under it. Those being written are let land first, so the stored ones follow.
        util::UniqueLock lock(mutex_);
        pendingChanged_.wait(lock.native(), [this]() REQUIRES(mutex_) { return writing_ == 0; });
        auto& source = pending_[holderOf(from)];
        std::optional<std::map<std::string, std::optional<std::string>>> moving;
        if (auto found = source.find(entryName(from, folder)); found != source.end()) {
            moving = found->second;
            if (!keepSource) source.erase(found);
        }
        // Unwritten changes at the destination belonged to what was replaced there, so they go
        // even when the source has none to bring.
        auto& target = pending_[holderOf(to)];
        target.erase(entryName(to, folder));
        if (moving) target[entryName(to, folder)] = std::move(*moving);
        if (folder) {
            const std::string fromPrefix = keys::folderPrefixOf(from);
            const std::string toPrefix = keys::folderPrefixOf(to);
            // Collected first and added after the loop, so the loop cannot meet and erase its own
            // results. Moving "a/" to "b/" turns the changes of "a/x/" into those of "b/x/", while
            // whatever was pending under "b/" is dropped.
            std::vector<std::pair<std::string, std::map<std::string, std::map<std::string, std::optional<std::string>>>>> under;
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (keys::startsWith(it->first, toPrefix)) {
                    it = pending_.erase(it);
                } else if (keys::startsWith(it->first, fromPrefix)) {
                    under.emplace_back(toPrefix + it->first.substr(fromPrefix.size()), it->second);
                    it = keepSource ? std::next(it) : pending_.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& [prefix, entries] : under) pending_[prefix] = std::move(entries);
        }
        // The lookups above may have created empty folders. Left in, they would wake the writer
        // for nothing and keep waitUntilWritten() from seeing an empty map.
        std::erase_if(pending_, [](const auto& folderChanges) { return folderChanges.second.empty(); });
    }
    // Held over the read and both updates, so no other writer of this process gets in between
    // them.
    util::LockGuard write(writeMutex_);
    auto source = read(client, holderOf(from));
    std::optional<PropertyMap> moving;
    if (source.ok()) {
        auto found = source->find(entryName(from, folder));
        if (found != source->end()) moving = found->second;
    }
    const std::string target = holderOf(to);
    // With the source unknown, the stored properties on both sides are left as they are.
    if (!source.ok()) {
        log::line("The properties of " + from + " could not follow it: " + source.error().description);
        return;
    }
    const bool sameHolder = holderOf(from) == target;
    // Two parents mean two objects and two writes; a failure here is logged and the destination is
    // still written. Within one parent, as when "a.txt" becomes "b.txt", the single update below
    // does both.
    if (!keepSource && moving && !sameHolder) {
        auto left = update(client, holderOf(from),
                           [&](FolderProperties& all) { return all.erase(entryName(from, folder)) > 0; });
        if (!left.ok()) log::line("The properties of " + from + " stay behind: " + left.error().description);
    }
    auto stored = update(client, target, [&](FolderProperties& all) {
        // Erased even when nothing moves in, or the new file would take on the properties of the
        // one it replaced. If there was nothing to erase or to bring, the callback returns false
        // and no request to store is made.
        bool changed = all.erase(entryName(to, folder)) > 0;
        if (!keepSource && sameHolder) changed = all.erase(entryName(from, folder)) > 0 || changed;
        if (moving) all[entryName(to, folder)] = *moving;
        return changed || moving.has_value();
    });
    if (!stored.ok()) log::line("The properties of " + to + " could not be stored: " + stored.error().description);
}

void PropertiesStore::dropped(const r2::R2Client& client, const std::string& path, bool folder) {
    {
        util::UniqueLock lock(mutex_);
        // A batch on its way could otherwise land after the removal below and bring the properties
        // back.
        pendingChanged_.wait(lock.native(), [this]() REQUIRES(mutex_) { return writing_ == 0; });
        if (auto holder = pending_.find(holderOf(path)); holder != pending_.end()) {
            holder->second.erase(entryName(path, folder));
            if (holder->second.empty()) pending_.erase(holder);
        }
        // Unwritten changes are filed under the folder that holds the entry, so those for anything
        // inside the deleted folder have prefixes that begin with its own.
        if (folder) {
            const std::string prefix = keys::folderPrefixOf(path);
            std::erase_if(pending_, [&](const auto& folderChanges) { return keys::startsWith(folderChanges.first, prefix); });
        }
    }
    util::LockGuard write(writeMutex_);
    // Removes the entry's record from its parent's object; without such a record nothing is
    // written. A failure is logged and the record stays.
    auto removed =
        update(client, holderOf(path), [&](FolderProperties& all) { return all.erase(entryName(path, folder)) > 0; });
    if (!removed.ok()) log::line("The properties of " + path + " could not be removed: " + removed.error().description);
}

}  // namespace velmora::drive
