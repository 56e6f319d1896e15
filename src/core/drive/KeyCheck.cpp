#include "core/drive/KeyCheck.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/util/Log.h"

namespace velmora::drive {
namespace {

constexpr const char* kKeyCheckErrorDomain = "VelmoraKeyCheck";
constexpr long kRefused = 1;
// A bucket slow to list holds up the first upload no longer than this (a stop abandons it).
constexpr std::chrono::seconds kListingWait{10};

}  // namespace

KeyCheck::KeyCheck(std::shared_ptr<r2::R2ClientSlot> client) : client_(std::move(client)) {}

KeyCheck::~KeyCheck() { stop(); }

bool KeyCheck::isRefusal(const Error& error) { return error.domain == kKeyCheckErrorDomain && error.code == kRefused; }

KeyCheck::Verdict KeyCheck::verdictFor(const r2::R2Client& client) const {
    auto checked = checkedClient_.lock();
    return checked.get() == &client ? verdict_ : Verdict::unknown;
}

bool KeyCheck::refused() const {
    auto current = client_->get();
    if (!current) return false;
    util::LockGuard lock(mutex_);
    return verdictFor(*current) == Verdict::refused;
}

// Without a current key nothing is sealed, so nothing is written: the bucket client refuses
// every upload itself (crypto::noKeyError), with a line of its own.
bool KeyCheck::needsCheck(const r2::R2Client& client) {
    // A new key made on purpose (Settings keeps the earlier ones) is the user's decision to write
    // with it, even over files no key of theirs opens any more.
    return client.isEncrypting() && !client.currentKeyFingerprint().empty() && !client.hasEarlierKeys();
}

Status KeyCheck::mayWrite(const r2::R2Client& client, const std::atomic<bool>* cancel) {
    if (!needsCheck(client)) return Status::success();
    auto answer = [](Verdict verdict) -> Status {
        if (verdict == Verdict::allowed) return Status::success();
        return Error{kKeyCheckErrorDomain, kRefused, kRefusedLine};
    };

    util::UniqueLock lock(mutex_);
    const std::uint64_t endedBefore = checksEnded_;
    for (;;) {
        if (Verdict known = verdictFor(client); known != Verdict::unknown) return answer(known);
        // A check of this client that ended while this call waited found the bucket out of reach:
        // that is this call's answer too, rather than a second try right away.
        if (checksEnded_ != endedBefore && lastFailure_ && failedClient_ == &client) return *lastFailure_;
        if (!checking_) break;
        checked_.wait(lock.native(), [&]() REQUIRES(mutex_) { return !checking_; });
    }
    checking_ = true;
    lastFailure_.reset();
    lock.unlock();

    auto found = examine(client, cancel);
    // The verdict is kept only for the drive's current client, which the slot holds for us.
    auto current = client_->get();
    const bool keep = current.get() == &client;

    lock.lock();
    checking_ = false;
    ++checksEnded_;
    const bool abandoned = cancel && cancel->load();
    const bool newlyRefused =
        found.ok() && keep && *found == Verdict::refused && verdictFor(client) != Verdict::refused;
    if (found.ok() && keep) {
        checkedClient_ = current;
        verdict_ = *found;
    } else if (!found.ok() && !abandoned) {
        // An abandoned check says nothing of the bucket: a waiting caller runs its own.
        lastFailure_ = found.error();
        failedClient_ = &client;
    }
    checked_.notify_all();
    lock.unlock();

    if (newlyRefused) log::line(kRefusedLine);
    if (!found.ok()) return found.error();
    return answer(*found);
}

Result<KeyCheck::Verdict> KeyCheck::examine(const r2::R2Client& client, const std::atomic<bool>* cancel) {
    auto page = client.listPage("", "", kListedObjects, kListingWait, cancel);
    if (!page.ok()) return page.error();
    const auto& objects = page->objects;
    // Spread over the listing rather than its first keys: one folder is often one device's.
    std::vector<std::size_t> picks;
    const std::size_t count = std::min(objects.size(), kExaminedObjects);
    for (std::size_t i = 0; i < count; ++i) picks.push_back(i * objects.size() / count);

    bool foreignSeal = false;  // a sealed object names a key the ring lacks
    for (std::size_t index : picks) {
        auto head = client.headObject(objects[index].key, cancel);
        if (!head.ok()) {
            if (head.error().domain == r2::kR2ErrorDomain && head.error().code == 404) continue;  // deleted meanwhile
            return head.error();
        }
        // In the clear, or sealed before objects named their key: says nothing of the ring.
        if (!head->encryptedMarker || head->keyFingerprint.empty()) continue;
        if (client.hasKeyWithFingerprint(head->keyFingerprint)) return Verdict::allowed;
        foreignSeal = true;
    }
    return foreignSeal ? Verdict::refused : Verdict::allowed;
}

void KeyCheck::start() {
    stop();
    auto client = client_->get();
    if (!client || !needsCheck(*client)) return;
    stop_ = false;
    thread_ = std::thread([this, client] {
        // The outcome is kept (and a refusal said) by mayWrite itself; an unreachable bucket is
        // the first write's to find again.
        (void)mayWrite(*client, &stop_);
    });
}

void KeyCheck::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace velmora::drive
