/*
 * Holds the write locks in one list guarded by mutex_, and decides which of them touch a path.
 * Paths are compared without trailing slashes, the empty path being the root above everything. No
 * timer runs: granting, refreshing, unlocking and querying first drop what has expired, so they
 * work on live locks only. A client's lock is granted once, kept alive by refreshing, and ends by
 * unlocking, expiry or the removal of its path.
 */
#include "core/webdav/LockTable.h"

#include <algorithm>
#include <cctype>

#include "core/util/Text.h"
#include "core/webdav/LockAnswer.h"

namespace velmora::webdav {

namespace {

// The '/' check keeps siblings apart: "a/b" is below "a", but "ab" is not. A path is not below
// itself.
bool isBelow(const std::string& path, const std::string& root) {
    if (root.empty()) return !path.empty();
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

LockTable::LockTable(std::shared_ptr<const util::Clock> clock)
    : clock_(clock ? std::move(clock) : util::Clock::system()) {}

std::string LockTable::normalise(const std::string& path) {
    std::string out = path;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// A lock without infinite depth covers its own root only, not the members of that folder.
bool LockTable::covers(const Lock& lock, const std::string& path) {
    return lock.root == path || (lock.infinite && isBelow(path, lock.root));
}

// Callers must hold mutex_. A lock whose expiry equals `at` is already gone.
void LockTable::dropExpired(std::chrono::steady_clock::time_point at) const {
    std::erase_if(locks_, [&](const Lock& lock) { return lock.expires <= at; });
}

LockTable::Granted LockTable::lock(const std::string& path, bool shared, bool infinite, std::string ownerXml,
                                   std::chrono::seconds timeout) {
    std::string root = normalise(path);
    util::LockGuard guard(mutex_);
    // One clock reading serves both the clean-up and the new expiry, so both are judged at the
    // same instant.
    auto at = clock_->now();
    dropExpired(at);
    Granted granted;
    for (const auto& other : locks_) {
        // Overlap is checked both ways: an existing lock may reach down to the new root, or a new
        // infinite lock may reach down to an existing one. With "a/b" locked, an infinite lock on
        // "a" is refused unless both are shared.
        bool overlaps = covers(other, root) || (infinite && isBelow(other.root, root));
        if (overlaps && !(shared && other.shared)) {
            granted.refusal = Refusal::conflict;
            return granted;
        }
    }
    // Checked after expired locks are dropped, so these take up no room, and after conflicts, so a
    // conflict is the refusal reported when both apply.
    if (locks_.size() >= kMaxLocks) {
        granted.refusal = Refusal::full;
        return granted;
    }
    Lock lock{makeLockToken(), root, shared, infinite, std::move(ownerXml), std::min(timeout, kMaxTimeout), {}};
    lock.expires = at + lock.timeout;
    // The list gets a copy first, since the next line moves the original into the answer.
    locks_.push_back(lock);
    granted.lock = std::move(lock);
    return granted;
}

std::optional<LockTable::Lock> LockTable::refresh(const std::string& path, const std::string& token,
                                                  std::chrono::seconds timeout) {
    std::string target = normalise(path);
    util::LockGuard guard(mutex_);
    auto at = clock_->now();
    dropExpired(at);
    for (auto& lock : locks_) {
        // The token alone is not enough; its lock must also cover the path. Any path under an
        // infinite lock will do, not just its root.
        if (lock.token != token || !covers(lock, target)) continue;
        // The new period counts from now and replaces what was left of the old one; the token
        // stays the same.
        lock.timeout = std::min(timeout, kMaxTimeout);
        lock.expires = at + lock.timeout;
        return lock;
    }
    return std::nullopt;
}

bool LockTable::unlock(const std::string& path, const std::string& token) {
    std::string target = normalise(path);
    util::LockGuard guard(mutex_);
    dropExpired(clock_->now());
    auto found = std::find_if(locks_.begin(), locks_.end(),
                              [&](const Lock& lock) { return lock.token == token && covers(lock, target); });
    if (found == locks_.end()) return false;
    locks_.erase(found);
    return true;
}

// Removes locks rooted at the path or below it. An infinite lock on a folder further up stays, as
// its own root still stands.
void LockTable::forget(const std::string& path) {
    std::string target = normalise(path);
    util::LockGuard guard(mutex_);
    std::erase_if(locks_, [&](const Lock& lock) { return lock.root == target || isBelow(lock.root, target); });
}

void LockTable::move(const std::string& from, const std::string& to) {
    std::string source = normalise(from);
    std::string target = normalise(to);
    util::LockGuard guard(mutex_);
    for (auto& lock : locks_) {
        // Swaps the front of the root and keeps the rest: moving "a" to "b" turns "a/c" into
        // "b/c". Token and expiry are untouched.
        if (lock.root == source || isBelow(lock.root, source)) lock.root = target + lock.root.substr(source.size());
    }
}

std::vector<LockTable::Lock> LockTable::locksOn(const std::string& path, bool andBelow) const {
    std::string target = normalise(path);
    util::LockGuard guard(mutex_);
    dropExpired(clock_->now());
    std::vector<Lock> out;
    for (const auto& lock : locks_) {
        // Finds locks that reach the path from above or sit on it; with andBelow, also those
        // rooted inside it, which matter when a whole folder is changed.
        if (covers(lock, target) || (andBelow && isBelow(lock.root, target))) out.push_back(lock);
    }
    return out;
}

std::optional<LockTable::Lock> LockTable::blockingLock(const std::string& path, bool andBelow,
                                                       const std::set<std::string>& tokens) const {
    // mutex_ is not taken here because locksOn takes it and returns copies. The answer is
    // therefore a snapshot that may be outdated by the time the caller acts on it.
    for (auto& lock : locksOn(path, andBelow)) {
        if (!tokens.count(lock.token)) return lock;
    }
    return std::nullopt;
}

// The header is a comma-separated list of wishes, and the first one understood wins. "Foo,
// Second-60" gives 60 seconds, or kMaxTimeout if that is less; an absent header or one with no
// usable item gives kMaxTimeout.
std::chrono::seconds LockTable::parseTimeout(const std::string* header) {
    if (!header) return kMaxTimeout;
    std::string_view rest = *header;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string item(text::trimSpacesAndTabs(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::string lower = text::toLowerAscii(item);
        if (lower == "infinite") return kMaxTimeout;
        if (lower.rfind("second-", 0) == 0) {
            std::string digits = lower.substr(7);
            // Twelve digits always fit in a long long, so stoll below cannot overflow; a longer
            // number is skipped like any unknown item.
            if (digits.empty() || digits.size() > 12 ||
                !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
                continue;
            return std::min(std::chrono::seconds(std::stoll(digits)), kMaxTimeout);
        }
    }
    return kMaxTimeout;
}

}  // namespace velmora::webdav
