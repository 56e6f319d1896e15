#include "core/net/CurlHttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/net/CurlError.h"
#include "core/net/RateLimiter.h"
#include "core/util/Mutex.h"
#include "core/util/Text.h"

namespace velmora::net {

namespace {
// A transfer handle of the pool: an easy handle with the multi handle that runs it and keeps its
// connections.
using PoolHandle = std::pair<CURL*, CURLM*>;  // (easy, multi)
}  // namespace

struct CurlHttpTransport::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per kind of shared data

    // Idle transfer handles. One transfer per handle at a time; a finished one goes back here with
    // its connections open for the next request.
    static constexpr std::size_t kMaxIdleHandles = 32;
    util::Mutex poolMutex;
    std::vector<PoolHandle> idle GUARDED_BY(poolMutex);

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

namespace {

constexpr std::size_t kMaxErrorBody = 1u << 20;

struct Transfer {
    CURL* easy = nullptr;
    TransportRequest* request = nullptr;
    TransportResponse response;
    std::optional<Error> callbackError;  // from the body source or the sink; wins over curl's code
    bool headDelivered = false;
    long headStatus = 0;       // status of the answer whose header lines are arriving
    bool headArrived = false;  // the final answer's header block is complete
    bool requestSent = false;  // the request's body (if any) has been read to its end
    std::uint64_t bodyRead = 0;
};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->response.headers.clear();  // a new answer (after 100 Continue, for example)
        auto space = line.find(' ');
        auto status = space == std::string_view::npos ? std::nullopt : text::parseDecimal(line.substr(space + 1, 3));
        transfer->headStatus = status ? static_cast<long>(*status) : 0;
    } else if (line.empty()) {
        if (transfer->headStatus >= 200) transfer->headArrived = true;  // 1xx answers precede the real one
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        transfer->response.headers.emplace_back(std::string(text::trimSpacesAndTabs(line.substr(0, colon))),
                                                std::string(text::trimSpacesAndTabs(line.substr(colon + 1))));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (isSuccess(status) && transfer->request->sink) {
        if (!transfer->headDelivered && transfer->request->onHead) {
            transfer->headDelivered = true;
            transfer->response.status = status;
            if (Status accepted = transfer->request->onHead(transfer->response); !accepted.ok()) {
                transfer->callbackError = accepted.error();
                return 0;
            }
        }
        Status written = transfer->request->sink(std::span<const std::uint8_t>(bytes, length));
        if (!written.ok()) {
            transfer->callbackError = written.error();
            return 0;
        }
        return length;
    }
    auto& body = transfer->response.body;
    if (!isSuccess(status) && transfer->request->sink) {
        // Only the start of an error document is worth keeping.
        std::size_t room = body.size() < kMaxErrorBody ? kMaxErrorBody - body.size() : 0;
        body.insert(body.end(), bytes, bytes + std::min(room, length));
        return length;
    }
    body.insert(body.end(), bytes, bytes + length);
    return length;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    auto got = transfer->request->body->read(reinterpret_cast<std::uint8_t*>(buffer), size * count);
    if (!got.ok()) {
        transfer->callbackError = got.error();
        return CURL_READFUNC_ABORT;
    }
    transfer->bodyRead += got.value();
    if (got.value() == 0 || transfer->bodyRead >= transfer->request->body->size) transfer->requestSent = true;
    return got.value();
}

int onSeek(void* user, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(user);
    auto& body = *transfer->request->body;
    if (offset != 0 || origin != SEEK_SET || !body.rewind) return CURL_SEEKFUNC_CANTSEEK;
    Status rewound = body.rewind();
    transfer->requestSent = false;
    transfer->bodyRead = 0;
    return rewound.ok() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Runs the transfer on `multi` like curl_easy_perform, waking at least every 100 ms while a cancel
// flag is given and at the first-byte deadline at the latest; that deadline runs from the moment
// the request has been sent. Sets `missed` when no head arrived by the deadline and `cancelled`
// when the flag was raised; the transfer is abandoned then.
CURLcode performOn(CURLM* multi, CURL* easy, Transfer& transfer, std::chrono::milliseconds timeout, bool& missed,
                   bool& cancelled) {
    using namespace std::chrono;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    std::optional<steady_clock::time_point> deadline;
    const std::atomic<bool>* cancel = transfer.request->cancel;
    CURLcode result = CURLE_OK;
    for (;;) {
        if (cancel && cancel->load()) {
            cancelled = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
            }
            break;
        }
        int waitMs = cancel ? 100 : 1000;
        if (!deadline && transfer.requestSent) deadline = steady_clock::now() + timeout;
        if (!deadline && !transfer.requestSent) waitMs = std::min(waitMs, 100);  // to see when it is
        if (deadline && !transfer.headArrived) {
            auto left = duration_cast<milliseconds>(*deadline - steady_clock::now()).count();
            if (left <= 0) {
                missed = true;
                break;
            }
            waitMs = static_cast<int>(std::min<long long>(left, waitMs));
        }
        if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

CurlHttpTransport::CurlHttpTransport() : CurlHttpTransport(Options{}) {}

CurlHttpTransport::CurlHttpTransport(Options options) : options_(options), shared_(std::make_unique<Shared>()) {
    ensureCurlInitialized();
    shared_->share = curl_share_init();
    if (shared_->share) {
        curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
        // Names and TLS sessions are shared; connections are not (libcurl does not support sharing
        // them between threads): each pooled handle keeps its own.
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

CurlHttpTransport::~CurlHttpTransport() {
    // Every send() has returned by now (the owner guarantees no call outlives the transport).
    for (auto& [easy, multi] : shared_->idle) {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    if (shared_->share) curl_share_cleanup(shared_->share);
}

namespace {
// A pooled handle for one send(): taken from the idle ones (or made), given back when done.
class PooledHandle {
public:
    PooledHandle(util::Mutex& mutex, std::vector<PoolHandle>* idle, std::size_t maxIdle)
        : mutex_(mutex), idle_(idle), maxIdle_(maxIdle) {
        {
            util::LockGuard lock(mutex_);
            if (!idle_->empty()) {
                handle_ = idle_->back();
                idle_->pop_back();
            }
        }
        if (handle_.first) {
            curl_easy_reset(handle_.first);  // keeps its connections and caches, forgets the options
        } else {
            handle_.first = curl_easy_init();
            handle_.second = curl_multi_init();
        }
    }
    ~PooledHandle() {
        if (ok()) {
            util::LockGuard lock(mutex_);
            if (idle_->size() < maxIdle_) {
                idle_->push_back(handle_);
                return;
            }
        }
        release();
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    bool ok() const { return handle_.first && handle_.second; }
    CURL* easy() const { return handle_.first; }
    CURLM* multi() const { return handle_.second; }

private:
    void release() {
        if (handle_.first) curl_easy_cleanup(handle_.first);
        if (handle_.second) curl_multi_cleanup(handle_.second);
    }
    util::Mutex& mutex_;
    std::vector<PoolHandle>* idle_ PT_GUARDED_BY(mutex_);
    std::size_t maxIdle_;
    PoolHandle handle_{nullptr, nullptr};
};
}  // namespace

Result<TransportResponse> CurlHttpTransport::send(TransportRequest request) {
    PooledHandle pooled(shared_->poolMutex, &shared_->idle, Shared::kMaxIdleHandles);
    if (!pooled.ok()) return curlError(CURLE_FAILED_INIT);
    if (request.cancel && request.cancel->load()) return cancelledError();
    Transfer transfer;
    transfer.easy = pooled.easy();
    transfer.request = &request;
    char errorBuffer[CURL_ERROR_SIZE] = {0};

    CURL* e = pooled.easy();
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the path was signed exactly as given
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, options_.connectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedLimitBytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, options_.stallSeconds);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
    if (shared_->share) curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    if (request.totalTimeout.count() > 0) {
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
    }
    if (request.acceptCompressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

    const std::string& method = request.method;
    if (method == "GET" && !request.body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.body || method == "PUT" || method == "POST") {
        if (!request.body) request.body = BodySource::fromMemory({});
        if (request.pacing) request.body = pacedBody(std::move(*request.body), *request.pacing, request.cancel);
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &transfer);
        if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip before each body
    std::unique_ptr<curl_slist, SlistDeleter> headerList(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());

    bool deadlineMissed = false;
    bool cancelled = false;
    transfer.requestSent = !request.body || request.body->size == 0;
    const auto firstByte = request.firstByteTimeout.count() > 0 ? request.firstByteTimeout : options_.firstByteTimeout;
    CURLcode code = performOn(pooled.multi(), e, transfer, firstByte, deadlineMissed, cancelled);
    if (cancelled) return cancelledError();
    if (deadlineMissed) return firstByteTimeoutError(firstByte);
    if (code != CURLE_OK) {
        if (transfer.callbackError) return *transfer.callbackError;
        return curlError(code, errorBuffer);
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

}  // namespace velmora::net
