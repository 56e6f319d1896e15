#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::http {
class WebDAVServer;
}

namespace velmora::test {

// A stand-in for the account service on a free loopback port of the test process, built on our
// own HTTP server. It answers
//   POST /provision-user-bucket             (bucket provisioning)
//   GET  /device-pairing?action=pending...  (pending pairing requests)
//   POST /device-pairing?action=respond     (answer to a pairing request)
// and "404 Not Found" to anything else. Each endpoint's answer is scriptable (status, body, delay);
// every request is recorded before it is answered.
//
// Threads: requests are answered on the server's workers; the setters, received() and
// waitForRequests() may be called from any thread. mutex_ guards the answers and the record.
class FakeAccountService {
public:
    enum class Endpoint { provision, pending, respond };

    struct Answer {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};  // waited before answering (cut short by destruction)
        std::string contentType = "application/json";
    };

    struct ReceivedRequest {
        std::string method;
        std::string target;                          // path and query, percent-decoded as the server saw them
        std::map<std::string, std::string> headers;  // lower-case names
        std::string body;
    };

    // Starts listening; check started() (the port is 0 when it failed).
    FakeAccountService();
    ~FakeAccountService();
    FakeAccountService(const FakeAccountService&) = delete;
    FakeAccountService& operator=(const FakeAccountService&) = delete;

    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>": the functions base URL to give the code under test.
    std::string baseUrl() const;

    // The answer for every later request to `endpoint`.
    void setAnswer(Endpoint endpoint, Answer answer);
    // Answers used once each, in order, before the standing answer.
    void queueAnswer(Endpoint endpoint, Answer answer);

    std::vector<ReceivedRequest> received() const;
    // Waits until at least `count` requests have arrived; false after `timeout`.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Bodies in the service's forms.
    static std::string provisionBody(const std::string& bucketName, const std::string& userId);
    struct PairingRequest {
        std::string id;
        std::string code;
        std::string deviceInfo;  // left out when empty
        std::string userEmail;   // left out when empty
    };
    static std::string pendingBody(const std::vector<PairingRequest>& requests);

private:
    class Dispatcher;
    Answer takeAnswer(Endpoint endpoint);
    void record(ReceivedRequest request);
    // Waits `delay` or until destruction begins.
    void pause(std::chrono::milliseconds delay);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<Endpoint, Answer> answers_;             // guarded by mutex_
    std::map<Endpoint, std::deque<Answer>> queued_;  // guarded by mutex_
    std::vector<ReceivedRequest> received_;          // guarded by mutex_
    bool stopping_ = false;                          // guarded by mutex_
    std::unique_ptr<http::WebDAVServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace velmora::test
