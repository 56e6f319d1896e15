#include "core/net/SimpleHttpClient.h"

#include <curl/curl.h>

#include <memory>

#include "core/net/CurlError.h"
#include "core/util/Text.h"

namespace velmora::net {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* response = static_cast<SimpleHttpResponse*>(userData);
    response->body.append(data, size * count);
    return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* response = static_cast<SimpleHttpResponse*>(userData);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) response came before; keep only the final headers.
        response->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        response->headers.emplace_back(text::toLowerAscii(text::trimSpacesAndTabs(line.substr(0, colon))),
                                       std::string(text::trimSpacesAndTabs(line.substr(colon + 1))));
    }
    return size * count;
}

}  // namespace

const std::string* SimpleHttpResponse::header(const std::string& lowerCaseName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerCaseName) return &value;
    }
    return nullptr;
}

SimpleHttpClient::SimpleHttpClient() { ensureCurlInitialized(); }

SimpleHttpClient& SimpleHttpClient::shared() {
    static SimpleHttpClient client;
    return client;
}

Result<SimpleHttpResponse> SimpleHttpClient::send(const SimpleHttpRequest& request) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return curlError(CURLE_FAILED_INIT);
    CURL* handle = easy.get();

    char errorBuffer[CURL_ERROR_SIZE] = {};
    SimpleHttpResponse response;

    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    auto addHeader = [&](const std::string& line) {
        curl_slist* extended = curl_slist_append(headerList.get(), line.c_str());
        if (extended) {
            (void)headerList.release();
            headerList.reset(extended);
        }
        return extended != nullptr;
    };
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way of sending a header with an empty value.
        if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return curlError(CURLE_OUT_OF_MEMORY);
    }
    // Never wait for "100 Continue": the bodies are small.
    if (!addHeader("Expect:")) return curlError(CURLE_OUT_OF_MEMORY);

    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response);

    const bool sendsBody = !request.body.empty() || request.method == "POST" || request.method == "PUT";
    if (request.method == "GET" && !sendsBody) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        if (sendsBody) {
            curl_easy_setopt(handle, CURLOPT_POST, 1L);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        }
        if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) return curlError(code, errorBuffer);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace velmora::net
