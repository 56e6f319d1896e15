#include "ui/StatusMenuModel.h"

#include "app/ActivityText.h"
#include "core/drive/KeyCheck.h"
#include "core/drive/Reencryption.h"
#include "core/r2/ConditionalWriteSupport.h"

namespace velmora::ui {

bool StatusMenuModel::isSignedIn(const std::string& userEmail) {
    return !QString::fromStdString(userEmail).trimmed().isEmpty();
}

app::AccountState StatusMenuModel::accountState(const config::VelmoraConfig& config) {
    if (isSignedIn(config.userEmail)) return app::AccountState::signedIn;
    const bool ownBucket = !config.accountId.empty() || !config.customEndpoint.empty() || !config.accessKeyId.empty() ||
                           !config.bucketName.empty();
    return ownBucket ? app::AccountState::ownBucket : app::AccountState::signedOut;
}

app::DriveState StatusMenuModel::driveState(const config::VelmoraConfig& config, bool isMounted, bool isConnecting) {
    if (isMounted) return app::DriveState::running;
    if (isConnecting) return app::DriveState::connecting;
    // An account without a bucket yet gets one at the start: that drive can be started too.
    if (!app::notSetUpReason(config)) return app::DriveState::stopped;
    return app::DriveState::notSetUp;
}

app::DriveState StatusMenuModel::serviceDriveState(bool statusFound, bool isMounted) {
    return statusFound && isMounted ? app::DriveState::serviceRunning : app::DriveState::serviceStopped;
}

std::vector<MenuEntry> StatusMenuModel::entries(const app::MenuForm& form) {
    std::vector<MenuEntry> entries;
    for (const app::MenuRow& row : form.rows) {
        MenuEntry entry;
        entry.separator = row.kind == app::MenuRow::Kind::separator;
        entry.text = row.kind == app::MenuRow::Kind::text;
        entry.title = QString::fromStdString(row.title);
        entry.icon = QString::fromStdString(row.icon);
        entry.action = row.command;
        entries.push_back(std::move(entry));
    }
    return entries;
}

StatusIcon StatusMenuModel::icon(const app::MenuForm& form) {
    return {QString::fromStdString(form.icon), QString::fromStdString(form.description)};
}

StatusIcon StatusMenuModel::initialIcon() { return {"externaldrive", "Velmora"}; }

QString StatusMenuModel::toolTip(const app::DriveSummary& summary, const drive::DriveReport& report,
                                 std::chrono::system_clock::time_point now) {
    QString text = "Velmora\n" + QString::fromStdString(app::headline(summary, now));
    if (std::string saves = app::savesLine(summary); !saves.empty()) text += "\n" + QString::fromStdString(saves);
    // What the drive has to say goes on lines of its own below, unless the headline said it.
    if (report.keyRefused && summary.why != drive::KeyCheck::kRefusedLine)
        text += QString("\n") + drive::KeyCheck::kRefusedLine;
    if (report.offline && summary.phase != app::DrivePhase::offline)
        text += "\n" + QString::fromStdString(app::offlineLine(report.offlineSince, now));
    for (const auto& [bucket, count] : report.waitingForOtherBuckets) {
        text += QString("\n%1 %2 waiting for bucket %3")
                    .arg(count)
                    .arg(count == 1 ? "save" : "saves")
                    .arg(QString::fromStdString(bucket));
    }
    if (!report.conflictCopies.empty())
        text += "\nConflict copy: " + QString::fromStdString(report.conflictCopies.back());
    if (report.reencryption) text += "\n" + QString::fromStdString(drive::describeReencryption(*report.reencryption));
    if (report.writesUnchecked && summary.phase != app::DrivePhase::unsupported)
        text += QString("\n") + r2::ConditionalWriteSupport::kStatusLine;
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
