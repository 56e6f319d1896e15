/*
 * Asks the account service for pending pairing requests on a timer, shows the first one in a
 * fixed-size window and posts the user's answer. A tick runs the HTTP call on a worker and comes
 * back to the main thread to fill the window. Either button closes the window and sends the
 * answer; after "Allow" the path goes on to linking an account, starting the drive or simply
 * ending. isShowing_ ties these together: it holds back new polls while a request is on screen and
 * has to be cleared whenever the window closes.
 */
#include "ui/DevicePairingWindowController.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

#include "core/util/Log.h"
#include "ui/AccountLinks.h"
#include "ui/Background.h"
#include "ui/SymbolIcons.h"
#include "ui/WindowPresentation.h"

namespace velmora::ui {
namespace {

// Both sides of the window in pixels, and the height from which place() flips its frames.
constexpr int kSize = 380;

// Takes the size in pixels at 96 per inch and converts it to points: 18 becomes 13.5.
QFont font(double size, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    f.setPointSizeF(size * 72.0 / 96.0);
    f.setWeight(weight);
    return f;
}

// Frames count from the bottom-left corner of the content.
void place(QWidget* widget, int x, int y, int w, int h, int parentHeight = kSize) {
    // Qt counts y from the top, so the frame is flipped: the title at y 242 with height 26 lands
    // at 380 - 242 - 26 = 112. Widgets inside another container must pass that container's height
    // instead.
    widget->setGeometry(x, parentHeight - y - h, w, h);
}

}  // namespace

DevicePairingWindowController::DevicePairingWindowController(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
    // Without a parent the window belongs to the unique_ptr alone; the labels and buttons are its
    // Qt children and go with it.
    window_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                     Qt::WindowStaysOnTopHint);
    window_->setObjectName("VelmoraPairingWindow");
    window_->setWindowTitle("Allow Device");
    window_->setFixedSize(kSize, kSize);
    window_->setAutoFillBackground(true);
    // The window is a plain QWidget, so its close event can only be seen here through a filter.
    window_->installEventFilter(this);
    setupUI();
    // The timer is set up but not started; polling begins with startPolling().
    pollTimer_.setSingleShot(false);
    connect(&pollTimer_, &QTimer::timeout, this, [this] { checkForPendingRequests(); });
}

DevicePairingWindowController::~DevicePairingWindowController() = default;

bool DevicePairingWindowController::eventFilter(QObject* watched, QEvent* event) {
    // Closed with the title bar's control: the request stays pending at the service and the
    // poller, free again, shows it anew.
    if (watched == window_.get() && event->type() == QEvent::Close) isShowing_ = false;
    // The base class answers false, which lets the close go ahead. Closing only hides the window,
    // so the same one serves the next request.
    return QObject::eventFilter(watched, event);
}

// Builds the widgets with placeholder texts. Colours and the icon's picture are left to
// applyTheme(), and presentRequest() replaces the code and device texts.
void DevicePairingWindowController::setupUI() {
    QWidget* content = window_.get();
    auto label = [&](const QString& text, const QFont& f) {
        auto* l = new QLabel(text, content);
        l->setFont(f);
        l->setAlignment(Qt::AlignCenter);
        return l;
    };
    iconContainerView_ = new QWidget(content);
    place(iconContainerView_, 158, 280, 64, 64);
    iconImageView_ = new QLabel(iconContainerView_);
    place(iconImageView_, 14, 14, 36, 36, 64);
    iconImageView_->setAccessibleName("Security");

    titleLabel_ = label("Allow this device?", font(18, QFont::Bold));
    place(titleLabel_, 20, 242, 340, 26);
    subtitleLabel_ = label(PairingMessages::kDefaultDeviceInfo, font(12.5));
    place(subtitleLabel_, 20, 220, 340, 18);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(36 * 72.0 / 96.0);
    mono.setBold(true);
    codeLabel_ = label("--- ---", mono);
    codeLabel_->setObjectName("codeLabel");
    place(codeLabel_, 20, 160, 340, 46);
    promptLabel_ = label("Do these numbers match the ones on that device?", font(12));
    place(promptLabel_, 20, 130, 340, 18);
    warningLabel_ = label("It will be able to open all your encrypted files.", font(11));
    place(warningLabel_, 20, 95, 340, 18);

    denyButton_ = new QPushButton("Don't Allow", content);
    denyButton_->setFont(font(13, QFont::Medium));
    place(denyButton_, 32, 34, 150, 36);
    allowButton_ = new QPushButton("Allow", content);
    allowButton_->setFont(font(13, QFont::Bold));
    allowButton_->setDefault(true);
    // The buttons mirror each other: 32 margin, 150 button, 16 gap, 150 button, 32 margin make
    // 380.
    place(allowButton_, 198, 34, 150, 36);
    connect(denyButton_, &QPushButton::clicked, this, [this] { denyClicked(); });
    connect(allowButton_, &QPushButton::clicked, this, [this] { allowClicked(); });
}

void DevicePairingWindowController::applyTheme(bool dark) {
    dark_ = dark;
    QPalette palette = window_->palette();
    // The palette colour shows because the constructor turned on autoFillBackground.
    palette.setColor(QPalette::Window, dark ? QColor::fromRgbF(0.13f, 0.13f, 0.14f) : QColor::fromRgbF(0.96f, 0.96f, 0.97f));
    window_->setPalette(palette);
    iconContainerView_->setStyleSheet(QString("background-color: %1; border-radius: 14px;")
                                          .arg(dark ? "rgba(255,255,255,20)" : "rgba(0,0,0,15)"));
    // A style sheet without a selector also reaches child widgets; without this line the icon
    // would paint the container's translucent background a second time.
    iconImageView_->setStyleSheet("background: transparent;");
    iconImageView_->setPixmap(SymbolIcons::pixmap("lock.shield.fill", 36, dark ? Qt::white : Qt::black));
    // The last number is opacity out of 255: 217 is about 85%, 153 is 60% and 77 about 30%, from
    // the main text down to the faintest.
    const QString label = dark ? "rgba(255,255,255,217)" : "rgba(0,0,0,217)";
    const QString secondary = dark ? "rgba(235,235,245,153)" : "rgba(60,60,67,153)";
    const QString tertiary = dark ? "rgba(235,235,245,77)" : "rgba(60,60,67,77)";
    titleLabel_->setStyleSheet("color:" + label);
    codeLabel_->setStyleSheet("color:" + label);
    subtitleLabel_->setStyleSheet("color:" + secondary);
    promptLabel_->setStyleSheet("color:" + secondary);
    warningLabel_->setStyleSheet("color:" + tertiary);
}

void DevicePairingWindowController::startPolling(std::chrono::milliseconds interval) {
    pollTimer_.stop();
    pollTimer_.setInterval(static_cast<int>(interval.count()));
    pollTimer_.start();
}

// Stops further ticks only; a poll already under way still reports back and can open the window.
void DevicePairingWindowController::stopPolling() { pollTimer_.stop(); }

// A poll that finds nothing or fails leaves no trace, and the next tick simply tries again. The
// address is captured with the request, so a reply that names no address falls back to the one
// asked about, even if the configuration has changed since.
void DevicePairingWindowController::checkForPendingRequests() {
    if (isShowing_) return;
    const QString email = QString::fromStdString(deps_.state.config().userEmail);
    auto url = AccountLinks::validUrl(AccountLinks::pendingRequestsUrl(deps_.functionsBaseUrl(), email));
    if (!url) return;
    // The worker gets the transport by reference and the request by copy, so it never touches the
    // controller's main-thread state. The transport must outlive the job.
    net::SimpleHttpTransport& http = deps_.http;
    net::SimpleHttpRequest request;
    request.method = "GET";
    request.url = url->toString(QUrl::FullyEncoded).toStdString();
    // Transport errors count as nothing pending; the HTTP status is not examined.
    offMainThread<std::optional<QByteArray>>(
        this,
        [&http, request]() -> std::optional<QByteArray> {
            auto response = http.send(request);
            if (!response.ok()) return std::nullopt;
            return QByteArray::fromStdString(response.value().body);
        },
        [this, email](std::optional<QByteArray> body) {
            if (!body) return;
            auto pending = PairingMessages::firstPendingRequest(*body, email);
            if (!pending) return;
            presentRequest(pending->id, pending->code, pending->deviceInfo, pending->userEmail);
        });
}

void DevicePairingWindowController::presentRequest(const QString& id, const QString& code, const QString& deviceInfo,
                                                   const QString& userEmail) {
    // The id and address stay set after the window closes; isShowing_ alone tells whether a
    // request is on screen.
    currentRequestId_ = id;
    currentEmail_ = userEmail;
    codeLabel_->setText(code);
    subtitleLabel_->setText(deviceInfo.isEmpty() ? QString(PairingMessages::kDefaultDeviceInfo) : deviceInfo);
    isShowing_ = true;
    presentCentred(*window_);
}

// Posts the answer on a worker, then runs `then` on the main thread. When no valid URL can be
// built, `then` is dropped and answerFinished is emitted at once, so an "Allow" links nothing in
// that case.
void DevicePairingWindowController::sendRespond(QByteArray body, std::function<void()> then) {
    auto url = AccountLinks::validUrl(AccountLinks::respondUrl(deps_.functionsBaseUrl()));
    if (!url) {
        emit answerFinished();
        return;
    }
    net::SimpleHttpRequest request;
    request.method = "POST";
    request.url = url->toString(QUrl::FullyEncoded).toStdString();
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.toStdString();
    request.timeout = std::chrono::milliseconds(60'000);
    net::SimpleHttpTransport& http = deps_.http;
    // The answer's outcome is not examined: whatever happened, the next step follows.
    offMainThread<bool>(
        this,
        [&http, request] {
            (void)http.send(request);
            // The value means nothing; it only gives the job a result to hand back.
            return true;
        },
        [then = std::move(then)](bool) { then(); });
}

void DevicePairingWindowController::allowClicked() {
    if (currentRequestId_.isEmpty()) {
        window_->close();
        isShowing_ = false;
        return;
    }
    // Everything the answer needs is copied before the window closes: from then on polling may
    // present another request and overwrite the current id and address while this answer is still
    // being sent.
    const QString id = currentRequestId_;
    const config::VelmoraConfig& live = deps_.state.config();
    const QString passphrase = QString::fromStdString(live.encryptionPassphrase);
    QStringList previous;
    for (const std::string& earlier : live.previousEncryptionPassphrases) previous << QString::fromStdString(earlier);
    const QString email = currentEmail_;
    window_->close();
    isShowing_ = false;
    sendRespond(PairingMessages::allowBody(id, passphrase, previous), [this, email] {
        // A request with an address links this computer to it, and linkAccount() then reports the
        // end. Without one, an already configured drive is started; otherwise there is nothing
        // left to do.
        if (!email.isEmpty()) {
            linkAccount(email);
            return;
        }
        if (deps_.state.config().isConfigured()) {
            // The drive may finish starting after the controller is gone; the QPointer is null by
            // then and the callback returns.
            QPointer<DevicePairingWindowController> self(this);
            deps_.state.startDrive([self] {
                if (!self) return;
                if (self->deps_.updateMenu) self->deps_.updateMenu();
                emit self->answerFinished();
            });
            return;
        }
        emit answerFinished();
    });
}

// Changes the live configuration in two steps: the address first, then the bucket and user id once
// provisioning has returned them. Each way out emits answerFinished, the successful one only after
// startDrive() calls back.
void DevicePairingWindowController::linkAccount(const QString& email) {
    config::VelmoraConfig live = deps_.state.config();
    live.userEmail = email.toStdString();
    // Not saved until provisioning succeeded.
    if (Status accepted = deps_.state.setConfig(live); !accepted.ok()) {
        log::line("Could not link the account: " + accepted.error().description);
        emit answerFinished();
        return;
    }
    // Copied so that the worker does not reach into deps_ from another thread.
    Provisioner provision = deps_.provisionUserBucket;
    const std::string address = email.toStdString();
    offMainThread<Result<config::ProvisionedBucket>>(
        this, [provision, address] { return provision(address, ""); },
        [this](Result<config::ProvisionedBucket> result) {
            if (!result.ok()) {
                log::line("Error auto-provisioning bucket: " + result.error().description);
                emit answerFinished();
                return;
            }
            // Read again instead of reusing the earlier copy, which would undo settings changed
            // while provisioning ran.
            config::VelmoraConfig linked = deps_.state.config();
            linked.bucketName = result.value().bucketName;
            linked.userId = result.value().userId;
            // A refused change (lastError says why) is neither saved nor started.
            if (Status applied = deps_.state.setConfig(linked); !applied.ok()) {
                log::line("Could not link the account: " + applied.error().description);
                emit answerFinished();
                return;
            }
            // Saved only after the state accepted it, and before the drive starts.
            deps_.configStore.save(linked);
            QPointer<DevicePairingWindowController> self(this);
            deps_.state.startDrive([self] {
                if (!self) return;
                if (self->deps_.updateMenu) self->deps_.updateMenu();
                emit self->answerFinished();
            });
        });
}

// Needs only the id: a refusal never links an account or starts the drive.
void DevicePairingWindowController::denyClicked() {
    const QString id = currentRequestId_;
    window_->close();
    isShowing_ = false;
    sendRespond(PairingMessages::denyBody(id), [this] { emit answerFinished(); });
}

}  // namespace velmora::ui
