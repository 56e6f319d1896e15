/*
 * Keeps folder listings in two maps under one mutex: fresh entries that expire, and last known
 * ones that outlive both expiry and plain invalidation. A fetch takes a mark, reads the bucket
 * without the lock, then stores through putIfCurrent, which refuses it if a count moved or else
 * replays the changes logged since the mark. Changes made by the drive patch the stored listings
 * and go into that log, so one write need not force a refetch. Stored listings are immutable to
 * readers; a patch makes a copy and swaps the pointer.
 */
#include "core/cache/ListingCache.h"

#include <algorithm>

namespace velmora::cache {

std::string entityTag(const ListedFile& file) {
    // `tag` is returned as it stands because it is already quoted, while `etag` is kept bare and
    // gets its quotes here. With neither, the result is an empty string, not a pair of quotes.
    if (!file.tag.empty()) return file.tag;
    if (file.etag.empty()) return {};
    return "\"" + file.etag + "\"";
}

const ListedFile* Listing::find(const std::string& key) const {
    // Linear search. The pointer refers into `files`, so it is good only while this listing lives
    // and the vector is not changed.
    auto it = std::find_if(files.begin(), files.end(), [&](const ListedFile& f) { return f.key == key; });
    return it == files.end() ? nullptr : &*it;
}

ListingCache::ListingCache(std::shared_ptr<const util::Clock> clock)
    : clock_(clock ? std::move(clock) : util::Clock::system()) {}

ListingCache::Shared ListingCache::get(const std::string& prefix) const {
    auto current = clock_->now();
    util::LockGuard lock(mutex_);
    auto it = entries_.find(prefix);
    // The comparison is strict: an entry whose expiry equals the current time already counts as
    // expired. It stays in the map until it is replaced or invalidated.
    if (it == entries_.end() || !(it->second.expiry > current)) return nullptr;
    return it->second.listing;
}

ListingCache::Mark ListingCache::mark(const std::string& prefix) const {
    util::LockGuard lock(mutex_);
    auto it = invalidated_.find(prefix);
    auto written = written_.find(prefix);
    // `written` is a position in the prefix's change log. It stays meaningful because each place
    // that erases a log also raises one of the two counts, so a mark pointing into an erased log
    // no longer matches.
    return {allInvalidated_, it == invalidated_.end() ? 0 : it->second, written == written_.end() ? 0 : written->second.size()};
}

namespace {
// `listing` with `file` in place of the one of its key, or added; a folder (a key ending in "/")
// added to its folders when missing.
ListingCache::Shared withFile(const ListingCache::Shared& listing, const ListedFile& file) {
    if (!file.key.empty() && file.key.back() == '/') {
        if (std::find(listing->folders.begin(), listing->folders.end(), file.key) != listing->folders.end()) return listing;
        auto copy = std::make_shared<Listing>(*listing);
        copy->folders.push_back(file.key);
        return copy;
    }
    // Readers may hold the old listing, so the change goes into a copy.
    auto copy = std::make_shared<Listing>(*listing);
    auto it = std::find_if(copy->files.begin(), copy->files.end(), [&](const ListedFile& f) { return f.key == file.key; });
    if (it != copy->files.end()) {
        *it = file;
    } else {
        copy->files.push_back(file);
    }
    return copy;
}

// `listing` without the file of `key`, or without the folder when `key` ends in "/".
ListingCache::Shared withoutFile(const ListingCache::Shared& listing, const std::string& key) {
    if (!key.empty() && key.back() == '/') {
        auto it = std::find(listing->folders.begin(), listing->folders.end(), key);
        if (it == listing->folders.end()) return listing;
        auto copy = std::make_shared<Listing>(*listing);
        // `it` points into the old listing, so its offset is applied to the copy, which has the
        // same order.
        copy->folders.erase(copy->folders.begin() + (it - listing->folders.begin()));
        return copy;
    }
    auto it = std::find_if(listing->files.begin(), listing->files.end(), [&](const ListedFile& f) { return f.key == key; });
    if (it == listing->files.end()) return listing;
    auto copy = std::make_shared<Listing>(*listing);
    copy->files.erase(copy->files.begin() + (it - listing->files.begin()));
    return copy;
}

bool isEmpty(const Listing& listing) { return listing.files.empty() && listing.folders.empty() && !listing.markerListed; }

// The folder holding `key` (a file, or a folder ending in "/"): "" for the root.
std::string folderOf(const std::string& key) {
    // The search starts before the last character so that a folder's own trailing slash is
    // skipped: "a/b/" gives "a/", as does "a/b", and "a/" gives "".
    const auto slash = key.rfind('/', key.size() >= 2 ? key.size() - 2 : std::string::npos);
    return slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
}
}  // namespace

bool ListingCache::putIfCurrent(const std::string& prefix, Listing listing, Mark taken) {
    return putIfCurrent(prefix, std::make_shared<const Listing>(std::move(listing)), taken);
}

bool ListingCache::putIfCurrent(const std::string& prefix, Shared listing, Mark taken) {
    Entry entry{std::move(listing), clock_->now() + kLifetime};
    util::LockGuard lock(mutex_);
    auto it = invalidated_.find(prefix);
    if (taken.all != allInvalidated_ || taken.prefix != (it == invalidated_.end() ? 0 : it->second)) return false;
    if (auto written = written_.find(prefix); written != written_.end()) {
        // Only changes logged after the mark are replayed, in order: a mark taken at 2 with 5
        // logged replays indexes 2 to 4. The log is left in place because other fetches of the
        // prefix may still need it.
        for (std::size_t i = taken.written; i < written->second.size(); ++i) {
            const auto& change = written->second[i];
            entry.listing = change.removed ? withoutFile(entry.listing, change.file.key) : withFile(entry.listing, change.file);
        }
    }
    lastKnown_.insert_or_assign(prefix, Known{entry.listing, ++storeCount_});
    if (lastKnown_.size() > kLastKnownFolders) {
        // The map was at most one over its bound, so removing one is enough. The listing just
        // stored has the highest count and is never the one removed.
        auto oldest = std::min_element(lastKnown_.begin(), lastKnown_.end(), [](const auto& a, const auto& b) {
            return a.second.stored < b.second.stored;
        });
        lastKnown_.erase(oldest);
    }
    entries_.insert_or_assign(prefix, std::move(entry));
    return true;
}

std::vector<std::pair<std::string, ListingCache::Shared>> ListingCache::lastKnownListings() const {
    util::LockGuard lock(mutex_);
    std::vector<std::pair<std::uint64_t, std::pair<std::string, Shared>>> ordered;
    for (const auto& [prefix, known] : lastKnown_) ordered.push_back({known.stored, {prefix, known.listing}});
    // The map is ordered by prefix, so the store counts are needed to get oldest first.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, Shared>> listings;
    for (auto& item : ordered) listings.push_back(std::move(item.second));
    return listings;
}

void ListingCache::restoreLastKnown(std::vector<std::pair<std::string, Shared>> listings) {
    util::LockGuard lock(mutex_);
    for (auto& [prefix, listing] : listings) {
        if (lastKnown_.size() >= kLastKnownFolders) break;
        // A prefix already known keeps its listing. Counts are given in the order of the input, so
        // an oldest-first list keeps its ages for later removal.
        lastKnown_.try_emplace(prefix, Known{std::move(listing), ++storeCount_});
    }
}

ListingCache::Shared ListingCache::lastKnown(const std::string& prefix) const {
    util::LockGuard lock(mutex_);
    auto it = lastKnown_.find(prefix);
    return it == lastKnown_.end() ? nullptr : it->second.listing;
}

void ListingCache::invalidateLocked(const std::string& prefix) {
    // Raised even when nothing is stored, since a fetch under way leaves no other trace here.
    ++invalidated_[prefix];
    entries_.erase(prefix);
    if (auto written = written_.find(prefix); written != written_.end()) {
        writtenCount_ -= written->second.size();
        written_.erase(written);
    }
}

void ListingCache::invalidate(const std::string& prefix) {
    util::LockGuard lock(mutex_);
    invalidateLocked(prefix);
}

void ListingCache::invalidateShowing(const std::string& key) {
    util::LockGuard lock(mutex_);
    for (std::size_t end = key.size(); end != std::string::npos;) {
        // Walks up one slash at a time: "a/b/c" forgets "a/b/", "a/" and "". A key ending in "/"
        // starts with that folder's own listing. The test for 0 keeps `end - 1` from wrapping
        // round.
        std::size_t slash = end == 0 ? std::string::npos : key.rfind('/', end - 1);
        std::string prefix = slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
        invalidateLocked(prefix);
        if (prefix.empty()) break;
        end = slash;
    }
}

void ListingCache::noteWritten(const ListedFile& file) {
    util::LockGuard lock(mutex_);
    noteLocked(file);
}

void ListingCache::noteFolderMade(const std::string& prefix) {
    if (prefix.empty() || prefix.back() != '/') return;
    util::LockGuard lock(mutex_);
    noteLocked(ListedFile{prefix, 0, {}, {}});
    if (auto known = entries_.find(prefix); known != entries_.end()) {
        if (!known->second.listing->markerListed) {
            auto marked = std::make_shared<Listing>(*known->second.listing);
            marked->markerListed = true;
            known->second.listing = std::move(marked);
        }
    } else {
        Listing empty;
        empty.markerListed = true;
        entries_.insert_or_assign(prefix, Entry{std::make_shared<const Listing>(std::move(empty)), clock_->now() + kLifetime});
    }
}

void ListingCache::logLocked(const std::string& prefix, Change change) {
    if (writtenCount_ >= kWrittenRemembered) {
        // Fetches under way then cannot be patched: none of them is stored.
        ++allInvalidated_;
        invalidated_.clear();
        written_.clear();
        writtenCount_ = 0;
    }
    written_[prefix].push_back(std::move(change));
    ++writtenCount_;
}

void ListingCache::noteLocked(const ListedFile& file) {
    const std::string prefix = folderOf(file.key);
    // Logged whether or not a listing is stored, so a fetch that began earlier still receives the
    // change.
    logLocked(prefix, Change{file, false});
    if (auto entry = entries_.find(prefix); entry != entries_.end()) entry->second.listing = withFile(entry->second.listing, file);
    if (auto known = lastKnown_.find(prefix); known != lastKnown_.end()) known->second.listing = withFile(known->second.listing, file);
    // The folders above: each must list the one below it.
    std::string child = prefix;
    while (!child.empty()) {
        const std::string parent = folderOf(child);
        auto entry = entries_.find(parent);
        if (entry != entries_.end()) {
            const auto& folders = entry->second.listing->folders;
            // Stops at the first stored parent that lists the child. Otherwise the parent is
            // forgotten and the check moves up: for "a/b/c" with "a/b/" missing from "a/", "a/" is
            // forgotten, then "" is checked for "a/".
            if (std::find(folders.begin(), folders.end(), child) != folders.end()) break;
        }
        invalidateLocked(parent);
        child = parent;
    }
}

void ListingCache::noteRemoved(const std::string& key) {
    // removeLocked reads the last character, so the key must not be empty.
    if (key.empty()) return;
    util::LockGuard lock(mutex_);
    removeLocked(key);
}

void ListingCache::removeLocked(const std::string& key) {
    if (key.back() == '/') forgetUnderLocked(key);
    const std::string prefix = folderOf(key);
    logLocked(prefix, Change{ListedFile{key, 0, {}, {}}, true});
    if (auto known = lastKnown_.find(prefix); known != lastKnown_.end()) known->second.listing = withoutFile(known->second.listing, key);
    auto entry = entries_.find(prefix);
    if (entry == entries_.end()) {
        // Whether the folder is left empty is not known here: the one above is asked again.
        if (!prefix.empty()) invalidateLocked(folderOf(prefix));
        return;
    }
    entry->second.listing = withoutFile(entry->second.listing, key);
    // A folder is only its objects in the bucket: one left with nothing is gone.
    if (!prefix.empty() && isEmpty(*entry->second.listing)) removeLocked(prefix);
}

void ListingCache::forgetUnder(const std::string& prefix) {
    util::LockGuard lock(mutex_);
    forgetUnderLocked(prefix);
}

void ListingCache::forgetUnderLocked(const std::string& prefix) {
    // Fetches under way of folders below it, whichever they are, are not stored.
    ++allInvalidated_;
    auto below = [&](const std::string& key) { return key.compare(0, prefix.size(), prefix) == 0; };
    // Keys sharing a prefix are adjacent in an ordered map, so each loop starts at the folder
    // itself and ends at the first key outside it. An empty prefix matches everything.
    for (auto it = entries_.lower_bound(prefix); it != entries_.end() && below(it->first);) it = entries_.erase(it);
    for (auto it = lastKnown_.lower_bound(prefix); it != lastKnown_.end() && below(it->first);) it = lastKnown_.erase(it);
    for (auto it = written_.lower_bound(prefix); it != written_.end() && below(it->first);) {
        writtenCount_ -= it->second.size();
        it = written_.erase(it);
    }
}

void ListingCache::invalidateAll() {
    util::LockGuard lock(mutex_);
    // A new count for everything; the per-prefix counts start over.
    ++allInvalidated_;
    // Per-prefix counts may restart at zero only because the overall count has moved: a mark with
    // prefix count 2 stays refused even when that count reaches 2 again. Last known listings are
    // kept.
    invalidated_.clear();
    entries_.clear();
    written_.clear();
    writtenCount_ = 0;
}

}  // namespace velmora::cache
