#include "core/cache/ListingCache.h"

#include <algorithm>

namespace velmora::cache {

const ListedFile* Listing::find(const std::string& key) const {
    auto it = std::find_if(files.begin(), files.end(), [&](const ListedFile& f) { return f.key == key; });
    return it == files.end() ? nullptr : &*it;
}

ListingCache::ListingCache(std::shared_ptr<const util::Clock> clock)
    : clock_(clock ? std::move(clock) : util::Clock::system()) {}

ListingCache::Shared ListingCache::get(const std::string& prefix) const {
    auto current = clock_->now();
    util::LockGuard lock(mutex_);
    auto it = entries_.find(prefix);
    if (it == entries_.end() || !(it->second.expiry > current)) return nullptr;
    return it->second.listing;
}

ListingCache::Mark ListingCache::mark(const std::string& prefix) const {
    util::LockGuard lock(mutex_);
    auto it = invalidated_.find(prefix);
    return {allInvalidated_, it == invalidated_.end() ? 0 : it->second};
}

bool ListingCache::putIfCurrent(const std::string& prefix, Listing listing, Mark taken) {
    return putIfCurrent(prefix, std::make_shared<const Listing>(std::move(listing)), taken);
}

bool ListingCache::putIfCurrent(const std::string& prefix, Shared listing, Mark taken) {
    Entry entry{std::move(listing), clock_->now() + kLifetime};
    util::LockGuard lock(mutex_);
    auto it = invalidated_.find(prefix);
    if (taken != Mark{allInvalidated_, it == invalidated_.end() ? 0 : it->second}) return false;
    lastKnown_.insert_or_assign(prefix, Known{entry.listing, ++storeCount_});
    if (lastKnown_.size() > kLastKnownFolders) {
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
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, Shared>> listings;
    for (auto& item : ordered) listings.push_back(std::move(item.second));
    return listings;
}

void ListingCache::restoreLastKnown(std::vector<std::pair<std::string, Shared>> listings) {
    util::LockGuard lock(mutex_);
    for (auto& [prefix, listing] : listings) {
        if (lastKnown_.size() >= kLastKnownFolders) break;
        lastKnown_.try_emplace(prefix, Known{std::move(listing), ++storeCount_});
    }
}

ListingCache::Shared ListingCache::lastKnown(const std::string& prefix) const {
    util::LockGuard lock(mutex_);
    auto it = lastKnown_.find(prefix);
    return it == lastKnown_.end() ? nullptr : it->second.listing;
}

void ListingCache::invalidateLocked(const std::string& prefix) {
    ++invalidated_[prefix];
    entries_.erase(prefix);
}

void ListingCache::invalidate(const std::string& prefix) {
    util::LockGuard lock(mutex_);
    invalidateLocked(prefix);
}

void ListingCache::invalidateShowing(const std::string& key) {
    util::LockGuard lock(mutex_);
    for (std::size_t end = key.size(); end != std::string::npos;) {
        std::size_t slash = end == 0 ? std::string::npos : key.rfind('/', end - 1);
        std::string prefix = slash == std::string::npos ? std::string() : key.substr(0, slash + 1);
        invalidateLocked(prefix);
        if (prefix.empty()) break;
        end = slash;
    }
}

void ListingCache::invalidateAll() {
    util::LockGuard lock(mutex_);
    // A new count for everything; the per-prefix counts start over.
    ++allInvalidated_;
    invalidated_.clear();
    entries_.clear();
}

}  // namespace velmora::cache
