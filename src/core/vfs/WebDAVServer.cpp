/*
 * Serves HTTP on the loopback addresses, with I/O threads that accept and read and a worker pool
 * that answers. read() feeds incoming bytes to the session's RequestReader until there is a
 * request or a refusal, then hands the session to a worker, which writes to the raw descriptor,
 * waits with poll() when the socket is full and closes it. A connection therefore carries one
 * request. The shared pointer captured by each handler keeps the session alive between these
 * steps. start() sets everything up, stop() closes the acceptors, and the destructor ends the
 * threads.
 */
#include "core/vfs/WebDAVServer.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/util/Log.h"
#include "core/vfs/RequestReader.h"
#include "core/vfs/WorkerPool.h"

namespace velmora::vfs {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A peer that accepts no bytes for this long is given up on.
constexpr int kSendStallMillis = 60'000;
// After an answer, unread bytes from the peer are drained this long before closing, so the close
// does not turn into a reset that destroys the answer in flight.
constexpr int kLingerMillis = 500;

// True means the next call on fd will not block, not that it will succeed: poll() also reports
// errors and hang-ups, which that call then returns. A signal starts the wait again with the full
// timeout.
bool waitFor(int fd, short events, int timeoutMillis) {
    pollfd p{fd, events, 0};
    for (;;) {
        int n = ::poll(&p, 1, timeoutMillis);
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Sends all the buffers or returns false. It works on a copy of at most four entries, because
// entries are advanced as bytes go out. The stall limit applies to each wait, so a slow peer that
// keeps reading is not cut off.
bool sendAll(int fd, const iovec* vectors, int count) {
    std::array<iovec, 4> iov{};
    std::copy(vectors, vectors + count, iov.begin());
    int index = 0;
    while (index < count) {
        msghdr message{};
        message.msg_iov = iov.data() + index;
        message.msg_iovlen = static_cast<std::size_t>(count - index);
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitFor(fd, POLLOUT, kSendStallMillis)) return false;
                continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        // Skips what was sent completely. With a head of 200 bytes and a body of 1000, a send of
        // 500 finishes the head and leaves 300, so the body continues at byte 300 with 700 to go.
        while (index < count && left >= iov[static_cast<std::size_t>(index)].iov_len) {
            left -= iov[static_cast<std::size_t>(index)].iov_len;
            ++index;
        }
        if (index < count) {
            auto& v = iov[static_cast<std::size_t>(index)];
            v.iov_base = static_cast<char*>(v.iov_base) + left;
            v.iov_len -= left;
        }
    }
    return true;
}

bool sendBytes(int fd, const void* data, std::size_t size) {
    iovec v{const_cast<void*>(data), size};
    return sendAll(fd, &v, 1);
}

// Answers on a socket owned by a session; used from one worker thread.
class SocketConnection final : public HttpConnection {
public:
    explicit SocketConnection(int fd) : fd_(fd) {}
    using HttpConnection::sendResponse;

    void sendResponse(std::string_view status, const ResponseHeaders& headers,
                      std::span<const std::uint8_t> body) override {
        if (answered_) return;
        // Set before sending, so a send that breaks off halfway is not followed by a second answer
        // on the same socket.
        answered_ = true;
        std::string head = renderResponseHead(status, headers, body.size());
        iovec v[2] = {{head.data(), head.size()}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
        sendAll(fd_, v, body.empty() ? 1 : 2);
    }

    void sendFileResponse(std::string_view status, const ResponseHeaders& headers, int fileFd,
                          std::uint64_t offset, std::uint64_t length) override {
        if (answered_) return;
        answered_ = true;
        std::string head = renderResponseHead(status, headers, length);
        if (!sendBytes(fd_, head.data(), head.size())) return;
        auto position = static_cast<off_t>(offset);
        std::uint64_t left = length;
        while (left > 0) {
            // At most 1 GiB is asked for in one call, and the loop sends the rest. sendfile()
            // moves position forward itself, so a partial send continues in the right place and
            // the file's own offset is not used.
            std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
            ssize_t n = ::sendfile(fd_, fileFd, &position, piece);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    if (!waitFor(fd_, POLLOUT, kSendStallMillis)) return;
                    continue;
                }
                return;
            }
            if (n == 0) return;  // the file is shorter than promised: the peer sees a short body
            left -= static_cast<std::uint64_t>(n);
        }
    }

    bool beginResponse(std::string_view status, const ResponseHeaders& headers, std::uint64_t length) override {
        if (answered_) return false;
        answered_ = true;
        std::string head = renderResponseHead(status, headers, length);
        // Once a send has failed, streaming_ stays false and every later sendBodyPiece() returns
        // false without touching the socket.
        streaming_ = sendBytes(fd_, head.data(), head.size());
        return streaming_;
    }

    bool sendBodyPiece(std::span<const std::uint8_t> piece) override {
        if (streaming_ && !piece.empty()) streaming_ = sendBytes(fd_, piece.data(), piece.size());
        return streaming_;
    }

    bool answered() const override { return answered_; }

private:
    // Borrowed from the session's socket, which must stay open for as long as this object is used.
    int fd_;
    bool answered_ = false;
    bool streaming_ = false;  // a started body can still be sent
};

// Shuts down our side and drains what the peer still sends, briefly, before the socket closes.
void lingeringClose(tcp::socket& socket) {
    int fd = socket.native_handle();
    ::shutdown(fd, SHUT_WR);
    // One deadline for the whole drain, so a peer that keeps trickling bytes cannot extend it. The
    // calling worker thread is held for up to this long.
    auto deadline = Clock::now() + std::chrono::milliseconds(kLingerMillis);
    char sink[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !waitFor(fd, POLLIN, static_cast<int>(left))) break;
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        // Zero means the peer has closed its side, so there is nothing left to wait for; an
        // interrupted or empty read just tries again.
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) break;
    }
    asio::error_code ignored;
    socket.close(ignored);
}

}  // namespace

struct WebDAVServer::Impl {
    Impl(std::shared_ptr<RequestDispatcher> d, Options o) : dispatcher(std::move(d)), options(std::move(o)) {}

    // One connection with its parser and read buffer. It has no lock because it is handed on from
    // step to step: the next read starts only after the last one was parsed, and a worker gets it
    // only when no read is pending.
    struct Session : std::enable_shared_from_this<Session> {
        Session(tcp::socket s, RequestReader::Options readerOptions)
            : socket(std::move(s)), reader(std::move(readerOptions)) {}
        tcp::socket socket;
        RequestReader reader;
        // Large, so a big body arrives in few reads; left uninitialised, so a small request only
        // ever touches the pages it fills.
        static constexpr std::size_t kBufferSize = 1u << 20;
        std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kBufferSize]};
    };

    void accept(tcp::acceptor& acceptor) {
        acceptor.async_accept([this, &acceptor](const asio::error_code& error, tcp::socket socket) {
            // Closing the acceptor ends the loop here. After any other error a new accept is
            // started, so one failed connection does not stop the server.
            if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (!error) {
                RequestReader::Options readerOptions;
                readerOptions.spoolDirectory = options.spoolDirectory;
                readerOptions.spoolThreshold = options.spoolThreshold;
                readerOptions.extraHostNames = options.hostAliases;
                auto session = std::make_shared<Session>(std::move(socket), std::move(readerOptions));
                read(session);
            }
            accept(acceptor);
        });
    }

    void read(const std::shared_ptr<Session>& session) {
        session->socket.async_read_some(
            asio::buffer(session->buffer.get(), Session::kBufferSize),
            [this, session](const asio::error_code& error, std::size_t n) {
                RequestReader::Progress progress = RequestReader::Progress::NeedMore;
                // Bytes are parsed before the error is looked at, since a read can end the input
                // and the request may be complete already.
                if (n > 0) progress = session->reader.feed(session->buffer.get(), n);
                // A client that sent "Expect: 100-continue" holds its body back until it sees this
                // line, so it has to go out before the next read.
                if (session->reader.takeContinue()) {
                    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                    sendBytes(session->socket.native_handle(), kContinue, sizeof kContinue - 1);
                }
                // No more input will come, so the reader decides what becomes of a request that is
                // still incomplete.
                if (progress == RequestReader::Progress::NeedMore && error) progress = session->reader.finish();
                switch (progress) {
                    case RequestReader::Progress::NeedMore:
                        read(session);
                        break;
                    case RequestReader::Progress::Ready:
                        dispatch(session);
                        break;
                    case RequestReader::Progress::Reject:
                        // Answered on a worker because sending and lingeringClose() can block,
                        // which would hold up the other connections on this I/O thread.
                        workers->post([session] {
                            SocketConnection connection(session->socket.native_handle());
                            connection.sendResponse(session->reader.rejectStatus());
                            lingeringClose(session->socket);
                        });
                        break;
                    case RequestReader::Progress::Close: {
                        asio::error_code ignored;
                        session->socket.close(ignored);
                        break;
                    }
                }
            });
    }

    void dispatch(const std::shared_ptr<Session>& session) {
        workers->post([this, session] {
            SocketConnection connection(session->socket.native_handle());
            dispatcher->processRequest(connection, session->reader.takeRequest());
            // Makes sure the client gets an answer even if the dispatcher returned without giving
            // one.
            if (!connection.answered()) connection.sendResponse("500 Internal Server Error");
            lingeringClose(session->socket);
        });
    }

    std::shared_ptr<RequestDispatcher> dispatcher;
    Options options;
    // Declared before the acceptors, so it is destroyed after them; they need it until then.
    asio::io_context io;
    // Keeps io.run() from returning when no operation is pending, for instance after stop() has
    // closed the acceptors.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // touched only on the I/O threads after start
    std::unique_ptr<WorkerPool> workers;
    std::vector<std::thread> ioThreads;
};

WebDAVServer::WebDAVServer(std::uint16_t port, std::shared_ptr<RequestDispatcher> dispatcher, Options options)
    : port_(port), impl_(std::make_unique<Impl>(std::move(dispatcher), std::move(options))) {}

WebDAVServer::~WebDAVServer() {
    stop();
    impl_->workers.reset();  // finishes requests in progress
    impl_->guard.reset();
    // Makes run() return even with reads still pending; without it the joins below could wait for
    // idle peers.
    impl_->io.stop();
    for (auto& thread : impl_->ioThreads) thread.join();
}

Status WebDAVServer::start() {
    // workers doubles as the mark of a completed start and stays set after stop(), so a stopped
    // server cannot be started again. A start that failed to bind leaves it unset and may be
    // repeated.
    if (impl_->workers) return Error{"VelmoraServer", 1, "The server was already started."};
    auto fail = [](const asio::error_code& error) {
        Error e{"POSIX", error.value(), error.message()};
        log::line("Velmora WebDAV Server failed: " + e.description);
        return e;
    };
    asio::error_code error;
    auto v4 = std::make_unique<tcp::acceptor>(impl_->io);
    tcp::endpoint v4Endpoint(asio::ip::address_v4::loopback(), port_);
    v4->open(tcp::v4(), error);
    // Lets the server take its port again while connections of an earlier run are still in
    // TIME_WAIT.
    if (!error) v4->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) v4->bind(v4Endpoint, error);
    if (!error) v4->listen(asio::socket_base::max_listen_connections, error);
    if (error) return fail(error);
    // With port_ 0 the system picks the port, so the real one is read back; the IPv6 acceptor and
    // boundPort_ must use it.
    std::uint16_t bound = v4->local_endpoint().port();
    impl_->acceptors.push_back(std::move(v4));

    // ::1 on the same port where the machine has IPv6; its absence is no failure.
    auto v6 = std::make_unique<tcp::acceptor>(impl_->io);
    asio::error_code v6Error;
    v6->open(tcp::v6(), v6Error);
    if (!v6Error) v6->set_option(asio::ip::v6_only(true), v6Error);
    if (!v6Error) v6->set_option(tcp::acceptor::reuse_address(true), v6Error);
    if (!v6Error) v6->bind(tcp::endpoint(asio::ip::address_v6::loopback(), bound), v6Error);
    if (!v6Error) v6->listen(asio::socket_base::max_listen_connections, v6Error);
    if (!v6Error) impl_->acceptors.push_back(std::move(v6));

    // Must exist before the I/O threads run, because the handlers post to it without a check.
    impl_->workers = std::make_unique<WorkerPool>(impl_->options.workerThreads);
    impl_->guard.emplace(impl_->io.get_executor());
    for (auto& acceptor : impl_->acceptors) impl_->accept(*acceptor);
    // At least one thread, even if the options say 0, or no connection would ever be accepted.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, impl_->options.ioThreads); ++i)
        impl_->ioThreads.emplace_back([this] { impl_->io.run(); });
    boundPort_ = bound;
    running_ = true;
    log::line("Velmora WebDAV Server running on 127.0.0.1:" + std::to_string(bound));
    return {};
}

void WebDAVServer::stop() {
    // Only the first call after a start gets past this, so the destructor can call stop() again
    // without harm.
    if (!running_.exchange(false)) return;
    std::promise<void> closed;
    asio::post(impl_->io, [this, &closed] {
        for (auto& acceptor : impl_->acceptors) {
            asio::error_code ignored;
            acceptor->close(ignored);
        }
        closed.set_value();
    });
    // closed is a local captured by reference, so it must outlive the posted handler. The wait
    // needs a running I/O thread, which is why the destructor calls stop() before io.stop(), and
    // why it would hang if called from the only I/O thread.
    closed.get_future().wait();
}

}  // namespace velmora::vfs
