#include "core/drive/NamespaceTransfers.h"

#include <algorithm>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/r2/R2Client.h"
#include "core/util/Log.h"
#include "core/util/Parallel.h"

namespace velmora::drive {

NamespaceTransfers::NamespaceTransfers(Parts parts)
    : parts_(std::move(parts)),
      uploads_(*parts_.uploads),
      files_(*parts_.files),
      listings_(*parts_.listings),
      health_(*parts_.health),
      properties_(*parts_.properties),
      locks_(parts_.clock) {}

namespace {
// Server-side copies of a folder's objects at once: each is one round trip the service spends
// copying, so a folder moves in the time of a few.
constexpr std::size_t kParallelCopies = 16;
// A folder's marker object, and how long one made because its last entry left waits: long enough
// for a delete of the folder right after (its last file's delete waits as long).
constexpr const char* kFolderMarkerType = "application/x-directory";
constexpr std::chrono::seconds kMarkerHeldBack{1};
// How long a move waits for the deletes it must come after.
constexpr std::chrono::seconds kRemovalWait{20};

std::vector<std::string> keysOf(const std::vector<r2::S3ObjectItem>& items) {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(item.key);
    return keys;
}
}  // namespace

// What a path names, asking the bucket as little as possible: a pending save, or a fresh listing of
// its folder that shows it, answers without a request.
Result<Entry::Kind> NamespaceTransfers::kindOf(const r2::R2Client& client, const std::string& path,
                                               std::string& folderPrefix, std::optional<std::string>* version,
                                               std::optional<cache::ListedFile>* listed, bool absentWhenUnlisted) {
    if (version) *version = std::string();
    if (listed) listed->reset();
    if (isPropertiesKey(path)) return Entry::Kind::missing;
    const bool namedAsFolder = !path.empty() && path.back() == '/';
    // A file deleted here, on its way out of the bucket, is gone; what takes its place replaces
    // the version the delete was of.
    std::optional<upload::UploadQueue::PendingRemoval> removed;
    if (!namedAsFolder) {
        if (auto pending = uploads_.pendingFor(path)) {
            if (version) *version = pending->base;
            return Entry::Kind::file;
        }
        removed = uploads_.removalFor(path);
        if (removed && version) *version = removed->base;
    }
    const std::string folder = keys::folderPrefixOf(path);
    if (uploads_.hasPendingUnder(folder)) {
        folderPrefix = folder;
        return Entry::Kind::folder;
    }
    if (auto siblings = listings_.get(keys::parentPrefix(path))) {
        if (!namedAsFolder && !removed) {
            if (const auto* file = siblings->find(path)) {
                if (version) *version = file->etag;
                if (listed) *listed = *file;
                return Entry::Kind::file;
            }
        }
        if (std::find(siblings->folders.begin(), siblings->folders.end(), folder) != siblings->folders.end()) {
            folderPrefix = folder;
            return Entry::Kind::folder;
        }
        // Not in it: asked of the bucket all the same, since another device may have put it there
        // since, and a move must not overwrite that unasked; unless the caller's write is
        // conditioned on there being nothing.
        if (absentWhenUnlisted) return Entry::Kind::missing;
    }
    // A folder named as one shows itself in its own fresh listing (an rmdir lists it first).
    if (namedAsFolder) {
        if (auto own = listings_.get(folder); own && (own->markerListed || !own->files.empty() || !own->folders.empty())) {
            folderPrefix = folder;
            return Entry::Kind::folder;
        }
    }
    if (!namedAsFolder && !removed) {
        auto head = client.headObject(path);
        if (head.ok()) {
            if (version) *version = head->etag;
            if (listed) *listed = cache::ListedFile{path, head->size, {}, head->etag};
            return Entry::Kind::file;
        }
        if (!r2::isR2Status(head.error(), 404)) return head.error();
    }
    // A folder, named with or without its trailing slash.
    folderPrefix = folder;
    auto any = client.hasObjectsUnder(folder);
    if (!any.ok()) return any.error();
    return *any ? Entry::Kind::folder : Entry::Kind::missing;
}

std::string NamespaceTransfers::keepingPlace(SafetyNet::Kind kind) const {
    if (!parts_.safetyNet || !parts_.safetyNet->enabled()) return {};
    return parts_.safetyNet->newPlace(kind);
}

Status NamespaceTransfers::removeFolder(const r2::R2Client& client, const std::string& prefix,
                                        const std::string& place) {
    // The folder's saves wait while it is deleted, and go only once it is: a delete that fails
    // leaves every acknowledged save in place.
    auto held = uploads_.holdPrefix(prefix);
    auto everything = client.listObjects(prefix, "");
    // Nothing is deleted unless the whole folder could be listed.
    if (!everything.ok()) return everything.error();
    if (!place.empty()) {
        // Every object is kept before any goes; a pending save's content supersedes the stored
        // object under it, and is kept through the journal below.
        std::set<std::string> pendingKeys;
        for (const auto& save : held.saves())
            if (save.pending) pendingKeys.insert(save.key);
        std::vector<std::string> keeping;
        keeping.reserve(everything->files.size() + 1);
        for (const auto& item : everything->files)
            if (!pendingKeys.count(item.key)) keeping.push_back(item.key);
        if (everything->markerListed) keeping.push_back(prefix);
        auto kept = parts_.safetyNet->keepAll(client, keeping, place);
        if (!kept.ok()) return kept.error();
        if (parts_.kept) parts_.kept(keeping.size(), *kept);
    }
    // The marker goes in the same request, last: a folder only partly deleted is still listed by
    // what is left of it, to retry.
    auto keys = keysOf(everything->files);
    if (everything->markerListed) keys.push_back(prefix);
    if (auto deleted = client.deleteObjects(keys); !deleted.ok()) return deleted;
    if (!place.empty()) {
        // Moved only once the bucket's part is done: a crash before leaves them to upload where
        // they were, never lost.
        const auto moved = uploads_.retargetPrefix(prefix, place + prefix);
        // One held back for a lock that ends with the delete goes now.
        for (const auto& key : moved) uploads_.releaseHeldBack(place + key);
        if (parts_.kept && !moved.empty()) parts_.kept(moved.size(), 0);
    }
    held.drop();
    files_.prefixChanged(prefix);  // a read that fetched something meanwhile must not keep it
    return {};
}

Status NamespaceTransfers::removeFile(const r2::R2Client& client, const std::string& key, const std::string& place) {
    auto held = uploads_.hold(key);
    // A file that exists only as saves of this computer, none of which ever went out, needs
    // nothing of the bucket.
    const bool onlyHere = held.saves().size() == 1 && held.saves().front().onlyHere();
    const bool pending = !held.saves().empty() && held.saves().front().pending;
    // The newest content is what is kept: a pending save's, else the bucket's object.
    if (!place.empty() && !pending) {
        auto kept = parts_.safetyNet->keep(client, key, place);
        if (!kept.ok()) return kept.error();
        if (parts_.kept && *kept) parts_.kept(1, static_cast<std::uint64_t>(std::max<std::int64_t>(0, **kept)));
    }
    if (!onlyHere) {
        if (auto deleted = client.deleteObject(key); !deleted.ok()) return deleted;
    }
    // An empty file never uploaded (what a LOCK of a new name makes) holds nothing to keep.
    const auto unsent = onlyHere ? uploads_.pendingFor(key) : std::nullopt;
    if (!place.empty() && pending && !(unsent && unsent->size == 0)) {
        // The save goes to the safety net through the journal, uploaded like any save (at once,
        // also when it was held back for a lock).
        if (!uploads_.retarget(key, place + key, std::string()).empty()) {
            uploads_.releaseHeldBack(place + key);
            if (parts_.kept) parts_.kept(1, 0);
            files_.keyChanged(key);
            return {};
        }
        log::line("The unsent save of " + key + " could not be kept in Recently Deleted");
    }
    held.drop();
    files_.keyChanged(key);  // a read that fetched it meanwhile must not keep it
    return {};
}

void NamespaceTransfers::keepFolderOf(const std::string& path) {
    const std::string parent = keys::parentPrefix(path);
    if (parent.empty()) return;
    auto listing = listings_.get(parent);
    if (!listing || listing->markerListed || uploads_.hasPendingUnder(parent)) return;
    // Files deleted here whose deletes still wait are gone already (a listing fetched meanwhile
    // shows them).
    const auto removed = uploads_.removalsUnder(parent);
    const bool others =
        std::ranges::any_of(listing->folders, [&](const std::string& folder) { return folder != keys::folderPrefixOf(path); }) ||
        std::ranges::any_of(listing->files, [&](const cache::ListedFile& file) {
            return file.key != path && !std::binary_search(removed.begin(), removed.end(), file.key);
        });
    const bool there = listing->find(path) || std::find(listing->folders.begin(), listing->folders.end(),
                                                        keys::folderPrefixOf(path)) != listing->folders.end();
    if (!there || others) return;
    // A folder in the bucket is only the objects under it: without a marker of its own it would go
    // with its last entry, where a disk keeps the folder until it is removed itself. The marker is
    // journaled like a save, and waits a moment: a delete of the folder that follows (`rm -r`
    // removes the files, then the folder) takes it along, and the bucket never sees it.
    const auto content = uploads_.newDataPath();
    if (!std::ofstream(content, std::ios::binary)) {
        log::line("The folder " + parent + " may go with its last entry: its marker could not be made");
        return;
    }
    if (auto made = uploads_.enqueue(parent, content, kFolderMarkerType, std::string(), nullptr, kMarkerHeldBack);
        !made.ok()) {
        std::error_code ec;
        std::filesystem::remove(content, ec);
        log::line("The folder " + parent + " may go with its last entry: " + made.error().description);
    }
}

Status NamespaceTransfers::remove(const std::string& path) {
    if (path.empty()) return driveError(kForbidden, "The drive itself cannot be deleted");
    if (isSafetyNetKey(path)) return driveError(kNotFound, "Nothing to delete");
    auto busy = claimPath(path);
    if (!busy.ok()) return busy.error();
    auto client = parts_.client->get();
    std::string prefix;
    std::optional<std::string> version;
    auto kind = kindOf(*client, path, prefix, &version);
    Status done;
    if (!kind.ok()) {
        done = kind.error();
    } else if (*kind == Entry::Kind::missing) {
        return driveError(kNotFound, "Nothing to delete");
    } else {
        keepFolderOf(path);
        const std::string place = keepingPlace(SafetyNet::Kind::deleted);
        if (*kind == Entry::Kind::folder) {
            done = removeFolder(*client, prefix, place);
        } else if (!uploads_.pendingFor(path)) {
            // A file only the bucket holds goes from the drive at once, and from the bucket with
            // the deletes beside it, once journaled: a program that deletes file after file waits
            // for none of them, and a delete of their folder that follows takes them along.
            auto journaled = uploads_.enqueueRemoval(path, version, place);
            if (!journaled.ok()) return driveError(kFailed, "The delete could not be recorded: " + journaled.error().description);
            files_.keyChanged(path);
        } else {
            done = removeFile(*client, path, place);
        }
    }
    if (!done.ok()) {
        // Some of a folder may be gone: its listings are asked again.
        listings_.invalidateShowing(path);
        if (!prefix.empty()) listings_.forgetUnder(prefix);
        return health_.changeFailed(done.error(), "delete " + path, "deleted");
    }
    // The listings learn of it from here; the properties below read the patched one.
    listings_.noteRemoved(*kind == Entry::Kind::folder ? prefix : path);
    properties_.dropped(*client, path, *kind == Entry::Kind::folder);
    locks_.forget(path);
    return {};
}

NamespaceTransfers::PathClaim::~PathClaim() {
    if (!owner_) return;
    util::LockGuard lock(owner_->mutex_);
    owner_->busyPaths_.erase(owner_->busyPaths_.find(path_));
}

Result<NamespaceTransfers::PathClaim> NamespaceTransfers::claimPath(const std::string& path) {
    util::LockGuard lock(mutex_);
    const std::string mine = keys::folderPrefixOf(path);
    for (const auto& other : busyPaths_) {
        const std::string theirs = keys::folderPrefixOf(other);
        if (keys::startsWith(mine, theirs) || keys::startsWith(theirs, mine))
            return driveError(kLocked, "A move or delete of this item is already under way; try again when it is done");
    }
    busyPaths_.insert(path);
    return PathClaim(this, path);
}

Status NamespaceTransfers::transferFile(const r2::R2Client& client, const std::string& from, const std::string& to,
                                        bool keepSource, const std::optional<std::string>& destinationBase,
                                        std::optional<cache::ListedFile>& listed) {
    // An older pending save of the destination must not land over what arrives there now; it is
    // dropped only once the move or copy happened, and kept if it fails.
    auto target = uploads_.hold(to);
    // A copy in the bucket of an object whose size is known is one request; `listed` then says
    // what the destination holds.
    auto copyInBucket = [&]() -> Status {
        if (!listed) return client.copyObject(from, to);
        auto copied = client.copyListedObject(from, to, listed->size);
        if (!copied.ok()) return copied.error();
        if (copied->empty()) {
            listed.reset();
        } else {
            *listed = cache::ListedFile{to, listed->size, parts_.clock->wallNow(), *copied};
        }
        return {};
    };
    if (keepSource) {
        if (uploads_.copyPending(from, to, destinationBase)) {
            listed.reset();
        } else if (auto copied = copyInBucket(); !copied.ok()) {
            return copied;
        }
        target.drop();
        files_.keyChanged(to);
        return {};
    }
    // The source's saves, waiting or in flight, go with it: an upload in flight is stopped and its
    // save moved, or it landed and the bucket's copy below carries it.
    auto source = uploads_.hold(from);
    if (!source.saves().empty() && source.saves().front().pending) {
        // An older copy stored under `from` must go; a save that never went out left none.
        if (!source.saves().front().onlyHere()) {
            if (auto deleted = client.deleteObject(from); !deleted.ok()) return deleted;
        }
        if (!uploads_.retarget(from, to, destinationBase).empty()) {
            listed.reset();
            target.drop();
            files_.move(from, to);
            return {};
        }
    }
    if (auto copied = copyInBucket(); !copied.ok()) return copied;
    if (auto deleted = client.deleteObject(from); !deleted.ok()) return deleted;
    target.drop();
    files_.move(from, to);
    return {};
}

Status NamespaceTransfers::transferFolder(const r2::R2Client& client, const std::string& from, const std::string& to,
                                          bool keepSource, bool markerOnly) {
    if (markerOnly) {
        // Only the folder itself is copied: its marker is all that shows it.
        auto head = client.headObject(from);
        if (!head.ok()) {
            if (!r2::isR2Status(head.error(), 404)) return head.error();
            return client.createDirectory(to);
        }
        return client.copyObject(from, to);
    }

    files_.prefixChanged(to);
    if (!keepSource) files_.prefixChanged(from);
    std::set<std::string> handledLocally;
    if (keepSource) {
        for (const auto& pending : uploads_.pending(from)) {
            std::string target = to + pending.key.substr(from.size());
            if (uploads_.copyPending(pending.key, target, std::string())) handledLocally.insert(pending.key);
        }
    } else {
        // Uploads under way are stopped first (their saves kept, then moved), not waited for: one
        // the bucket holds up must not hold up the move.
        auto stopped = uploads_.holdPrefix(from);
        for (auto& key : uploads_.retargetPrefix(from, to)) handledLocally.insert(key);
    }
    // Nothing is moved unless the whole folder could be listed.
    auto everything = client.listObjects(from, "");
    if (!everything.ok()) return everything.error();
    const auto& items = everything->files;
    // Every object is copied before any source goes: a move that fails half way leaves the whole
    // folder where it was, to retry.
    auto failure = util::runAtOnce(items.size(), kParallelCopies, [&](std::size_t i) -> Status {
        const auto& item = items[i];
        // A pending save that went with the move supersedes the stored copy.
        if (handledLocally.count(item.key)) return {};
        auto copied = client.copyListedObject(item.key, to + item.key.substr(from.size()), item.size);
        if (!copied.ok()) return copied.error();
        return {};
    });
    if (failure) return *failure;
    if (!keepSource) {
        if (auto deleted = client.deleteObjects(keysOf(items)); !deleted.ok()) return deleted;
    }
    // The marker goes last, so a partial move leaves the source folder in place to retry. A folder
    // without one needs none at its new place.
    if (everything->markerListed) {
        if (auto copied = client.copyListedObject(from, to, 0); !copied.ok()) return copied.error();
        if (!keepSource) {
            if (auto deleted = client.deleteObject(from); !deleted.ok()) return deleted;
        }
    }
    return {};
}

Result<bool> NamespaceTransfers::transfer(const std::string& from, const std::string& to, bool keepSource,
                                          bool overwrite, bool depthZero) {
    if (from.empty() || to.empty()) return driveError(kForbidden, "The drive itself cannot be moved or copied");
    if (isSafetyNetKey(from) || isSafetyNetKey(to)) return driveError(kNotFound, "Nothing to move or copy there");
    // One change at a time of a file or folder: a client that gave up waiting and sends the same
    // move again must not run it beside the first.
    auto source = claimPath(from);
    if (!source.ok()) return source.error();
    auto destination = claimPath(to);
    if (!destination.ok()) return destination.error();
    auto client = parts_.client->get();
    auto failed = [&](const Error& error) -> Error {
        return health_.changeFailed(error, (keepSource ? "copy " : "move ") + from, keepSource ? "copied" : "moved");
    };
    // Deletes still on their way out of the bucket under either folder go first: a move or copy
    // in the bucket must neither carry a deleted file along nor have one deleted after it arrived.
    // A pending save moved over a deleted file replaces it without (see kindOf).
    for (const auto& settled : {keys::folderPrefixOf(from), keys::folderPrefixOf(to),
                                uploads_.pendingFor(from) ? std::string() : to}) {
        if (settled.empty()) continue;
        if (auto done = uploads_.carryOutRemovals(settled, kRemovalWait); !done.ok())
            return driveError(kUnavailable, "A delete there still waits for the bucket: nothing was changed");
    }
    std::string sourcePrefix;
    std::optional<cache::ListedFile> listed;  // what the bucket holds at `from`, then at `to`
    auto kind = kindOf(*client, from, sourcePrefix, nullptr, &listed);
    if (!kind.ok()) return failed(kind.error());
    if (*kind == Entry::Kind::missing) return driveError(kNotFound, "Nothing to move or copy");
    if (isPropertiesKey(to))
        return driveError(kForbidden, std::string(kPropertiesName) + " is kept for the drive itself");
    if (parts_.parentMissing(to)) return driveError(kConflict, "The folder to hold the destination does not exist");

    Status done;
    bool replaced = false;
    // Its folder stays when it was the last thing there, unless it stays in it under a new name.
    const bool leavesFolder = !keepSource && keys::parentPrefix(from) != keys::parentPrefix(to);
    if (*kind == Entry::Kind::folder) {
        std::string targetPrefix = keys::folderPrefixOf(to);
        if (keys::startsWith(targetPrefix, sourcePrefix))
            return driveError(kForbidden, "A folder cannot go into itself");
        std::string unused;
        std::string targetName = targetPrefix.substr(0, targetPrefix.size() - 1);
        auto existing = kindOf(*client, targetName, unused);
        if (!existing.ok()) return failed(existing.error());
        replaced = *existing != Entry::Kind::missing;
        if (replaced && !overwrite) return driveError(kPreconditionFailed, "The destination exists");
        if (replaced) {
            // Replace, never merge: the old destination goes first.
            const std::string place = keepingPlace(SafetyNet::Kind::version);
            if (*existing == Entry::Kind::file) done = removeFile(*client, targetName, place);
            if (done.ok()) done = removeFolder(*client, targetPrefix, place);
        }
        if (done.ok() && leavesFolder) keepFolderOf(from);
        if (done.ok()) done = transferFolder(*client, sourcePrefix, targetPrefix, keepSource, keepSource && depthZero);
    } else {
        if (to == from) return driveError(kForbidden, "Source and destination are the same");
        std::string destinationFolder;
        std::optional<std::string> destinationBase;
        // A pending save that goes to a name the folder's fresh listing does not show is uploaded
        // on the condition that nothing is there: the bucket itself says if another device put
        // something there meanwhile (both are kept), and the editor's rename costs no request.
        const bool conditioned = uploads_.pendingFor(from).has_value();
        auto existing = kindOf(*client, to, destinationFolder, &destinationBase, nullptr, conditioned);
        if (!existing.ok()) return failed(existing.error());
        replaced = *existing != Entry::Kind::missing;
        if (replaced && !overwrite) return driveError(kPreconditionFailed, "The destination exists");
        const std::string place = replaced ? keepingPlace(SafetyNet::Kind::version) : std::string();
        if (*existing == Entry::Kind::folder) {
            done = removeFolder(*client, destinationFolder, place);
            if (done.ok()) listings_.noteRemoved(destinationFolder);
        } else if (*existing == Entry::Kind::file && !place.empty() && destinationBase && !destinationBase->empty() &&
                   !uploads_.pendingFor(to) && !uploads_.pendingFor(from)) {
            // The file replaced is kept as an earlier version. Not for a pending save that goes there
            // (an editor's temporary file renamed over the original): its upload keeps the version it
            // replaces, unless that was this drive's own save of a moment ago. Nor over a pending save
            // there, which was this computer's and which a newer save replaces as it would anyway.
            auto kept = parts_.safetyNet->keep(*client, to, place);
            if (!kept.ok()) {
                done = kept.error();
            } else if (parts_.kept && *kept) {
                parts_.kept(1, static_cast<std::uint64_t>(std::max<std::int64_t>(0, **kept)));
            }
        }
        if (done.ok() && leavesFolder) keepFolderOf(from);
        if (done.ok()) done = transferFile(*client, from, to, keepSource, destinationBase, listed);
    }
    if (!done.ok()) {
        // Part of it may have happened: every listing is asked again.
        listings_.invalidateAll();
        return failed(done.error());
    }
    // The listings learn of it from here, before the properties below read them.
    if (*kind == Entry::Kind::folder) {
        const std::string targetPrefix = keys::folderPrefixOf(to);
        if (!keepSource) listings_.noteRemoved(sourcePrefix);
        listings_.forgetUnder(targetPrefix);
        listings_.noteWritten(cache::ListedFile{targetPrefix, 0, {}, {}});
    } else {
        if (!keepSource) listings_.noteRemoved(from);
        if (listed) {
            listings_.noteWritten(*listed);
        } else if (!uploads_.pendingFor(to)) {
            listings_.invalidate(keys::parentPrefix(to));
        }
    }
    properties_.follow(*client, from, to, *kind == Entry::Kind::folder, keepSource);
    // A lock does not move with what it locked: the source's end with it, and a lock at the
    // destination (the client presented its token to replace what was there) stays.
    if (!keepSource) locks_.forget(from);
    return replaced;
}

}  // namespace velmora::drive
