/*
 * Serves one-line requests on a local socket from the Qt event loop. The listening socket's
 * notifier leads to accept(), each connection's notifier to readFrom(), and a reply goes out
 * through answer(), which then closes the connection, so one connection carries one request.
 * Callbacks hold just the descriptor and look the client up in clients_, where a missing entry
 * means it was already dropped. listen() has to succeed before anything is served.
 */
#include "ui/InstanceServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>
#include <QTimer>
#include <cerrno>

#include "app/InstanceChannel.h"

namespace velmora::ui {

struct InstanceServer::Client {
    std::unique_ptr<QSocketNotifier> readable;
    QTimer expiry;
    std::string received;
    bool answered = false;  // a request is being handled: nothing more is read
};

InstanceServer::InstanceServer(std::filesystem::path path, Handlers handlers)
    : path_(std::move(path)), handlers_(std::move(handlers)) {}

InstanceServer::~InstanceServer() {
    for (auto& [fd, client] : clients_) ::close(fd);
    clients_.clear();
    listening_.reset();
    // The path is unlinked only if listen() succeeded; otherwise the file there is left alone.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
}

bool InstanceServer::listen() {
    listenFd_ = app::InstanceChannel::listen(path_);
    if (listenFd_ < 0) return false;
    listening_ = std::make_unique<QSocketNotifier>(listenFd_, QSocketNotifier::Read);
    connect(listening_.get(), &QSocketNotifier::activated, this, [this] { accept(); });
    return true;
}

void InstanceServer::accept() {
    for (;;) {
        // Non-blocking, so that a later recv on the main thread cannot stall the event loop;
        // close-on-exec keeps the descriptor out of programs started from here.
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;  // EAGAIN: nothing more waits (or a failure of that one connection)
        if (!app::InstanceChannel::peerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(client->readable.get(), &QSocketNotifier::activated, this, [this, fd] { readFrom(fd); });
        client->expiry.setSingleShot(true);
        connect(&client->expiry, &QTimer::timeout, this, [this, fd] {
            auto found = clients_.find(fd);
            // An answered client outlives the 5 seconds, because a stop may report back later than
            // that.
            if (found != clients_.end() && !found->second->answered) drop(fd);
        });
        client->expiry.start(5000);
        clients_.emplace(fd, std::move(client));
    }
}

void InstanceServer::readFrom(int fd) {
    auto found = clients_.find(fd);
    if (found == clients_.end()) return;
    Client& client = *found->second;
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) return drop(fd);
    client.received.append(buffer, static_cast<std::size_t>(got));
    const auto end = client.received.find('\n');
    if (end == std::string::npos) {
        // A request may arrive in pieces: 256 bytes without a line break keep waiting, 257 end the
        // connection.
        if (client.received.size() > 256) drop(fd);
        return;
    }
    const std::string request = client.received.substr(0, end);
    client.answered = true;
    // With reading off, a hang-up or further input cannot drop the client while its stop is still
    // running.
    client.readable->setEnabled(false);
    if (request == app::InstanceChannel::kShow) {
        if (handlers_.show) handlers_.show();
        answer(fd, app::InstanceChannel::kShown);
    } else if (request == app::InstanceChannel::kStop && handlers_.stop) {
        // The stop may finish after this server is destroyed; its reply is then discarded.
        QPointer<InstanceServer> self(this);
        handlers_.stop([self, fd](std::string line) {
            if (self) self->answer(fd, line);
        });
    } else {
        drop(fd);
    }
}

void InstanceServer::answer(int fd, const std::string& line) {
    if (!clients_.count(fd)) return;
    const std::string text = line + "\n";
    // A line this short goes into the socket's buffer at once; a client that left loses it.
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    drop(fd);
}

void InstanceServer::drop(int fd) {
    auto found = clients_.find(fd);
    if (found == clients_.end()) return;
    found->second->readable->setEnabled(false);
    // The notifier and timer go later: this may run inside their own signal.
    std::shared_ptr<Client> gone(found->second.release());
    clients_.erase(found);
    ::close(fd);
    // The empty lambda holds the last reference, so the client is destroyed once the event loop
    // has run it.
    QTimer::singleShot(0, [gone] {});
}

}  // namespace velmora::ui
