#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>

namespace velmora::r2 {

// What an S3 service has shown of conditional writes (If-Match / If-None-Match on PutObject and
// CompleteMultipartUpload). R2 and AWS evaluate them; several self-hosted and older services
// answer 501 NotImplemented (or 400 InvalidArgument naming the header) instead, and such a service
// never changes its mind: one refusal is remembered for the bucket, in `stateFile` across restarts.
//
// Shared by the bucket clients of one bucket. Thread-safe; `mutex_` serialises the file's writes.
class ConditionalWriteSupport {
public:
    // Empty `stateFile`: remembered for the life of the object only.
    explicit ConditionalWriteSupport(std::filesystem::path stateFile = {});
    ConditionalWriteSupport(const ConditionalWriteSupport&) = delete;
    ConditionalWriteSupport& operator=(const ConditionalWriteSupport&) = delete;

    // The service refused a conditional write: writes are checked by the client instead.
    bool refused() const { return refused_.load(); }
    // Records a refusal; true the first time (the caller says so once, in the log).
    bool noteRefused();

    // The one line people read about it.
    static constexpr const char* kStatusLine =
        "This S3 service does not check versions on write; a change made elsewhere in the instant between the "
        "check and the write is not detected";

private:
    std::filesystem::path stateFile_;
    std::atomic<bool> refused_{false};
    std::mutex mutex_;
};

}  // namespace velmora::r2
