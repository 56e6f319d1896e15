#pragma once

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QToolBar>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/AppState.h"
#include "app/ConfigStore.h"
#include "app/EncryptionActions.h"
#include "app/SettingsActions.h"
#include "app/process/ProcessRunner.h"
#include "ui/AppearanceManager.h"
#include "ui/DesktopServices.h"
#include "ui/LoginItem.h"
#include "ui/PreferenceStore.h"
#include "ui/SwitchControl.h"

class QActionGroup;

namespace velmora::ui {

enum class TabIdentifier { general, storage, encryption, account };

// The settings window "Velmora Settings": a fixed-width window with a toolbar of four tabs
// (General, Storage, Encryption, Account), each a column of rounded cards. It shows the stored
// configuration and carries out what its controls ask for through app::SettingsActions: settings
// written to config.json (upload speed, drive icon, space for recent files, the ~/Velmora link,
// error reports), open at log-in, freeing the disk cache, encryption, the recovery key, a bucket
// of one's own (test and connect), the account website and sign-out. The theme is this window's
// own preference.
//
// One per process, made by the entry point. Main thread only; the cache, the connection test and
// the package manager are asked off the main thread (offMainThread), with the result set back on
// the main thread. Closing the window only hides it. The controller is split by tab: the tab
// files SettingsGeneralTab.cpp, SettingsStorageTab.cpp, SettingsEncryptionTab.cpp and
// SettingsAccountTab.cpp build each tab's view and hold its actions.
class SettingsWindowController final : public QObject {
    Q_OBJECT
public:
    // Everything borrowed must outlive the controller.
    struct Dependencies {
        app::AppState& state;
        app::ConfigStore& configStore;
        PreferenceStore& preferences;
        AppearanceManager& appearance;
        AlertPresenter& alerts;
        UrlOpener& urls;
        LoginItem loginItem;
        // Rebuilds the status menu (after sign-out or connect).
        std::function<void()> updateMenu;
        // Asks the package manager about updates; none: the update check says so.
        process::ProcessRunner* runner = nullptr;
    };

    // The raw value (toolbar identifier, label and window title) and the content height.
    static QString rawValue(TabIdentifier tab);
    static std::optional<TabIdentifier> tabFromRawValue(const QString& text);
    // The window title, whatever the tab.
    static constexpr const char* kWindowTitle = "Velmora Settings";
    // The content height of a tab as it shows now (the Account tab is taller without an account:
    // it holds the bucket form).
    int contentHeight(TabIdentifier tab) const;

    explicit SettingsWindowController(Dependencies dependencies);
    ~SettingsWindowController() override;

    QWidget* window() const { return window_.get(); }
    TabIdentifier currentTab() const { return currentTab_; }
    // The widget holding the current tab's view.
    QWidget* containerView() const { return containerView_; }
    QToolBar* toolbar() const { return toolbar_; }

    // Refreshes the controls, shows the window centred and in front.
    void show();
    // The same, on the Account tab: the bucket form (or the account), for a drive not set up.
    void showBucketForm();
    // Restyles the window light or dark and rebuilds the current tab.
    void applyTheme(bool dark);
    bool isDark() const { return dark_; }

    // A toolbar click; an identifier that is none of the four tabs is ignored.
    void toolbarTabClicked(const QString& identifier);

    // The controls, created once and placed again by every rebuilt view.
    struct Controls {
        SwitchControl* loginSwitch;
        QComboBox* uploadSpeedPopup;
        QDoubleSpinBox* uploadRateField;  // MB/s; shown for "Limited"
        QComboBox* themeModePopup;
        QComboBox* driveIconPopup;
        SwitchControl* homeLinkSwitch;
        QLabel* searchShortcutLabel;  // macOS only (the shortcut is registered there); null elsewhere
        QWidget* autoUpdateRow;       // shown only where the package manager updates by itself
        SwitchControl* autoUpdateSwitch;
        SwitchControl* sendReportsSwitch;
        QLabel* versionLabel;
        QPushButton* checkUpdatesButton;
        QComboBox* spacePopup;
        QDoubleSpinBox* spaceCustomField;  // GB; shown for "Custom..."
        QLabel* storageUsingLabel;
        QLabel* safetyNetLabel;  // what Recently Deleted holds in the bucket
        QPushButton* freeUpSpaceButton;
        SwitchControl* encryptionSwitch;
        QLabel* e2eeStatusValueLabel;
        QLabel* e2eeStatusIcon;
        QLabel* recoveryStatusIcon;
        QLabel* recoveryStatusValueLabel;
        QPushButton* showKeyButton;
        QPushButton* makeKeyButton;
        QLabel* accountEmailLabel;
        QPushButton* openInBrowserButton;
        QPushButton* signOutButton;
        QPushButton* loginButton;
        // The bucket form (Account tab, without an account).
        QLineEdit* endpointField;
        QLineEdit* accessKeyField;
        QLineEdit* secretField;
        QLineEdit* bucketField;
        QPushButton* testConnectionButton;
        QPushButton* connectButton;
        QLabel* connectionResultLabel;
    };
    const Controls& controls() const { return controls_; }

    void loadConfigValues();
    void updateEncryptionDisplay();
    void updateStorageUsingDisplay();

    // The control actions.
    void loginSwitchChanged();
    void uploadSpeedChanged();
    void uploadRateChanged();
    void themeModeChanged();
    void driveIconChanged();
    void homeLinkToggled();
    void checkUpdatesClicked();
    void sendReportsToggled();
    void spaceLimitChanged();
    void spaceCustomChanged();
    void freeUpSpaceClicked();
    void encryptionSwitchToggled();
    void makeKeyClicked();
    void showKeyClicked();
    void openInBrowserClicked();
    void signOutClicked();
    void loginClicked();
    void testConnectionClicked();
    void connectClicked();

    // The space-for-recent-files choices: the popup's items and their sizes (0 is Automatic;
    // "Custom..." is not among them).
    static std::optional<std::uint64_t> spaceLimitBytes(const QString& title);

signals:
    // The cache size label was set (tests and screenshots wait for it).
    void storageUsingDisplayed();
    // The connection test's outcome is on screen.
    void connectionTested();
    // The update check's answer was shown.
    void updatesChecked();

private:
    void createControls();
    void setupToolbar();
    void switchToTab(TabIdentifier tab);
    QWidget* getOrCreateTabView(TabIdentifier tab);
    QWidget* makeGeneralView();
    QWidget* makeStorageView();
    QWidget* makeEncryptionView();
    QWidget* makeAccountView();
    QWidget* makeCardView(QWidget* tabView, int y, int height);
    // Moves the shared controls out of `view` and deletes it.
    void retireView(QWidget* view);
    void fillPreferenceControls();
    void fillConfigControls();
    void fillBucketForm();
    app::BucketForm bucketForm() const;
    // A setting written to config.json; a refusal is shown under `title`.
    void changeSetting(const QString& title, const std::function<void(config::VelmoraConfig&)>& edit);
    void refreshAutoUpdateRow();
    void styleControls();
    void refreshToolbarIcons();
    QColor secondaryColor() const;
    QColor labelColor() const;
    // Shows a passphrase once, selectable so it can be copied, with the advice to write it down.
    void presentPassphrase(const QString& title, const std::string& passphrase);
    // A refused change: its one line under `title`.
    void presentRefusal(const QString& title, const std::string& error);

    Dependencies deps_;
    app::SettingsActions actions_;
    bool dark_ = true;
    TabIdentifier currentTab_ = TabIdentifier::general;
    std::unique_ptr<QWidget> window_;
    QWidget* contentView_ = nullptr;
    QWidget* containerView_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QActionGroup* tabActions_ = nullptr;
    // Holds the shared controls while no view shows them.
    QWidget* parking_ = nullptr;
    std::map<TabIdentifier, QPointer<QWidget>> tabViews_;
    Controls controls_{};
};

}  // namespace velmora::ui
