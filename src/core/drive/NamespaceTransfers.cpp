#include "core/drive/NamespaceTransfers.h"

#include "core/r2/R2Client.h"

namespace velmora::drive {

NamespaceTransfers::NamespaceTransfers(Parts parts)
    : parts_(std::move(parts)),
      uploads_(*parts_.uploads),
      files_(*parts_.files),
      listings_(*parts_.listings),
      health_(*parts_.health),
      properties_(*parts_.properties),
      locks_(parts_.clock) {}

// What a path names, asking the bucket as little as possible.
Result<Entry::Kind> NamespaceTransfers::kindOf(const r2::R2Client& client, const std::string& path,
                                               std::string& folderPrefix, std::optional<std::string>* version) {
    if (version) *version = std::string();
    if (isPropertiesKey(path)) return Entry::Kind::missing;
    if (!path.empty() && path.back() == '/') {
        folderPrefix = path;
        if (uploads_.hasPendingUnder(path)) return Entry::Kind::folder;
        auto any = client.hasObjectsUnder(path);
        if (!any.ok()) return any.error();
        return *any ? Entry::Kind::folder : Entry::Kind::missing;
    }
    if (auto pending = uploads_.pendingFor(path)) {
        if (version) *version = pending->base;
        return Entry::Kind::file;
    }
    auto head = client.headObject(path);
    if (head.ok()) {
        if (version) *version = head->etag;
        return Entry::Kind::file;
    }
    if (!r2::isR2Status(head.error(), 404)) return head.error();
    // A folder named without its trailing slash.
    folderPrefix = path + "/";
    if (uploads_.hasPendingUnder(folderPrefix)) return Entry::Kind::folder;
    auto any = client.hasObjectsUnder(folderPrefix);
    if (!any.ok()) return any.error();
    return *any ? Entry::Kind::folder : Entry::Kind::missing;
}

Status NamespaceTransfers::removeFolder(const r2::R2Client& client, const std::string& prefix) {
    // The folder's saves wait while it is deleted, and go only once it is: a delete that fails
    // leaves every acknowledged save in place.
    auto held = uploads_.holdPrefix(prefix);
    auto everything = client.listObjects(prefix, "");
    // Nothing is deleted unless the whole folder could be listed.
    if (!everything.ok()) return everything.error();
    std::optional<Error> failure;
    for (const auto& item : everything->files) {
        if (auto deleted = client.deleteObject(item.key); !deleted.ok()) failure = deleted.error();
    }
    // The marker goes last, so a folder that is only partly deleted is still there to retry.
    if (!failure) {
        if (auto deleted = client.deleteObject(prefix); !deleted.ok()) failure = deleted.error();
    }
    if (failure) return *failure;
    held.drop();
    files_.prefixChanged(prefix);  // a read that fetched something meanwhile must not keep it
    return {};
}

Status NamespaceTransfers::removeFile(const r2::R2Client& client, const std::string& key) {
    auto held = uploads_.hold(key);
    // A file that exists only as saves of this computer, none of which ever went out, needs
    // nothing of the bucket.
    const bool onlyHere = held.saves().size() == 1 && held.saves().front().onlyHere();
    if (!onlyHere) {
        if (auto deleted = client.deleteObject(key); !deleted.ok()) return deleted;
    }
    held.drop();
    files_.keyChanged(key);  // a read that fetched it meanwhile must not keep it
    return {};
}

Status NamespaceTransfers::remove(const std::string& path) {
    if (path.empty()) return driveError(kForbidden, "The drive itself cannot be deleted");
    auto busy = claimPath(path);
    if (!busy.ok()) return busy.error();
    auto client = parts_.client->get();
    std::string prefix;
    auto kind = kindOf(*client, path, prefix);
    Status done;
    if (!kind.ok()) {
        done = kind.error();
    } else if (*kind == Entry::Kind::missing) {
        return driveError(kNotFound, "Nothing to delete");
    } else if (*kind == Entry::Kind::folder) {
        done = removeFolder(*client, prefix);
    } else {
        done = removeFile(*client, path);
    }
    if (done.ok()) {
        properties_.dropped(*client, path, *kind == Entry::Kind::folder);
        locks_.forget(path);
    }
    listings_.invalidateAll();
    if (!done.ok()) return health_.changeFailed(done.error(), "delete " + path, "deleted");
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
                                        bool keepSource, const std::optional<std::string>& destinationBase) {
    // An older pending save of the destination must not land over what arrives there now; it is
    // dropped only once the move or copy happened, and kept if it fails.
    auto target = uploads_.hold(to);
    if (keepSource) {
        if (!uploads_.copyPending(from, to, destinationBase)) {
            if (auto copied = client.copyObject(from, to); !copied.ok()) return copied;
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
            target.drop();
            files_.move(from, to);
            return {};
        }
    }
    if (auto moved = client.moveObject(from, to); !moved.ok()) return moved;
    target.drop();
    files_.move(from, to);
    return {};
}

Status NamespaceTransfers::transferFolder(const r2::R2Client& client, const std::string& from, const std::string& to,
                                          bool keepSource, bool markerOnly) {
    // A folder without a marker object needs none at its new place, except when only the folder
    // itself is copied: then the marker is all that shows it.
    auto transferMarker = [&]() -> Status {
        auto head = client.headObject(from);
        if (!head.ok()) {
            if (!r2::isR2Status(head.error(), 404)) return head.error();
            return markerOnly ? client.createDirectory(to) : Status();
        }
        return keepSource ? client.copyObject(from, to) : client.moveObject(from, to);
    };
    if (markerOnly) return transferMarker();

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
    std::optional<Error> failure;
    for (const auto& item : everything->files) {
        std::string target = to + item.key.substr(from.size());
        Status done;
        if (handledLocally.count(item.key)) {
            // The pending save supersedes the stored copy: drop the old one when moving.
            if (!keepSource) done = client.deleteObject(item.key);
        } else {
            done = keepSource ? client.copyObject(item.key, target) : client.moveObject(item.key, target);
        }
        if (!done.ok()) failure = done.error();
    }
    // The marker goes last, so a partial move leaves the source folder in place to retry.
    if (!failure) {
        if (auto marker = transferMarker(); !marker.ok()) failure = marker.error();
    }
    if (failure) return *failure;
    return {};
}

Result<bool> NamespaceTransfers::transfer(const std::string& from, const std::string& to, bool keepSource,
                                          bool overwrite, bool depthZero) {
    if (from.empty() || to.empty()) return driveError(kForbidden, "The drive itself cannot be moved or copied");
    // One change at a time of a file or folder: a client that gave up waiting and sends the same
    // move again must not run it beside the first.
    auto source = claimPath(from);
    if (!source.ok()) return source.error();
    auto destination = claimPath(to);
    if (!destination.ok()) return destination.error();
    auto client = parts_.client->get();
    std::string sourcePrefix;
    auto kind = kindOf(*client, from, sourcePrefix);
    auto failed = [&](const Error& error) -> Error {
        return health_.changeFailed(error, (keepSource ? "copy " : "move ") + from, keepSource ? "copied" : "moved");
    };
    if (!kind.ok()) return failed(kind.error());
    if (*kind == Entry::Kind::missing) return driveError(kNotFound, "Nothing to move or copy");
    if (isPropertiesKey(to))
        return driveError(kForbidden, std::string(kPropertiesName) + " is kept for the drive itself");
    if (parts_.parentMissing(to)) return driveError(kConflict, "The folder to hold the destination does not exist");

    Status done;
    bool replaced = false;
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
            if (*existing == Entry::Kind::file) done = removeFile(*client, targetName);
            if (done.ok()) done = removeFolder(*client, targetPrefix);
        }
        if (done.ok()) done = transferFolder(*client, sourcePrefix, targetPrefix, keepSource, keepSource && depthZero);
    } else {
        if (to == from) return driveError(kForbidden, "Source and destination are the same");
        std::string destinationFolder;
        std::optional<std::string> destinationBase;
        auto existing = kindOf(*client, to, destinationFolder, &destinationBase);
        if (!existing.ok()) return failed(existing.error());
        replaced = *existing != Entry::Kind::missing;
        if (replaced && !overwrite) return driveError(kPreconditionFailed, "The destination exists");
        if (*existing == Entry::Kind::folder) done = removeFolder(*client, destinationFolder);
        if (done.ok()) done = transferFile(*client, from, to, keepSource, destinationBase);
    }
    if (done.ok()) {
        properties_.follow(*client, from, to, *kind == Entry::Kind::folder, keepSource);
        if (!keepSource) {
            locks_.forget(to);
            locks_.move(from, to);
        }
    }
    listings_.invalidateAll();
    if (!done.ok()) return failed(done.error());
    return replaced;
}

}  // namespace velmora::drive
