#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/r2/R2Client.h"
#include "core/util/Clock.h"

namespace velmora::drive {

// What a delete removes, and what a save or a restore replaces of another device's or an earlier
// run's, kept in the bucket itself, under the hidden folder kSafetyNetFolder, so every device sees
// it and can bring it back without any server of ours:
//
//   .velmora/deleted/<stamp>/<original key>    what one delete removed (a folder: all of it)
//   .velmora/versions/<stamp>/<original key>   an earlier version that a write replaced
//
// <stamp> is "<UTC time yyyymmddThhmmss.mmmZ>_<computer>_<4 hex digits>", so one listing dates every
// kept object, names the computer and the original key, and several deletions of one path stay
// apart. Each copy carries the same in its metadata (kKeptFromMetadata, kKeptAtMetadata,
// kKeptByMetadata), so an object found by other tools explains itself. Objects are kept and
// restored as they are stored: a sealed object stays sealed and needs no key to be kept or
// restored.
//
// Keeping is a server-side copy (SafetyNet::keep) made before the original goes; the caller
// deletes only after it succeeded, so a crash in between leaves a duplicate, never nothing.
//
// Stateless beyond its settings: every member may be called from any thread at once.
class SafetyNet {
public:
    static constexpr const char* kRoot = ".velmora/";
    static constexpr const char* kDeletedPrefix = ".velmora/deleted/";
    static constexpr const char* kVersionsPrefix = ".velmora/versions/";
    // Metadata of a kept copy (lower case, without "x-amz-meta-").
    static constexpr const char* kKeptFromMetadata = "velmora-kept-from";  // the original key, percent-encoded
    static constexpr const char* kKeptAtMetadata = "velmora-kept-at";      // ISO 8601, UTC
    static constexpr const char* kKeptByMetadata = "velmora-kept-by";      // the computer's name
    // Objects kept at once for a folder: each is a HEAD and a copy the service makes, two round trips
    // of waiting and next to no data, so more go together than for a move.
    static constexpr std::size_t kParallelCopies = 32;
    static constexpr int kDefaultKeepDays = 30;

    enum class Kind { deleted, version };

    struct Settings {
        // Days a kept object stays; 0 keeps nothing (and costs nothing).
        int keepDays = kDefaultKeepDays;
        std::string hostName;                      // in the stamp and the metadata
        std::shared_ptr<const util::Clock> clock;  // dates the stamps and the expiry; empty: the real one
    };
    explicit SafetyNet(Settings settings);

    bool enabled() const { return settings_.keepDays > 0; }
    int keepDays() const { return settings_.keepDays; }

    // A new place for what one delete (or one replaced version) keeps: "<prefix><stamp>/".
    std::string newPlace(Kind kind) const;
    // The metadata a copy kept at `place` + `originalKey` carries.
    static r2::UserMetadata metadataFor(const std::string& place, const std::string& originalKey);
    // For a hidden key made by newPlace(): its metadata; nothing for any other key.
    static std::optional<r2::UserMetadata> metadataForKey(const std::string& hiddenKey);

    // Copies the stored object `key` to `place` + `key` and returns its stored size; nothing when
    // there is no such object (nothing to keep); an error when the copy failed (then the caller must
    // not delete the original).
    // Whether the bucket can hold the kept copy of `key` at `place` (its key is not too long).
    static bool canKeep(const std::string& key, const std::string& place);
    // With `onlyIfEtag`, only that version is kept: another there now is code 412.
    [[nodiscard]] Result<std::optional<std::int64_t>> keep(const r2::R2Client& client, const std::string& key,
                                                           const std::string& place,
                                                           const std::optional<std::string>& onlyIfEtag = {}) const;
    // The same for many objects, kParallelCopies at once; after a failure no new copy starts and the
    // first failure is returned. Returns the stored bytes kept.
    [[nodiscard]] Result<std::uint64_t> keepAll(const r2::R2Client& client, const std::vector<std::string>& keys,
                                                const std::string& place) const;

    // One kept object, as its key tells it.
    struct Kept {
        std::string key;          // where it is kept
        std::string originalKey;  // where it was
        Kind kind = Kind::deleted;
        std::chrono::system_clock::time_point when{};
        std::string computer;
        std::string stamp;
        std::int64_t size = 0;  // stored size
    };
    // Nothing for a key that is not a kept object (a stray object under the hidden folder).
    static std::optional<Kept> parse(const r2::S3ObjectItem& item);
    // The kept time as people read it and give it back (--version): "2027-01-05 00:45:12.345 UTC".
    static std::string timeText(std::chrono::system_clock::time_point when);

    // Every kept object, newest first, walking the hidden folder page by page. `maxPages` (0: no
    // bound) stops the walk early; `complete` then says whether it saw everything.
    [[nodiscard]] static Result<std::vector<Kept>> list(const r2::R2Client& client, std::size_t maxPages = 0,
                                                        bool* complete = nullptr);

    struct Totals {
        std::uint64_t objects = 0;
        std::uint64_t bytes = 0;
        friend bool operator==(const Totals&, const Totals&) = default;
    };
    static Totals totals(const std::vector<Kept>& kept);

    // Removes what was kept longer than keepDays (by the clock), with one walk of the hidden folder
    // of at most `maxPages` pages and DeleteObjects batches. Returns what stays and how many went.
    struct Expiry {
        Totals left;
        std::uint64_t removed = 0;
        bool complete = true;  // the walk saw the whole hidden folder
    };
    [[nodiscard]] Result<Expiry> expire(const r2::R2Client& client, std::size_t maxPages = 100) const;

    // Brings `path` (a file, or a folder with everything under it) back from its newest kept copy,
    // or from the kept copy whose time begins with `version` (as timeText() writes it, or the
    // stamp), at `as` when given. A file that is there now is kept as an earlier version first.
    // What was restored from Recently Deleted leaves it; an earlier version stays kept.
    struct Restored {
        std::size_t files = 0;
        std::uint64_t bytes = 0;
        std::size_t replacedKept = 0;  // files that were there, kept as earlier versions
        std::string target;            // the path restored to
        std::string from;              // the time of the copy restored
    };
    // `progress(done, total)` hears each file restored.
    [[nodiscard]] Result<Restored> restore(const r2::R2Client& client, std::string path,
                                           const std::optional<std::string>& as,
                                           const std::optional<std::string>& version,
                                           const std::function<void(std::size_t, std::size_t)>& progress = {}) const;
    // What restore() of `path` (and `version`) takes from `kept` (as list() gives it): one file's
    // copy, or what one delete of a folder kept; the first is the copy chosen. kNotFound for none.
    [[nodiscard]] static Result<std::vector<const Kept*>> select(const std::vector<Kept>& kept, std::string path,
                                                                 const std::optional<std::string>& version);
    // Deletes kept objects for good: every one, or those kept more than `olderThanDays` days.
    // Returns how many went.
    [[nodiscard]] Result<std::uint64_t> empty(const r2::R2Client& client,
                                              std::optional<int> olderThanDays = std::nullopt) const;
    // Deletes the given kept objects for good (the window's "Delete Now").
    [[nodiscard]] static Status deleteKept(const r2::R2Client& client, const std::vector<std::string>& keys);

    // Asks the bucket to expire the hidden folder by itself after `days` (a lifecycle rule), so it
    // is emptied even when no computer runs. A bucket with lifecycle rules of its own is left as
    // it is (the error says how to add the rule by hand); a rule of ours is replaced.
    static constexpr const char* kLifecycleRuleId = "velmora-safety-net";
    [[nodiscard]] static Status setLifecycle(const r2::R2Client& client, int days);

private:
    Settings settings_;
};

}  // namespace velmora::drive
