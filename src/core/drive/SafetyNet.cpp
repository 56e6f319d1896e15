/*
 * Copies objects under a hidden prefix before they are deleted or overwritten, and later lists,
 * restores or expires those copies. The key of a copy is its whole record: newPlace() builds the
 * place with its stamp, keep() appends the original key, and parse() reads kind, time, computer
 * and original key back out of a listing. list() sorts what it parsed newest first, and select()
 * depends on that order when restore() asks it which copies to bring back. Expiry, emptying and
 * the clean-up after a restore go through deleteKept(), which refuses keys outside the hidden
 * folder. The object holds only its settings, so the parallel copies share nothing but local
 * atomics.
 */
#include "core/drive/SafetyNet.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/drive/DriveTypes.h"
#include "core/util/Log.h"
#include "core/util/Parallel.h"
#include "core/util/Text.h"

namespace velmora::drive {

namespace {

// The longest object key S3 storage accepts, in UTF-8 bytes. The hidden prefix and the stamp count
// against it too, so a key that is valid by itself can be too long once kept.
constexpr std::size_t kMaxKeyBytes = 1024;
// Kept copies at most this far apart belong to one delete of a folder done file by file.
constexpr auto kBurstGap = std::chrono::seconds(60);

// Every byte but unreserved ones and "/" as %XX: metadata travels as ASCII header values.
std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned on purpose: a byte above 127 in a signed char would give a negative index into
    // kHex. "é" is the bytes C3 A9 and becomes "%C3%A9"; "%" itself becomes "%25", so the encoding
    // can be undone.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// A computer's name as a stamp can hold it: letters, digits, '.' and '-'.
std::string stampName(const std::string& host) {
    // "_" must not survive, because it separates the parts of a stamp, and neither may "/",
    // because it ends the stamp within the key: "my_mac" becomes "my-mac". A character outside
    // ASCII gives one "-" for each of its bytes.
    std::string out;
    for (char c : host.substr(0, 63)) {
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        out += plain ? c : '-';
    }
    return out.empty() ? std::string("computer") : out;
}

// UTC and fixed width, so that stamps compared as text are in time order and parseStampTime() can
// read each field at a fixed position.
std::string stampTime(std::chrono::system_clock::time_point when) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

std::optional<std::chrono::system_clock::time_point> parseStampTime(std::string_view text) {
    // The length test comes first and makes the fixed positions below valid. In
    // "20270105T004512.345Z" the "T" is at 8, the "." at 15 and the "Z" at 19.
    if (text.size() != 20 || text[8] != 'T' || text[15] != '.' || text[19] != 'Z') return std::nullopt;
    auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto year = number(0, 4), month = number(4, 2), day = number(6, 2), hour = number(9, 2), minute = number(11, 2),
         second = number(13, 2), millis = number(16, 3);
    if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
    std::tm utc{};
    utc.tm_year = *year - 1900;
    utc.tm_mon = *month - 1;
    utc.tm_mday = *day;
    utc.tm_hour = *hour;
    utc.tm_min = *minute;
    utc.tm_sec = *second;
    // timegm reads the fields as UTC, as stampTime() wrote them; mktime would shift the time by
    // the local zone.
    const std::time_t seconds = ::timegm(&utc);
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(*millis);
}

// "<prefix><stamp>/" of a hidden key, split: (kind, stamp, original key).
struct HiddenParts {
    SafetyNet::Kind kind;
    std::string stamp;
    // May contain slashes itself, and ends with one when the object was a folder marker.
    std::string originalKey;
};
std::optional<HiddenParts> splitHidden(const std::string& key) {
    HiddenParts parts{};
    std::string_view rest;
    if (key.starts_with(SafetyNet::kDeletedPrefix)) {
        parts.kind = SafetyNet::Kind::deleted;
        rest = std::string_view(key).substr(std::string_view(SafetyNet::kDeletedPrefix).size());
    } else if (key.starts_with(SafetyNet::kVersionsPrefix)) {
        parts.kind = SafetyNet::Kind::version;
        rest = std::string_view(key).substr(std::string_view(SafetyNet::kVersionsPrefix).size());
    } else {
        return std::nullopt;
    }
    // Only the first slash after the prefix ends the stamp; later ones belong to the original key.
    // ".velmora/deleted/S/docs/a.txt" gives the stamp "S" and the key "docs/a.txt".
    const auto slash = rest.find('/');
    // A missing or empty stamp, or a place with no original key after it, is no kept object.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) return std::nullopt;
    parts.stamp = std::string(rest.substr(0, slash));
    parts.originalKey = std::string(rest.substr(slash + 1));
    return parts;
}

std::string randomHex4() {
    // One generator per thread, so places can be made on several threads without a lock. The
    // digits keep apart two places that one computer makes within the same millisecond.
    thread_local std::mt19937 generator{std::random_device{}()};
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(generator() & 0xffff));
    return text;
}

// Takes slashes off both ends and leaves inner ones: "/docs/a/" becomes "docs/a", and "/" becomes
// empty, which restore() refuses.
std::string stripSlash(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    return path;
}

}  // namespace

SafetyNet::SafetyNet(Settings settings) : settings_(std::move(settings)) {
    // From here on the clock is never null, so the methods use it without a check.
    if (!settings_.clock) settings_.clock = util::Clock::system();
    // A negative number counts as 0, that is, switched off; otherwise expire() would put its
    // cutoff in the future.
    settings_.keepDays = std::max(0, settings_.keepDays);
}

std::string SafetyNet::newPlace(Kind kind) const {
    return std::string(kind == Kind::deleted ? kDeletedPrefix : kVersionsPrefix) +
           stampTime(settings_.clock->wallNow()) + "_" + stampName(settings_.hostName) + "_" + randomHex4() + "/";
}

r2::UserMetadata SafetyNet::metadataFor(const std::string& place, const std::string& originalKey) {
    // splitHidden() rejects a place with nothing after it, so "x" fills in for an empty original
    // key while the stamp is read. The metadata below still records the empty key.
    auto parts = splitHidden(place + (originalKey.empty() ? std::string("x") : originalKey));
    std::string when;
    std::string computer;
    if (parts) {
        // The stamp is cut at its first and last "_". In "20270105T004512.345Z_my-mac_1a2b" these
        // are at 20 and 27, so the computer is the 6 characters from 21: "my-mac".
        const auto first = parts->stamp.find('_');
        const auto last = parts->stamp.rfind('_');
        if (first != std::string::npos && last > first) {
            if (auto time = parseStampTime(std::string_view(parts->stamp).substr(0, first))) {
                const auto seconds = std::chrono::system_clock::to_time_t(*time);
                std::tm utc{};
                ::gmtime_r(&seconds, &utc);
                char text[32];
                std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
                when = text;
            }
            computer = parts->stamp.substr(first + 1, last - first - 1);
        }
    }
    return {{kKeptFromMetadata, percentEncode(originalKey)}, {kKeptAtMetadata, when}, {kKeptByMetadata, computer}};
}

// Takes the key apart and rebuilds its place, so the metadata is the same as metadataFor() gave
// when the copy was made.
std::optional<r2::UserMetadata> SafetyNet::metadataForKey(const std::string& hiddenKey) {
    auto parts = splitHidden(hiddenKey);
    if (!parts) return std::nullopt;
    const std::string prefix = parts->kind == Kind::deleted ? kDeletedPrefix : kVersionsPrefix;
    return metadataFor(prefix + parts->stamp + "/", parts->originalKey);
}

bool SafetyNet::canKeep(const std::string& key, const std::string& place) {
    // With the computer "my-mac" a deletion's place is 50 bytes long (17 of prefix, 32 of stamp,
    // one slash), which leaves 974 for the original key.
    return place.size() + key.size() <= kMaxKeyBytes;
}

Result<std::optional<std::int64_t>> SafetyNet::keep(const r2::R2Client& client, const std::string& key,
                                                    const std::string& place,
                                                    const std::optional<std::string>& onlyIfEtag) const {
    if (!canKeep(key, place)) {
        // The bucket cannot hold the kept copy's key; the original goes as before, and the log says so.
        log::line("Recently Deleted cannot keep " + key + ": its name is too long to be kept there");
        // Same answer as for an object that does not exist: a caller sees success without a size,
        // not an error that would stop its delete.
        return std::optional<std::int64_t>();
    }
    auto copied = client.copyStoredObject(key, place + key, metadataFor(place, key), {}, onlyIfEtag);
    if (copied.ok()) return std::optional<std::int64_t>(copied->size);
    // The object went away before it could be copied, so there is nothing to lose. Other errors, a
    // changed version (412) among them, reach the caller.
    if (r2::isR2Status(copied.error(), 404)) return std::optional<std::int64_t>();
    return copied.error();
}

Result<std::uint64_t> SafetyNet::keepAll(const r2::R2Client& client, const std::vector<std::string>& keys,
                                         const std::string& place) const {
    // Atomic because the copies add to it from several threads.
    std::atomic<std::uint64_t> bytes{0};
    auto failure = util::runAtOnce(keys.size(), kParallelCopies, [&](std::size_t i) -> Status {
        auto kept = keep(client, keys[i], place);
        if (!kept.ok()) return kept.error();
        // Clamped at 0, since a negative size cast to unsigned would become a huge number. A key
        // with nothing to keep adds nothing and is no failure.
        if (*kept) bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, **kept));
        return {};
    });
    // Copies finished before the failure stay under `place`; nothing here takes them back.
    if (failure) return *failure;
    return bytes.load();
}

std::optional<SafetyNet::Kept> SafetyNet::parse(const r2::S3ObjectItem& item) {
    auto parts = splitHidden(item.key);
    if (!parts) return std::nullopt;
    const auto first = parts->stamp.find('_');
    const auto last = parts->stamp.rfind('_');
    // Stricter than splitHidden(): without two separators and a readable time the object is a
    // stray one. expire() and empty() delete only what passed here, so strays are left alone.
    if (first == std::string::npos || last <= first) return std::nullopt;
    auto when = parseStampTime(std::string_view(parts->stamp).substr(0, first));
    if (!when) return std::nullopt;
    Kept kept;
    kept.key = item.key;
    kept.originalKey = std::move(parts->originalKey);
    kept.kind = parts->kind;
    kept.when = *when;
    // Has to be read before the next line moves the stamp away.
    kept.computer = parts->stamp.substr(first + 1, last - first - 1);
    kept.stamp = std::move(parts->stamp);
    kept.size = item.size;
    return kept;
}

std::string SafetyNet::timeText(std::chrono::system_clock::time_point when) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[48];
    // Runs from the largest unit to the smallest, so a shortened time still works as a prefix in
    // select(): "2027-01-05 00:45" matches whatever was kept in that minute.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

Result<std::vector<SafetyNet::Kept>> SafetyNet::list(const r2::R2Client& client, std::size_t maxPages, bool* complete) {
    std::vector<Kept> kept;
    if (complete) *complete = true;
    std::string after;
    for (std::size_t pages = 0;; ++pages) {
        // Tested before the next page is fetched. A walk that ends exactly on its last allowed
        // page leaves through the `truncated` test below instead, and still counts as complete.
        if (maxPages > 0 && pages == maxPages) {
            if (complete) *complete = false;
            break;
        }
        auto page = client.listPage(kRoot, after, 1000);
        if (!page.ok()) return page.error();
        for (const auto& item : page->objects) {
            if (auto one = parse(item)) kept.push_back(std::move(*one));
        }
        // An empty page gives no key to continue from, so it ends the walk even if more was
        // announced.
        if (!page->truncated || page->objects.empty()) break;
        // Taken from the raw page, not from `kept`, so a page full of stray objects still moves
        // the walk forward.
        after = page->objects.back().key;
    }
    // Newest first; one deletion's objects together, by their original keys.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        if (a.when != b.when) return a.when > b.when;
        // Two deletions can share a millisecond; comparing stamps next keeps the objects of each
        // together.
        if (a.stamp != b.stamp) return a.stamp > b.stamp;
        return a.originalKey < b.originalKey;
    });
    return kept;
}

SafetyNet::Totals SafetyNet::totals(const std::vector<Kept>& kept) {
    Totals totals;
    for (const auto& one : kept) {
        ++totals.objects;
        totals.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, one.size));
    }
    return totals;
}

Status SafetyNet::deleteKept(const r2::R2Client& client, const std::vector<std::string>& keys) {
    // All keys are checked before the first is deleted, so one key outside the hidden folder means
    // that nothing is deleted.
    for (const auto& key : keys) {
        if (!key.starts_with(kRoot))
            return driveError(kForbidden, "Only what the safety net keeps can be deleted here");
    }
    if (keys.empty()) return {};
    return client.deleteObjects(keys);
}

Result<SafetyNet::Expiry> SafetyNet::expire(const r2::R2Client& client, std::size_t maxPages) const {
    Expiry expiry;
    // Keys are listed in order and a stamp begins with its time, so a bounded walk meets the
    // oldest deletions first. When it stops early, `left` counts only what it saw.
    auto kept = list(client, maxPages, &expiry.complete);
    if (!kept.ok()) return kept.error();
    // With keepDays 0 nothing new is kept; what earlier settings kept goes at once.
    const auto cutoff = settings_.clock->wallNow() - std::chrono::hours(24) * settings_.keepDays;
    std::vector<std::string> expired;
    std::vector<Kept> left;
    for (auto& one : *kept) {
        // A copy exactly at the cutoff stays. With 30 days and a clock at 31 January 12:00, what
        // was kept before 1 January 12:00 goes.
        if (one.when < cutoff) {
            expired.push_back(one.key);
        } else {
            left.push_back(std::move(one));
        }
    }
    if (auto deleted = deleteKept(client, expired); !deleted.ok()) return deleted.error();
    expiry.removed = expired.size();
    expiry.left = totals(left);
    return expiry;
}

Result<std::uint64_t> SafetyNet::empty(const r2::R2Client& client, std::optional<int> olderThanDays) const {
    auto kept = list(client);
    if (!kept.ok()) return kept.error();
    std::vector<std::string> going;
    // The 0 only gives the cutoff a value. Without `olderThanDays` no age is compared, so even a
    // copy dated ahead of this computer's clock goes.
    const auto cutoff = settings_.clock->wallNow() - std::chrono::hours(24) * olderThanDays.value_or(0);
    for (const auto& one : *kept) {
        if (!olderThanDays || one.when < cutoff) going.push_back(one.key);
    }
    if (auto deleted = deleteKept(client, going); !deleted.ok()) return deleted.error();
    return static_cast<std::uint64_t>(going.size());
}

// The pointers returned point into `kept`, which must outlive them unchanged.
Result<std::vector<const SafetyNet::Kept*>> SafetyNet::select(const std::vector<Kept>& kept, std::string path,
                                                              const std::optional<std::string>& version) {
    path = stripSlash(path);
    // The newest deletion or version that holds the path itself (a file) or anything under it (a
    // folder), or the one of the time asked for.
    const std::string folder = path + "/";
    // `folder` ends in a slash, so "docs" matches "docs/a.txt" but not "docs2/a.txt".
    auto holds = [&](const Kept& one) { return one.originalKey == path || one.originalKey.starts_with(folder); };
    auto matchesVersion = [&](const Kept& one) {
        return !version || timeText(one.when).starts_with(*version) || one.stamp.starts_with(*version);
    };
    const Kept* chosen = nullptr;
    for (const auto& one : kept) {
        // A folder comes back from what deletes kept; a file from that or an earlier version.
        if (holds(one) && matchesVersion(one) && (one.originalKey == path || one.kind == Kind::deleted)) {
            // `kept` is sorted newest first, so the first match is the newest one.
            chosen = &one;
            break;
        }
    }
    if (!chosen) {
        return driveError(kNotFound, version
                                         ? "Nothing of " + path + " was kept at " + *version
                                         : "Nothing of " + path + " is in Recently Deleted or its earlier versions");
    }
    // A file: that one copy. A folder: what its delete kept, and what deletes of its contents
    // just before kept (`rm -r` and file managers delete a folder file by file, leaves first): every
    // copy from the same computer within a minute of the one after it, each key's newest.
    std::vector<const Kept*> items;
    if (chosen->originalKey == path) {
        items.push_back(chosen);
        return items;
    }
    std::set<std::string> seen;
    auto last = chosen->when;
    bool started = false;
    for (const auto& one : kept) {
        if (&one == chosen) started = true;
        // Skipped before the gap is measured, so copies of other paths neither end the burst nor
        // stretch it; the next test does the same for other computers.
        if (!started || one.kind != Kind::deleted || !one.originalKey.starts_with(folder)) continue;
        if (one.computer != chosen->computer) continue;
        // Measured from the previous copy taken, not from the chosen one: deletes at 10:00:00,
        // 09:59:10 and 09:58:20 are 50 seconds apart and all belong, though they span 100.
        if (last - one.when > kBurstGap) break;
        last = one.when;
        // The walk goes back in time, so the first copy seen of a key is its newest. The chosen
        // copy passes every test and comes first, which restore() relies on when it reads
        // items.front().
        if (seen.insert(one.originalKey).second) items.push_back(&one);
    }
    return items;
}

Result<SafetyNet::Restored> SafetyNet::restore(const r2::R2Client& client, std::string path,
                                               const std::optional<std::string>& as,
                                               const std::optional<std::string>& version,
                                               const std::function<void(std::size_t, std::size_t)>& progress) const {
    path = stripSlash(path);
    std::string target = as ? stripSlash(*as) : path;
    if (path.empty()) return driveError(kBadPath, "Name the file or folder to restore");
    // Restoring into the hidden folder would mix live files with kept copies.
    if (target.empty() || isSafetyNetKey(target)) return driveError(kBadPath, "That is no place to restore to");
    auto kept = list(client);
    if (!kept.ok()) return kept.error();
    auto chosen = select(*kept, path, version);
    if (!chosen.ok()) return chosen.error();
    const std::vector<const Kept*>& items = *chosen;
    const std::string folder = path + "/";
    const bool file = items.front()->originalKey == path;
    const Kind kind = items.front()->kind;
    auto destinationOf = [&](const Kept& one) {
        // With the path "docs" and the target "old", "docs/a/b.txt" loses its first 5 characters
        // and becomes "old/a/b.txt". The marker "docs/" becomes "old/", which the slash test below
        // recognizes.
        return file ? target : target + "/" + one.originalKey.substr(folder.size());
    };

    Restored restored;
    restored.target = target;
    restored.from = timeText(items.front()->when);
    // Made once, so that all files this restore replaces share one stamp and are listed together.
    const std::string versionsPlace = newPlace(Kind::version);
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> replaced{0};
    std::atomic<std::uint64_t> bytes{0};
    std::mutex progressMutex;
    const std::vector<std::string> keptFields{kKeptFromMetadata, kKeptAtMetadata, kKeptByMetadata};
    auto failure = util::runAtOnce(items.size(), kParallelCopies, [&](std::size_t i) -> Status {
        const Kept& one = *items[i];
        const std::string destination = destinationOf(one);
        // A file there now is another version of it: kept before it is replaced. (A folder marker
        // restored over a folder replaces nothing.)
        if (destination.back() != '/') {
            auto existing = keep(client, destination, versionsPlace);
            // Ends before the copy back, so a file that could not be kept is not overwritten.
            if (!existing.ok()) return existing.error();
            if (*existing) ++replaced;
        }
        auto copied = client.copyStoredObject(one.key, destination, {}, keptFields);
        if (!copied.ok()) return copied.error();
        bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, one.size));
        const std::size_t count = ++done;
        if (progress) {
            // The callback runs on whichever thread made the copy; the lock lets in one call at a
            // time, so it needs none of its own.
            std::lock_guard lock(progressMutex);
            progress(count, items.size());
        }
        return {};
    });
    // Leaves before anything kept is deleted: after a partial restore every copy is still there
    // and the restore can be run again.
    if (failure) return *failure;
    // Out of Recently Deleted once it is back; an earlier version stays one.
    if (kind == Kind::deleted) {
        std::vector<std::string> keys;
        keys.reserve(items.size());
        // Only the copies restored go. An older copy of the same key, passed over by select(),
        // stays in Recently Deleted.
        for (const auto* one : items) keys.push_back(one->key);
        if (auto deleted = deleteKept(client, keys); !deleted.ok()) return deleted.error();
    }
    // Counts folder markers as well as files.
    restored.files = done.load();
    restored.bytes = bytes.load();
    restored.replacedKept = replaced.load();
    return restored;
}

Status SafetyNet::setLifecycle(const r2::R2Client& client, int days) {
    if (days <= 0) return driveError(kBadPath, "keepDeletedDays is 0: nothing is kept, so no rule is needed");
    auto current = client.bucketLifecycle();
    if (!current.ok()) return current.error();
    // A bucket's lifecycle configuration is replaced whole: rules someone else made must stay.
    const std::string& text = *current;
    for (std::size_t at = text.find("<ID>"); at != std::string::npos; at = text.find("<ID>", at + 4)) {
        const auto end = text.find("</ID>", at);
        // In "<ID>abc</ID>" the name starts 4 characters in and is 7 - 0 - 4 = 3 long. Without a
        // closing tag the name is empty, which is not ours, so the bucket is left as it is.
        const std::string id = text.substr(at + 4, end == std::string::npos ? 0 : end - at - 4);
        if (id != kLifecycleRuleId) {
            return driveError(kPreconditionFailed, "The bucket has lifecycle rules of its own (" + text::oneLine(id) +
                                                       "); add one that expires the prefix " + kRoot + " after " +
                                                       std::to_string(days) + " days in the bucket's settings instead");
        }
    }
    // A rule may have no ID, and the loop above would not see it.
    if (text.find("<Rule>") != std::string::npos && text.find("<ID>") == std::string::npos) {
        return driveError(kPreconditionFailed, std::string("The bucket has lifecycle rules of its own; add one that "
                                                           "expires the prefix ") +
                                                   kRoot + " in the bucket's settings instead");
    }
    // At this point the bucket has no rules or our own, so replacing the whole configuration just
    // sets the new number of days.
    return client.setBucketLifecycle({{kLifecycleRuleId, kRoot, days}});
}

}  // namespace velmora::drive
