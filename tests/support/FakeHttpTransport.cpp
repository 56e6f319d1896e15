#include "support/FakeHttpTransport.h"

#include <algorithm>
#include <future>
#include <memory>

#include "core/util/Text.h"

namespace velmora::test {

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

Result<net::TransportResponse> FakeHttpTransport::send(net::TransportRequest request) {
    RecordedRequest recorded{request.method, request.url, request.headers, {}};
    if (request.body) {
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            auto got = request.body->read(buffer.data(), buffer.size());
            if (!got.ok()) return got.error();
            if (got.value() == 0) break;
            recorded.body.insert(recorded.body.end(), buffer.begin(), buffer.begin() + got.value());
        }
    }
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
        handler = handler_;
    }
    if (!handler) return answer(200);
    std::optional<Result<net::TransportResponse>> answered;
    if (request.firstByteTimeout.count() > 0) {
        auto promise = std::make_shared<std::promise<Result<net::TransportResponse>>>();
        auto future = promise->get_future();
        {
            std::lock_guard lock(mutex_);
            handlerThreads_.emplace_back([promise, handler, recorded] { promise->set_value(handler(recorded)); });
        }
        if (future.wait_for(request.firstByteTimeout) != std::future_status::ready) {
            return net::firstByteTimeoutError(request.firstByteTimeout);
        }
        answered.emplace(future.get());
    } else {
        answered.emplace(handler(recorded));
    }
    auto response = std::move(*answered);
    if (!response.ok()) return response;
    if (request.sink && response->status >= 200 && response->status <= 299) {
        if (request.onHead && !response->body.empty()) {
            net::TransportResponse head{response->status, response->headers, {}};
            if (auto accepted = request.onHead(head); !accepted.ok()) return accepted.error();
        }
        std::span<const std::uint8_t> rest(response->body);
        while (!rest.empty()) {
            auto piece = rest.first(std::min<std::size_t>(rest.size(), 1000));
            if (auto status = request.sink(piece); !status.ok()) return status.error();
            rest = rest.subspan(piece.size());
        }
        response->body.clear();
    }
    return response;
}

std::vector<RecordedRequest> FakeHttpTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace velmora::test
