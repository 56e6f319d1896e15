/*
 * Simulates an HTTP exchange in memory. send() drains the request body, records the request, gets
 * an answer from the handler and then plays that answer into the request's sink. Requests with a
 * deadline or a cancel flag run the handler on a separate thread, so send() can give up while the
 * handler is still blocked; other requests run it on the caller's thread. The mutex covers the
 * script and the records but is not held while a handler runs.
 */
#include "support/FakeHttpTransport.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/net/RateLimiter.h"
#include "core/util/Text.h"

namespace velmora::test {

namespace {

// Marks a cut answer between cutAnswer() and send(); never reaches the code under test.
constexpr const char* kCutHeader = "x-fake-transport-cut-after";

bool raised(const std::atomic<bool>* flag) { return flag && flag->load(); }

}  // namespace

// Names match without regard to case; with duplicates the first one sent wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    std::string wanted = text::toLowerAscii(name);
    for (const auto& [key, value] : headers) {
        if (text::toLowerAscii(key) == wanted) return value;
    }
    return std::nullopt;
}

std::string RecordedRequest::path() const {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) return "";
    auto q = url.find('?', slash);
    return url.substr(slash, q == std::string::npos ? std::string::npos : q - slash);
}

std::string RecordedRequest::query() const {
    auto q = url.find('?');
    return q == std::string::npos ? "" : url.substr(q + 1);
}

FakeHttpTransport::FakeHttpTransport(Handler handler) : handler_(std::move(handler)) {}

FakeHttpTransport::~FakeHttpTransport() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but joined without it, because a handler still running may call
        // requests() or setHandler(), which need mutex_.
        threads.swap(handlerThreads_);
    }
    for (auto& thread : threads) thread.join();
}

void FakeHttpTransport::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

net::TransportResponse FakeHttpTransport::answer(long status, std::string body,
                                                 std::vector<std::pair<std::string, std::string>> headers) {
    net::TransportResponse response;
    response.status = status;
    response.body.assign(body.begin(), body.end());
    response.headers = std::move(headers);
    return response;
}

net::TransportResponse FakeHttpTransport::cutAnswer(long status, std::string body, std::size_t delivered,
                                                    std::vector<std::pair<std::string, std::string>> headers) {
    bool sized = std::any_of(headers.begin(), headers.end(),
                             [](const auto& header) { return text::toLowerAscii(header.first) == "content-length"; });
    if (!sized) headers.emplace_back("Content-Length", std::to_string(body.size()));
    // Capped at the body size so send() can slice by it. With 10 bytes and delivered 4, the head
    // announces 10 and the sink gets 4; with delivered 50 it gets all 10, and send() still fails.
    headers.emplace_back(kCutHeader, std::to_string(std::min(delivered, body.size())));
    return answer(status, std::move(body), std::move(headers));
}

Error FakeHttpTransport::brokenOffError() {
    return Error{"curl", 18, "transfer closed with outstanding read data remaining"};
}

Result<net::TransportResponse> FakeHttpTransport::send(net::TransportRequest request) {
    const std::atomic<bool>* cancel = request.cancel;
    if (raised(cancel)) return net::cancelledError();
    RecordedRequest recorded{request.method, request.url, request.headers, {}};
    if (request.body) {
        if (request.pacing) request.body = net::pacedBody(std::move(*request.body), *request.pacing, cancel);
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            if (raised(cancel)) return net::cancelledError();
            auto got = request.body->read(buffer.data(), buffer.size());
            // A read that fails once the flag is up counts as a cancellation, whatever its own
            // error says.
            if (!got.ok()) return raised(cancel) ? net::cancelledError() : got.error();
            if (got.value() == 0) break;
            recorded.body.insert(recorded.body.end(), buffer.begin(), buffer.begin() + got.value());
        }
    }
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded only once the body is fully read, so an upload cancelled or failed midway does
        // not appear in requests().
        requests_.push_back(recorded);
        handler = handler_;
    }
    if (!handler) return answer(200);
    std::optional<Result<net::TransportResponse>> answered;
    if (request.firstByteTimeout.count() > 0 || cancel) {
        // Shared with the thread, which also holds its own copies of the handler and the request,
        // since send() may return before the handler does.
        auto promise = std::make_shared<std::promise<Result<net::TransportResponse>>>();
        auto future = promise->get_future();
        {
            std::lock_guard lock(mutex_);
            handlerThreads_.emplace_back([promise, handler, recorded] { promise->set_value(handler(recorded)); });
        }
        // Looks at the cancel flag every few milliseconds while the handler blocks.
        const auto deadline = std::chrono::steady_clock::now() + request.firstByteTimeout;
        const bool timed = request.firstByteTimeout.count() > 0;
        for (;;) {
            if (raised(cancel)) return net::cancelledError();
            auto slice = std::chrono::milliseconds(cancel ? 5 : 1000);
            // Never sleeps past the deadline: with 12 ms and a cancel flag the waits are about 5,
            // 5 and 2 ms. Rounding up keeps a last fraction of a millisecond from becoming a busy
            // loop.
            if (timed) slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(
                                                   deadline - std::chrono::steady_clock::now()));
            // Readiness is checked before the deadline, so an answer that is there at the last
            // moment still counts.
            if (future.wait_for(std::max(slice, std::chrono::milliseconds(0))) == std::future_status::ready) break;
            if (timed && std::chrono::steady_clock::now() >= deadline) {
                return net::firstByteTimeoutError(request.firstByteTimeout);
            }
        }
        answered.emplace(future.get());
    } else {
        answered.emplace(handler(recorded));
    }
    auto response = std::move(*answered);
    if (!response.ok()) return response;
    std::optional<std::size_t> cutAfter;
    for (auto it = response->headers.begin(); it != response->headers.end(); ++it) {
        if (it->first == kCutHeader) {
            cutAfter = static_cast<std::size_t>(std::stoull(it->second));
            // Removed before the head is passed on, so neither onHead nor the caller sees the
            // marker.
            response->headers.erase(it);
            break;
        }
    }
    const bool content = response->status >= 200 && response->status <= 299;
    if (request.sink && content) {
        // The head is offered before the first byte, and a refusal ends send() with that error. An
        // empty body skips this step.
        if (request.onHead && !response->body.empty()) {
            net::TransportResponse head{response->status, response->headers, {}};
            if (auto accepted = request.onHead(head); !accepted.ok()) return accepted.error();
        }
        std::span<const std::uint8_t> rest(response->body);
        if (cutAfter) rest = rest.first(*cutAfter);
        while (!rest.empty()) {
            if (raised(cancel)) return net::cancelledError();
            // A body of 2500 bytes arrives as 1000, 1000 and 500; cut after 1200, it arrives as
            // 1000 and 200.
            auto piece = rest.first(std::min<std::size_t>(rest.size(), 1000));
            if (auto status = request.sink(piece); !status.ok()) return status.error();
            rest = rest.subspan(piece.size());
        }
        // The sink has the bytes now. Without a sink, or with a status outside 200 to 299, the
        // body stays in the response instead.
        response->body.clear();
    }
    if (cutAfter) return brokenOffError();
    return response;
}

std::vector<RecordedRequest> FakeHttpTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace velmora::test
