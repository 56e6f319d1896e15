#include "core/http/WebDAVServer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <latch>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/net/SystemPeerCredentials.h"
#include "core/util/Log.h"
#include "core/util/Memory.h"
#include "core/util/Mutex.h"
#include "core/http/RequestReader.h"
#include "core/http/WorkerPool.h"

namespace velmora::http {
namespace {

using asio::ip::tcp;

// After an answer, unread bytes from the peer are drained this long before closing, so the close
// does not turn into a reset that destroys the answer in flight.
constexpr auto kLinger = std::chrono::milliseconds(500);
// A streamed answer's worker waits while this much of it is unsent.
constexpr std::size_t kStreamBacklog = 4u << 20;
// A file is sent in turns of at most this many bytes, so one fast reader cannot hold an I/O
// thread while other connections wait.
constexpr std::size_t kFileTurn = 4u << 20;
constexpr const char* kRetryAfterSeconds = "2";
// A request whose body and answer held this much in memory gives what it freed back afterwards.
constexpr std::uint64_t kLargeInMemory = 256u << 10;
constexpr std::string_view kOtherUserReason = "This drive serves only the user who runs it.\n";

net::TcpEndpoint toEndpoint(const tcp::endpoint& endpoint) {
    net::TcpEndpoint out;
    out.port = endpoint.port();
    if (endpoint.address().is_v6()) {
        out.isV6 = true;
        auto bytes = endpoint.address().to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.address.begin());
    } else {
        auto bytes = endpoint.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.address.begin());
    }
    return out;
}

bool isDescriptorShortage(const asio::error_code& error) {
    int code = error.value();
    return error.category() == asio::system_category() &&
           (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
}

// A connection's read buffer, mapped on its own: the pages a request touched go back to the
// system when the connection closes. From the heap, the buffers of short-lived connections would
// be carved out between longer-lived allocations, and every page any of them ever touched would
// stay resident.
class ReadBuffer {
public:
    explicit ReadBuffer(std::size_t size) : size_(size) {
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(mapped);
    }
    ~ReadBuffer() { ::munmap(data_, size_); }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    std::uint8_t* get() const { return data_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
};

// An open file descriptor owned by a queued answer.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// One part of an answer waiting to be written: bytes, a range of a file, or the end of the answer.
struct Piece {
    std::string bytes;
    bool counted = false;  // part of a streamed body (its worker waits on it)
    OwnedFd file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t countedBytes = 0;  // a counted file range's length, released once it is sent
    bool end = false;
    bool keepOpen = false;  // at the end: the connection waits for its next request

    static Piece text(std::string bytes, bool counted = false) {
        Piece p;
        p.bytes = std::move(bytes);
        p.counted = counted;
        return p;
    }
    static Piece fileRange(OwnedFd file, std::uint64_t offset, std::uint64_t length, bool counted = false) {
        Piece p;
        p.file = std::move(file);
        p.offset = offset;
        p.length = length;
        p.counted = counted;
        p.countedBytes = counted ? length : 0;
        return p;
    }
    static Piece finish(bool keepOpen) {
        Piece p;
        p.end = true;
        p.keepOpen = keepOpen;
        return p;
    }
};

void runCatching(const char* what, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        log::error(std::string("Velmora WebDAV Server: ") + what + " failed with an exception: " + e.what());
    } catch (...) {
        log::error(std::string("Velmora WebDAV Server: ") + what + " failed with an unknown exception");
    }
}

}  // namespace

struct WebDAVServer::Impl {
    struct Session;
    class Connection;
    struct Listener {
        std::unique_ptr<tcp::acceptor> acceptor;
        std::unique_ptr<asio::steady_timer> retry;
        bool accepting = false;  // an accept is outstanding
        bool paused = false;     // waiting for a connection to close or for `retry`
    };

    Impl(std::shared_ptr<RequestDispatcher> d, Options o)
        : dispatcher(std::move(d)), options(std::move(o)), peers(options.peerCredentials) {
        if (!peers) peers = std::make_shared<net::SystemPeerCredentials>();
    }

    void accept(Listener& listener);
    void resumeAccepting();
    void startSession(tcp::socket socket);
    bool peerAllowed(tcp::socket& socket);
    void read(const std::shared_ptr<Session>& session);
    void consume(const std::shared_ptr<Session>& session, const std::uint8_t* data, std::size_t n,
                 const asio::error_code& error);
    void nextRequest(const std::shared_ptr<Session>& session);
    void armHeadTimer(const std::shared_ptr<Session>& session);
    void dispatch(const std::shared_ptr<Session>& session);
    void answerFromIo(const std::shared_ptr<Session>& session, std::string_view status,
                      const ResponseHeaders& headers = {}, std::string_view body = {});
    void shutdown();
    void runIo();

    // These outlive `io`: sessions still held by its pending handlers are destroyed with it and
    // unregister themselves here.
    std::atomic<bool> closing{false};
    std::atomic<bool> stopped{false};  // no longer accepting: answers close their connections
    std::atomic<std::size_t> openConnections{0};
    std::atomic<std::uint64_t> acceptsAtLimit{0};
    std::atomic<std::uint64_t> refusedPeers{0};
    std::atomic<std::uint64_t> busyAnswers{0};
    util::Mutex sessionsMutex;
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions GUARDED_BY(sessionsMutex);
    util::Mutex refusedMutex;
    std::set<uid_t> refusedUsers GUARDED_BY(refusedMutex);  // each is logged once
    bool loggedUnknownPeer GUARDED_BY(refusedMutex) = false;

    std::shared_ptr<RequestDispatcher> dispatcher;
    Options options;
    std::shared_ptr<net::PeerCredentials> peers;
    const uid_t self = ::geteuid();
    asio::io_context io;
    // Listeners, their retry timers and their flags are touched only on this strand.
    asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(io)};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<Listener> listeners;
    std::unique_ptr<WorkerPool> workers;       // requests that may wait for the bucket
    std::unique_ptr<WorkerPool> localWorkers;  // requests this computer answers alone
    std::vector<std::thread> ioThreads;
};

// One connection. Its socket, timers and output queue are touched only on its strand (the
// socket's executor); `unsent` and `gone` are shared with a worker streaming an answer.
struct WebDAVServer::Impl::Session : std::enable_shared_from_this<Session> {
    Session(Impl& s, tcp::socket sock, RequestReader::Options options)
        : server(s),
          socket(std::move(sock)),
          readerOptions(std::move(options)),
          reader(readerOptions),
          headTimer(socket.get_executor()),
          stallTimer(socket.get_executor()) {}

    ~Session() {
        {
            util::LockGuard lock(server.sessionsMutex);
            server.sessions.erase(this);
        }
        server.openConnections.fetch_sub(1);
        if (!server.closing.load()) server.resumeAccepting();
    }

    // Queues a part of the answer; on the strand.
    void enqueue(Piece piece) {
        if (closed) return;
        outgoing.push_back(std::move(piece));
        pump();
    }
    // Queues from any thread.
    void post(Piece piece) {
        asio::post(socket.get_executor(), [self = shared_from_this(), piece = std::move(piece)]() mutable {
            self->enqueue(std::move(piece));
        });
    }

    void pump() {
        if (writing || closed || outgoing.empty()) return;
        Piece& front = outgoing.front();
        if (front.end) {
            bool keepOpen = front.keepOpen;
            outgoing.clear();
            if (keepOpen) return server.nextRequest(shared_from_this());
            lingerAndClose();
            return;
        }
        writing = true;
        if (front.file.get() >= 0) {
            sendFileTurn();
            return;
        }
        armStall();
        asio::async_write(socket, asio::buffer(front.bytes),
                          [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                              self->writing = false;
                              if (self->closed) return self->outgoing.clear();
                              if (error) return self->abort();
                              // Waiting for the worker's next piece is no stall of the peer.
                              self->cancelStall();
                              Piece done = std::move(self->outgoing.front());
                              self->outgoing.pop_front();
                              if (done.counted) self->released(done.bytes.size());
                              self->pump();
                          });
    }

    // Sends from the front file piece until the socket is full, the turn is used up or the
    // piece is done.
    void sendFileTurn() {
        Piece& front = outgoing.front();
        std::size_t turn = 0;
        while (front.length > 0) {
            if (turn >= kFileTurn) {
                // Let other connections have the thread, then go on.
                asio::post(socket.get_executor(), [self = shared_from_this()] {
                    if (self->closed) {
                        self->writing = false;
                        return self->outgoing.clear();
                    }
                    self->sendFileTurn();
                });
                return;
            }
            auto position = static_cast<off_t>(front.offset);
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(front.length, kFileTurn - turn));
            ssize_t n = ::sendfile(socket.native_handle(), front.file.get(), &position, want);
            if (n > 0) {
                front.offset += static_cast<std::uint64_t>(n);
                front.length -= static_cast<std::uint64_t>(n);
                turn += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                armStall();
                socket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const asio::error_code& error) {
                    if (self->closed) {
                        self->writing = false;
                        return self->outgoing.clear();
                    }
                    if (error) {
                        self->writing = false;
                        return self->abort();
                    }
                    self->sendFileTurn();
                });
                return;
            }
            // The file is shorter than promised, or the peer is gone: the peer sees a short body.
            writing = false;
            return abort();
        }
        writing = false;
        cancelStall();
        Piece done = std::move(outgoing.front());
        outgoing.pop_front();
        if (done.counted) released(static_cast<std::size_t>(done.countedBytes));
        pump();
    }

    void armStall() {
        std::uint64_t generation = ++stallGeneration;
        stallTimer.expires_after(server.options.sendStallTimeout);
        stallTimer.async_wait([self = shared_from_this(), generation](const asio::error_code& error) {
            if (error || generation != self->stallGeneration) return;
            self->abort();
        });
    }
    void cancelStall() {
        ++stallGeneration;
        stallTimer.cancel();
    }

    void released(std::size_t bytes) {
        {
            util::LockGuard lock(flowMutex);
            unsent -= std::min(unsent, bytes);
        }
        drained.notify_all();
    }

    // Closes our sending side and drains what the peer still sends, briefly, then closes.
    void lingerAndClose() {
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        std::uint64_t generation = ++stallGeneration;
        stallTimer.expires_after(kLinger);
        stallTimer.async_wait([self = shared_from_this(), generation](const asio::error_code& error) {
            if (error || generation != self->stallGeneration) return;
            self->abort();
        });
        drain();
    }
    void drain() {
        socket.async_read_some(asio::buffer(buffer.get(), kBufferSize),
                               [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                                   if (self->closed) return;
                                   if (error) return self->abort();
                                   self->drain();
                               });
    }

    // Closes the connection at once; on the strand. A worker streaming into it is told.
    void abort() {
        if (closed) return;
        closed = true;
        asio::error_code ignored;
        socket.close(ignored);
        headTimer.cancel();
        cancelStall();
        if (!writing) outgoing.clear();  // a write in flight still uses its piece; its handler clears
        {
            util::LockGuard lock(flowMutex);
            gone = true;
        }
        drained.notify_all();
    }

    Impl& server;
    tcp::socket socket;
    RequestReader::Options readerOptions;
    RequestReader reader;  // the request now arriving or being answered
    asio::steady_timer headTimer;
    asio::steady_timer stallTimer;  // a send that stalls, then the linger after the answer
    std::uint64_t stallGeneration = 0;
    bool headDone = false;
    std::deque<Piece> outgoing;
    bool writing = false;
    bool closed = false;
    // Large, so a big body arrives in few reads; a small request only ever touches the pages it
    // fills.
    static constexpr std::size_t kBufferSize = 1u << 20;
    ReadBuffer buffer{kBufferSize};

    util::Mutex flowMutex;
    std::condition_variable drained;                  // unsent went down or the connection is gone
    std::size_t unsent GUARDED_BY(flowMutex) = 0;     // streamed bytes not yet written
    bool gone GUARDED_BY(flowMutex) = false;
};

// A worker's view of its connection: it hands every part of the answer to the I/O threads.
class WebDAVServer::Impl::Connection final : public HttpConnection {
public:
    // `keepOpen`: the request allows the connection to carry another one after this answer.
    // `headRequest`: the answer has no body, whatever length it announces.
    Connection(std::shared_ptr<Session> session, bool keepOpen, bool headRequest)
        : session_(std::move(session)), keepOpen_(keepOpen), headRequest_(headRequest) {}
    using HttpConnection::sendResponse;

    void sendResponse(std::string_view status, const ResponseHeaders& headers,
                      std::span<const std::uint8_t> body) override {
        if (answered_) return;
        std::string bytes = head(status, headers, body.size());
        bytes.append(reinterpret_cast<const char*>(body.data()), body.size());
        sent_ = body.size();
        built_ += body.size();
        session_->post(Piece::text(std::move(bytes)));
    }

    void sendFileResponse(std::string_view status, const ResponseHeaders& headers, int fileFd,
                          std::uint64_t offset, std::uint64_t length) override {
        if (answered_) return;
        OwnedFd file(::fcntl(fileFd, F_DUPFD_CLOEXEC, 0));
        session_->post(Piece::text(head(status, headers, length)));
        // Without a descriptor of its own the body cannot follow; the peer sees a short answer.
        if (file.get() >= 0 && length > 0) {
            session_->post(Piece::fileRange(std::move(file), offset, length));
            sent_ = length;
        }
    }

    bool beginResponse(std::string_view status, const ResponseHeaders& headers, std::uint64_t length) override {
        if (answered_) return false;
        session_->post(Piece::text(head(status, headers, length)));
        streaming_ = true;
        util::LockGuard lock(session_->flowMutex);
        return !session_->gone;
    }

    bool sendBodyPiece(std::span<const std::uint8_t> piece) override {
        if (!makeRoom(piece.size())) return false;
        if (piece.empty()) return true;
        session_->post(Piece::text(std::string(reinterpret_cast<const char*>(piece.data()), piece.size()), true));
        sent_ += piece.size();
        built_ += piece.size();
        return true;
    }

    bool sendBodyFileRange(int fd, std::uint64_t offset, std::uint64_t length) override {
        if (!makeRoom(length)) return false;
        if (length == 0) return true;
        OwnedFd file(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (file.get() < 0) {
            streaming_ = false;
            return false;
        }
        session_->post(Piece::fileRange(std::move(file), offset, length, true));
        sent_ += length;
        return true;
    }

    bool answered() const override { return answered_; }
    // Body bytes this answer built in memory (not those sent from files).
    std::uint64_t bytesBuilt() const { return built_; }

    // The answer is complete. The connection then waits for its next request, or closes once the
    // answer is written: when it was to close, or when the body sent is not the one announced
    // (the peer could not tell where the next answer begins).
    void finish() {
        bool whole = sent_ == (bodiless_ ? 0 : announced_);
        session_->post(Piece::finish(keepOpen_ && answered_ && whole));
    }

private:
    std::string head(std::string_view status, const ResponseHeaders& headers, std::uint64_t length) {
        answered_ = true;
        Impl& server = session_->server;
        keepOpen_ = keepOpen_ && !server.stopped.load() && !server.closing.load() &&
                    server.openConnections.load() < server.options.maxConnections;
        announced_ = announcedLength(headers, length);
        bodiless_ = headRequest_ || status.starts_with("1") || status.starts_with("204") || status.starts_with("304");
        return renderResponseHead(status, headers, length, keepOpen_);
    }

    // Waits while too much of a streamed body is unsent, then counts `bytes` as unsent; false
    // once the peer is gone or stopped reading.
    bool makeRoom(std::uint64_t bytes) {
        if (!streaming_) return false;
        util::UniqueLock lock(session_->flowMutex);
        bool room = session_->drained.wait_for(
            lock.native(), session_->server.options.sendStallTimeout,
            [&]() REQUIRES(session_->flowMutex) { return session_->gone || session_->unsent < kStreamBacklog; });
        if (!room || session_->gone) {
            streaming_ = false;
            return false;
        }
        session_->unsent += static_cast<std::size_t>(bytes);
        return true;
    }

    std::shared_ptr<Session> session_;
    bool keepOpen_;
    bool headRequest_;
    bool answered_ = false;
    bool streaming_ = false;  // a started body can still be sent
    bool bodiless_ = false;   // the answer carries no body, whatever its length says
    std::uint64_t announced_ = 0;
    std::uint64_t sent_ = 0;  // body bytes handed over
    std::uint64_t built_ = 0;
};

void WebDAVServer::Impl::runIo() {
    // A handler that throws is logged; the thread goes on serving the others.
    for (;;) {
        bool finished = false;
        runCatching("an I/O thread", [&] {
            io.run();
            finished = true;
        });
        if (finished) return;
    }
}

void WebDAVServer::Impl::accept(Listener& listener) {
    if (closing.load() || listener.accepting || !listener.acceptor->is_open()) return;
    if (openConnections.load() >= options.maxConnections) {
        listener.paused = true;  // resumed when a connection closes
        return;
    }
    listener.paused = false;
    listener.accepting = true;
    listener.acceptor->async_accept(
        asio::make_strand(io),
        asio::bind_executor(acceptStrand, [this, &listener](const asio::error_code& error, tcp::socket socket) {
            listener.accepting = false;
            if (error == asio::error::operation_aborted || closing.load() || !listener.acceptor->is_open()) return;
            if (error && isDescriptorShortage(error)) {
                // The connection stays in the backlog; try again when one closes or a moment later.
                acceptsAtLimit.fetch_add(1);
                listener.paused = true;
                listener.retry->expires_after(options.acceptRetryDelay);
                listener.retry->async_wait(
                    asio::bind_executor(acceptStrand, [this, &listener](const asio::error_code& e) {
                        if (e || !listener.paused) return;
                        accept(listener);
                    }));
                return;
            }
            if (!error) startSession(std::move(socket));
            accept(listener);
        }));
}

void WebDAVServer::Impl::resumeAccepting() {
    asio::post(acceptStrand, [this] {
        for (auto& listener : listeners) {
            if (!listener.paused) continue;
            listener.retry->cancel();
            accept(listener);
        }
    });
}

bool WebDAVServer::Impl::peerAllowed(tcp::socket& socket) {
    asio::error_code localError;
    asio::error_code remoteError;
    auto local = socket.local_endpoint(localError);
    auto remote = socket.remote_endpoint(remoteError);
    if (localError || remoteError) return false;  // the peer is gone already
    auto owner = peers->ownerOf(toEndpoint(local), toEndpoint(remote));
    if (owner.ok() && *owner == self) return true;
    refusedPeers.fetch_add(1);
    util::LockGuard lock(refusedMutex);
    if (owner.ok()) {
        if (refusedUsers.insert(*owner).second) {
            log::line("Velmora WebDAV Server refused a program of user " + std::to_string(*owner) +
                      ": the drive serves only user " + std::to_string(self));
        }
    } else if (!loggedUnknownPeer) {
        loggedUnknownPeer = true;
        log::line("Velmora WebDAV Server refused a program whose user could not be told: " + owner.error().description);
    }
    return false;
}

void WebDAVServer::Impl::startSession(tcp::socket socket) {
    RequestReader::Options readerOptions;
    readerOptions.spoolDirectory = options.spoolDirectory;
    readerOptions.spoolThreshold = options.spoolThreshold;
    readerOptions.fileSystem = options.fileSystem;
    readerOptions.extraHostNames = options.hostAliases;
    openConnections.fetch_add(1);
    auto session = std::make_shared<Session>(*this, std::move(socket), std::move(readerOptions));
    {
        util::LockGuard lock(sessionsMutex);
        sessions.emplace(session.get(), session);
    }
    bool allowed = options.allowOtherUsers || peerAllowed(session->socket);
    asio::post(session->socket.get_executor(), [this, session, allowed] {
        asio::error_code ignored;
        session->socket.native_non_blocking(true, ignored);
        // An answer's head and body go out in separate writes; on a connection kept for the next
        // request, Nagle's algorithm would hold the body back until the peer's delayed ACK of the
        // head (40 ms a file).
        session->socket.set_option(tcp::no_delay(true), ignored);
        if (!allowed) {
            return answerFromIo(session, "403 Forbidden", {{"Content-Type", "text/plain; charset=utf-8"}},
                                kOtherUserReason);
        }
        armHeadTimer(session);
        read(session);
    });
}

void WebDAVServer::Impl::armHeadTimer(const std::shared_ptr<Session>& session) {
    session->headTimer.expires_after(options.headTimeout);
    session->headTimer.async_wait([session](const asio::error_code& error) {
        if (error || session->headDone) return;
        session->abort();  // no whole head in time (also: a kept connection idle that long)
    });
}

// The answer is written and the connection stays: the next request begins with what arrived
// after the last one; the same head time-out bounds how long the connection may stay idle.
void WebDAVServer::Impl::nextRequest(const std::shared_ptr<Session>& session) {
    if (session->closed) return;
    if (closing.load()) return session->abort();
    std::vector<std::uint8_t> leftover = session->reader.takeLeftover();
    session->reader = RequestReader(session->readerOptions);
    session->headDone = false;
    armHeadTimer(session);
    if (leftover.empty()) return read(session);
    consume(session, leftover.data(), leftover.size(), {});
}

void WebDAVServer::Impl::answerFromIo(const std::shared_ptr<Session>& session, std::string_view status,
                                      const ResponseHeaders& headers, std::string_view body) {
    std::string bytes = renderResponseHead(status, headers, body.size());
    bytes.append(body);
    session->enqueue(Piece::text(std::move(bytes)));
    session->enqueue(Piece::finish(false));
}

void WebDAVServer::Impl::read(const std::shared_ptr<Session>& session) {
    session->socket.async_read_some(asio::buffer(session->buffer.get(), Session::kBufferSize),
                                    [this, session](const asio::error_code& error, std::size_t n) {
                                        if (session->closed) return;
                                        consume(session, session->buffer.get(), n, error);
                                    });
}

void WebDAVServer::Impl::consume(const std::shared_ptr<Session>& session, const std::uint8_t* data, std::size_t n,
                                 const asio::error_code& error) {
    RequestReader::Progress progress = RequestReader::Progress::NeedMore;
    if (n > 0) progress = session->reader.feed(data, n);
    if (!session->headDone && session->reader.headComplete()) {
        session->headDone = true;
        session->headTimer.cancel();
    }
    if (session->reader.takeContinue()) session->enqueue(Piece::text("HTTP/1.1 100 Continue\r\n\r\n"));
    if (progress == RequestReader::Progress::NeedMore && error) progress = session->reader.finish();
    if (session->headDone) {
        // A body that stops arriving is given up on, as a head that does not come is.
        if (progress == RequestReader::Progress::NeedMore) {
            session->headTimer.expires_after(options.bodyStallTimeout);
            session->headTimer.async_wait([session](const asio::error_code& timeout) {
                if (!timeout) session->abort();
            });
        } else {
            session->headTimer.cancel();
        }
    }
    switch (progress) {
        case RequestReader::Progress::NeedMore:
            read(session);
            break;
        case RequestReader::Progress::Ready:
            dispatch(session);
            break;
        case RequestReader::Progress::Reject:
            answerFromIo(session, session->reader.rejectStatus());
            break;
        case RequestReader::Progress::Close:
            session->abort();
            break;
    }
}

void WebDAVServer::Impl::dispatch(const std::shared_ptr<Session>& session) {
    WorkerPool& pool = dispatcher->answersLocally(session->reader.request()) ? *localWorkers : *workers;
    bool keepOpen = session->reader.keepAlive();
    bool headRequest = session->reader.request().method == "HEAD";
    bool queued = pool.tryPost([this, session, keepOpen, headRequest] {
        // Dropped unanswered when the server is going away before a worker got to it.
        if (closing.load()) return;
        Connection connection(session, keepOpen, headRequest);
        std::uint64_t bodySize = 0;
        runCatching("a request", [&] {
            auto request = session->reader.takeRequest();
            bodySize = request.body.size();
            dispatcher->processRequest(connection, std::move(request));
        });
        if (!connection.answered()) connection.sendResponse("500 Internal Server Error");
        connection.finish();
        if (bodySize + connection.bytesBuilt() >= kLargeInMemory) util::releaseFreedMemory();
    });
    if (!queued) {
        busyAnswers.fetch_add(1);
        answerFromIo(session, "503 Service Unavailable", {{"Retry-After", kRetryAfterSeconds}});
    }
}

void WebDAVServer::Impl::shutdown() {
    closing = true;
    if (!ioThreads.empty()) {
        // Every connection is closed on its own strand; requests still arriving are dropped.
        std::vector<std::shared_ptr<Session>> live;
        {
            util::LockGuard lock(sessionsMutex);
            for (auto& [raw, weak] : sessions) {
                if (auto session = weak.lock()) live.push_back(std::move(session));
            }
        }
        std::latch closed(static_cast<std::ptrdiff_t>(live.size()));
        for (auto& session : live) {
            asio::post(session->socket.get_executor(), [session, &closed] {
                session->abort();
                closed.count_down();
            });
        }
        closed.wait();
        live.clear();
    }
    guard.reset();
    io.stop();
    for (auto& thread : ioThreads) thread.join();
    ioThreads.clear();
    // Last: requests running on workers finish (their answers go nowhere); nothing posts to the
    // pool any more, since only the I/O threads do.
    workers.reset();
    localWorkers.reset();
}

WebDAVServer::WebDAVServer(std::uint16_t port, std::shared_ptr<RequestDispatcher> dispatcher, Options options)
    : port_(port), impl_(std::make_unique<Impl>(std::move(dispatcher), std::move(options))) {}

WebDAVServer::~WebDAVServer() {
    stop();
    impl_->shutdown();
}

Status WebDAVServer::listen() {
    if (!impl_->listeners.empty()) return Status::success();
    if (impl_->workers) return Error{"VelmoraServer", 1, "The server was already started."};
    if (!impl_->options.spoolDirectory.empty()) {
        std::error_code ec;
        std::vector<std::filesystem::path> leftovers;
        for (const auto& entry : std::filesystem::directory_iterator(impl_->options.spoolDirectory, ec))
            leftovers.push_back(entry.path());
        for (const auto& path : leftovers) std::filesystem::remove_all(path, ec);
    }
    // The caller says it, with what to do about it (a taken port: which other one to choose).
    auto fail = [](const asio::error_code& error) { return Error{"POSIX", error.value(), error.message()}; };
    auto listenerOn = [this](std::unique_ptr<tcp::acceptor> acceptor) {
        Impl::Listener listener;
        listener.acceptor = std::move(acceptor);
        listener.retry = std::make_unique<asio::steady_timer>(impl_->acceptStrand);
        return listener;
    };
    asio::error_code error;
    auto v4 = std::make_unique<tcp::acceptor>(impl_->io);
    tcp::endpoint v4Endpoint(asio::ip::address_v4::loopback(), port_);
    v4->open(tcp::v4(), error);
    if (!error) v4->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) v4->bind(v4Endpoint, error);
    if (!error) v4->listen(asio::socket_base::max_listen_connections, error);
    if (error) return fail(error);
    std::uint16_t bound = v4->local_endpoint().port();
    impl_->listeners.push_back(listenerOn(std::move(v4)));

    // ::1 on the same port where the machine has IPv6; its absence is no failure.
    auto v6 = std::make_unique<tcp::acceptor>(impl_->io);
    asio::error_code v6Error;
    v6->open(tcp::v6(), v6Error);
    if (!v6Error) v6->set_option(asio::ip::v6_only(true), v6Error);
    if (!v6Error) v6->set_option(tcp::acceptor::reuse_address(true), v6Error);
    if (!v6Error) v6->bind(tcp::endpoint(asio::ip::address_v6::loopback(), bound), v6Error);
    if (!v6Error) v6->listen(asio::socket_base::max_listen_connections, v6Error);
    if (!v6Error) impl_->listeners.push_back(listenerOn(std::move(v6)));
    boundPort_ = bound;
    return Status::success();
}

Status WebDAVServer::start() {
    if (impl_->workers) return Error{"VelmoraServer", 1, "The server was already started."};
    if (Status listening = listen(); !listening.ok()) return listening;
    const std::uint16_t bound = boundPort_.load();

    impl_->workers = std::make_unique<WorkerPool>(impl_->options.workerThreads, impl_->options.maxQueuedRequests);
    impl_->localWorkers = std::make_unique<WorkerPool>(std::max<std::size_t>(1, impl_->options.localWorkerThreads),
                                                       impl_->options.maxQueuedRequests);
    impl_->guard.emplace(impl_->io.get_executor());
    asio::post(impl_->acceptStrand, [impl = impl_.get()] {
        for (auto& listener : impl->listeners) impl->accept(listener);
    });
    for (std::size_t i = 0; i < std::max<std::size_t>(1, impl_->options.ioThreads); ++i)
        impl_->ioThreads.emplace_back([impl = impl_.get()] { impl->runIo(); });
    running_ = true;
    log::line("Velmora WebDAV Server running on 127.0.0.1:" + std::to_string(bound));
    return {};
}

void WebDAVServer::stop() {
    if (!running_.exchange(false)) return;
    impl_->stopped = true;
    std::promise<void> closed;
    asio::post(impl_->acceptStrand, [impl = impl_.get(), &closed] {
        for (auto& listener : impl->listeners) {
            asio::error_code ignored;
            listener.acceptor->close(ignored);
            listener.paused = false;
            listener.retry->cancel();
        }
        closed.set_value();
    });
    closed.get_future().wait();
}

WebDAVServer::Counters WebDAVServer::counters() const {
    Counters counters;
    counters.openConnections = impl_->openConnections.load();
    counters.acceptsAtDescriptorLimit = impl_->acceptsAtLimit.load();
    counters.refusedPeers = impl_->refusedPeers.load();
    counters.busyAnswers = impl_->busyAnswers.load();
    // Read on the owner's thread, which also creates and destroys the pool.
    if (impl_->workers) counters.waitingRequests = impl_->workers->queued() + impl_->localWorkers->queued();
    return counters;
}

}  // namespace velmora::http
