// `rm -r` of a folder on the drive's own mount, then a restore from Recently Deleted: a second
// drive on the bucket reads back every file byte for byte. Encrypted, so the kept copies are sealed
// ones and the restore needs no key.
#include <gtest/gtest.h>

#include "FuseFixture.h"
#include "core/drive/SafetyNet.h"
#include "core/net/CurlHttpTransport.h"
#include "support/TestDrive.h"
#include "support/TestEnvironment.h"

namespace velmora {
namespace {

class FuseRecentlyDeleted : public test::FuseDriveTest {};

TEST_F(FuseRecentlyDeleted, RmDashRThenRestoreBringsBackEveryFileAsASecondDriveReadsIt) {
    test::FuseDriveTest::WriterSetup setup;
    setup.encrypted = true;
    startWriter(std::move(setup));
    const auto source = test::makeTempDirectory("tree-source");
    test::writeSampleTree(source, 40, 31);
    runOnBoth("cp -r " + source.string() + "/. \"$1\"/tree/");
    ASSERT_FALSE(HasFailure());
    settle();
    const auto before = fileKeys("tree/");
    ASSERT_FALSE(before.empty());

    runInMount("rm -r \"$1\"/tree");
    settle();
    EXPECT_TRUE(fileKeys("tree/").empty());
    EXPECT_FALSE(s3().listKeys(bucket_, ".velmora/deleted/").empty());

    // Restored as `velmora recently-deleted restore tree` does it: straight in the bucket.
    r2::R2Client client(test::testBucketSettings(bucket_), std::make_shared<net::CurlHttpTransport>());
    drive::SafetyNet net({30, "test", nullptr});
    auto restored = net.restore(client, "tree", std::nullopt, std::nullopt);
    ASSERT_TRUE(restored.ok()) << restored.error().description;
    EXPECT_GE(restored->files, before.size());
    EXPECT_EQ(fileKeys("tree/"), before);
    expectReadBack("tree", false);
}

}  // namespace
}  // namespace velmora
