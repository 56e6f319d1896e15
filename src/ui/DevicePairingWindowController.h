#pragma once

#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "core/net/SimpleHttpClient.h"
#include "ui/PairingMessages.h"

namespace velmora::ui {

// Device pairing: polls the account service every 3 seconds for pairing requests from the user's
// other devices, shows the first one's confirmation code in a small floating window, and answers
// it. "Allow" hands the encryption passphrase to that device through the service and, when the
// request names an e-mail address, links this computer to that account (provisioning its bucket
// and starting the drive); "Don't Allow" rejects it.
//
// One per process, made by the entry point. All state lives on the main thread; the HTTP calls
// and provisioning run on the thread pool and report back to the main thread. No poll reaches the
// service while a request is on screen. The entry point decides when it polls (AccountPolling).
class DevicePairingWindowController final : public QObject {
    Q_OBJECT
public:
    using Provisioner =
        std::function<Result<config::ProvisionedBucket>(const std::string& email, const std::string& displayName)>;

    struct Dependencies {
        app::AppState& state;
        app::ConfigStore& configStore;
        // Thread-safe; borrowed.
        net::SimpleHttpTransport& http;
        // Any thread.
        Provisioner provisionUserBucket;
        // The account service's functions base URL (read at each call).
        std::function<QString()> functionsBaseUrl;
        std::function<void()> updateMenu;
    };

    explicit DevicePairingWindowController(Dependencies dependencies);
    ~DevicePairingWindowController() override;

    QWidget* window() const { return window_.get(); }

    // (Re)starts the poller: the first poll `interval` after the call, then every `interval`.
    void startPolling(std::chrono::milliseconds interval = std::chrono::milliseconds(3000));
    void stopPolling();
    bool isPolling() const { return pollTimer_.isActive(); }
    // One poll (does nothing while a request is shown).
    void checkForPendingRequests();
    void presentRequest(const QString& id, const QString& code, const QString& deviceInfo, const QString& userEmail);
    void allowClicked();
    void denyClicked();
    void applyTheme(bool dark);

    bool isShowing() const { return isShowing_; }
    QString currentRequestId() const { return currentRequestId_; }
    QString currentEmail() const { return currentEmail_; }
    QLabel* codeLabel() const { return codeLabel_; }
    QLabel* subtitleLabel() const { return subtitleLabel_; }
    QPushButton* allowButton() const { return allowButton_; }
    QPushButton* denyButton() const { return denyButton_; }

signals:
    // The answer job of "Allow" or "Don't Allow" has ended (linking included).
    void answerFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupUI();
    void sendRespond(QByteArray body, std::function<void()> then);
    void linkAccount(const QString& email);

    Dependencies deps_;
    std::unique_ptr<QWidget> window_;
    QLabel* titleLabel_ = nullptr;
    QLabel* subtitleLabel_ = nullptr;
    QLabel* codeLabel_ = nullptr;
    QLabel* promptLabel_ = nullptr;
    QLabel* warningLabel_ = nullptr;
    QPushButton* denyButton_ = nullptr;
    QPushButton* allowButton_ = nullptr;
    QWidget* iconContainerView_ = nullptr;
    QLabel* iconImageView_ = nullptr;
    QString currentRequestId_;
    bool isShowing_ = false;
    QString currentEmail_;
    QTimer pollTimer_;
    bool dark_ = true;
};

}  // namespace velmora::ui
