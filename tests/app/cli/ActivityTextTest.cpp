// The texts `velmora status` and the tray show for uploads, from the journal's pending saves to the
// status file and back.
#include "app/ActivityText.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/DefaultDriveServices.h"
#include "app/StatusFile.h"
#include "support/TestEnvironment.h"

namespace velmora::app {
namespace {

upload::PendingUpload save(std::string key, std::uint64_t size, std::uint64_t sequence, bool uploading = false,
                           std::uint64_t sent = 0) {
    upload::PendingUpload pending;
    pending.key = std::move(key);
    pending.size = size;
    pending.sequence = sequence;
    pending.uploading = uploading;
    pending.bytesSent = sent;
    return pending;
}

TEST(ActivityText, PendingSavesBecomeTheActivityLineAndOneLinePerUploadInFlight) {
    struct Case {
        upload::UploadQueue::Totals journal;  // the in-flight uploads in key order, as the queue lists them
        std::string activity;
        std::vector<std::string> uploading;  // oldest save first
    };
    const Case cases[] = {
        {{}, "All changes saved to the bucket", {}},
        {{1, 10, {}}, "Uploading 1 file \u2014 0 B of 10 B", {}},
        {{3, (3 << 20) + (2 << 20) + 1000,
          {save("docs/a.bin", 3 << 20, 7, true, 1 << 20), save("docs/b.bin", 2 << 20, 3, true, 2 << 20)}},
         "Uploading 3 files \u2014 3.0 MB of 5.0 MB",
         {"b.bin \u2014 2.0 MB of 2.0 MB", "a.bin \u2014 1.0 MB of 3.0 MB"}},
    };
    for (const auto& c : cases) {
        PendingUploads pending = summarizePending(c.journal);
        EXPECT_EQ(activityLine(pending), c.activity);
        EXPECT_EQ(uploadingLines(pending), c.uploading);
    }
}

TEST(ActivityText, TheStatusFileKeepsTheUploadsAndReadsFilesWrittenWithoutThem) {
    auto folder = test::makeTempDirectory("status");
    DriveStatus status;
    status.statusMessage = "Serving on port 9";
    status.pendingUploads = summarizePending({2, 350, {save("a.bin", 300, 2, true, 120)}});
    status.lastError = "The bucket does not exist (NoSuchBucket): check its name with velmora config set bucketName";
    status.notSetUp = "the secret access key is not stored on this computer";
    status.pid = 42;
    ASSERT_TRUE(StatusFile::write(folder / "status.json", status).ok());
    auto read = StatusFile::read(folder / "status.json");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), status);

    // A file of an earlier version, without the uploads' bytes.
    std::ofstream(folder / "old.json") << R"({"statusMessage":"Ready","isMounted":false,"isConnecting":false,)"
                                       << R"("lastError":null,"pendingUploads":2,"pendingUploadBytes":70,"pid":7})";
    auto old = StatusFile::read(folder / "old.json");
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(old->pendingUploads, (PendingUploads{2, 70, 0, {}}));
}

}  // namespace
}  // namespace velmora::app
