#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "app/AppState.h"
#include "core/cache/FileCache.h"
#include "support/FakeDriveEnvironment.h"
#include "support/FakeDriveServices.h"
#include "support/TestEnvironment.h"
#include "ui/AppearanceManager.h"
#include "ui/DesktopServices.h"
#include "ui/PreferenceStore.h"
#include "ui/QtMainThread.h"

// Texts in failure messages as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace velmora::ui::test {

// The one QApplication of the test process, on the offscreen platform.
inline QApplication& application() {
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until `done` or the time-out; true when done.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Answers alerts from a script (the index of the chosen button; 0 when the script is empty) and
// keeps every alert shown.
class ScriptedAlerts final : public AlertPresenter {
public:
    std::vector<int> answers;
    std::vector<Alert> shown;
    int present(const Alert& alert) override {
        shown.push_back(alert);
        if (answers.empty()) return 0;
        int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
};

class RecordingUrls final : public UrlOpener {
public:
    std::vector<QUrl> opened;
    void open(const QUrl& url) override { opened.push_back(url); }
};

// The fake drive services with a real disk cache in a temporary folder.
class CachingDriveServices final : public app::DriveServices {
public:
    velmora::test::FakeDriveServices fake;
    std::shared_ptr<cache::FileCache> cache =
        std::make_shared<cache::FileCache>(velmora::test::makeTempDirectory("cache"));

    // Set: connection tests go there (a real bucket client) instead of to the fake.
    std::function<Result<app::ConnectionTestResult>(const config::VelmoraConfig&)> connectionTest;

    [[nodiscard]] Result<app::ConnectionTestResult> testConnection(const config::VelmoraConfig& c) override {
        return connectionTest ? connectionTest(c) : fake.testConnection(c);
    }
    [[nodiscard]] Result<config::ProvisionedBucket> provisionUserBucket(const std::string& email,
                                                                        const std::string& name) override {
        return fake.provisionUserBucket(email, name);
    }
    std::shared_ptr<cache::FileCache> createFileCache() override { return cache; }
    [[nodiscard]] Result<std::unique_ptr<app::RunningBridge>> startServer(
        const config::VelmoraConfig& c, std::shared_ptr<cache::FileCache> fileCache) override {
        return fake.startServer(c, std::move(fileCache));
    }
};

inline config::VelmoraConfig completeConfig(const std::string& email = "ann@example.org") {
    config::VelmoraConfig c;
    c.userEmail = email;
    c.accountId = "acct";
    c.accessKeyId = "key";
    c.secretAccessKey = "secret";
    c.bucketName = "bucket";
    return c;
}

// A drive controller over fakes, on Qt's event loop.
struct DriveFixture {
    QtMainThread mainThread;
    CachingDriveServices services;
    velmora::test::FakeDriveMounter mounter;
    velmora::test::FakeDriveConfigStore configStore;
    velmora::test::FakeDrivePathOpener opener;
    MemoryPreferenceStore preferences;
    ScriptedAlerts alerts;
    RecordingUrls urls;
    std::unique_ptr<AppearanceManager> appearance;
    std::unique_ptr<app::AppState> state;

    explicit DriveFixture(config::VelmoraConfig stored = completeConfig()) {
        application();
        configStore.stored = std::move(stored);
        appearance = std::make_unique<AppearanceManager>(preferences);
        state = std::make_unique<app::AppState>(
            app::AppState::Collaborators{mainThread, services, mounter, configStore, opener});
    }
    ~DriveFixture() {
        bool stopped = false;
        state->stopDrive([&] { stopped = true; });
        waitUntil([&] { return stopped; });
    }
};

}  // namespace velmora::ui::test
