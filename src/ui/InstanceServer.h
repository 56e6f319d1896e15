#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velmora::ui {

// The tray's end of app::InstanceChannel: listens on its socket and answers each request with
// the handlers, on the main thread. Connections of other users are closed unanswered; one that
// sends no whole line within 5 seconds is closed too. Removes its socket when destroyed.
//
// Main thread only.
class InstanceServer final : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        // Brings the window forward.
        std::function<void()> show;
        // Stops the drive and calls `answer` with the reply line (app::InstanceChannel::kStopped
        // with the saves kept, or kElsewhere), at once or later.
        std::function<void(std::function<void(std::string)> answer)> stop;
    };

    InstanceServer(std::filesystem::path path, Handlers handlers);
    ~InstanceServer() override;
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // False when the socket could not be made (other starts then find no tray to talk to).
    bool listen();

private:
    struct Client;
    void accept();
    void readFrom(int fd);
    void answer(int fd, const std::string& line);
    void drop(int fd);

    std::filesystem::path path_;
    Handlers handlers_;
    int listenFd_ = -1;
    std::unique_ptr<QSocketNotifier> listening_;
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace velmora::ui
