/*
 * Opens a TCP connection, sends bytes as given and collects what comes back until a condition
 * holds, the peer closes, an error occurs or a deadline passes. Both kinds of read run through
 * readUntilDone() and differ in their condition. pending_ carries bytes past a marker into the
 * next read, and send() records in headRequest_ whether readAll() should expect a body.
 * roundTrip() does one exchange on a fresh connection, and parseResponse() splits such raw text
 * into its parts.
 */
#include "support/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace velmora::test {

RawClient::RawClient(std::uint16_t port, const char* address) {
    bool v6 = std::strchr(address, ':') != nullptr;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int rc;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &addr.sin6_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Whether `raw` holds a whole final answer on a connection the server keeps open.
bool keptAnswerComplete(std::string_view raw, bool headRequest) {
    for (;;) {
        auto headEnd = raw.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) return false;
        std::string head(raw.substr(0, headEnd));
        // Header names are case-insensitive in HTTP, so the searches below run on a lower-case
        // copy.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head.rfind("http/1.1 1", 0) == 0) {  // interim answer
            raw.remove_prefix(headEnd + 4);
            continue;
        }
        // False keeps the caller reading until the peer closes, which is what marks the end of
        // such an answer.
        if (head.find("\r\nconnection: close") != std::string::npos) return false;  // read to the end
        std::size_t length = 0;
        // The 17 skips the line break and the header name with its colon; strtoull passes over the
        // space after it.
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
        bool bodiless = headRequest || head.rfind("http/1.1 204", 0) == 0 || head.rfind("http/1.1 304", 0) == 0;
        // With headEnd at 100 and a length of 20, the answer is complete at 124 bytes, or at 104
        // when it has no body.
        return raw.size() >= headEnd + 4 + (bodiless ? 0 : length);
    }
}

}  // namespace

bool RawClient::send(std::string_view bytes) {
    // A piece with no HTTP version before its first line break leaves the flag alone, so the rest
    // of a HEAD request can follow in later calls.
    if (bytes.rfind("HEAD ", 0) == 0) headRequest_ = true;
    else if (bytes.find(" HTTP/1.") != std::string_view::npos && bytes.find(" HTTP/1.") < bytes.find("\r\n"))
        headRequest_ = false;
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawClient::finishSending() { ::shutdown(fd_, SHUT_WR); }

std::string RawClient::readUntilDone(const std::function<bool(const std::string&)>& done, int timeoutMillis) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    std::string out = std::move(pending_);
    pending_.clear();
    char buffer[65536];
    // Checked before the first wait, so an answer already held in pending_ returns without
    // touching the socket.
    while (!done(out)) {
        // Recomputed on each pass, so the time-out covers the whole read and a slow trickle of
        // bytes cannot extend it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string RawClient::readUntil(std::string_view marker, int timeoutMillis) {
    // An empty marker never matches, so the read then lasts until the peer closes or time runs
    // out.
    std::string out = readUntilDone(
        [&](const std::string& read) { return !marker.empty() && read.find(marker) != std::string::npos; },
        timeoutMillis);
    if (!marker.empty()) {
        auto at = out.find(marker);
        if (at != std::string::npos) {
            // With marker "OK" and "abcOKdef" received, "abcOK" is returned and "def" waits for
            // the next read or takeBuffered().
            pending_ = out.substr(at + marker.size());
            out.resize(at + marker.size());
        }
    }
    return out;
}

std::string RawClient::readAll(int timeoutMillis) {
    return readUntilDone([&](const std::string& read) { return keptAnswerComplete(read, headRequest_); },
                         timeoutMillis);
}

std::string roundTrip(std::uint16_t port, std::string_view request, bool halfClose) {
    RawClient client(port);
    if (!client.connected()) return {};
    client.send(request);
    if (halfClose) client.finishSending();
    return client.readAll();
}

ParsedResponse parseResponse(const std::string& raw) {
    ParsedResponse response;
    auto headEnd = raw.find("\r\n\r\n");
    std::string head = raw.substr(0, headEnd);
    response.body = headEnd == std::string::npos ? "" : raw.substr(headEnd + 4);
    std::size_t start = 0;
    bool first = true;
    // The last line sets start to two past the head's size, which ends the loop; an empty head
    // still gets one pass and leaves an empty status line.
    while (start <= head.size()) {
        auto end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        if (first) {
            response.statusLine = line;
            first = false;
        } else if (auto colon = line.find(": "); colon != std::string::npos) {
            response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        start = end + 2;
    }
    return response;
}

std::string ParsedResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    // A missing header and one with an empty value look the same here; headerCount() tells them
    // apart.
    return {};
}

int ParsedResponse::headerCount(std::string_view name) const {
    int count = 0;
    for (const auto& header : headers)
        if (header.first == name) ++count;
    return count;
}

}  // namespace velmora::test
