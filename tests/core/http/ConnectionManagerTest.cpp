// The server's connections: time-outs, the cap, the descriptor limit, the bounded queue, writes
// that hold no worker, exceptions, and the shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/http/WebDAVServer.h"
#include "support/RawClient.h"
#include "support/TestEnvironment.h"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using test::parseResponse;
using test::RawClient;

// A gate that requests wait at until the test opens it.
class Gate {
public:
    // Sets the flag under the mutex, so a waiter cannot miss it between testing the predicate and
    // going to sleep. The gate stays open for good: later waits return at once, and a second call,
    // such as the one in TearDown, changes nothing.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        // Notified after the lock is released, so woken threads do not run straight into a held
        // mutex.
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and a gate that was opened before the wait began.
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Answers by path: "/block" waits at the gate, "/throw" throws, "/big" and "/file" answer
// large bodies from memory and from a file, everything else "ok".
class ScriptedDispatcher final : public RequestDispatcher {
public:
    // May run on several workers at once, so it touches only atomics, the gate and fields that a
    // test sets before its request. A path that throws raises started but not finished.
    void processRequest(HttpConnection& connection, HttpRequest request) override {
        ++started;
        if (request.path == "/block") gate.wait();
        if (request.path == "/throw") throw std::runtime_error("handler fault");
        if (request.path == "/big") {
            std::string body(kBigMemorySize, 'b');
            connection.sendResponse("200 OK", {}, body);
        } else if (request.path == "/stream") {
            // A producer slower than the stall time between its pieces (a bucket download).
            if (connection.beginResponse("200 OK", {}, 9)) {
                for (const char* piece : {"one", "two", "three"}) {
                    std::this_thread::sleep_for(streamPause);
                    connection.sendBodyPiece({reinterpret_cast<const std::uint8_t*>(piece), std::strlen(piece)});
                }
            }
        } else if (request.path == "/file") {
            // Closed as soon as the send call returns, while a slow peer may still have most of
            // the file to come. The rest of the answer therefore cannot depend on this descriptor
            // number.
            int fd = ::open(bigFile.c_str(), O_RDONLY | O_CLOEXEC);
            connection.sendFileResponse("200 OK", {}, fd, 0, kBigFileSize);
            ::close(fd);  // the caller keeps and closes its descriptor
        } else {
            connection.sendResponse("200 OK", {}, "ok");
        }
        // Raised after the answer was handed over, so a test that sees it go up knows the handler
        // is through with sending, even if the peer has read nothing.
        ++finished;
    }

    // Both far more than the socket buffers of the two ends hold.
    static constexpr std::size_t kBigMemorySize = 24u << 20;
    static constexpr std::size_t kBigFileSize = 64u << 20;
    Gate gate;
    // Read by workers without a lock, so a test sets it, like streamPause, before it sends the
    // request.
    std::filesystem::path bigFile;
    std::chrono::milliseconds streamPause{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

// For requests where only the outcome counts, such as showing that the server still answers after
// a fault or a stall.
std::string get(std::uint16_t port, const std::string& path) {
    return parseResponse(test::roundTrip(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n")).statusLine;
}

// Polls `condition`; the test's own time-out is the guard against a hang.
void waitUntil(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::sleep_for(10ms);
}

class ConnectionManagerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, which is known only after start() and is then read
    // back. A failed ASSERT here leaves this helper, not the test that called it.
    void start(WebDAVServer::Options options) {
        server_ = std::make_unique<WebDAVServer>(0, dispatcher_, std::move(options));
        ASSERT_TRUE(server_->start().ok());
        port_ = server_->boundPort();
    }
    // The order matters: destroying the server waits for running requests, so one still held at
    // the gate would hang the destructor. Opening the gate first frees it even when a test stopped
    // halfway.
    void TearDown() override {
        dispatcher_->gate.open();
        server_.reset();
    }

    // Shared with the server, so a test can still read the counters after server_.reset().
    std::shared_ptr<ScriptedDispatcher> dispatcher_ = std::make_shared<ScriptedDispatcher>();
    std::unique_ptr<WebDAVServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(ConnectionManagerTest, ConnectionWithoutAWholeHeadInTimeIsClosed) {
    WebDAVServer::Options options;
    options.headTimeout = 200ms;
    start(options);
    // One client sends nothing and the other stops inside its head; the time-out has to cover
    // both.
    RawClient silent(port_);
    RawClient partial(port_);
    ASSERT_TRUE(partial.send("GET /a HTTP/1.1\r\nHost: loc"));
    EXPECT_EQ(silent.readAll(), "");  // closed, no answer
    EXPECT_EQ(partial.readAll(), "");
    EXPECT_EQ(dispatcher_->started.load(), 0);
    // A client can see the close before the server has updated its count, so the zero is polled
    // for.
    waitUntil([&] { return server_->counters().openConnections == 0; });
}

TEST_F(ConnectionManagerTest, HeadTimeOutDoesNotCutASlowBody) {
    WebDAVServer::Options options;
    options.headTimeout = 200ms;
    start(options);
    RawClient client(port_);
    // The head is whole at once, with 2 of the 4 announced body bytes. The other 2 come 500 ms
    // later, well past the 200 ms allowed for the head.
    ASSERT_TRUE(client.send("PUT /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nab"));
    std::this_thread::sleep_for(500ms);  // past the head time-out, inside the body
    ASSERT_TRUE(client.send("cd"));
    EXPECT_EQ(parseResponse(client.readAll()).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(ConnectionManagerTest, ABodyThatStopsArrivingIsGivenUpOn) {
    WebDAVServer::Options options;
    options.bodyStallTimeout = 300ms;
    start(options);
    RawClient stalled(port_);
    ASSERT_TRUE(stalled.send("PUT /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nab"));
    EXPECT_EQ(stalled.readAll(), "");  // closed, no answer
    // The dispatcher gets a request only once its body is whole, so a broken upload never reaches
    // it.
    EXPECT_EQ(dispatcher_->started.load(), 0);
    waitUntil([&] { return server_->counters().openConnections == 0; });
}

TEST_F(ConnectionManagerTest, ConnectionsBeyondTheCapWaitUntilOneCloses) {
    WebDAVServer::Options options;
    options.maxConnections = 2;
    start(options);
    // Held by pointer so that the test can close just this connection at a chosen moment.
    auto idle1 = std::make_unique<RawClient>(port_);
    auto idle2 = std::make_unique<RawClient>(port_);
    // Both have to be accepted before the third client connects, or that one could take a free
    // place under the cap.
    waitUntil([&] { return server_->counters().openConnections == 2; });
    RawClient waiting(port_);  // in the backlog: connected, not accepted
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send("GET /late HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // That something does not happen cannot be polled for, so a fixed pause gives a wrong accept
    // time to show. The request bytes stay in the kernel's socket buffer meanwhile.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server_->counters().openConnections, 2u);
    EXPECT_EQ(dispatcher_->started.load(), 0);
    // Frees one of the two places; the request sent long before must now be answered without being
    // sent again.
    idle1.reset();
    EXPECT_EQ(parseResponse(waiting.readAll()).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(ConnectionManagerTest, FullJobQueueAnswers503WithRetryAfter) {
    WebDAVServer::Options options;
    // One worker and one waiting place: the first request holds the worker at the gate, the second
    // fills the queue, and the third has nowhere to go.
    options.workerThreads = 1;
    options.maxQueuedRequests = 1;
    start(options);
    RawClient running(port_);
    ASSERT_TRUE(running.send("GET /block HTTP/1.1\r\n\r\n"));
    // Awaited before the next request is sent: with the first still in the queue, the second could
    // be the one refused.
    waitUntil([&] { return dispatcher_->started.load() == 1; });
    RawClient queued(port_);
    ASSERT_TRUE(queued.send("GET /queued HTTP/1.1\r\n\r\n"));
    waitUntil([&] { return server_->counters().waitingRequests == 1; });

    // The refusal arrives while the only worker is blocked at the gate, so it has to be sent
    // without a worker.
    auto refused = parseResponse(test::roundTrip(port_, "GET /more HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused.header("Retry-After"), "2");
    EXPECT_EQ(server_->counters().busyAnswers, 1u);

    dispatcher_->gate.open();
    EXPECT_EQ(parseResponse(running.readAll()).statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(parseResponse(queued.readAll()).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(ConnectionManagerTest, AClientThatDoesNotReadHoldsNoWorker) {
    auto dir = test::makeTempDirectory("big");
    dispatcher_->bigFile = dir / "big.bin";
    {
        // The enclosing braces end the stream's life, which flushes and closes the file before a
        // request reads it.
        std::ofstream out(dispatcher_->bigFile, std::ios::binary);
        std::string block(1u << 20, 'f');
        // 64 MiB in blocks of 1 MiB gives 64 writes, without holding the whole file in memory.
        for (std::size_t i = 0; i < ScriptedDispatcher::kBigFileSize / block.size(); ++i) out << block;
    }
    WebDAVServer::Options options;
    // A single worker makes the proof: if the stalled answer held it, "/next" would never be
    // answered.
    options.workerThreads = 1;
    start(options);
    const std::pair<const char*, std::size_t> answers[] = {{"/big", ScriptedDispatcher::kBigMemorySize},
                                                           {"/file", ScriptedDispatcher::kBigFileSize}};
    for (const auto& [path, size] : answers) {
        SCOPED_TRACE(path);
        // Compared against a starting count, because "/next" and the round before raise finished
        // too.
        int before = dispatcher_->finished.load();
        RawClient stalled(port_);  // asks for 64 MiB and reads none of it
        ASSERT_TRUE(stalled.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"));
        waitUntil([&] { return dispatcher_->finished.load() == before + 1; });
        // The one worker is free again: the next request is answered while the first one waits.
        EXPECT_EQ(get(port_, "/next"), "HTTP/1.1 200 OK");

        // The stalled answer is whole once its reader reads (counted, not kept).
        std::string head = stalled.readUntil("\r\n\r\n");
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        // Reading up to the blank line may already have taken body bytes into the client's buffer.
        // They have to be counted first, as the plain recv below cannot see them.
        std::size_t received = stalled.takeBuffered().size();
        char sink[65536];
        for (;;) {
            ssize_t n = ::recv(stalled.fd(), sink, sizeof sink, 0);
            // Zero is the end of the connection, a negative value an error. Both end the loop, and
            // the byte count then tells whether the answer was whole.
            if (n <= 0) break;
            received += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(received, size);
    }
}

TEST_F(ConnectionManagerTest, WaitingForTheProducerIsNoStallOfThePeer) {
    WebDAVServer::Options options;
    options.sendStallTimeout = 200ms;
    start(options);
    // Each pause is longer than the 200 ms stall time. The stall clock may therefore run only
    // while there are bytes the peer could take, not while the handler has yet to produce them.
    dispatcher_->streamPause = 500ms;
    auto response = parseResponse(test::roundTrip(port_, "GET /stream HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.body, "onetwothree");
}

TEST_F(ConnectionManagerTest, APeerThatTakesNothingIsGivenUpOnAfterTheStallTime) {
    auto dir = test::makeTempDirectory("big");
    dispatcher_->bigFile = dir / "big.bin";
    {
        std::ofstream out(dispatcher_->bigFile, std::ios::binary);
        std::string block(1u << 20, 'f');
        for (std::size_t i = 0; i < ScriptedDispatcher::kBigFileSize / block.size(); ++i) out << block;
    }
    WebDAVServer::Options options;
    options.sendStallTimeout = 200ms;
    start(options);
    RawClient stalled(port_);
    ASSERT_TRUE(stalled.send("GET /file HTTP/1.1\r\n\r\n"));
    waitUntil([&] { return dispatcher_->finished.load() == 1; });
    // The client object stays open to the end of the test and reads nothing, so the count can
    // reach zero only through the server giving up.
    waitUntil([&] { return server_->counters().openConnections == 0; });
}

TEST_F(ConnectionManagerTest, AHandlerThatThrowsGets500AndTheServerGoesOn) {
    start({});
    testing::internal::CaptureStdout();
    EXPECT_EQ(get(port_, "/throw"), "HTTP/1.1 500 Internal Server Error");
    // Capturing ends as soon as the answer is in, so the log line has to be written before the
    // answer is sent.
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("handler fault"), std::string::npos) << log;
    EXPECT_EQ(get(port_, "/after"), "HTTP/1.1 200 OK");
}

TEST_F(ConnectionManagerTest, DestroyingTheServerWithAHalfSentRequestClosesIt) {
    start({});
    RawClient half(port_);
    ASSERT_TRUE(half.send("PUT /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nonly part"));
    RawClient headOnly(port_);
    ASSERT_TRUE(headOnly.send("GET /b HTTP/1.1\r\nHost: loc"));
    // Both must be accepted first, so that the destructor meets them as open connections and not
    // as entries in the backlog.
    waitUntil([&] { return server_->counters().openConnections == 2; });
    // TearDown resets the pointer again, which does nothing once it is empty.
    server_.reset();
    EXPECT_EQ(half.readAll(), "");
    EXPECT_EQ(headOnly.readAll(), "");
    EXPECT_EQ(dispatcher_->started.load(), 0);
}

TEST_F(ConnectionManagerTest, DestroyingTheServerWaitsForRunningRequestsAndDropsQueuedOnes) {
    WebDAVServer::Options options;
    // With one worker, "/queued" cannot start while "/block" holds it.
    options.workerThreads = 1;
    start(options);
    RawClient running(port_);
    ASSERT_TRUE(running.send("GET /block HTTP/1.1\r\n\r\n"));
    waitUntil([&] { return dispatcher_->started.load() == 1; });
    RawClient queued(port_);
    ASSERT_TRUE(queued.send("GET /queued HTTP/1.1\r\n\r\n"));
    waitUntil([&] { return server_->counters().waitingRequests == 1; });
    RawClient half(port_);
    ASSERT_TRUE(half.send("PUT /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
    // The destructor now meets three states at once: a running request, a queued one and one still
    // being received.
    waitUntil([&] { return server_->counters().openConnections == 3; });

    // The running request answers after the destruction began: into a closed connection, with
    // the I/O threads gone and the pool draining.
    std::thread opener([&] {
        // The delay lets the destruction begin first. The gate is opened from another thread
        // because reset() blocks this one until the running request ends.
        std::this_thread::sleep_for(200ms);
        dispatcher_->gate.open();
    });
    server_.reset();
    opener.join();
    EXPECT_EQ(dispatcher_->started.load(), 1);  // the queued one never ran
    // Read without polling: it is 1 because reset() returned only after the running handler was
    // through.
    EXPECT_EQ(dispatcher_->finished.load(), 1);
    EXPECT_EQ(half.readAll(), "");
}

// At the descriptor limit accept pauses instead of failing in a loop, and the server answers
// again once connections close. The server runs in a child process with a low limit; this
// process (normal limit) makes the connections.
TEST(DescriptorLimit, AcceptPausesAtTheLimitAndResumesWhenConnectionsClose) {
    // One pipe per direction, index 0 for reading and 1 for writing. Each process closes the ends
    // it does not use; otherwise the child would hold commands[1] itself and never see the end of
    // its commands.
    int commands[2];
    int replies[2];
    ASSERT_EQ(::pipe(commands), 0);
    ASSERT_EQ(::pipe(replies), 0);
    // Forked before a server exists in this test, because fork copies only the calling thread; the
    // child starts its own server and threads.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(commands[1]);
        ::close(replies[0]);
        // A failed gtest check in the child would not reach the parent's result, so trouble is
        // reported by the exit codes 2 to 4. _exit ends the child without running the rest of the
        // test program.
        auto dispatcher = std::make_shared<ScriptedDispatcher>();
        WebDAVServer::Options options;
        options.ioThreads = 1;
        options.workerThreads = 2;
        options.acceptRetryDelay = 100ms;
        WebDAVServer server(0, dispatcher, options);
        if (!server.start().ok()) ::_exit(2);
        // Room for a few connections beyond what is open now.
        int open = 0;
        // Counted after start(), so the server's own descriptors are included, and so is the one
        // this iterator has open.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++open;
        }
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Lowers only the soft limit, and only for the child; the parent can still open its 40
        // clients.
        limit.rlim_cur = static_cast<rlim_t>(open + 8);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        // Widened to 64 bits because the parent reads a value of exactly this size.
        std::uint64_t port = server.boundPort();
        if (::write(replies[1], &port, sizeof port) != sizeof port) ::_exit(4);
        char command;
        // Once the parent closes its end, read returns 0, the loop stops and the child exits with
        // 0.
        while (::read(commands[0], &command, 1) == 1 && command == 'c') {
            std::uint64_t figures[2] = {server.counters().acceptsAtDescriptorLimit, server.counters().openConnections};
            if (::write(replies[1], figures, sizeof figures) != sizeof figures) break;
        }
        ::_exit(0);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    // One command byte is answered by one block of 16 bytes, so replies cannot get mixed up. Each
    // call asks anew, and two calls show the state at two moments.
    auto figures = [&] {
        std::uint64_t out[2] = {0, 0};
        char command = 'c';
        EXPECT_EQ(::write(commands[1], &command, 1), 1);
        EXPECT_EQ(::read(replies[0], out, sizeof out), static_cast<ssize_t>(sizeof out));
        return std::pair<std::uint64_t, std::uint64_t>(out[0], out[1]);
    };
    std::uint64_t port = 0;
    ASSERT_EQ(::read(replies[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    std::vector<std::unique_ptr<RawClient>> idle;
    // Far more than the few descriptors left to the child. The kernel can still complete
    // connections into the backlog, where they wait unaccepted.
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawClient>(static_cast<std::uint16_t>(port)));
    waitUntil([&] { return figures().first >= 1; });
    std::uint64_t atLimit = figures().first;
    std::this_thread::sleep_for(1s);
    std::uint64_t later = figures().first;
    // About one attempt per retry delay (10 in the second); a loop would make millions.
    EXPECT_LT(later - atLimit, 100u);
    // Reaching the limit stops new accepts but leaves the accepted connections open.
    EXPECT_GT(figures().second, 0u);

    idle.clear();
    // This connection may wait in the backlog until the server has noticed the closed clients and
    // tries to accept again.
    EXPECT_EQ(get(static_cast<std::uint16_t>(port), "/again"), "HTTP/1.1 200 OK");

    ::close(commands[1]);  // the child ends
    int status = 0;
    ::waitpid(child, &status, 0);
    // Also fails when the child was ended by a signal, not just for the exit codes 2 to 4.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(replies[0]);
}

}  // namespace
}  // namespace velmora::http
