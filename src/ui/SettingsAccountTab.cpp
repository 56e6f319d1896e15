// The Account tab: the signed-in account (its website, sign-out), or for nobody signed in the
// log-in and a bucket of one's own (test and connect).

#include "core/config/EnvironmentSecretOverlay.h"
#include "ui/AccountLinks.h"
#include "ui/SettingsWidgets.h"
#include "ui/SettingsWindowController.h"
#include "ui/StatusMenuModel.h"

namespace velmora::ui {

using namespace settings;

namespace {

#ifdef __APPLE__
// Used in the middle of sentences, hence the lower case; the question below is an alert title and
// is capitalised as one.
constexpr const char* kThisComputer = "this Mac";
constexpr const char* kSignOutQuestion = "Sign Out of This Mac?";
const QString kVolume = "/Volumes/Velmora";
#else
constexpr const char* kThisComputer = "this computer";
constexpr const char* kSignOutQuestion = "Sign Out of This Computer?";
const QString kVolume = "the Velmora drive";
#endif

}  // namespace

// Builds one of three layouts from the configuration. With an email: the account and sign-out
// cards. With one's own bucket: the storage card alone. With neither: the log-in card and the
// storage card. The controls come from controls_ and are placed here, so a layout shows just the
// ones it needs.
QWidget* SettingsWindowController::makeAccountView() {
    auto* view = new QWidget;
    view->setFixedSize(kTabWidth, contentHeight(TabIdentifier::account));
    const Controls& c = controls_;
    // Trimmed first, so an address of nothing but spaces counts as nobody signed in.
    const QString email = QString::fromStdString(deps_.state.config().userEmail).trimmed();
    if (!email.isEmpty()) {
        CardBuilder account(makeCardView(view, 120, 110), 18, labelColor(), secondaryColor());
        c.accountEmailLabel->setText(email);
        account.row("Email", {c.accountEmailLabel});
        account.row("Account, plan and storage", {c.openInBrowserButton});
        account.help("Your plan, sharing, Recently Deleted and account settings are on the Velmora website.", 11);

        CardBuilder signOut(makeCardView(view, 20, 90), 18, labelColor(), secondaryColor());
        signOut.layout->addWidget(c.signOutButton);
        c.signOutButton->show();
        signOut.help(QString("Signing out removes the Velmora drive from %1. Your files stay safe in the cloud.")
                         .arg(kThisComputer),
                     11);
        // Returns before the storage card: a signed-in user gets no bucket form, and
        // fillBucketForm() is not run for this layout.
        return view;
    }

    // A bucket of one's own is set up: no account items (the log-in is for those without one).
    if (StatusMenuModel::accountState(deps_.state.config()) != app::AccountState::ownBucket) {
        CardBuilder none(makeCardView(view, 300, 144), 18, labelColor(), secondaryColor());
        none.layout->setSpacing(8);
        QLabel* heading = makeLabel("No Account Linked", systemFont(15, QFont::Bold));
        heading->setObjectName("noAccountHeading");
        heading->setStyleSheet(none.labelCss);
        none.layout->addWidget(heading);
        QLabel* text = makeLabel(QString("Sign in with your Velmora account in your browser to link %1 and mount your "
                                         "cloud drive.")
                                     .arg(kThisComputer),
                                 systemFont(12));
        text->setWordWrap(true);
        text->setFixedSize(440, 36);
        text->setStyleSheet(none.secondaryCss);
        none.layout->addWidget(text);
        none.layout->addWidget(c.loginButton);
        c.loginButton->show();
        none.stretch();
    }

    CardBuilder storage(makeCardView(view, 20, 262), 18, labelColor(), secondaryColor());
    storage.layout->setSpacing(6);
    storage.title("Storage");
    // Changes the opening words of the help text alone. The form is the same for a first bucket
    // and for changing the one in use.
    const bool ownBucket = StatusMenuModel::accountState(deps_.state.config()) == app::AccountState::ownBucket;
    storage.help(QString(ownBucket ? "Your own bucket" : "Or bring your own bucket") +
                     ": Cloudflare R2 or another S3-compatible service. The secret access key is kept in your "
                     "keyring (or given in VELMORA_SECRET_ACCESS_KEY), never in a file.",
                 10.5);
    storage.row("Account ID or endpoint", {c.endpointField}, 12.5);
    storage.row("Access key ID", {c.accessKeyField}, 12.5);
    storage.row("Secret access key", {c.secretField}, 12.5);
    storage.row("Bucket", {c.bucketField}, 12.5);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(c.testConnectionButton);
    buttons->addWidget(c.connectButton);
    c.testConnectionButton->show();
    c.connectButton->show();
    storage.layout->addLayout(buttons);
    storage.layout->addWidget(c.connectionResultLabel);
    c.connectionResultLabel->show();
    storage.stretch();
    // Runs last, once the fields are in place, so the form opens with the configured values
    // instead of what was typed before.
    fillBucketForm();
    return view;
}

// Loads the form from the configuration. It also serves after a connect attempt, where it wipes
// the typed secret and updates the hint about where the secret is kept.
void SettingsWindowController::fillBucketForm() {
    const config::VelmoraConfig& config = deps_.state.config();
    Controls& c = controls_;
    // One field serves two settings. A custom endpoint wins; the account ID is shown when there is
    // none.
    c.endpointField->setText(QString::fromStdString(config.customEndpoint.empty() ? config.accountId
                                                                                  : config.customEndpoint));
    c.accessKeyField->setText(QString::fromStdString(config.accessKeyId));
    // The stored secret never comes back on screen: an empty field keeps it.
    c.secretField->clear();
    // Where the secret really is: the keyring only when it is there.
    QString where = "Stored in your keyring";
    // The order of the tests matters. An empty secret is handled first, with its own text when the
    // keyring could not be read. Next comes the environment, then the session, and the keyring is
    // named when none of these apply.
    if (config.secretAccessKey.empty()) {
        where = config.secretsUnavailable ? "Secret access key (the keyring could not be read)" : "Secret access key";
    } else if (config::EnvironmentSecretOverlay::environmentSecret(config::kSecretAccessKeyItem)) {
        where = "Given in VELMORA_SECRET_ACCESS_KEY";
    } else if (deps_.state.secretKeptForSession()) {
        where = "Kept for this session only";
    }
    // A placeholder is visible while the field is empty, which is why the field is cleared above.
    c.secretField->setPlaceholderText(where);
    c.bucketField->setText(QString::fromStdString(config.bucketName));
}

// Passes the texts on exactly as typed, with no trimming or checking. An empty secret stands for
// the one already stored.
app::BucketForm SettingsWindowController::bucketForm() const {
    const Controls& c = controls_;
    return {c.endpointField->text().toStdString(), c.accessKeyField->text().toStdString(),
            c.secretField->text().toStdString(), c.bucketField->text().toStdString()};
}

void SettingsWindowController::testConnectionClicked() {
    // Stays disabled until the answer arrives, so a second click cannot start another test whose
    // result would compete for the same label.
    controls_.testConnectionButton->setEnabled(false);
    controls_.connectionResultLabel->setText("Testing the connection...");
    QPointer<SettingsWindowController> self(this);
    actions_.testConnection(bucketForm(), [self](app::ConnectionTestResult result) {
        // The answer may come after this object is gone; the guarded pointer is then null and the
        // result is dropped.
        if (!self) return;
        self->controls_.testConnectionButton->setEnabled(true);
        self->controls_.connectionResultLabel->setText(
            result.success ? QString::fromUtf8("\u2713 Connected: the bucket answered")
                           : QString::fromUtf8("\u2717 ") + QString::fromStdString(result.message));
        // Emitted after the button and label are updated, so a listener finds the final state.
        emit self->connectionTested();
    });
}

// connect() gives two answers. The returned outcome says whether the form was accepted and the
// secret stored; whenStarted later reports how the drive came up. A secret that could not be
// stored leads to a question and perhaps a second attempt, and the result of that attempt goes
// through the same checks below.
void SettingsWindowController::connectClicked() {
    using Kind = app::SettingsActions::ConnectOutcome::Kind;
    QPointer<SettingsWindowController> self(this);
    auto whenStarted = [self] {
        if (!self) return;
        // Read when the callback runs, not when the button was clicked, so the line tells how the
        // drive stands after the start.
        const app::AppState& state = self->deps_.state;
        // A drive that started without reaching the bucket runs, and says it is offline.
        const bool offline = state.statusMessage().rfind("Offline", 0) == 0;
        // Not mounted is tested first, and the last error is preferred over the status message
        // there. A mounted drive whose status begins with "Offline" gets "The drive is running. "
        // followed by that status; otherwise the line says connected.
        QString line = !state.isMounted() ? QString::fromStdString(state.lastError().value_or(state.statusMessage()))
                       : offline          ? QString::fromUtf8("The drive is running. ") +
                                       QString::fromStdString(state.statusMessage())
                                          : QString::fromUtf8("\u2713 Connected: the drive is running");
        if (state.isMounted() && state.secretKeptForSession())
            line += " (the secret access key is kept for this session only)";
        self->controls_.connectionResultLabel->setText(line);
        if (self->deps_.updateMenu) self->deps_.updateMenu();
    };
    // Read once, so the second attempt sends the same values as the first. The fields cannot be
    // read again later, because fillBucketForm() empties the secret.
    const app::BucketForm form = bucketForm();
    auto outcome = actions_.connect(form, whenStarted);
    if (outcome.kind == Kind::secretNotStored) {
        // No secret store: the secret is kept for this run only if the user says so, or given in
        // the environment; it is never said to be stored.
        const int answer = deps_.alerts.present(
            {Alert::Style::warning,
             "The Secret Access Key Was Not Stored",
             QString("No secret store (Secret Service) could keep it on this computer: the keyring is locked, or "
                     "none runs on this desktop.\n\nVelmora can keep it for this session only: after a restart the "
                     "drive is not set up until you enter it again. To have it at every start, give it in the "
                     "environment Velmora starts with, for example as this line in "
                     "~/.config/environment.d/velmora.conf:\n\n%1")
                 .arg(app::SettingsActions::kEnvironmentLine),
             {"Keep for This Session", "Cancel"},
             /*selectableText=*/true});
        // 0 is the first button, "Keep for This Session". Other answers leave the outcome as it
        // was, so the next test catches both a refusal by the user and a second attempt that
        // failed the same way.
        if (answer == 0) outcome = actions_.connect(form, whenStarted, /*keepForSession=*/true);
        if (outcome.kind == Kind::secretNotStored) {
            fillBucketForm();
            controls_.connectionResultLabel->setText(
                QString::fromUtf8("\u2717 ") + QString::fromStdString(outcome.line) + ": give it as " +
                app::SettingsActions::kEnvironmentLine + ", or connect again and keep it for this session");
            if (deps_.updateMenu) deps_.updateMenu();
            return;
        }
    }
    // The fields are left as typed here, secret included, so the user can correct one value and
    // connect again.
    if (outcome.kind == Kind::refused) {
        controls_.connectionResultLabel->setText(QString::fromUtf8("\u2717 ") + QString::fromStdString(outcome.line));
        return;
    }
    fillBucketForm();
    // Written after connect() returns and stays until whenStarted replaces it. A result set before
    // this line would be overwritten.
    controls_.connectionResultLabel->setText("Connecting...");
    if (deps_.updateMenu) deps_.updateMenu();
}

void SettingsWindowController::openInBrowserClicked() {
    const QString email = QString::fromStdString(deps_.state.config().userEmail);
    // Without a valid address nothing is opened and no message appears. The same holds for the
    // log-in below.
    if (auto url = AccountLinks::validUrl(AccountLinks::dashboardUrl(email))) deps_.urls.open(*url);
}

void SettingsWindowController::loginClicked() {
    if (auto url = AccountLinks::validUrl(AccountLinks::loginUrl())) deps_.urls.open(*url);
}

// Asks first, then leaves the work to signOut(). Its callback gets a text when signing out was
// refused and nothing when it succeeded.
void SettingsWindowController::signOutClicked() {
    const int answer = deps_.alerts.present(
        {Alert::Style::critical, kSignOutQuestion,
         "Signing out will safely unmount " + kVolume +
             " and clear session credentials from this machine. Your files in your dedicated Cloudflare R2 bucket "
             "are preserved. Saves not yet uploaded stay on this computer and are uploaded when you connect this "
             "bucket again.",
         {"Sign Out", "Cancel"}});
    // The answer is the index in the button list, so "Sign Out" must stay first.
    if (answer != 0) return;
    QPointer<SettingsWindowController> self(this);
    actions_.signOut([self](std::optional<std::string> refused) {
        if (!self) return;
        // A refusal ends here with the window still open and the menu untouched.
        if (refused) {
            self->presentRefusal("Not Signed Out", *refused);
            return;
        }
        // The window closes and the menu is updated before the last alert, so neither shows the
        // old account while the alert is up.
        self->window_->close();
        if (self->deps_.updateMenu) self->deps_.updateMenu();
        self->deps_.alerts.present({Alert::Style::warning, "Signed Out",
                                    QString("You have signed out of Velmora on %1.").arg(kThisComputer), {}});
    });
}

}  // namespace velmora::ui
