#include "core/drive/Reencryption.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <vector>

#include "core/crypto/KeyRing.h"
#include "core/drive/DriveState.h"
#include "core/drive/KeyCheck.h"
#include "core/net/CurlError.h"
#include "core/util/FileIO.h"
#include "core/util/Log.h"
#include "core/util/Paths.h"
#include "core/util/Text.h"

namespace velmora::drive {
namespace {

constexpr int kPageSize = 1000;
// The state file is rewritten after this many objects, or sooner when this much time passed. A
// crash makes the next walk look at those objects again: one HEAD each, as a rewritten one now
// names the current key.
constexpr std::uint64_t kObjectsPerSave = 64;
constexpr std::chrono::seconds kSaveInterval{2};
constexpr const char* kWorkFilePrefix = "reseal-";
// Objects rewritten at once. Above kLargeObject stored bytes an object is rewritten alone: its
// upload goes in parts, several at once, and that is where the memory goes.
constexpr std::size_t kParallelObjects = 8;
constexpr std::int64_t kLargeObject = 4 << 20;

// Lets any number of small objects through together, or one large one alone; a large one waiting
// holds back small ones that come after it, so it is not starved.
class SizeGate {
public:
    void enter(bool large) {
        std::unique_lock lock(mutex_);
        if (large) {
            ++largeWaiting_;
            changed_.wait(lock, [&] { return small_ == 0 && !largeInside_; });
            --largeWaiting_;
            largeInside_ = true;
        } else {
            changed_.wait(lock, [&] { return largeWaiting_ == 0 && !largeInside_; });
            ++small_;
        }
    }
    void leave(bool large) {
        std::lock_guard lock(mutex_);
        if (large) largeInside_ = false;
        else --small_;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t small_ = 0;
    std::size_t largeWaiting_ = 0;
    bool largeInside_ = false;
};

Error reencryptionError(long code, std::string description) {
    return Error{"VelmoraReencryption", code, std::move(description)};
}

using text::oneLine;

// Folder markers hold nothing to read (sealed or not, as they were made): they are left as they are.
bool isFolderMarker(const r2::S3ObjectItem& item) { return item.isDirectory; }

// The bucket cannot be asked now (unreachable, overloaded, credentials refused) or this computer
// cannot hold the content: the walk stops and is tried again later, rather than failing every
// object in turn.
bool stopsTheWalk(const Error& error) {
    if (error.domain == net::kCurlErrorDomain) return true;
    if (error.domain == r2::kR2ErrorDomain)
        return error.code == 1 || error.code == 401 || error.code == 403 || error.code == 408 ||
               error.code == 429 || error.code >= 500;
    if (error.domain == crypto::kKeyErrorDomain) return error.code == crypto::kNoKey;
    return error.domain == "POSIX";
}

bool changedMeanwhile(const Error& error) {
    return error.domain == r2::kR2ErrorDomain && (error.code == 404 || error.code == 412);
}

}  // namespace

std::string describeReencryption(const ReencryptionProgress& p) {
    std::string line;
    if (p.running || (!p.complete && !p.lastProblem)) {
        line = "Encrypting existing files: " + std::to_string(p.examined);
        if (p.total > 0) line += " of " + std::to_string(p.total);
        line += " examined, " + std::to_string(p.rewritten) + " rewritten";
    } else if (p.complete) {
        line = "Encrypting existing files: done, " + std::to_string(p.rewritten) + " rewritten";
    } else {
        return "Encrypting existing files stopped: " + *p.lastProblem + " (tried again when the drive starts)";
    }
    if (p.skipped > 0) line += ", " + std::to_string(p.skipped) + " left to newer saves";
    if (p.failed > 0) {
        line += ", " + std::to_string(p.failed) + " failed";
        if (p.lastProblem) line += " (last: " + *p.lastProblem + ")";
    }
    return line;
}

Reencryptor::Reencryptor(std::shared_ptr<r2::R2ClientSlot> client, std::filesystem::path stateFile,
                         std::filesystem::path workDirectory, Hooks hooks, fileio::FileSystem* files)
    : client_(std::move(client)),
      stateFile_(std::move(stateFile)),
      workDirectory_(std::move(workDirectory)),
      hooks_(std::move(hooks)),
      files_(files ? *files : fileio::systemFileSystem()) {}

Reencryptor::~Reencryptor() { stop(); }

Reencryptor::SavedState Reencryptor::readState(const std::filesystem::path& stateFile, fileio::FileSystem& files) {
    SavedState state;
    auto bytes = files.readFile(stateFile);
    if (!bytes.ok()) return state;
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return state;  // damaged: the walk starts over
    try {
        state.fingerprint = json.value("fingerprint", std::string());
        state.lastKey = json.value("lastKey", std::string());
        state.complete = json.value("complete", false);
    } catch (const nlohmann::json::exception&) {
        return SavedState{};
    }
    return state;
}

Status Reencryptor::writeState(const SavedState& state) const {
    if (!stateFile_.parent_path().empty() && !files_.createDirectories(stateFile_.parent_path()).ok())
        return reencryptionError(2, "Cannot create " + stateFile_.parent_path().string());
    nlohmann::json json = {{"fingerprint", state.fingerprint}, {"lastKey", state.lastKey}, {"complete", state.complete}};
    std::string text = json.dump() + "\n";
    return files_.writeFileAtomically(stateFile_, text.data(), text.size(), 0600);
}

void Reencryptor::removeWorkFiles(const std::filesystem::path& workDirectory, fileio::FileSystem& files) {
    auto entries = files.list(workDirectory);
    if (!entries.ok()) return;
    for (const auto& entry : *entries) {
        // The content files and the temporary files a download leaves beside them.
        const std::string& name = entry.name;
        if (name.rfind(kWorkFilePrefix, 0) == 0 || name.rfind(std::string(".") + kWorkFilePrefix, 0) == 0)
            (void)files.remove(workDirectory / name);
    }
}

bool Reencryptor::isNeeded() const {
    auto client = client_->get();
    if (!client || !client->isEncrypting()) return false;
    std::string fingerprint = client->currentKeyFingerprint();
    if (fingerprint.empty()) return false;  // nothing to seal with
    SavedState state = readState(stateFile_, files_);
    return !(state.complete && state.fingerprint == fingerprint);
}

void Reencryptor::start() {
    if (thread_.joinable()) {
        if (!threadDone_) return;  // a walk runs
        thread_.join();
    }
    if (!isNeeded()) return;
    cancel_ = false;
    threadDone_ = false;
    thread_ = std::thread([this] {
        Status walked = runOnce(cancel_);
        // A refused key was said by the key check itself.
        if (!walked.ok() && !KeyCheck::isRefusal(walked.error()))
            log::line("Encrypting existing files stopped: " + oneLine(walked.error().description));
        threadDone_ = true;
    });
}

void Reencryptor::stop() {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
}

ReencryptionProgress Reencryptor::progress() const {
    util::LockGuard lock(mutex_);
    return progress_;
}

void Reencryptor::update(const std::function<void(ReencryptionProgress&)>& change) {
    util::LockGuard lock(mutex_);
    change(progress_);
}

Status Reencryptor::runOnce(const std::atomic<bool>& cancel,
                            const std::function<void(const ReencryptionProgress&)>& onProgress) {
    util::LockGuard walk(walkMutex_);
    auto client = client_->get();  // the whole walk seals with this client's key
    if (!client || !client->isEncrypting())
        return reencryptionError(1, "Encryption is off: there is nothing to encrypt");
    const std::string fingerprint = client->currentKeyFingerprint();
    if (fingerprint.empty()) return crypto::noKeyError();
    // Keys that open nothing of the bucket would seal its files stored in the clear so that no other
    // device opens them again: the walk does not begin and shows nothing of its own (the drive
    // says why).
    if (hooks_.mayWrite) {
        if (Status allowed = hooks_.mayWrite(*client, cancel); !allowed.ok()) {
            if (cancel) return Status::success();
            update([&](ReencryptionProgress& p) {
                p = ReencryptionProgress{};
                if (!KeyCheck::isRefusal(allowed.error())) p.lastProblem = oneLine(allowed.error().description);
            });
            return allowed;
        }
    }

    SavedState state = readState(stateFile_, files_);
    // A walk for another key, or a finished one, starts over from the first key.
    if (state.fingerprint != fingerprint || state.complete) state = SavedState{fingerprint, "", false};
    (void)files_.createDirectories(workDirectory_);

    update([](ReencryptionProgress& p) { p = ReencryptionProgress{}; p.running = true; });
    auto notify = [&] {
        if (onProgress) onProgress(progress());
    };
    auto finish = [&](Status status) -> Status {
        update([&](ReencryptionProgress& p) {
            p.running = false;
            if (!status.ok()) p.lastProblem = oneLine(status.error().description);
        });
        notify();
        return status;
    };

    // Counted first, one listing request per page, so progress can say how far the walk is.
    std::uint64_t total = 0;
    for (std::string after = state.lastKey;;) {
        if (cancel) return finish(Status::success());
        auto page = client->listPage("", after, kPageSize);
        if (!page.ok()) return finish(page.error());
        for (const auto& item : page->objects)
            if (!isFolderMarker(item)) ++total;
        if (!page->truncated || page->objects.empty()) break;
        after = page->objects.back().key;
    }
    update([&](ReencryptionProgress& p) { p.total = total; });
    notify();

    std::uint64_t unsaved = 0;
    auto lastSave = std::chrono::steady_clock::now();
    auto save = [&](bool now) -> Status {
        if (unsaved == 0 && !now) return Status::success();
        if (!now && unsaved < kObjectsPerSave && std::chrono::steady_clock::now() - lastSave < kSaveInterval)
            return Status::success();
        unsaved = 0;
        lastSave = std::chrono::steady_clock::now();
        return writeState(state);
    };

    for (;;) {
        auto page = client->listPage("", state.lastKey, kPageSize);
        if (!page.ok()) {
            (void)save(true);
            return finish(page.error());
        }
        // The page's objects go to a few workers at once (small objects are mostly waiting for
        // answers); the state file records the last key before which every object is done.
        const auto& objects = page->objects;
        std::vector<char> done(objects.size(), 0);
        std::size_t committed = 0;  // objects[0, committed) are done
        std::atomic<std::size_t> next{0};
        std::mutex pageMutex;  // guards done, committed, state, unsaved, stopped
        std::optional<Error> stopped;
        SizeGate gate;
        auto worker = [&] {
            for (;;) {
                {
                    std::lock_guard lock(pageMutex);
                    if (stopped || cancel) return;
                }
                std::size_t index = next++;
                if (index >= objects.size()) return;
                const auto& item = objects[index];
                bool examined = false;
                if (!isFolderMarker(item)) {
                    Error stopError;
                    const bool large = item.size > kLargeObject;
                    gate.enter(large);
                    Outcome outcome = reseal(*client, fingerprint, item.key, cancel, stopError);
                    gate.leave(large);
                    if (outcome == Outcome::cancelled) return;  // not done: the next walk takes it again
                    if (outcome == Outcome::stop) {
                        std::lock_guard lock(pageMutex);
                        if (!stopped) stopped = stopError;
                        return;
                    }
                    update([&](ReencryptionProgress& p) {
                        ++p.examined;
                        if (outcome == Outcome::skipped) ++p.skipped;
                        if (outcome == Outcome::failed) ++p.failed;
                    });
                    examined = true;
                }
                std::lock_guard lock(pageMutex);
                done[index] = 1;
                while (committed < objects.size() && done[committed]) {
                    state.lastKey = objects[committed].key;
                    ++committed;
                    ++unsaved;
                }
                if (auto saved = save(false); !saved.ok() && !stopped) stopped = saved.error();
                if (examined) notify();  // under pageMutex: one call at a time
            }
        };
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < std::min(kParallelObjects, objects.size()); ++i) workers.emplace_back(worker);
        for (auto& thread : workers) thread.join();
        if (stopped) {
            (void)save(true);
            return finish(*stopped);
        }
        if (cancel) return finish(save(true));
        if (!page->truncated || objects.empty()) break;
    }

    state.complete = true;
    if (auto saved = save(true); !saved.ok()) return finish(saved);
    update([](ReencryptionProgress& p) { p.complete = true; });
    return finish(Status::success());
}

Reencryptor::Outcome Reencryptor::reseal(const r2::R2Client& client, const std::string& fingerprint,
                                         const std::string& key, const std::atomic<bool>& cancel,
                                         Error& stopError) {
    auto fail = [&](const std::string& problem) {
        std::string line = oneLine("Cannot encrypt " + key + " again: " + problem);
        log::line(line);
        update([&](ReencryptionProgress& p) { p.lastProblem = line; });
        return Outcome::failed;
    };
    // The object is read at the version its HEAD named; should it change between the two, the
    // HEAD is asked again once, and a key that keeps changing is left to its writer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto head = client.headObject(key, &cancel);
        if (!head.ok()) {
            if (cancel) return Outcome::cancelled;
            if (changedMeanwhile(head.error())) return Outcome::skipped;  // deleted meanwhile
            if (stopsTheWalk(head.error())) {
                stopError = head.error();
                return Outcome::stop;
            }
            return fail(head.error().description);
        }
        if (head->encryptedMarker && head->keyFingerprint == fingerprint) return Outcome::current;
        if (hooks_.hasPendingSave && hooks_.hasPendingSave(key)) return Outcome::skipped;

        auto content = files_.createTemporary(workDirectory_, kWorkFilePrefix);
        if (!content.ok()) {
            stopError = content.error();
            return Outcome::stop;
        }
        files_.close(content->fd);
        struct Remove {
            fileio::FileSystem& files;
            std::filesystem::path path;
            ~Remove() { (void)files.remove(path); }
        } removeContent{files_, content->path};

        r2::GetConditions conditions;
        conditions.acceptPlaintext = true;
        conditions.cancel = &cancel;  // a stop ends the transfer in hand
        auto read = client.getObjectToFile(key, content->path, std::nullopt, nullptr, &conditions);
        if (!read.ok()) {
            const Error& error = read.error();
            if (cancel) return Outcome::cancelled;
            if (changedMeanwhile(error)) return Outcome::skipped;
            if (stopsTheWalk(error)) {
                stopError = error;
                return Outcome::stop;
            }
            return fail(error.description);
        }
        if (read->etag.empty()) return fail("the bucket named no version of it");
        if (read->etag != head->etag) continue;  // changed between HEAD and GET

        r2::UserMetadata metadata;
        for (const auto& entry : head->userMetadata)
            if (entry.first != kReencryptedFromMetadata) metadata.push_back(entry);
        metadata.emplace_back(kReencryptedFromMetadata, read->etag);
        std::string contentType = !head->contentType.empty() ? head->contentType : r2::R2Client::mimeType(key);
        r2::PutConditions onlyIfUnchanged;
        onlyIfUnchanged.ifMatch = read->etag;
        onlyIfUnchanged.cancel = &cancel;
        auto written = client.putObjectFromFile(key, content->path, contentType, onlyIfUnchanged, metadata);
        if (!written.ok()) {
            const Error& error = written.error();
            if (cancel) return Outcome::cancelled;  // the old object stays, whole and readable
            if (changedMeanwhile(error)) return Outcome::skipped;  // a save won
            if (stopsTheWalk(error)) {
                stopError = error;
                return Outcome::stop;
            }
            return fail(error.description);
        }
        if (hooks_.rewritten) hooks_.rewritten(key, read->etag, written.value());
        update([&](ReencryptionProgress& p) {
            ++p.rewritten;
            p.bytesRewritten += read->bytesWritten;
        });
        return Outcome::rewritten;
    }
    return Outcome::skipped;
}

Result<KeyCensus> Reencryptor::census(const r2::R2Client& client, const std::atomic<bool>& cancel) {
    KeyCensus census;
    const std::string current = client.currentKeyFingerprint();
    std::string after;
    for (;;) {
        auto page = client.listPage("", after, kPageSize);
        if (!page.ok()) return page.error();
        for (const auto& item : page->objects) {
            if (cancel) return reencryptionError(3, "Cancelled");
            if (isFolderMarker(item)) {
                ++census.folders;
                continue;
            }
            auto head = client.headObject(item.key, &cancel);
            if (!head.ok()) {
                if (changedMeanwhile(head.error())) continue;  // deleted meanwhile
                return head.error();
            }
            if (!head->encryptedMarker) ++census.plaintext;
            else if (head->keyFingerprint.empty()) ++census.keyUnknownUntilRead;
            else if (!current.empty() && head->keyFingerprint == current) ++census.currentKey;
            else if (client.hasKeyWithFingerprint(head->keyFingerprint)) ++census.earlierKeys;
            else ++census.unknownKey;
        }
        if (!page->truncated || page->objects.empty()) break;
        after = page->objects.back().key;
    }
    return census;
}

}  // namespace velmora::drive
