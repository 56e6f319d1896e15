#include "ui/StatusMenuModel.h"

#include "core/drive/Reencryption.h"

namespace velmora::ui {

bool StatusMenuModel::isSignedIn(const std::string& userEmail) {
    return !QString::fromStdString(userEmail).trimmed().isEmpty();
}

std::vector<MenuEntry> StatusMenuModel::entries(bool signedIn) {
    auto separator = [] { return MenuEntry{true, {}, {}, {}, {}, MenuAction::quit}; };
    MenuEntry quit{false, "Quit Velmora", "Ctrl+Q", "power", "Quit", MenuAction::quit};
    if (!signedIn) {
        return {MenuEntry{false, "Log In...", "", "arrow.right.circle", "Log In", MenuAction::login}, separator(),
                quit};
    }
#ifdef __APPLE__
    // Qt's Meta is the Control key on macOS, its Ctrl the Command key.
    const QString searchShortcut = "Meta+Alt+O";
#else
    const QString searchShortcut = "Ctrl+Alt+O";
#endif
    return {
        MenuEntry{false, "Search Velmora", searchShortcut, "magnifyingglass", "Search", MenuAction::search},
        MenuEntry{false, "Open in Finder", "Ctrl+O", "folder", "Open in Finder", MenuAction::openFinder},
        separator(),
        MenuEntry{false, "Your Account", "", "person.crop.circle", "Your Account", MenuAction::account},
        MenuEntry{false, "Send Feedback", "", "bubble.left.and.bubble.right", "Feedback", MenuAction::feedback},
        separator(),
        MenuEntry{false, "Settings...", "Ctrl+,", "gearshape", "Settings", MenuAction::settings},
        quit,
    };
}

StatusIcon StatusMenuModel::icon(bool signedIn, bool isMounted, bool isConnecting) {
    if (!signedIn) return {"externaldrive.badge.xmark", "Velmora: Not Logged In"};
    if (isMounted) return {"externaldrive.badge.checkmark", "Velmora"};
    if (isConnecting) return {"arrow.triangle.2.circlepath.circle", "Velmora"};
    return initialIcon();
}

StatusIcon StatusMenuModel::initialIcon() { return {"externaldrive", "Velmora"}; }

QString StatusMenuModel::toolTip(const StatusIcon& icon, std::uint64_t pendingUploads,
                                 const drive::DriveReport& report) {
    QString text = pendingUploads == 0 ? icon.description
                                       : QString::fromUtf8("Velmora \u2014 uploading %1 %2")
                                             .arg(pendingUploads)
                                             .arg(pendingUploads == 1 ? "file" : "files");
    // What the drive has to say goes on lines of its own below.
    if (report.offline) text += "\nOffline: the bucket cannot be reached";
    for (const auto& [bucket, count] : report.waitingForOtherBuckets) {
        text += QString("\n%1 %2 waiting for bucket %3")
                    .arg(count)
                    .arg(count == 1 ? "save" : "saves")
                    .arg(QString::fromStdString(bucket));
    }
    if (!report.conflictCopies.empty())
        text += "\nConflict copy: " + QString::fromStdString(report.conflictCopies.back());
    if (report.reencryption) text += "\n" + QString::fromStdString(drive::describeReencryption(*report.reencryption));
    if (report.filesWithoutKey > 0) {
        text += QString("\n%1 %2 be opened: wrong key")
                    .arg(report.filesWithoutKey)
                    .arg(report.filesWithoutKey == 1 ? "file cannot" : "files cannot");
    }
    if (report.filesNotEncrypted > 0) {
        text += QString("\n%1 %2")
                    .arg(report.filesNotEncrypted)
                    .arg(report.filesNotEncrypted == 1 ? "file is stored unencrypted and waits for encryption"
                                                       : "files are stored unencrypted and wait for encryption");
    }
    if (report.couldNotUpload > 0) {
        text += QString("\n%1 %2 the bucket refused, kept in %3")
                    .arg(report.couldNotUpload)
                    .arg(report.couldNotUpload == 1 ? "save" : "saves")
                    .arg(QString::fromStdString(report.couldNotUploadFolder));
    }
    return text;
}

}  // namespace velmora::ui
