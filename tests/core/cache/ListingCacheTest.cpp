#include "core/cache/ListingCache.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/ManualClock.h"

namespace velmora::cache {
namespace {

using namespace std::chrono_literals;

Listing listingOf(std::vector<std::string> keys, std::vector<std::string> folders = {}) {
    Listing listing;
    for (auto& key : keys) listing.files.push_back(ListedFile{std::move(key), 1, {}, "e"});
    listing.folders = std::move(folders);
    return listing;
}

// A listing cache whose clock the test moves by hand.
struct ListingCacheTest : ::testing::Test {
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    ListingCache cache{clock};

    void put(const std::string& prefix, Listing listing = {}) {
        ASSERT_TRUE(cache.putIfCurrent(prefix, std::move(listing), cache.mark(prefix)));
    }
};

TEST_F(ListingCacheTest, ListingIsReusedForTenSecondsThenExpires) {
    put("docs/", listingOf({"docs/a.txt"}, {"docs/sub/"}));
    clock->advance(9999ms);
    auto hit = cache.get("docs/");
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->files.size(), 1u);
    EXPECT_EQ(hit->files[0].key, "docs/a.txt");
    EXPECT_EQ(hit->folders, std::vector<std::string>{"docs/sub/"});
    ASSERT_TRUE(hit->find("docs/a.txt"));
    EXPECT_FALSE(hit->find("docs/b.txt"));

    clock->advance(1ms);  // exactly ten seconds after the store
    EXPECT_FALSE(cache.get("docs/"));

    put("docs/");  // a new lifetime, with the new lists
    clock->advance(5s);
    auto again = cache.get("docs/");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->files.empty());
}

TEST_F(ListingCacheTest, InvalidationDropsOnePrefixTheFoldersShowingAKeyOrAll) {
    for (const char* prefix : {"", "a/", "a/b/", "a/c/", "b/"}) put(prefix);
    cache.invalidate("b/");
    EXPECT_FALSE(cache.get("b/"));
    cache.invalidateShowing("a/b/new.txt");
    for (const char* gone : {"", "a/", "a/b/"}) EXPECT_FALSE(cache.get(gone)) << gone;
    EXPECT_TRUE(cache.get("a/c/"));
    cache.invalidateAll();
    EXPECT_FALSE(cache.get("a/c/"));
}

TEST_F(ListingCacheTest, AListingFetchedAcrossAnInvalidationIsNotStored) {
    // Each case: the mark is taken, then something is invalidated while the listing is "fetched".
    struct Case {
        const char* name;
        std::function<void(ListingCache&)> meanwhile;
        bool stored;
    };
    const Case cases[] = {
        {"nothing", [](ListingCache&) {}, true},
        {"that prefix", [](ListingCache& c) { c.invalidate("docs/"); }, false},
        {"another prefix", [](ListingCache& c) { c.invalidate("other/"); }, true},
        {"everything", [](ListingCache& c) { c.invalidateAll(); }, false},
        {"a key below", [](ListingCache& c) { c.invalidateShowing("docs/new.txt"); }, false},
        {"a key elsewhere", [](ListingCache& c) { c.invalidateShowing("other/new.txt"); }, true},
    };
    for (const auto& c : cases) {
        cache.invalidateAll();
        auto mark = cache.mark("docs/");
        c.meanwhile(cache);
        EXPECT_EQ(cache.putIfCurrent("docs/", listingOf({"docs/a"}), mark), c.stored) << c.name;
        EXPECT_EQ(cache.get("docs/") != nullptr, c.stored) << c.name;
    }
}


// What this drive deleted or moved away is patched out of the listings that show it, fresh, last
// known and still being fetched, instead of every listing being fetched again.
TEST_F(ListingCacheTest, RemovalsArePatchedOutOfTheListingsThatShowThem) {
    put("", listingOf({"top.txt"}, {"docs/", "bare/"}));
    put("docs/", listingOf({"docs/a.txt", "docs/b.txt"}, {"docs/sub/"}));
    put("docs/sub/", listingOf({"docs/sub/c.txt"}));
    put("bare/", listingOf({"bare/only.txt"}));  // no marker object: the file is all there is
    auto fetching = cache.mark("docs/");

    cache.noteRemoved("docs/a.txt");
    ASSERT_TRUE(cache.get("docs/"));
    EXPECT_FALSE(cache.get("docs/")->find("docs/a.txt"));
    EXPECT_TRUE(cache.get("docs/")->find("docs/b.txt"));
    EXPECT_FALSE(cache.lastKnown("docs/")->find("docs/a.txt"));
    // A fetch that began before the delete may still show the file: it is patched when stored.
    EXPECT_TRUE(cache.putIfCurrent("docs/", listingOf({"docs/a.txt", "docs/b.txt"}, {"docs/sub/"}), fetching));
    EXPECT_FALSE(cache.get("docs/")->find("docs/a.txt"));

    // A folder without a marker is gone with its last file.
    cache.noteRemoved("bare/only.txt");
    EXPECT_FALSE(cache.get("bare/"));
    EXPECT_EQ(cache.get("")->folders, std::vector<std::string>{"docs/"});

    // A whole folder: gone from the one above, its own listings and those below forgotten.
    auto below = cache.mark("docs/sub/");
    cache.noteRemoved("docs/");
    EXPECT_FALSE(cache.get("docs/"));
    EXPECT_FALSE(cache.lastKnown("docs/sub/"));
    EXPECT_FALSE(cache.putIfCurrent("docs/sub/", listingOf({"docs/sub/c.txt"}), below));
    ASSERT_TRUE(cache.get(""));
    EXPECT_TRUE(cache.get("")->folders.empty());
    EXPECT_TRUE(cache.get("")->find("top.txt"));
}

// A folder moved or copied in: what was known below its name no longer holds.
TEST_F(ListingCacheTest, ForgettingAFolderForgetsEverythingBelowItOnly) {
    for (const char* prefix : {"", "a/", "a/b/", "ab/"}) put(prefix, listingOf({std::string(prefix) + "x"}));
    cache.forgetUnder("a/");
    EXPECT_FALSE(cache.get("a/"));
    EXPECT_FALSE(cache.get("a/b/"));
    EXPECT_FALSE(cache.lastKnown("a/b/"));
    EXPECT_TRUE(cache.get("ab/"));
    EXPECT_TRUE(cache.get(""));
}

}  // namespace
}  // namespace velmora::cache
