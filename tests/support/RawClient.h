#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::test {

// A bare TCP client for talking to the server byte by byte. Every read has a time-out so a test
// that waits for a server that never answers fails instead of hanging.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, const char* address = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Closes our sending side (the server sees the peer finish).
    void finishSending();
    // Reads one answer: until the server closes the connection, or until the answer (after any
    // interim 1xx answers) is complete and does not say "Connection: close" (or the time-out
    // passes). The answer to a request sent as "HEAD ..." has no body.
    std::string readAll(int timeoutMillis = 10000);
    // Reads until `marker` has arrived (or the time-out passes); returns what was read.
    std::string readUntil(std::string_view marker, int timeoutMillis = 10000);
    int fd() const { return fd_; }
    // Bytes read past the marker of the last readUntil, handed over once.
    std::string takeBuffered() { return std::exchange(pending_, {}); }

private:
    // Reads until `done` holds for what was read (or the peer closes, or the time-out passes).
    std::string readUntilDone(const std::function<bool(const std::string&)>& done, int timeoutMillis);

    int fd_ = -1;
    std::string pending_;
    bool headRequest_ = false;  // the last request sent was a HEAD
};

// One whole exchange: sends `request`, optionally half-closes, and returns the whole answer.
std::string roundTrip(std::uint16_t port, std::string_view request, bool halfClose = false);

struct ParsedResponse {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;
    std::string header(std::string_view name) const;  // first match, exact name
    int headerCount(std::string_view name) const;
};
ParsedResponse parseResponse(const std::string& raw);

}  // namespace velmora::test
