/*
 * Turns a simple in-memory request into a transport request, sends it, and copies the answer into
 * a string-based response. The client holds only a shared transport, so concurrent calls rely on
 * the transport's own thread safety.
 */
#include "core/net/SimpleHttpClient.h"

#include "core/net/CurlHttpTransport.h"
#include "core/util/Text.h"

namespace velmora::net {

const std::string* SimpleHttpResponse::header(const std::string& lowerCaseName) const {
    for (const auto& [name, value] : headers) {
        // Compares exactly, which works because send() stores names in lower case; a name passed
        // with capitals finds nothing.
        if (name == lowerCaseName) return &value;
    }
    return nullptr;
}

SimpleHttpClient::SimpleHttpClient() : SimpleHttpClient(std::make_shared<CurlHttpTransport>()) {}

SimpleHttpClient::SimpleHttpClient(std::shared_ptr<HttpTransport> transport) : transport_(std::move(transport)) {}

SimpleHttpClient& SimpleHttpClient::shared() {
    static SimpleHttpClient client;
    return client;
}

Result<SimpleHttpResponse> SimpleHttpClient::send(const SimpleHttpRequest& request) {
    TransportRequest exchange;
    exchange.method = request.method;
    exchange.url = request.url;
    exchange.headers = request.headers;
    // `request` outlives the exchange, so its body is sent from where it is.
    const bool sendsBody = !request.body.empty() || request.method == "POST" || request.method == "PUT";
    // An empty POST or PUT still gets a body of size 0, unlike an empty GET, which gets none.
    if (sendsBody) {
        exchange.body = BodySource::fromMemory(
            {reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()});
    }
    // A timeout of 0 means no overall limit to the transport.
    exchange.totalTimeout = request.timeout;
    exchange.acceptCompressed = true;
    auto answer = transport_->send(std::move(exchange));
    if (!answer.ok()) return answer.error();
    SimpleHttpResponse response;
    response.status = answer->status;
    response.headers.reserve(answer->headers.size());
    // Order and repeated headers are kept, so a lookup returns the first one received.
    for (auto& [name, value] : answer->headers) response.headers.emplace_back(text::toLowerAscii(name), std::move(value));
    response.body.assign(answer->body.begin(), answer->body.end());
    return response;
}

}  // namespace velmora::net
