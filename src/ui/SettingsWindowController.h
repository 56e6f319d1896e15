#pragma once

#include <QComboBox>
#include <QLabel>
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
#include "ui/AppearanceManager.h"
#include "ui/DesktopServices.h"
#include "ui/LoginItem.h"
#include "ui/PreferenceStore.h"
#include "ui/SwitchControl.h"

class QActionGroup;

namespace velmora::ui {

enum class TabIdentifier { general, storage, encryption, account };

// The settings window: a fixed-width window with a toolbar of four tabs (General, Storage,
// Encryption, Account), each a column of rounded cards. It shows the stored configuration and
// preferences and carries out what its controls ask for (preferences, open at log-in, freeing the
// disk cache, encryption, the recovery key, the account website, sign-out).
//
// One per process, made by the entry point. Main thread only; the cache size is read and the cache
// emptied on the thread pool, with the result set back on the main thread. Closing the window
// only hides it.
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
        // Rebuilds the status menu (after sign-out).
        std::function<void()> updateMenu;
    };

    // The raw value (toolbar identifier, label and window title) and the content height.
    static QString rawValue(TabIdentifier tab);
    static std::optional<TabIdentifier> tabFromRawValue(const QString& text);
    static int contentHeight(TabIdentifier tab);

    explicit SettingsWindowController(Dependencies dependencies);
    ~SettingsWindowController() override;

    QWidget* window() const { return window_.get(); }
    TabIdentifier currentTab() const { return currentTab_; }
    // The widget holding the current tab's view.
    QWidget* containerView() const { return containerView_; }
    QToolBar* toolbar() const { return toolbar_; }

    // Refreshes the controls, shows the window centred and in front.
    void show();
    // Restyles the window light or dark and rebuilds the current tab.
    void applyTheme(bool dark);
    bool isDark() const { return dark_; }

    // A toolbar click; an identifier that is none of the four tabs is ignored.
    void toolbarTabClicked(const QString& identifier);

    // The controls, created once and placed again by every rebuilt view.
    struct Controls {
        SwitchControl* loginSwitch;
        QComboBox* uploadSpeedPopup;
        QComboBox* themeModePopup;
        QComboBox* driveIconPopup;
        QLabel* searchShortcutLabel;
        SwitchControl* autoUpdateSwitch;
        SwitchControl* sendReportsSwitch;
        QLabel* versionLabel;
        QPushButton* checkUpdatesButton;
        QComboBox* spacePopup;
        QLabel* storageUsingLabel;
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
    };
    const Controls& controls() const { return controls_; }

    void loadConfigValues();
    void updateEncryptionDisplay();
    void updateStorageUsingDisplay();

    // The control actions.
    void loginSwitchChanged();
    void uploadSpeedChanged();
    void themeModeChanged();
    void driveIconChanged();
    void checkUpdatesClicked();
    void autoUpdateToggled();
    void sendReportsToggled();
    void spaceLimitChanged();
    void freeUpSpaceClicked();
    void encryptionSwitchToggled();
    void makeKeyClicked();
    void showKeyClicked();
    void openInBrowserClicked();
    void signOutClicked();
    void loginClicked();

signals:
    // The cache size label was set (tests and screenshots wait for it).
    void storageUsingDisplayed();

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
    void styleControls();
    void refreshToolbarIcons();
    QColor secondaryColor() const;
    QColor labelColor() const;
    // Shows a passphrase once, selectable so it can be copied, with the advice to write it down.
    void presentPassphrase(const QString& title, const std::string& passphrase);
    // A refused change: its one line under `title`.
    void presentRefusal(const QString& title, const std::string& error);

    Dependencies deps_;
    app::EncryptionActions encryption_;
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
