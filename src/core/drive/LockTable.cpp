/*
 * Keeps the locks in one vector in the order they were granted, and answers each question about
 * them with a linear scan under the mutex. Paths are normalised before they are compared, and
 * calls that grant, look up or end a lock by token first sweep out what has expired, so their
 * scans need no time test. Two relations decide the matches: covers() finds the locks that reach a
 * path from above, isBelow() those rooted inside it. Callers receive copies of a Lock, which later
 * changes to the table do not touch.
 */
#include "core/drive/LockTable.h"

#include <algorithm>
#include <cctype>

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

#include "core/util/Text.h"

namespace velmora::drive {

namespace {

// Strictly below: a path is not below itself. The "/" test keeps siblings apart, so "a/bc" is not
// below "a/b" while "a/b/c" is.
bool isBelow(const std::string& path, const std::string& root) {
    // The empty root is the whole drive; the general test would look for a "/" at index 0, which
    // "a" does not have.
    if (root.empty()) return !path.empty();
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

LockTable::LockTable(std::shared_ptr<const util::Clock> clock)
    : clock_(clock ? std::move(clock) : util::Clock::system()) {}

std::string LockTable::newToken() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    // Sets the version and variant bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    // 32 digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string("urn:uuid:") + text;
}

std::string LockTable::normalise(const std::string& path) {
    std::string out = path;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool LockTable::covers(const Lock& lock, const std::string& path) {
    return lock.root == path || (lock.infinite && isBelow(path, lock.root));
}

void LockTable::dropExpired(std::chrono::steady_clock::time_point at) const {
    // The deadline itself counts as expired, so a lock granted with a zero time-out is gone at the
    // next sweep.
    std::erase_if(locks_, [&](const Lock& lock) { return lock.expires <= at; });
}

LockTable::Granted LockTable::lock(const std::string& path, bool shared, bool infinite, std::string ownerXml,
                                   std::chrono::seconds timeout) {
    std::string root = normalise(path);
    util::LockGuard guard(mutex_);
    auto at = clock_->now();
    dropExpired(at);
    Granted granted;
    for (const auto& other : locks_) {
        // Overlap is tested both ways: a depth-0 lock on "a" leaves "a/b" free, yet an exclusive
        // lock on "a/b" refuses a new infinite one on "a".
        bool overlaps = covers(other, root) || (infinite && isBelow(other.root, root));
        if (overlaps && !(shared && other.shared)) {
            granted.refusal = Refusal::conflict;
            return granted;
        }
    }
    const auto sameOwner = std::count_if(locks_.begin(), locks_.end(),
                                         [&](const Lock& other) { return other.ownerXml == ownerXml; });
    if (locks_.size() >= kMaxLocks || static_cast<std::size_t>(sameOwner) >= kMaxLocksPerOwner) {
        granted.refusal = Refusal::full;
        return granted;
    }
    // The owner is moved only now, since the count above compares against it.
    Lock lock{newToken(), root, shared, infinite, std::move(ownerXml), std::min(timeout, kMaxTimeout), {}};
    lock.expires = at + lock.timeout;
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
        // The token alone is not enough, but any covered path will do: an infinite lock on "a" can
        // be refreshed through "a/b".
        if (lock.token != token || !covers(lock, target)) continue;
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

void LockTable::forget(const std::string& path) {
    std::string target = normalise(path);
    util::LockGuard guard(mutex_);
    // Looks downward only: an infinite lock on "a" survives forgetting "a/b".
    std::erase_if(locks_, [&](const Lock& lock) { return lock.root == target || isBelow(lock.root, target); });
}

std::vector<LockTable::Lock> LockTable::locksOn(const std::string& path, bool andBelow) const {
    std::string target = normalise(path);
    util::LockGuard guard(mutex_);
    dropExpired(clock_->now());
    std::vector<Lock> out;
    for (const auto& lock : locks_) {
        if (covers(lock, target) || (andBelow && isBelow(lock.root, target))) out.push_back(lock);
    }
    return out;
}

std::optional<LockTable::Lock> LockTable::blockingLock(const std::string& path, bool andBelow,
                                                       const std::set<std::string>& tokens) const {
    // locksOn() takes the mutex itself, so this must be called without it.
    for (auto& lock : locksOn(path, andBelow)) {
        if (!tokens.count(lock.token)) return lock;
    }
    return std::nullopt;
}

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
            // Twelve digits always fit std::stoll, which would throw on overflow. A malformed item
            // is skipped: "Second-x, Second-600" gives 600.
            if (digits.empty() || digits.size() > 12 ||
                !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
                continue;
            return std::min(std::chrono::seconds(std::stoll(digits)), kMaxTimeout);
        }
    }
    return kMaxTimeout;
}

}  // namespace velmora::drive
