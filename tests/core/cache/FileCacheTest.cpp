/*
 * Exercises a size-limited file cache on disk through its public calls, using real temporary
 * folders and checking both what the cache serves and which files it leaves behind. Content enters
 * either as a download, staged and then committed, or as a local save adopted from a journal file
 * with a sequence number. Both carry a stamp taken beforehand, and the cache compares it with
 * later changes of the key to refuse content that was overtaken. Owners register a predicate that
 * pins pending keys against eviction and clearing for as long as the registration lives. The
 * fixture selects a bucket before the test body runs, because files are kept per bucket.
 */
#include "core/cache/FileCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/CacheFiles.h"
#include "support/FaultyFileSystem.h"
#include "support/TestEnvironment.h"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using test::cachedBytes;

constexpr std::uint64_t kLimit = 1000;

// Folds "no cached file" into a marker string, so one comparison checks both presence and content.
// No test may store that marker as content.
std::string get(FileCache& cache, const std::string& key) { return cachedBytes(cache, key).value_or("<absent>"); }

// The stream closes on return, so the bytes are in the file before the caller hands the path to
// the cache.
void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Lists dot files too but does not descend into subfolders. Comparing whole sets therefore also
// catches leftover temporary files and records.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A cache of 1000 bytes in its own folder, serving the bucket "one".
struct FileCacheTest : ::testing::Test {
    // Must stay declared above the cache, which is constructed from it; members are initialized in
    // declaration order.
    fs::path root = test::makeTempDirectory("cache") / "FileCache";
    FileCache cache{root, kLimit};

    FileCacheTest() { cache.useIdentity("https://endpoint one"); }
    void put(const std::string& key, const std::string& text, const std::string& etag = "etag") {
        // A failed ASSERT returns from this helper only, and the calling test goes on. The key in
        // the message tells which call failed.
        ASSERT_TRUE(test::putCachedFile(cache, key, text, etag)) << key;
    }
    // A journaled save of `text` under `key`, adopted as local save `sequence`.
    void adopt(const std::string& key, const std::string& text, std::uint64_t sequence) {
        // Each call gets a journal folder of its own, so one save's content never overwrites
        // another's. The stamp is taken at the moment of adoption, so changes made before the call
        // cannot cause a refusal.
        fs::path journaled = test::makeTempDirectory("journal") / "content";
        writeFile(journaled, text);
        ASSERT_TRUE(cache.adoptSave(key, journaled, sequence, cache.stamp()).ok()) << key;
    }
};

// --- Names ---

TEST(FileCacheNames, EscapingIsReversibleAndSafeForTheFileSystem) {
    // The 83 slashes test the length bound: each becomes the three characters %2F, giving 249,
    // just within the 250 checked below.
    const std::vector<std::string> keys = {
        "a/b", "A_b.TXT", ".x", "..", "a..b", "%41", "sp ace", "\xFF\x01", "\xE2\x82\xAC/x", std::string(83, '/')};
    for (const auto& key : keys) {
        std::string name = FileCache::fileNameForKey(key);
        SCOPED_TRACE(key + " -> " + name);
        ASSERT_FALSE(name.empty());
        EXPECT_LE(name.size(), 250u);
        // A leading dot is kept for the cache's own temporary files, such as the .tmp- name used
        // in the restart test, so a key like ".x" must have its dot escaped.
        EXPECT_NE(name.front(), '.');
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(FileCache::keyForFileName(name), key);
    }
    EXPECT_EQ(FileCache::fileNameForKey("docs/2024/report.pdf"), "docs%2F2024%2Freport.pdf");
    // At 300 characters the key no longer fits in a name, so it gets a '~' form. That form cannot
    // be turned back into a key, as the "~0123" entry below shows.
    EXPECT_EQ(FileCache::fileNameForKey(std::string(300, 'x')).front(), '~');
    // Only the exact spelling the encoder produces is accepted, otherwise two names could stand
    // for one key. "a%2f" has lowercase hex, "a%4" is cut short, "%61" escapes a letter that needs
    // no escape, and "a~meta" has the form of a record's name.
    for (const char* foreign : {".tmp-abc", "A", "a%2f", "a%4", "%61", "x y", "", "~0123", "a~meta"})
        EXPECT_FALSE(FileCache::keyForFileName(foreign)) << foreign;
}

TEST_F(FileCacheTest, KeysNeverShareAFileAndFilesArePrivate) {
    // The explicit length 8 keeps the bytes after the NUL, where a plain C string would end. The
    // last two keys are equally long and differ only in their final byte, so a shortened name has
    // to depend on the whole key.
    const std::vector<std::string> keys = {"a/b",  "a_b",     "a%2Fb", "A/b", "a.b", ".hidden",
                                           "~x",   "caf\xC3\xA9", std::string("nul\0byte", 8),
                                           "x/" + std::string(300, 'y'), "x/" + std::string(299, 'y') + "z"};
    // All keys are stored before any is read, so two keys sharing a file would show up as the
    // earlier one returning the later one's text.
    for (std::size_t i = 0; i < keys.size(); ++i) put(keys[i], "c" + std::to_string(i));
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(get(cache, keys[i]), "c" + std::to_string(i));
    EXPECT_EQ(get(cache, "a"), "<absent>");
    struct stat info {};
    ASSERT_EQ(::stat((cache.directory() / FileCache::fileNameForKey("a/b")).c_str(), &info), 0);
    // The mask removes the file type bits that st_mode also holds, leaving the permissions: owner
    // read and write only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(cache.directory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// --- Versions ---

TEST_F(FileCacheTest, ADownloadOvertakenByAChangeOfItsKeyIsNeverInstalled) {
    struct Case {
        const char* name;
        // Takes the whole fixture because the save case needs its adopt helper as well as the
        // cache.
        std::function<void(FileCacheTest&)> meanwhile;
        bool installed;
    };
    // Prefixes are compared with their slash: "doc/" does not cover "docs/a", so that download is
    // installed. The last case selects the identity already in use, and even that makes earlier
    // stamps outdated. In both move cases the source is uncached, yet the move still counts as a
    // change of the key.
    const Case cases[] = {
        {"nothing", [](FileCacheTest&) {}, true},
        {"another key changed", [](FileCacheTest& t) { t.cache.keyChanged("docs/other"); }, true},
        {"a save", [](FileCacheTest& t) { t.adopt("docs/a", "newer save", 7); }, false},
        {"a delete", [](FileCacheTest& t) { t.cache.keyChanged("docs/a"); }, false},
        {"a move in", [](FileCacheTest& t) { t.cache.move("elsewhere", "docs/a"); }, false},
        {"a move out", [](FileCacheTest& t) { t.cache.move("docs/a", "elsewhere"); }, false},
        {"its folder deleted", [](FileCacheTest& t) { t.cache.prefixChanged("docs/"); }, false},
        {"another folder", [](FileCacheTest& t) { t.cache.prefixChanged("doc/"); }, true},
        {"another bucket", [](FileCacheTest& t) { t.cache.useIdentity("https://endpoint one"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous round left; otherwise the last case would find the "old
        // download" installed by the case before it. It has to come before the stamp, or this
        // change itself would get the download refused.
        cache.keyChanged("docs/a");
        auto stamp = cache.stamp();
        auto staged = cache.createStagingFile();
        ASSERT_TRUE(staged.ok());
        writeFile(*staged, "old download");
        c.meanwhile(*this);
        EXPECT_EQ(cache.commitDownload("docs/a", *staged, ContentVersion{"e1", 0}, stamp), c.installed);
        // The staging file is gone in both outcomes, moved into place or discarded, so callers
        // have nothing to clean up after a commit.
        EXPECT_FALSE(fs::exists(*staged));
        EXPECT_EQ(get(cache, "docs/a") == "old download", c.installed);
    }
}

TEST_F(FileCacheTest, LocalSavesRecordTheirVersionAndAnOlderSaveNeverReplacesANewer) {
    adopt("doc", "save six", 6);
    // Two PUTs of one key: the older one's cache write comes last and is refused.
    fs::path late = test::makeTempDirectory("journal") / "content";
    writeFile(late, "save five, late");
    // The stamp is fresh, so the sequence alone decides here: 5 is below the 6 already held.
    EXPECT_FALSE(cache.adoptSave("doc", late, 5, cache.stamp()).ok());
    EXPECT_EQ(get(cache, "doc"), "save six");
    EXPECT_EQ(cache.version("doc"), (ContentVersion{"", 6}));

    cache.saveUploaded("doc", 5, "etag-five");  // not the save it holds
    EXPECT_EQ(cache.version("doc"), (ContentVersion{"", 6}));
    // The upload of the held save adds the etag and keeps sequence 6, so the entry is still
    // recognised as that save.
    cache.saveUploaded("doc", 6, "etag-six");
    EXPECT_EQ(cache.version("doc"), (ContentVersion{"etag-six", 6}));

    // A sequence that does not match is ignored, so giving up on an old save cannot remove the
    // newer one's bytes. Only the matching 6 drops the file.
    cache.forgetSave("doc", 5);
    EXPECT_EQ(get(cache, "doc"), "save six");
    cache.forgetSave("doc", 6);
    EXPECT_EQ(get(cache, "doc"), "<absent>");
}

TEST_F(FileCacheTest, ASaveOvertakenByADeleteOrMoveIsNotCachedButANewerSaveIs) {
    fs::path journaled = test::makeTempDirectory("journal") / "content";
    writeFile(journaled, "saved before the delete");
    auto stamp = cache.stamp();  // taken when the save arrived
    cache.keyChanged("doc");     // a delete ran while it was being journaled
    EXPECT_FALSE(cache.adoptSave("doc", journaled, 8, stamp).ok());
    EXPECT_EQ(get(cache, "doc"), "<absent>");
    cache.move("doc", "elsewhere");
    // A higher sequence does not make up for an old stamp: save 9 is refused just as save 8 was.
    EXPECT_FALSE(cache.adoptSave("doc", journaled, 9, stamp).ok());

    // Two saves that arrived together: the older one's adoption does not stop the newer one's.
    auto both = cache.stamp();
    fs::path older = test::makeTempDirectory("journal") / "older";
    writeFile(older, "older");
    ASSERT_TRUE(cache.adoptSave("doc", older, 10, both).ok());
    // This is the same journal file that was refused twice above, so a refused adoption must leave
    // its source in place.
    ASSERT_TRUE(cache.adoptSave("doc", journaled, 11, both).ok());
    EXPECT_EQ(get(cache, "doc"), "saved before the delete");
}

TEST_F(FileCacheTest, AFailedSaveLeavesNoEarlierBytesBehindButANewerSaveStays) {
    put("doc", "earlier bytes");
    // The save is newer than the cached bytes, so once it cannot be cached, those bytes are out of
    // date and are dropped rather than served.
    EXPECT_FALSE(cache.adoptSave("doc", root / "no such journal file", 3, cache.stamp()).ok());
    EXPECT_EQ(get(cache, "doc"), "<absent>");
    // An older save whose journaled content was already superseded and removed.
    adopt("doc", "newer save", 5);
    // Sequence 4 is below the held 5, so this failure says nothing about the cached content, which
    // stays.
    EXPECT_FALSE(cache.adoptSave("doc", root / "superseded and removed", 4, cache.stamp()).ok());
    EXPECT_EQ(get(cache, "doc"), "newer save");
}

TEST_F(FileCacheTest, VersionsAndFilesSurviveARestartAndAChangedFileIsDropped) {
    put("kept", "cached", "e-kept");
    put("edited", "cached", "e-edited");
    put("orphan", "cached");
    writeFile(cache.directory() / ".tmp-abandoned", "half a download");
    // Without its record the content has no known version, so a restarted cache cannot use it.
    fs::remove(cache.directory() / (FileCache::fileNameForKey("orphan") + "~meta"));
    fs::path edited = cache.directory() / FileCache::fileNameForKey("edited");

    FileCache again(root, kLimit);
    again.useIdentity("https://endpoint one");
    // Written after the second cache has selected its bucket, so the change has to be noticed when
    // the key is looked up, not while the folder is being loaded.
    writeFile(edited, "changed behind the cache's back");
    EXPECT_EQ(get(again, "kept"), "cached");
    EXPECT_EQ(again.version("kept"), (ContentVersion{"e-kept", 0}));
    EXPECT_EQ(get(again, "edited"), "<absent>");
    EXPECT_EQ(get(again, "orphan"), "<absent>");
    // Comes after the lookups because the edited file is only dropped once it is found to be
    // changed. The abandoned temporary file and the orphan must be gone as well.
    EXPECT_EQ(namesIn(again.directory()),
              (std::set<std::string>{FileCache::fileNameForKey("kept"), FileCache::fileNameForKey("kept") + "~meta"}));
}

TEST_F(FileCacheTest, EachBucketHasItsOwnFiles) {
    put("report.txt", "bucket one's");
    cache.useIdentity("https://endpoint two");
    EXPECT_EQ(get(cache, "report.txt"), "<absent>");
    put("report.txt", "bucket two's");
    // Going back finds the first file intact: switching buckets changes which folder is served and
    // deletes nothing.
    cache.useIdentity("https://endpoint one");
    EXPECT_EQ(get(cache, "report.txt"), "bucket one's");
}

TEST_F(FileCacheTest, MoveCarriesBytesAndVersionOrClearsTheDestination) {
    put("from.txt", "moving", "e-from");
    put("to.txt", "old destination");
    cache.move("from.txt", "to.txt");
    EXPECT_EQ(get(cache, "to.txt"), "moving");
    EXPECT_EQ(cache.version("to.txt"), (ContentVersion{"e-from", 0}));
    EXPECT_EQ(get(cache, "from.txt"), "<absent>");
    put("other.txt", "stale");
    // With nothing cached for the source, the destination's new content is unknown, so its old
    // bytes must go rather than be served under the moved name.
    cache.move("uncached.txt", "other.txt");
    EXPECT_EQ(get(cache, "other.txt"), "<absent>");
}

// --- Size ---

TEST_F(FileCacheTest, LeastRecentlyUsedCleanFilesAreEvictedDownToTheLimit) {
    // Three blocks of 300 and one file of 100 make exactly 1000 bytes, so nothing is evicted until
    // "new" is added.
    std::string block(300, 'b');
    adopt("pending", block, 1);
    put("old", block);
    put("read", block);
    auto open = cache.open("open");  // nothing yet
    EXPECT_FALSE(open);
    put("open", std::string(100, 'o'));
    // The handle lives to the end of the test, which protects "open" from eviction. The handle for
    // "read" two lines below is dropped at once, so it only refreshes that file's last use.
    auto reading = cache.open("open");
    ASSERT_TRUE(reading);
    ASSERT_TRUE(cache.open("read"));  // used again: newer than "old"
    auto owner = cache.registerOwner("https://endpoint one", [](const std::string& key) { return key == "pending"; });

    put("new", block);  // 1300 bytes: "old" goes, being least recently used and neither pinned nor open
    EXPECT_EQ(get(cache, "old"), "<absent>");
    // Read in this order, "read" remains less recently used than "new", which decides what goes
    // next.
    for (const char* kept : {"pending", "read", "open", "new"}) EXPECT_NE(get(cache, kept), "<absent>") << kept;
    EXPECT_LE(cache.totalBytes(), kLimit);
    EXPECT_FALSE(cache.overLimit());

    // Another 300 bytes make 1300 again, and evicting "read" alone brings the total back to 1000.
    put("more", block);  // "read" and then "new" are all that can go
    EXPECT_EQ(get(cache, "read"), "<absent>");
    EXPECT_NE(get(cache, "pending"), "<absent>");
    EXPECT_NE(get(cache, "open"), "<absent>");
    EXPECT_LE(cache.totalBytes(), kLimit);
}

TEST_F(FileCacheTest, AFileLargerThanTheLimitIsNotKeptAndPinnedBytesCanExceedIt) {
    auto stamp = cache.stamp();
    auto staged = cache.createStagingFile();
    ASSERT_TRUE(staged.ok());
    // One byte over the limit, 1001 bytes, so even an otherwise empty cache could not hold it.
    writeFile(*staged, std::string(kLimit + 1, 'x'));
    EXPECT_FALSE(cache.commitDownload("huge", *staged, ContentVersion{"e", 0}, stamp));
    EXPECT_EQ(get(cache, "huge"), "<absent>");

    // Pins every key before the saves arrive. Together they take 1200 bytes, so without the pins
    // one would be evicted to get back under 1000.
    auto owner = cache.registerOwner("https://endpoint one", [](const std::string&) { return true; });
    adopt("a", std::string(600, 'a'), 1);
    adopt("b", std::string(600, 'b'), 2);
    EXPECT_TRUE(cache.overLimit());  // every byte is pending: nothing is lost, the limit waits
    EXPECT_NE(get(cache, "a"), "<absent>");
    owner = {};
    // The pins are gone by now, but 1200 bytes fit within 2000 without any eviction.
    cache.setLimit(2000);
    EXPECT_FALSE(cache.overLimit());
}

TEST_F(FileCacheTest, ClearAllKeepsPinnedFilesAndEmptiesOtherBuckets) {
    put("other bucket's", "x");
    cache.useIdentity("https://endpoint two");
    put("clean", "clean");
    adopt("pending", "pending", 1);
    auto owner = cache.registerOwner("https://endpoint two", [](const std::string& key) { return key == "pending"; });
    cache.clearAll();
    EXPECT_EQ(get(cache, "clean"), "<absent>");
    EXPECT_EQ(get(cache, "pending"), "pending");
    // Seven is the length of "pending": the total counts content and leaves out the record stored
    // beside it.
    EXPECT_EQ(cache.totalBytes(), 7u);
    // The other bucket's folder is removed entirely, not just emptied.
    EXPECT_EQ(namesIn(root), std::set<std::string>{FileCache::folderNameForIdentity("https://endpoint two")});
}

// A drive being replaced overlaps the new one: the new drive registers before the old one goes.
// While both are registered each one's pending saves keep their files, whichever bucket is served;
// the old one going takes only its own pins, and the newer drive's bucket stays the one served.
TEST(FileCacheOwners, DrivesThatOverlapKeepEachOthersPendingFiles) {
    for (bool sameBucket : {true, false}) {
        SCOPED_TRACE(sameBucket ? "the same bucket" : "another bucket");
        const fs::path root = test::makeTempDirectory("cache-owners") / "FileCache";
        FileCache cache(root, kLimit);
        const std::string block(300, 'x');
        auto adopt = [&](const std::string& key, std::uint64_t sequence) {
            fs::path journaled = test::makeTempDirectory("journal") / "content";
            writeFile(journaled, block);
            ASSERT_TRUE(cache.adoptSave(key, journaled, sequence, cache.stamp()).ok()) << key;
        };
        // The key is captured by value, since the predicate outlives this call and is asked again
        // at each eviction or clearing.
        auto pending = [](std::string key) { return [key](const std::string& k) { return k == key; }; };
        // Checked by path because, once another bucket is served, the old drive's key can no
        // longer be looked up through the cache.
        const fs::path oldFile = root / FileCache::folderNameForIdentity("https://one") /
                                 FileCache::fileNameForKey("old drive's save");

        // Held in an optional so that this registration can be ended while the newer one stays.
        // Registering also selects the bucket served, which is why the test never calls
        // useIdentity.
        auto oldDrive = std::make_optional(cache.registerOwner("https://one", pending("old drive's save")));
        adopt("old drive's save", 1);
        const std::string newIdentity = sameBucket ? "https://one" : "https://two";
        auto newDrive = cache.registerOwner(newIdentity, pending("new drive's save"));
        adopt("new drive's save", 2);
        // Four clean blocks beside the new save make 1500 bytes in the served bucket alone, so
        // eviction must run while both drives are registered.
        for (const char* clean : {"clean 1", "clean 2", "clean 3", "clean 4"}) ASSERT_TRUE(test::putCachedFile(cache, clean, block));
        EXPECT_TRUE(fs::exists(oldFile));
        EXPECT_NE(get(cache, "new drive's save"), "<absent>");
        cache.clearAll();
        EXPECT_TRUE(fs::exists(oldFile));
        EXPECT_NE(get(cache, "new drive's save"), "<absent>");

        oldDrive.reset();
        EXPECT_EQ(cache.directory(), root / FileCache::folderNameForIdentity(newIdentity));
        cache.clearAll();
        // The same clearing that spared this file before now removes it, so the old registration
        // was what kept it.
        EXPECT_FALSE(fs::exists(oldFile));
        EXPECT_NE(get(cache, "new drive's save"), "<absent>");
    }
}

// An install that meets a full (or failing) disk leaves no half file: the key has no cached file
// (it is fetched again), what else is cached is served whole, and so after a restart.
TEST(FileCacheDiskFull, AnInstallThatFailsLeavesNoHalfFile) {
    using Op = test::FaultyFileSystem::Operation;
    // The skip field lets that many matching operations succeed first: the content is renamed
    // before its record, so a skip of 1 hits the record's rename. The second fault is for the copy
    // case, where EXDEV on the link forces a copy and the copy's write then runs out of space.
    const struct {
        const char* what;
        bool download;  // else a local save
        Op operation;
        int error;
        int skip;
        Op then;
        int thenError;
    } cases[] = {
        {"download: the record, disk full", true, Op::write, ENOSPC, 0, Op::none, 0},
        {"download: the file's rename, I/O error", true, Op::rename, EIO, 0, Op::none, 0},
        {"download: the record's rename, I/O error", true, Op::rename, EIO, 1, Op::none, 0},
        {"save: the staging file, disk full", false, Op::createTemporary, ENOSPC, 0, Op::none, 0},
        {"save: the record, disk full", false, Op::write, ENOSPC, 0, Op::none, 0},
        {"save: copied across file systems, disk full", false, Op::link, EXDEV, 0, Op::write, ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = test::makeTempDirectory("cache-full") / "FileCache";
        test::FaultyFileSystem files;
        // The limit is far above the few bytes stored, so a missing file can only come from the
        // failed install, never from eviction. The faulty file system is declared first because
        // the cache uses it until destroyed.
        FileCache cache(root, 100000, &files);
        cache.useIdentity("https://one");
        ASSERT_TRUE(test::putCachedFile(cache, "other", "other bytes"));
        ASSERT_TRUE(test::putCachedFile(cache, "doc", "earlier bytes"));
        const auto stamp = cache.stamp();
        // Armed only after both files are cached and the stamp is taken, so the fault lands in the
        // install being tested.
        files.fail(c.operation, c.error, c.skip);
        files.thenFail(c.then, c.thenError);
        if (c.download) {
            auto staged = cache.createStagingFile();
            ASSERT_TRUE(staged.ok());
            // Written directly rather than through the faulty file system, so it does not use up
            // the armed fault.
            writeFile(*staged, "newer bytes");
            EXPECT_FALSE(cache.commitDownload("doc", *staged, ContentVersion{"e2", 0}, stamp));
        } else {
            fs::path journaled = test::makeTempDirectory("journal") / "content";
            writeFile(journaled, "newer bytes");
            auto adopted = cache.adoptSave("doc", journaled, 7, stamp);
            ASSERT_FALSE(adopted.ok());
            // The caller sees the error that finally stopped the save. In the copy case that is
            // ENOSPC, because EXDEV was handled by copying.
            EXPECT_EQ(adopted.error().code, c.then == Op::none ? c.error : c.thenError);
        }
        files.heal();
        EXPECT_EQ(get(cache, "doc"), "<absent>");
        EXPECT_EQ(get(cache, "other"), "other bytes");
        const auto other = FileCache::fileNameForKey("other");
        // Naming the exact set shows that neither a staging file nor a record without content
        // remains for "doc".
        EXPECT_EQ(namesIn(cache.directory()), (std::set<std::string>{other, other + "~meta"}));

        FileCache again(root, 100000);
        again.useIdentity("https://one");
        EXPECT_EQ(get(again, "doc"), "<absent>");
        EXPECT_EQ(get(again, "other"), "other bytes");
    }
}

TEST(FileCacheLimit, AutomaticIsATenthOfTheDiskAtMostTenGigabytes) {
    auto limit = FileCache::automaticLimit(test::makeTempDirectory("auto"));
    EXPECT_GT(limit, 0u);
    EXPECT_LE(limit, 10'000'000'000ull);
    // A limit of 0 selects the automatic one, so it has to match the figure computed above.
    FileCache automatic(test::makeTempDirectory("auto-cache"), 0);
    EXPECT_EQ(automatic.limit(), limit);
}

TEST_F(FileCacheTest, ConcurrentDownloadsAndSavesOfOneKeyEndWithTheNewestSave) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The index is copied, since the loop goes on changing it while the thread runs.
        threads.emplace_back([this, i] {
            // Results are ignored because a download overtaken by a save is refused, which is a
            // normal outcome here.
            for (int round = 0; round < 50; ++round) {
                (void)test::putCachedFile(cache, "key", "download " + std::to_string(i), "e");
                (void)get(cache, "key");
            }
        });
    }
    // The saves come from this thread alone, in rising sequence, and each must be adopted even
    // when a download lands in between.
    for (int i = 1; i <= 50; ++i) adopt("key", "save " + std::to_string(i), static_cast<std::uint64_t>(i));
    // Joined before the last read, so no download can still change the key, and before the fixture
    // and its cache are destroyed.
    for (auto& t : threads) t.join();
    // Downloads that began before a save never land over it; later ones may (the bucket's version).
    std::string last = get(cache, "key");
    // The rfind call at position 0 tests for a prefix. An earlier save such as "save 49", or no
    // file at all, fails the check.
    EXPECT_TRUE(last == "save 50" || last.rfind("download ", 0) == 0) << last;
}

}  // namespace
}  // namespace velmora::cache
