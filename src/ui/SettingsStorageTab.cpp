// The Storage tab: the space recent files may take on this computer, what they take now, and
// removing them.

#include <cmath>

#include "core/cache/FileCache.h"
#include "app/ActivityText.h"
#include "app/SizeText.h"
#include "ui/Background.h"
#include "ui/CardView.h"
#include "ui/SettingsWidgets.h"
#include "ui/SettingsWindowController.h"

namespace velmora::ui {

using namespace settings;

namespace {

#ifdef __APPLE__
// Stands alone as a card title, hence the capitals, unlike the constant of the same name in the
// Account tab.
constexpr const char* kThisComputer = "This Mac";
constexpr const char* kStorageNote =
    "Files in Velmora take no space on this Mac. To open them instantly, Velmora keeps the parts you used "
    "recently, up to the size you choose. It always gives space back when your Mac runs low.";
constexpr const char* kRemoveQuestion = "Remove Recent Files from this Mac?";
#else
constexpr const char* kThisComputer = "This Computer";
constexpr const char* kStorageNote =
    "Files in Velmora take no space on this computer. To open them instantly, Velmora keeps the parts you used "
    "recently, up to the size you choose. It always gives space back when your computer runs low.";
constexpr const char* kRemoveQuestion = "Remove Recent Files from this Computer?";
#endif

}  // namespace

// Turns a popup title into bytes, where 0 means Automatic and no value means that the title names
// no fixed size, as with "Custom...". Sizes are decimal: "2 GB" is 2,000,000,000 bytes. The titles
// are compared exactly, so they must stay the same as in Preferences::spaceLimits().
std::optional<std::uint64_t> SettingsWindowController::spaceLimitBytes(const QString& title) {
    if (title == "Automatic") return 0;
    if (title == "2 GB") return 2'000'000'000ULL;
    if (title == "5 GB") return 5'000'000'000ULL;
    if (title == "10 GB") return 10'000'000'000ULL;
    return std::nullopt;
}

QWidget* SettingsWindowController::makeStorageView() {
    auto* view = new QWidget;
    view->setFixedSize(kTabWidth, contentHeight(TabIdentifier::storage));
    const Controls& c = controls_;
    CardBuilder card(makeCardView(view, 150, 210), 18, labelColor(), secondaryColor());
    card.layout->setSpacing(10);
    card.title(kThisComputer);
    card.row("Space for recent files", {c.spaceCustomField, c.spacePopup});
    card.row("Using now", {c.storageUsingLabel});
    card.row("Free up space", {c.freeUpSpaceButton});
    // The stretch takes up the spare height, which pushes the help text to the bottom of the card.
    card.stretch();
    card.help(kStorageNote, 11);

    CardBuilder bucket(makeCardView(view, 30, 100), 18, labelColor(), secondaryColor());
    bucket.layout->setSpacing(8);
    bucket.title("In the Bucket");
    bucket.row("Recently Deleted", {c.safetyNetLabel});
    bucket.stretch();
    bucket.help("Deleted files and replaced versions, kept for every device (Recently Deleted... in the menu).", 11);
    return view;
}

void SettingsWindowController::spaceLimitChanged() {
    const auto bytes = spaceLimitBytes(controls_.spacePopup->currentText());
    // Choosing the custom item saves nothing yet. The test is for a missing value and not for 0,
    // because 0 is the valid answer for Automatic.
    if (!bytes) {
        // Custom: the field shows, with the present limit (or 20 GB from Automatic), and is saved
        // when its editing ends.
        if (deps_.state.config().cacheLimit == 0) controls_.spaceCustomField->setValue(20.0);
        controls_.spaceCustomField->show();
        controls_.spaceCustomField->setFocus();
        return;
    }
    const std::uint64_t limit = *bytes;
    changeSetting("Space Was Not Changed", [limit](config::VelmoraConfig& c) { c.cacheLimit = limit; });
}

void SettingsWindowController::spaceCustomChanged() {
    // The field holds decimal gigabytes: 7.5 becomes 7,500,000,000 bytes. Rounding keeps a product
    // that lands just under a whole number from losing a byte in the cast.
    const auto limit = static_cast<std::uint64_t>(std::llround(controls_.spaceCustomField->value() * 1e9));
    // Leaving the field without a change would otherwise save the same setting again.
    if (limit == deps_.state.config().cacheLimit) return;
    changeSetting("Space Was Not Changed", [limit](config::VelmoraConfig& c) { c.cacheLimit = limit; });
}

// Fills the safety-net line at once and the used space later, since the size is counted off the
// main thread.
void SettingsWindowController::updateStorageUsingDisplay() {
    // What the running drive counted; without one, what the setting says.
    drive::DriveReport report = deps_.state.driveReport();
    if (!deps_.state.isMounted()) {
        // Drops whatever the report held, so no counts are shown for a drive that is not running.
        // The number of days is put back from the setting, because 0 would read as "Off".
        report = {};
        report.safetyNetDays = deps_.state.config().keepDeletedDays;
    }
    controls_.safetyNetLabel->setText(report.safetyNetDays <= 0
                                          ? QString("Off: deleted files are not kept")
                                          : QString::fromStdString(app::safetyNetLine(report)));
    std::shared_ptr<cache::FileCache> cache = deps_.state.fileCache();
    // Without a cache the label keeps its text and storageUsingDisplayed is not emitted.
    if (!cache) return;
    // The worker holds its own shared pointer, so the cache stays alive until the count ends even
    // if the drive stops meanwhile.
    offMainThread<std::string>(
        this, [cache] { return app::formatSize(static_cast<std::int64_t>(cache->totalBytes())); },
        [this](std::string size) {
            controls_.storageUsingLabel->setText(QString::fromStdString(size));
            emit storageUsingDisplayed();
        });
}

void SettingsWindowController::freeUpSpaceClicked() {
    const int answer = deps_.alerts.present(
        {Alert::Style::informational, kRemoveQuestion,
         "This frees up local disk cache immediately. Your files remain completely intact in your private cloud "
         "bucket and can be opened anytime.",
         {"Remove Recent Files", "Cancel"}});
    // 0 is "Remove Recent Files", the first button; other answers change nothing.
    if (answer != 0) return;
    std::shared_ptr<cache::FileCache> cache = deps_.state.fileCache();
    if (!cache) return;
    // The size is counted again after clearing has finished. Asking earlier could show the old
    // figure.
    offMainThread(this, [cache] { cache->clearAll(); }, [this] { updateStorageUsingDisplay(); });
}

}  // namespace velmora::ui
