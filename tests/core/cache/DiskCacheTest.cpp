/*
 * Exercises DiskCache, which keeps file bodies in one flat folder, under names derived from their
 * keys, and folder listings for ten seconds. Most tests use the DiskCacheTest fixture, which gives
 * each test a fresh folder and a clock moved by hand, so expiry needs no waiting. The tests save
 * or list through the cache, change something, and then check both the cache's answers and the
 * names and modes on disk. Looking at the folder itself is how leftover temporary or companion
 * files are noticed.
 */
#include "core/cache/DiskCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util/Paths.h"
#include "support/TestEnvironment.h"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string textOf(const std::optional<std::vector<std::uint8_t>>& bytes) {
    // The marker tells a missing file from an empty one, which gives "".
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<absent>");
}

void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Lists direct entries only, folders included, so tests can count exactly what the cache left on
// disk.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps just the permission bits, so results compare directly with values such as 0600.
    return info.st_mode & 0777;
}

r2::S3ObjectItem item(std::string key, std::int64_t size) {
    r2::S3ObjectItem i;
    i.key = std::move(key);
    i.size = size;
    return i;
}

// A cache in its own folder whose clock the test moves by hand.
struct DiskCacheTest : ::testing::Test {
    // The order of these members matters: they are initialised from top to bottom, and the cache
    // takes dir and may call the clock, which reads now, as soon as it is constructed.
    fs::path dir = test::makeTempDirectory("cache") / "FileCache";
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    DiskCache cache{dir, [this] { return now; }};

    void save(const std::string& key, std::string_view text) {
        // A failing ASSERT here leaves only this helper, not the calling test, which then goes on
        // to its own checks.
        ASSERT_TRUE(cache.saveCachedFile(key, bytesOf(text)).ok()) << key;
    }
    std::string get(const std::string& key) { return textOf(cache.getCachedFile(key)); }
};

// --- Listings ---

TEST_F(DiskCacheTest, ListingIsReusedForTenSecondsThenExpires) {
    cache.setCachedListing("docs/", {item("docs/a.txt", 3)}, {"docs/sub/"});
    // One millisecond short of the lifetime, so the listing is still served; the next step lands
    // on the limit itself, which already counts as expired.
    now += 9999ms;
    auto hit = cache.getCachedListing("docs/");
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->items.size(), 1u);
    EXPECT_EQ(hit->items[0].key, "docs/a.txt");
    EXPECT_EQ(hit->folders, std::vector<std::string>{"docs/sub/"});

    now += 1ms;  // exactly ten seconds after the store
    EXPECT_FALSE(cache.getCachedListing("docs/"));

    // Storing again starts a new lifetime, with the new lists.
    cache.setCachedListing("docs/", {}, {});
    // Five seconds after the second store is 15 after the first, so a hit proves that the lifetime
    // was restarted. An empty listing is a valid hit, different from none.
    now += 5s;
    auto again = cache.getCachedListing("docs/");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->items.empty());
    EXPECT_TRUE(again->folders.empty());
}

// Prefixes are compared byte for byte: a leading slash or a missing final one makes a different
// listing. The empty prefix stands for the root.
TEST_F(DiskCacheTest, ListingPrefixesAreTakenAsGiven) {
    cache.setCachedListing("docs/", {item("docs/a", 1)}, {});
    cache.setCachedListing("", {item("root", 1)}, {"docs/"});
    EXPECT_FALSE(cache.getCachedListing("/docs/"));
    EXPECT_FALSE(cache.getCachedListing("docs"));
    EXPECT_FALSE(cache.getCachedListing("never/"));
    EXPECT_EQ(cache.getCachedListing("")->items[0].key, "root");
    EXPECT_EQ(cache.getCachedListing("docs/")->items[0].key, "docs/a");
}

TEST_F(DiskCacheTest, InvalidateListingDropsOnePrefixOrAll) {
    cache.setCachedListing("docs/", {}, {});
    cache.setCachedListing("docs/sub/", {}, {});
    cache.setCachedListing("", {}, {});
    // Dropping one prefix leaves the folders below and above it alone, and dropping an unknown one
    // does nothing. Without an argument the call drops everything.
    cache.invalidateListing("docs/");
    cache.invalidateListing("missing/");
    EXPECT_FALSE(cache.getCachedListing("docs/"));
    EXPECT_TRUE(cache.getCachedListing("docs/sub/"));
    EXPECT_TRUE(cache.getCachedListing(""));
    cache.invalidateListing();
    EXPECT_FALSE(cache.getCachedListing("docs/sub/"));
    EXPECT_FALSE(cache.getCachedListing(""));
}

TEST_F(DiskCacheTest, ListingsShowingAKeyAreItsFolderAndEveryFolderAbove) {
    for (const char* prefix : {"", "a/", "a/b/", "a/c/", "b/"}) cache.setCachedListing(prefix, {}, {});
    // For "a/b/new.txt" the prefixes are "a/b/", "a/" and the empty root. Siblings such as "a/c/"
    // can't show the key and keep their listings.
    cache.invalidateListingsShowing("a/b/new.txt");
    for (const char* gone : {"", "a/", "a/b/"}) EXPECT_FALSE(cache.getCachedListing(gone)) << gone;
    for (const char* kept : {"a/c/", "b/"}) EXPECT_TRUE(cache.getCachedListing(kept)) << kept;
}

// Guards against a slow fetch that began before a change and would store the old state after it.
// listingMark is taken before the fetch, and setCachedListingIfCurrent refuses the result if an
// invalidation in between covered that prefix.
TEST_F(DiskCacheTest, AListingFetchedAcrossAnInvalidationIsNotStored) {
    // Each case: the mark is taken, then something is invalidated while the listing is "fetched".
    struct Case {
        const char* name;
        std::function<void(DiskCache&)> meanwhile;
        bool stored;
    };
    const Case cases[] = {
        {"nothing", [](DiskCache&) {}, true},
        {"that prefix", [](DiskCache& c) { c.invalidateListing("docs/"); }, false},
        {"another prefix", [](DiskCache& c) { c.invalidateListing("other/"); }, true},
        {"everything", [](DiskCache& c) { c.invalidateListing(); }, false},
        {"a key below", [](DiskCache& c) { c.invalidateListingsShowing("docs/new.txt"); }, false},
        {"a key elsewhere", [](DiskCache& c) { c.invalidateListingsShowing("other/new.txt"); }, true},
    };
    for (const auto& c : cases) {
        // Clears what the previous case stored, so a hit at the end can come only from this case.
        // It happens before the mark is taken and so doesn't make it outdated.
        cache.invalidateListing();
        auto mark = cache.listingMark("docs/");
        c.meanwhile(cache);
        // The return value and the cache must agree: a refused listing is reported as not stored
        // and can't be read back.
        EXPECT_EQ(cache.setCachedListingIfCurrent("docs/", {item("docs/a", 1)}, {}, mark), c.stored) << c.name;
        EXPECT_EQ(cache.getCachedListing("docs/").has_value(), c.stored) << c.name;
    }
}

// --- File names ---

TEST_F(DiskCacheTest, KeysNeverShareAFile) {
    // The keys are chosen to collide under a careless mapping: a slash against an underscore or a
    // ready-made "%2F", names that differ only in case, and "." and "..", which are not usable
    // file names. The explicit length 8 keeps the bytes after the NUL in the string.
    const std::vector<std::string> keys = {
        "a/b",
        "a_b",
        "a%2Fb",
        "A/b",
        "a/B",
        "a.b",
        "a b",
        ".",
        "..",
        ".hidden",
        "~x",
        "%",
        "caf\xC3\xA9",
        "docs/2024/report.pdf",
        "docs_2024_report.pdf",
        std::string("nul\0byte", 8),
        "trailing/",
    };
    // Saves all keys before reading the first, so that a shared file would show up as another
    // key's content.
    for (std::size_t i = 0; i < keys.size(); ++i) save(keys[i], "content " + std::to_string(i));
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(get(keys[i]), "content " + std::to_string(i)) << keys[i];
    EXPECT_EQ(namesIn(dir).size(), keys.size());
    // A key that is just the beginning of a stored one is not present itself.
    EXPECT_EQ(get("a"), "<absent>");
}

TEST(DiskCacheNames, EscapingIsReversibleAndSafeForTheFileSystem) {
    // The 85 slashes sit exactly on the limit: each becomes the three bytes "%2F", and 85 times 3
    // is 255, the longest file name common file systems allow.
    const std::vector<std::string> keys = {
        "a/b", "A_b.TXT", ".x", "..", "a..b", "%41", "sp ace", "\xFF\x01", "\xE2\x82\xAC/x", std::string(85, '/')};
    for (const auto& key : keys) {
        std::string name = DiskCache::fileNameForKey(key);
        SCOPED_TRACE(key + " -> " + name);
        ASSERT_FALSE(name.empty());
        EXPECT_LE(name.size(), 255u);
        // A leading dot is reserved for temporary files such as ".tmp-abc", so a key that starts
        // with one must be escaped.
        EXPECT_NE(name.front(), '.');
        EXPECT_EQ(name.find('/'), std::string::npos);
        // Mapping the name back gives the key, which rules out two of these keys sharing a name.
        EXPECT_EQ(DiskCache::keyForFileName(name), key);
    }
    EXPECT_EQ(DiskCache::fileNameForKey("docs/2024/report.pdf"), "docs%2F2024%2Freport.pdf");
    EXPECT_EQ(DiskCache::fileNameForKey(""), "");
    // Names this cache never writes are not taken for keys.
    for (const char* foreign : {".tmp-abc", "A", "a%2f", "a%4", "%61", "x y", "", "~0123"})
        EXPECT_FALSE(DiskCache::keyForFileName(foreign)) << foreign;
}

TEST_F(DiskCacheTest, OverlongKeysUseADigestNameAndStillWork) {
    const std::string longKey = "folder/" + std::string(300, 'x');
    // Both keys are 307 bytes long and differ only in the last one, so cutting the name at the
    // limit would make them share a file.
    const std::string otherLongKey = "folder/" + std::string(299, 'x') + "y";  // same first 255 bytes
    std::string name = DiskCache::fileNameForKey(longKey);
    // A '~' followed by a 64-character digest, whatever the length of the key. A digest can't be
    // turned back into its key, so the cache has to remember the key separately.
    EXPECT_EQ(name.size(), 65u);
    EXPECT_EQ(name.front(), '~');
    EXPECT_NE(name, DiskCache::fileNameForKey(otherLongKey));

    save(longKey, "long one");
    save(otherLongKey, "long two");
    EXPECT_EQ(get(longKey), "long one");
    EXPECT_EQ(get(otherLongKey), "long two");
    EXPECT_EQ(cache.cachedFileSize(longKey), 8u);

    // A key made only of escaped bytes passes the limit at 86 bytes.
    save(std::string(86, '/'), "slashes");
    // 86 times 3 is 258, over the 255-byte limit, although the key itself is short; the escaped
    // length decides.
    EXPECT_EQ(DiskCache::fileNameForKey(std::string(86, '/')).front(), '~');
    EXPECT_EQ(get(std::string(86, '/')), "slashes");

    // Moves, prefix removal and removal know the key behind a digest name.
    ASSERT_TRUE(cache.moveCachedFile(longKey, "short").ok());
    // The moves go both ways, from a digest name to a plain one and back, so the stored key has to
    // be dropped in the first and written in the second.
    EXPECT_EQ(get("short"), "long one");
    EXPECT_EQ(get(longKey), "<absent>");
    ASSERT_TRUE(cache.moveCachedFile("short", longKey + "z").ok());
    EXPECT_EQ(get(longKey + "z"), "long one");
    // The prefix is matched against the remembered keys, since a digest name shows nothing of
    // "folder/".
    ASSERT_TRUE(cache.removeCachedFilesWithPrefix("folder/").ok());
    EXPECT_EQ(get(longKey + "z"), "<absent>");
    EXPECT_EQ(get(otherLongKey), "<absent>");
    EXPECT_EQ(get(std::string(86, '/')), "slashes");
    ASSERT_TRUE(cache.removeCachedFile(std::string(86, '/')).ok());
    EXPECT_TRUE(namesIn(dir).empty()) << "no companion file is left behind";
}

// --- Reading and writing ---

TEST_F(DiskCacheTest, EmptyFileIsNotAbsentAndTheEmptyKeyHasNoFile) {
    save("empty.txt", "");
    auto empty = cache.getCachedFile("empty.txt");
    // Presence and content are checked apart: the optional has a value, and the vector inside is
    // empty.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(cache.cachedFileSize("empty.txt"), 0u);
    EXPECT_FALSE(cache.getCachedFile("missing.txt"));
    EXPECT_FALSE(cache.cachedFileSize("missing.txt"));
    EXPECT_FALSE(cache.cachedFilePath("missing.txt"));

    // Saving under the empty key is an error, because it maps to an empty file name, while
    // removing it succeeds like removing any absent file.
    EXPECT_FALSE(cache.saveCachedFile("", bytesOf("x")).ok());
    EXPECT_FALSE(cache.getCachedFile(""));
    EXPECT_TRUE(cache.removeCachedFile("").ok());
}

TEST_F(DiskCacheTest, SavingReplacesAndFilesArePrivate) {
    save("a/b.txt", "first");
    save("a/b.txt", "second, longer");
    EXPECT_EQ(get("a/b.txt"), "second, longer");
    auto path = cache.cachedFilePath("a/b.txt");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), dir);
    EXPECT_EQ(modeOf(*path), 0600u);
    // Two saves leave one entry in the folder, so the replaced version and any intermediate file
    // are gone.
    EXPECT_EQ(namesIn(dir).size(), 1u) << "no temporary file is left behind";
}

// A reader that has opened a file keeps its old content: the save must put a new file in place,
// not overwrite the old one, and on POSIX a removed file lives on until its last descriptor is
// closed.
TEST_F(DiskCacheTest, OpenedFileStaysReadableWhileReplacedOrRemoved) {
    save("doc", "old bytes");
    auto file = cache.openCachedFile("doc");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 9u);
    save("doc", "new");
    ASSERT_TRUE(cache.removeCachedFile("doc").ok());
    char buffer[16] = {};
    // Reads from offset 0 whatever the file position is; 9 is the length of "old bytes", although
    // the buffer is larger.
    ASSERT_EQ(::pread(file->fd(), buffer, sizeof buffer, 0), 9);
    EXPECT_EQ(std::string(buffer, 9), "old bytes");
    EXPECT_FALSE(cache.openCachedFile("doc"));
}

TEST_F(DiskCacheTest, AFolderInTheWayIsNotAFile) {
    // Puts a folder exactly where the file for this key would be. The reading calls must treat it
    // as absent, and after a removal the key must be usable again.
    fs::create_directory(dir / DiskCache::fileNameForKey("x"));
    EXPECT_FALSE(cache.getCachedFile("x"));
    EXPECT_FALSE(cache.openCachedFile("x"));
    EXPECT_FALSE(cache.cachedFileSize("x"));
    EXPECT_FALSE(cache.cachedFilePath("x"));
    ASSERT_TRUE(cache.removeCachedFile("x").ok());
    save("x", "now a file");
    EXPECT_EQ(get("x"), "now a file");
}

TEST_F(DiskCacheTest, AdoptFileRenamesASpooledBodyIntoPlace) {
    fs::path spool = test::makeTempDirectory("spool") / "body";
    writeFile(spool, "uploaded bytes");
    struct stat before {};
    // The inode number is noted before the call; finding the same number afterwards shows that the
    // file was renamed and its bytes were not copied.
    ASSERT_EQ(::stat(spool.c_str(), &before), 0);
    save("up.bin", "stale");

    ASSERT_TRUE(cache.adoptFile("up.bin", spool).ok());
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_EQ(get("up.bin"), "uploaded bytes");
    struct stat after {};
    ASSERT_EQ(::stat(cache.cachedFilePath("up.bin")->c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "moved, not copied";
    // The spooled file was made with the process's default mode, so the cache must narrow it to
    // the owner when taking it over.
    EXPECT_EQ(after.st_mode & 0777, 0600u);

    // The spool file was used up by the first call, so this one has no source. It must fail and
    // leave no entry for the new key.
    EXPECT_FALSE(cache.adoptFile("gone.bin", spool).ok());
    EXPECT_EQ(get("gone.bin"), "<absent>");
}

TEST_F(DiskCacheTest, AdoptFileCopiesAcrossFileSystems) {
    struct stat shm {
    }, cacheDir{};
    // A rename can't cross file systems, so this test needs two. It is skipped if /dev/shm is
    // missing or is on the same device as the cache folder.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.c_str(), &cacheDir) != 0 || shm.st_dev == cacheDir.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    // The process number in the name keeps test runs at the same time from using the same file.
    fs::path source = fs::path("/dev/shm") / ("velmora-adopt-" + std::to_string(::getpid()));
    writeFile(source, std::string(3 << 20, 'q'));
    ASSERT_TRUE(cache.adoptFile("big", source).ok());
    EXPECT_FALSE(fs::exists(source));
    // 3 << 20 is 3145728 bytes, so the copy has to carry on over many blocks; the source must be
    // gone afterwards, just as after a rename.
    EXPECT_EQ(cache.cachedFileSize("big"), std::uint64_t{3} << 20);
    EXPECT_EQ(namesIn(dir).size(), 1u);
}

// A download is written into a staging file and becomes visible only through commitStaged;
// discardStaged drops it instead. Until then the key is absent, so a broken download is never
// served as a finished file.
TEST_F(DiskCacheTest, StagedDownloadIsServedOnlyOnceCommitted) {
    auto staged = cache.createStagingFile();
    ASSERT_TRUE(staged.ok());
    // Staging inside the cache folder puts the file on the same file system as its final name.
    EXPECT_EQ(staged->parent_path(), dir);
    EXPECT_EQ(modeOf(*staged), 0600u);
    writeFile(*staged, "downloaded");
    EXPECT_EQ(get("dl.txt"), "<absent>");

    cache.clearAllCache();  // a download in progress survives
    EXPECT_TRUE(fs::exists(*staged));

    ASSERT_TRUE(cache.commitStaged("dl.txt", *staged).ok());
    EXPECT_EQ(get("dl.txt"), "downloaded");
    EXPECT_FALSE(fs::exists(*staged));

    auto dropped = cache.createStagingFile();
    ASSERT_TRUE(dropped.ok());
    cache.discardStaged(*dropped);
    EXPECT_FALSE(fs::exists(*dropped));
    // What remains is the committed file; the discarded one left nothing.
    EXPECT_EQ(namesIn(dir).size(), 1u);
}

TEST(DiskCacheStart, LeftoverTemporaryFilesAreRemovedAtStart) {
    fs::path dir = test::makeTempDirectory("cache-start");
    writeFile(dir / ".tmp-abandoned", "half a download");
    writeFile(dir / "kept", "cached");
    // The constructor does the cleaning, so both files must exist before it runs. The name
    // ".tmp-abandoned" is removed and "kept" stays readable as a cached file.
    DiskCache cache(dir);
    EXPECT_EQ(namesIn(dir), std::set<std::string>{"kept"});
    EXPECT_EQ(textOf(cache.getCachedFile("kept")), "cached");
}

// --- Keeping the cache true after namespace changes ---

TEST_F(DiskCacheTest, MoveCarriesBytesOrClearsTheDestination) {
    // Both ends are cached at first, so the move must replace the old destination and also drop
    // the source.
    save("from.txt", "moving");
    save("to.txt", "old destination");
    ASSERT_TRUE(cache.moveCachedFile("from.txt", "to.txt").ok());
    EXPECT_EQ(get("to.txt"), "moving");
    EXPECT_EQ(get("from.txt"), "<absent>");

    // The source was not cached: the destination must not keep answering with its old bytes.
    save("dest.txt", "stale");
    ASSERT_TRUE(cache.moveCachedFile("uncached.txt", "dest.txt").ok());
    EXPECT_EQ(get("dest.txt"), "<absent>");

    // Moving a key onto itself must keep the file; clearing the destination first would lose the
    // only copy.
    ASSERT_TRUE(cache.moveCachedFile("to.txt", "to.txt").ok());
    EXPECT_EQ(get("to.txt"), "moving");
}

TEST_F(DiskCacheTest, PrefixRemovalTakesTheWholeFolderOnly) {
    // Each key is saved with itself as content, so the loops below can compare directly. "a/bc"
    // and "a/b" lack the slash of the prefix, and "A/b/3" differs in case, so those three stay.
    for (const char* key : {"a/b/1", "a/b/c/2", "a/b/", "a/bc", "a/b", "x", "A/b/3"}) save(key, key);
    ASSERT_TRUE(cache.removeCachedFilesWithPrefix("a/b/").ok());
    for (const char* gone : {"a/b/1", "a/b/c/2", "a/b/"}) EXPECT_EQ(get(gone), "<absent>") << gone;
    for (const char* kept : {"a/bc", "a/b", "x", "A/b/3"}) EXPECT_EQ(get(kept), kept) << kept;

    DiskCache missing(test::makeTempDirectory("gone") / "never");
    // The folder is removed after construction, and removing a prefix from a folder that no longer
    // exists still counts as success.
    fs::remove_all(missing.cacheDirectory());
    EXPECT_TRUE(missing.removeCachedFilesWithPrefix("a/").ok());
}

TEST_F(DiskCacheTest, ClearAllCacheEmptiesEverythingButPinnedFiles) {
    // 300 bytes force a digest name, so the cache must recover the key before it can ask the
    // predicate about it.
    const std::string longKey(300, 'p');
    save("a/b.txt", "1");
    save("pending.txt", "2");
    save(longKey, "3");
    save("other", "4");
    // Folders don't come from the cache, but clearing takes them too, with what is inside.
    fs::create_directories(dir / "stray" / "deep");
    cache.setCachedListing("", {}, {});
    // The lambda refers to the local longKey, so it must not be called once this test body has
    // ended.
    cache.setPinPredicate([&](const std::string& key) { return key == "pending.txt" || key == longKey; });

    cache.clearAllCache();
    EXPECT_FALSE(cache.getCachedListing(""));
    EXPECT_EQ(get("a/b.txt"), "<absent>");
    EXPECT_EQ(get("other"), "<absent>");
    EXPECT_EQ(get("pending.txt"), "2");
    EXPECT_EQ(get(longKey), "3");
    EXPECT_FALSE(fs::exists(dir / "stray"));
    EXPECT_TRUE(fs::is_directory(dir));

    // An empty function pins nothing, so the next clear takes the files that were kept before.
    cache.setPinPredicate({});
    cache.clearAllCache();
    EXPECT_TRUE(namesIn(dir).empty());
    for (const auto& key : {std::string("pending.txt"), longKey}) EXPECT_EQ(get(key), "<absent>");
}

// --- Size and place ---

TEST(DiskCacheSize, FormatsByMagnitude) {
    // The unit is chosen from the byte count before rounding, at steps of 1024. So 1048575 bytes,
    // one short of a megabyte, print as "1024.0 KB" and not as "1.0 MB". KB and MB have one
    // decimal, GB has two, and GB is the largest unit: 2^50 bytes are 1048576 GB.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {3565158, "3.4 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {5368709120 + 53687091, "5.05 GB"},
        {std::int64_t{1} << 50, "1048576.00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(DiskCache::formatSize(bytes), text) << bytes;
}

TEST_F(DiskCacheTest, SizeCountsTheFilesDirectlyInTheFolder) {
    EXPECT_EQ(cache.currentCacheSizeFormatted(), "0 B");
    save("one", std::string(1000, 'a'));
    save("two", std::string(536, 'b'));
    fs::create_directories(dir / "sub");
    writeFile(dir / "sub" / "inner", std::string(5000, 'c'));
    // 1000 plus 536 is 1536 bytes, or 1.5 KB; the 5000 bytes in the subfolder are left out.
    EXPECT_EQ(cache.currentCacheSizeFormatted(), "1.5 KB");

    fs::remove_all(dir);
    // A missing folder reads "0 KB", unlike an existing empty one, which reads "0 B" above.
    EXPECT_EQ(cache.currentCacheSizeFormatted(), "0 KB");
    // A folder removed behind our back is made again by the next save.
    save("again", "x");
    EXPECT_EQ(get("again"), "x");
    // The folder made again must be as private as the first one, open to its owner alone.
    EXPECT_EQ(modeOf(dir), 0700u);
}

TEST(DiskCachePlace, DefaultFolderIsTheUsersPrivateCacheFolder) {
    fs::path expected = paths::cacheDirectory();
    fs::create_directories(expected);
    // Opens the folder to everybody for reading before the cache is created, so the 0700 below
    // shows that the constructor narrows an existing folder as well.
    fs::permissions(expected, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    DiskCache cache;
    EXPECT_EQ(cache.cacheDirectory(), expected);
    EXPECT_EQ(expected.filename(), "FileCache");
    EXPECT_EQ(expected.parent_path().filename(), "Velmora");
    EXPECT_EQ(modeOf(expected), 0700u) << "plaintext copies of encrypted files stay private";
    ASSERT_TRUE(cache.saveCachedFile("k", bytesOf("v")).ok());
    EXPECT_EQ(modeOf(expected / "k"), 0600u);
    // This cache is in the default folder and not in one of its own, so its file is cleared for
    // tests that follow.
    cache.clearAllCache();
}

// --- Concurrency ---

TEST_F(DiskCacheTest, ConcurrentSavesAndReadsNeverSeeAMixture) {
    // The two contents differ in letter and in length, so a torn, mixed or cut-off file equals
    // neither of them.
    const std::string a(200000, 'a'), b(100000, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            // The parity of i + w sets the writers against each other: in round 0, writer 0 saves
            // b while writer 1 saves a.
            for (int i = 0; i < 40; ++i) (void)cache.saveCachedFile("shared", bytesOf((i + w) % 2 ? a : b));
        });
    threads.emplace_back([&] {
        while (!stop) {
            auto got = cache.getCachedFile("shared");
            // An absent result is not counted as bad, because the reader may run before the first
            // save. Failures are counted in an atomic and checked in the main thread.
            if (got && !(textOf(got) == a || textOf(got) == b)) ++bad;
            // Listings are stored and read alongside the files, so their state is used by this
            // thread while the writers are busy.
            cache.setCachedListing("p", {}, {});
            (void)cache.getCachedListing("p");
        }
    });
    // The writers, at index 0 and 1, are joined first. The reader loops until stop is set, so
    // joining it earlier would wait forever.
    for (int i = 0; i < 2; ++i) threads[static_cast<std::size_t>(i)].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(bad.load(), 0);
    // After 80 saves under one key a single file remains, with no temporary files from the race.
    EXPECT_EQ(namesIn(dir).size(), 1u);
}

}  // namespace
}  // namespace velmora::cache
