#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/http/HttpDate.h"
#include "core/crypto/CryptoManager.h"
#include "core/r2/R2Call.h"
#include "core/util/FileIO.h"
#include "core/util/Text.h"
#include "core/util/WriteBehind.h"

// Downloads: whole answers in memory, and answers streamed into a file through a write-behind
// thread, opened on the way when sealed.

namespace velmora::r2 {

using namespace detail;
using net::TransportResponse;

namespace {

constexpr std::size_t kDownloadGather = 1u << 20;
constexpr std::size_t kDownloadBuffers = 4;  // gathered buffers waiting for the disk, at most
constexpr std::uint64_t kWritebackStep = 8u << 20;

// A file removed when this goes out of scope, unless released.
class TemporaryFileGuard {
public:
    TemporaryFileGuard(fileio::FileSystem& files, int fd, std::filesystem::path path)
        : files_(files), fd_(fd), path_(std::move(path)) {}
    ~TemporaryFileGuard() {
        if (fd_ >= 0) files_.close(fd_);
        if (!path_.empty()) (void)files_.remove(path_);
    }
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    Status closeAndRenameTo(const std::filesystem::path& destination) {
        if (auto synced = files_.sync(fd_); !synced.ok()) return synced;
        files_.close(std::exchange(fd_, -1));
        if (auto renamed = files_.rename(path_, destination); !renamed.ok()) return renamed;
        path_.clear();
        return Status::success();
    }

private:
    fileio::FileSystem& files_;
    int fd_;
    std::filesystem::path path_;
};

}  // namespace

Result<GetObjectResult> R2Client::getObject(std::string_view key, const std::optional<std::string>& rangeHeader) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string normalisedKey = normalise(key);
    bool ranged = rangeHeader && !settings_.encryptionEnabled;
    for (;;) {
        Call call{"GET", objectPath(normalisedKey), {}, {}, {}};
        if (ranged) call.headers.emplace_back("Range", *rangeHeader);
        auto response = execute(call);
        if (!response.ok()) return response.error();
        if (response->status != 200 && response->status != 206) {
            return r2Error(response->status, "Object not found (" + normalisedKey + ")");
        }
        auto plan = planRead(response.value());
        if (!plan.ok()) return plan.error();
        if (plan->encrypted && response->status == 206) {
            ranged = false;  // a sealed object opens only whole
            continue;
        }
        GetObjectResult result;
        result.mimeType = response->header("Content-Type").value_or("application/octet-stream");
        if (plan->encrypted) {
            std::optional<Error> failure;
            for (const auto* candidate : plan->keys) {
                auto plaintext = candidate->decrypt(response->body);
                if (plaintext.ok()) {
                    result.data = std::move(plaintext.value());
                    failure.reset();
                    break;
                }
                failure = plaintext.error();
            }
            if (failure) return unopenedError(*failure, plan->fingerprinted);
        } else {
            result.data = std::move(response->body);
        }
        auto length = response->header("Content-Length");
        auto parsed = length ? text::parseDecimal(*length) : std::nullopt;
        result.fullSize =
            parsed ? static_cast<std::int64_t>(*parsed) : static_cast<std::int64_t>(result.data.size());
        result.isPartial = response->status == 206;
        if (result.isPartial) result.contentRange = response->header("Content-Range");
        return result;
    }
}

Result<GetObjectToFileResult> R2Client::getObjectToFile(std::string_view key, const std::filesystem::path& destination,
                                                        const std::optional<std::string>& rangeHeader,
                                                        const DownloadObserver* observer,
                                                        const GetConditions* conditions) const {
    if (!endpoint_) return r2Error(1, "Invalid R2 URL");
    std::string normalisedKey = normalise(key);
    // Without a file (none asked for, or none to be made) the body can still reach an observer,
    // just as after a write of the file failed.
    std::optional<TemporaryFileGuard> file;
    std::optional<Error> noFile;
    if (destination.empty()) {
        noFile = Error{"POSIX", 0, "no file was asked for"};
    } else {
        auto directory = destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
        auto temporary = files_.createTemporary(directory, "." + destination.filename().string() + ".download-");
        if (temporary.ok()) {
            file.emplace(files_, temporary->fd, temporary->path);
        } else {
            noFile = temporary.error();
        }
    }
    if (noFile && !observer) return *noFile;

    // An encrypted object is opened whole, so a range is asked for only while encryption is off
    // (and asked again without it should the object turn out to be sealed). One that names no key
    // is tried with each key of the ring in turn, fetched again for each.
    bool ranged = rangeHeader && !settings_.encryptionEnabled;
    std::size_t keyIndex = 0;
    for (;;) {
        if (file) {
            if (auto emptied = files_.truncate(file->fd(), 0); !emptied.ok()) return emptied.error();
        }
        const int fd = file ? file->fd() : -1;
        bool observing = false;
        bool wantWhole = false;
        std::optional<ReadPlan> plan;
        std::optional<Error> planError;
        std::optional<crypto::CryptoManager::Opener> opener;
        std::uint64_t written = 0;  // in the file
        std::uint64_t spilled = 0;  // past the file's first failure, passed on or held from memory
        // Once set (by the first write the file refused, or from the start without a file), no
        // byte goes to the file any more.
        std::optional<Error> fileError = noFile;
        std::vector<std::uint8_t> held;  // a sealed object's plaintext that its file did not take
        std::vector<std::uint8_t> plaintext;
        Call call{"GET", objectPath(normalisedKey), {}, {}, {}};
        if (ranged) call.headers.emplace_back("Range", *rangeHeader);
        if (conditions) {
            if (conditions->ifNoneMatch)
                call.headers.emplace_back("If-None-Match", quotedEtag(*conditions->ifNoneMatch));
            call.firstByteTimeout = conditions->firstByteTimeout;
            call.cancel = conditions->cancel;
        }
        // The answer's head decides how its body is read (planRead never gives a sealed object
        // without a key to try).
        auto adoptPlan = [&](const TransportResponse& answer) -> Status {
            auto planned = planRead(answer, conditions && conditions->acceptPlaintext);
            if (!planned.ok()) return planned.error();
            plan = std::move(planned.value());
            if (plan->encrypted) opener.emplace(plan->keys[keyIndex]->beginOpen());
            return Status::success();
        };
        call.onHead = [&](const TransportResponse& head) -> Status {
            if (head.status != 200 && head.status != 206) return Status::success();
            if (auto adopted = adoptPlan(head); !adopted.ok()) {
                planError = adopted.error();
                return adopted;
            }
            if (plan->encrypted) {
                if (head.status == 206) {
                    wantWhole = true;
                    return r2Error(206, "ranged answer of a sealed object");
                }
                return Status::success();  // plaintext is released only after its tag verified
            }
            if (!observer) return Status::success();
            auto length = head.header("Content-Length");
            auto parsed = length ? text::parseDecimal(*length) : std::nullopt;
            if (!parsed) return Status::success();  // not passed on; the file still fills
            const auto type = head.header("Content-Type").value_or("application/octet-stream");
            if (observer->version && ((head.status == 200 && observer->begin) || (head.status == 206 && observer->partial)))
                observer->version(stripQuotes(head.header("ETag").value_or("")),
                                  http::parseHttpDate(head.header("Last-Modified").value_or("")));
            if (head.status == 200 && observer->begin) {
                observing = true;
                return observer->begin(type, *parsed);
            }
            if (head.status == 206 && observer->partial) {
                observing = true;
                return observer->partial(type, *parsed, head.header("Content-Range").value_or(""));
            }
            return Status::success();
        };
        // Whether a sealed object is passed on once opened (only whole, and only by descriptor
        // for what its file holds).
        auto passesSealed = [&] { return opener && observer && observer->begin && observer->written; };
        // The network hands over small pieces; they are gathered into large writes, which cost far
        // fewer system calls, and written (and passed on) by a thread of their own, so the transfer
        // keeps reading meanwhile. The file is synced before it is renamed into place; its disk
        // writes start as it fills, so that sync has little left to wait for.
        //
        // A write the file refuses does not end a download the observer takes: from that buffer on
        // the bytes go to it from memory (a sealed object's are held for it until its tag
        // verified, within a bound), and the file is given up.
        std::uint64_t writebackStart = 0;
        WriteBehind writer(
            [&](const std::vector<std::uint8_t>& buffer) -> Status {
                if (!fileError) {
                    auto status = files_.write(fd, buffer.data(), buffer.size());
                    if (status.ok()) {
                        written += buffer.size();
                        if (written - writebackStart >= kWritebackStep) {
                            fileio::startWriteback(fd, writebackStart, written - writebackStart);
                            writebackStart = written;
                        }
                        if (!observing) return Status::success();
                        if (observer->written) return observer->written(fd, written - buffer.size(), buffer.size());
                        return observer->data(buffer);
                    }
                    fileError = status.error();
                }
                spilled += buffer.size();
                if (observing) return observer->data(buffer);
                if (passesSealed()) {
                    if (held.size() + buffer.size() > limits_.sealedHeldInMemory) {
                        Error tooLarge = *fileError;
                        tooLarge.description += " (and the file is too large to open in memory)";
                        return tooLarge;
                    }
                    held.insert(held.end(), buffer.begin(), buffer.end());
                    return Status::success();
                }
                return *fileError;
            },
            kDownloadBuffers);
        std::vector<std::uint8_t> gathered;
        call.sink = [&](std::span<const std::uint8_t> chunk) -> Status {
            std::span<const std::uint8_t> out = chunk;
            if (opener) {
                plaintext.clear();
                if (auto status = opener->update(chunk, plaintext); !status.ok()) return status;
                out = plaintext;
            }
            if (gathered.capacity() == 0) gathered.reserve(kDownloadGather + out.size());
            gathered.insert(gathered.end(), out.begin(), out.end());
            return gathered.size() >= kDownloadGather ? writer.push(gathered) : Status::success();
        };
        auto response = execute(call);
        if (wantWhole) {
            ranged = false;
            continue;
        }
        if (planError) return *planError;
        if (!response.ok()) return response.error();
        if (response->status == 304 && conditions && conditions->ifNoneMatch) {
            GetObjectToFileResult unchanged;
            unchanged.notModified = true;
            unchanged.etag = stripQuotes(response->header("ETag").value_or(quotedEtag(*conditions->ifNoneMatch)));
            return unchanged;  // the temporary file goes; nothing reached it
        }
        if (response->status != 200 && response->status != 206) {
            return r2Error(response->status, "Object not found (" + normalisedKey + ")");
        }
        if (!plan) {
            // An empty body reaches no sink; its head still decides.
            if (auto adopted = adoptPlan(response.value()); !adopted.ok()) return adopted.error();
        }
        if (auto status = writer.finish(gathered); !status.ok()) return status.error();
        if (opener) {
            if (auto status = opener->finish(); !status.ok()) {
                const bool wrongKey = status.error().domain == crypto::kCipherErrorDomain &&
                                      status.error().code == crypto::kAuthenticationFailure;
                if (wrongKey && keyIndex + 1 < plan->keys.size()) {
                    ++keyIndex;
                    continue;
                }
                return unopenedError(status.error(), plan->fingerprinted);
            }
        }
        const bool sealedPassedOn = passesSealed() && response->status == 200;
        if (sealedPassedOn) {
            // A sealed object is passed on only once its tag verified: now, what the file holds
            // from the file, while the file is made durable, and the rest from memory.
            auto type = response->header("Content-Type").value_or("application/octet-stream");
            if (observer->version)
                observer->version(stripQuotes(response->header("ETag").value_or("")),
                                  http::parseHttpDate(response->header("Last-Modified").value_or("")));
            if (auto begun = observer->begin(type, written + held.size()); !begun.ok()) return begun.error();
            if (!fileError || written > 0) {
                if (auto sent = observer->written(fd, 0, written); !sent.ok()) return sent.error();
            }
            if (!held.empty()) {
                if (auto sent = observer->data(held); !sent.ok()) return sent.error();
            }
        }
        std::optional<Error> unkept = fileError;
        if (!unkept) {
            if (auto status = file->closeAndRenameTo(destination); !status.ok()) unkept = status.error();
        }
        // Without the file, a success is only one whose observer has had the whole body.
        if (unkept && !observing && !sealedPassedOn) return *unkept;
        GetObjectToFileResult result;
        result.bytesWritten = unkept ? 0 : written;
        result.mimeType = response->header("Content-Type").value_or("application/octet-stream");
        auto length = response->header("Content-Length");
        auto parsed = length ? text::parseDecimal(*length) : std::nullopt;
        result.fullSize = parsed ? static_cast<std::int64_t>(*parsed) : static_cast<std::int64_t>(written + spilled);
        result.isPartial = response->status == 206;
        if (result.isPartial) result.contentRange = response->header("Content-Range");
        result.etag = stripQuotes(response->header("ETag").value_or(""));
        result.encrypted = plan->encrypted;
        result.unkept = std::move(unkept);
        return result;
    }
}

}  // namespace velmora::r2
