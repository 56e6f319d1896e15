/*
 * Serves scripted replies over loopback HTTP and keeps a record of each request that reaches its
 * dispatcher. A request runs on a server worker through record(), the choice of an endpoint,
 * takeAnswer() and pause(), and then the reply is sent. Tests on other threads script answers and
 * read the record under the same mutex. One condition variable wakes both tests waiting for
 * requests and workers sitting out a delay, so each waiter rechecks its own predicate.
 */
#include "support/FakeAccountService.h"

#include <nlohmann/json.hpp>

#include "core/http/RequestDispatcher.h"
#include "core/http/WebDAVServer.h"
#include "core/util/Text.h"
#include "support/TestEnvironment.h"

namespace velmora::test {
namespace {

// A status not listed still gets a phrase, so 418 goes out as "418 Status".
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The value of `name` in a query "a=1&b=2", or "" when absent.
std::string queryValue(const std::string& query, const std::string& name) {
    std::size_t start = 0;
    // For name "b" in "a=1&b=2", the first pass takes "a=1" and moves start to 4; the second takes
    // "b=2" and returns "2". Once the last pair is done, start is size + 1, which ends the loop,
    // also for an empty query.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string_view pair(query.data() + start, end - start);
        // Including "=" keeps "action" from matching "actions=x". The first match wins when a name
        // is repeated.
        if (pair.starts_with(name + "=")) return std::string(pair.substr(name.size() + 1));
        start = end + 1;
    }
    return {};
}

}  // namespace

class FakeAccountService::Dispatcher final : public http::RequestDispatcher {
public:
    explicit Dispatcher(FakeAccountService& owner) : owner_(owner) {}

    void processRequest(http::HttpConnection& connection, http::HttpRequest request) override {
        ReceivedRequest received;
        received.method = request.method;
        // As the client wrote it, escapes decoded.
        std::string query = text::percentDecode(request.query).value_or(request.query);
        received.target = request.path + (request.query.empty() ? "" : "?" + query);
        received.headers = request.headers;
        // If the body cannot be read, the request is still recorded and answered, with an empty
        // body in the record.
        if (auto bytes = request.body.readAll(); bytes.ok()) received.body.assign(bytes->begin(), bytes->end());
        // Recording comes before routing, so requests that end in 404 count towards
        // waitForRequests() too.
        owner_.record(received);

        const std::string& path = request.path;
        // Stays empty for an unknown path and for a pairing request whose action is missing or
        // unknown; both get the 404. The method plays no part in the choice.
        std::optional<Endpoint> endpoint;
        if (path == "/provision-user-bucket") {
            endpoint = Endpoint::provision;
        } else if (path == "/device-pairing") {
            std::string action = queryValue(query, "action");
            if (action == "pending") endpoint = Endpoint::pending;
            if (action == "respond") endpoint = Endpoint::respond;
        }
        if (!endpoint) {
            connection.sendResponse("404 Not Found");
            return;
        }
        // The answer is taken before the delay, so overlapping requests use up queued answers in
        // the order they get here, whichever delay ends first.
        Answer answer = owner_.takeAnswer(*endpoint);
        owner_.pause(answer.delay);
        http::ResponseHeaders headers;
        if (!answer.contentType.empty()) headers["Content-Type"] = answer.contentType;
        connection.sendResponse(std::to_string(answer.status) + " " + reasonPhrase(answer.status), headers,
                                answer.body);
    }

private:
    FakeAccountService& owner_;
};

FakeAccountService::FakeAccountService() {
    // No lock is needed for these defaults, because the server that reads them from its workers
    // has not started yet.
    answers_[Endpoint::provision] = Answer{200, provisionBody("velmora-test-bucket", "user-1")};
    answers_[Endpoint::pending] = Answer{200, R"({"requests":[]})"};
    answers_[Endpoint::respond] = Answer{200, R"({"success":true})"};
    http::WebDAVServer::Options options;
    options.spoolDirectory = makeTempDirectory("fake-account-spool");
    // A delayed answer blocks its worker in pause(); the other workers can go on answering
    // meanwhile.
    options.workerThreads = 8;
    // Port 0 asks for any free port, so the real number is known only from boundPort() after a
    // successful start.
    server_ = std::make_unique<http::WebDAVServer>(0, std::make_shared<Dispatcher>(*this), options);
    if (server_->start().ok()) port_ = server_->boundPort();
}

FakeAccountService::~FakeAccountService() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a worker between testing the flag and going to sleep cannot
        // miss the notification. Workers are woken before stop(), so none has to sit out its delay
        // during shutdown.
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    server_.reset();
}

std::string FakeAccountService::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeAccountService::setAnswer(Endpoint endpoint, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[endpoint] = std::move(answer);
}

void FakeAccountService::queueAnswer(Endpoint endpoint, Answer answer) {
    std::lock_guard lock(mutex_);
    queued_[endpoint].push_back(std::move(answer));
}

FakeAccountService::Answer FakeAccountService::takeAnswer(Endpoint endpoint) {
    std::lock_guard lock(mutex_);
    // An endpoint that never had a queued answer gets an empty queue here and falls through to its
    // standing answer, which is copied and so stays for later requests.
    auto& queue = queued_[endpoint];
    if (!queue.empty()) {
        Answer answer = std::move(queue.front());
        queue.pop_front();
        return answer;
    }
    return answers_[endpoint];
}

void FakeAccountService::record(ReceivedRequest request) {
    {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(request));
    }
    // Must be notify_all: a single wake-up could go to a paused worker and leave a test in
    // waitForRequests() asleep.
    changed_.notify_all();
}

void FakeAccountService::pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return;
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so other requests are recorded and answered meanwhile. A
    // wake-up from record() finds stopping_ false and the wait goes on for the rest of the delay.
    changed_.wait_for(lock, delay, [&] { return stopping_; });
}

std::vector<FakeAccountService::ReceivedRequest> FakeAccountService::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool FakeAccountService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts from the start of the fake's life, not from this call: with 2 requests already
    // recorded, a count of 3 needs one more.
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

std::string FakeAccountService::provisionBody(const std::string& bucketName, const std::string& userId) {
    return nlohmann::json{{"bucket", {{"name", bucketName}}}, {"user", {{"id", userId}}}}.dump();
}

std::string FakeAccountService::pendingBody(const std::vector<PairingRequest>& requests) {
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& request : requests) {
        nlohmann::json item = {{"id", request.id}, {"code", request.code}};
        if (!request.deviceInfo.empty()) item["device_info"] = request.deviceInfo;
        if (!request.userEmail.empty()) item["user_email"] = request.userEmail;
        list.push_back(std::move(item));
    }
    return nlohmann::json{{"requests", list}}.dump();
}

}  // namespace velmora::test
