// The request bodies of PROPFIND, PROPPATCH and LOCK, the If header and the lock table.
#include <gtest/gtest.h>

#include <optional>

#include "core/drive/LockTable.h"
#include "core/webdav/DavXml.h"
#include "core/webdav/IfHeader.h"
#include "support/ManualClock.h"

namespace velmora::webdav {
namespace {

using namespace std::chrono_literals;
using drive::LockTable;

// Each row pairs a request body with the expected kind and property names. Names are written as
// {namespace}local, so the prefix a client chose does not matter: D:getcontentlength becomes
// {DAV:}getcontentlength.
TEST(PropfindBody, Table) {
    struct Case {
        const char* body;
        std::optional<PropfindBody::Kind> kind;  // nullopt: refused (400)
        std::vector<std::string> names;
    };
    // An empty body counts as allprop. In the prop row, xmlns="" puts plain in no namespace, hence
    // "{}plain". The last row would ask for allprop, but its document type declaration gets it
    // refused.
    const Case cases[] = {
        {"", PropfindBody::Kind::allprop, {}},
        {"<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>", PropfindBody::Kind::allprop, {}},
        {"<propfind xmlns=\"DAV:\"><propname/></propfind>", PropfindBody::Kind::propname, {}},
        {"<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getcontentlength/><Z:color xmlns:Z=\"urn:z\"/><plain xmlns=\"\"/>"
         "</D:prop></D:propfind>",
         PropfindBody::Kind::prop,
         {"{DAV:}getcontentlength", "{urn:z}color", "{}plain"}},
        {"<D:propfind xmlns:D=\"DAV:\"><D:prop>", std::nullopt, {}},                       // not well-formed
        {"<D:propfind xmlns:D=\"DAV:\"><X:foo/></D:propfind>", std::nullopt, {}},          // undeclared prefix
        {"<propfind xmlns=\"DAV:\"><prop><bar:foo/></prop></propfind>", std::nullopt, {}},  // undeclared prefix
        {"<D:other xmlns:D=\"DAV:\"/>", std::nullopt, {}},                                  // not a propfind
        {"<!DOCTYPE x [<!ENTITY a \"aaaa\">]><propfind xmlns=\"DAV:\"><allprop/></propfind>", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto parsed = parsePropfind(c.body);
        ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.body;
        // A refused row ends here: neither side holds a value, so the dereferences below would be
        // undefined. The ASSERT above has already shown that both sides agree.
        if (!parsed) continue;
        EXPECT_EQ(parsed->kind, *c.kind) << c.body;
        EXPECT_EQ(parsed->names, c.names) << c.body;
    }
}

// Covers both directions: a PROPPATCH body read into an ordered list of changes, and a stored name
// and value turned back into an element.
TEST(ProppatchBody, SetsKeepNamespacesOfValuesAndRemovesInOrder) {
    auto changes = parseProppatch(
        "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
        "<D:set><D:prop><Z:color>red &amp; <Z:shade xmlns:Z=\"urn:s\">dark</Z:shade></Z:color></D:prop></D:set>"
        "<D:remove><D:prop><Z:size/></D:prop></D:remove></D:propertyupdate>");
    ASSERT_TRUE(changes);
    ASSERT_EQ(changes->size(), 2u);
    EXPECT_EQ((*changes)[0].name, "{urn:z}color");
    // The value is kept as XML text, so &amp; stays escaped. Its inner Z means urn:s, not the
    // outer urn:z; the element gets the prefix ns0 with its own declaration, so the text still
    // reads correctly outside the original body.
    EXPECT_EQ((*changes)[0].value, "red &amp; <ns0:shade xmlns:ns0=\"urn:s\">dark</ns0:shade>");
    EXPECT_TRUE((*changes)[1].remove);
    EXPECT_EQ((*changes)[1].name, "{urn:z}size");
    // The way back: the namespace is declared on the element itself under the prefix V. A name in
    // no namespace gets xmlns="" instead, and an empty value gives a self-closing element.
    EXPECT_EQ(propertyElement("{urn:z}color", "red"), "<V:color xmlns:V=\"urn:z\">red</V:color>");
    EXPECT_EQ(propertyElement("{}plain", ""), "<plain xmlns=\"\"/>");
    // Q is not declared anywhere, so the whole body is refused rather than that one property.
    EXPECT_FALSE(parseProppatch("<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><Q:x/></D:prop></D:set>"
                                "</D:propertyupdate>"));
}

TEST(IfHeader, ListsTagsNegationsAndRefusals) {
    // One resource tag followed by two lists: the first holds a lock token and an entity tag, the
    // second a negated token.
    auto lists = parseIfHeader("<http://h/Velmora/a> (<urn:uuid:1> [\"e1\"]) (Not <DAV:no-lock>)");
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 2u);
    EXPECT_EQ((*lists)[0].resource, "http://h/Velmora/a");
    // A resource tag holds for the lists after it, so the second list has the same resource
    // although none stands directly before it.
    EXPECT_EQ((*lists)[1].resource, "http://h/Velmora/a");
    // The entity tag keeps its quotes, and isToken tells it from a lock token.
    EXPECT_EQ((*lists)[0].conditions[1].value, "\"e1\"");
    EXPECT_FALSE((*lists)[0].conditions[1].isToken);
    EXPECT_TRUE((*lists)[1].conditions[0].negated);
    // The entity tag and the negated DAV:no-lock are left out: naming a token after Not does not
    // submit it.
    EXPECT_EQ(submittedTokens(*lists), (std::set<std::string>{"urn:uuid:1"}));
    for (const char* bad : {"", "(", "()", "(<urn:x)", "junk", "(Not)"}) EXPECT_FALSE(parseIfHeader(bad)) << bad;
    // The weak mark W/ and the quotes are ignored in the comparison; the text between them has to
    // match.
    EXPECT_TRUE(sameEntityTag("W/\"abc\"", "abc"));
    EXPECT_FALSE(sameEntityTag("\"abc\"", "\"abd\""));
}

// Runs on a manual clock, so the time-outs below are exact and need no waiting.
TEST(LockTable, ScopesDepthsTokensAndTimeOuts) {
    auto clock = std::make_shared<test::ManualClock>();
    LockTable table(clock);

    // After the path come shared, then depth infinity, then the owner and the time-out: this is an
    // exclusive lock on a folder and everything below it.
    auto folder = table.lock("a/", false, true, "", 60s);
    ASSERT_TRUE(folder.lock);
    EXPECT_EQ(folder.lock->root, "a");
    // Exclusive depth infinity: nothing below or on it can be locked, its neighbours can.
    EXPECT_EQ(table.lock("a/b.txt", true, false, "", 60s).refusal, LockTable::Refusal::conflict);
    EXPECT_EQ(table.lock("a", false, false, "", 60s).refusal, LockTable::Refusal::conflict);
    // "ab" starts with the same letter but is not below "a"; matching has to respect the slash
    // between components.
    EXPECT_TRUE(table.lock("ab", false, false, "", 60s).lock);
    // blockingLock takes the path, whether locks below it count, and the tokens submitted. It
    // returns the lock in the way, or nothing once that lock's token is among them.
    EXPECT_EQ(table.blockingLock("a/b.txt", false, {})->token, folder.lock->token);
    EXPECT_FALSE(table.blockingLock("a/b.txt", false, {folder.lock->token}));
    // A lock below blocks a change of its folder (a delete or a move of it).
    auto below = table.lock("c/d", false, false, "", 60s);
    ASSERT_TRUE(below.lock);
    EXPECT_FALSE(table.blockingLock("c", false, {}));
    EXPECT_TRUE(table.blockingLock("c", true, {}));
    // A lock of infinite depth on "c" would also cover "c/d", which is already held exclusively,
    // so it is refused from above as well.
    EXPECT_EQ(table.lock("c", false, true, "", 60s).refusal, LockTable::Refusal::conflict);

    // Shared locks share; an exclusive one then waits.
    auto first = table.lock("s", true, false, "", 60s);
    auto second = table.lock("s", true, false, "", 60s);
    ASSERT_TRUE(first.lock && second.lock);
    EXPECT_NE(first.lock->token, second.lock->token);
    EXPECT_EQ(table.lock("s", false, false, "", 60s).refusal, LockTable::Refusal::conflict);

    // Wrong tokens change nothing.
    EXPECT_FALSE(table.unlock("s", "urn:uuid:wrong"));
    // This token is valid, but for "s": a token counts only on a path its lock covers.
    EXPECT_FALSE(table.unlock("a/b.txt", first.lock->token));
    EXPECT_FALSE(table.refresh("s", "urn:uuid:wrong", 60s));

    // Time-outs: a refresh starts the time again; an expired lock is gone.
    clock->advance(50s);
    // All locks so far were taken at 0 s for 60 s. Refreshed at 50 s, the folder lock now runs to
    // 110 s; the others still end at 60 s. At 80 s it blocks alone, and at 111 s it is gone too.
    ASSERT_TRUE(table.refresh("a/b.txt", folder.lock->token, 60s));  // through its depth
    clock->advance(30s);
    EXPECT_TRUE(table.blockingLock("a/b.txt", false, {}));
    EXPECT_FALSE(table.blockingLock("s", false, {}));  // both shared locks expired
    // An expired lock is treated like an unknown one, even with its right token.
    EXPECT_FALSE(table.unlock("s", first.lock->token));
    clock->advance(31s);
    EXPECT_FALSE(table.blockingLock("a/b.txt", false, {}));
    EXPECT_TRUE(table.lock("a", false, true, "", 60s).lock);

    // ("ab" expired with the others.) The right token ends a lock, once.
    auto again = table.lock("s", false, false, "", 60s);
    ASSERT_TRUE(again.lock);
    EXPECT_TRUE(table.unlock("s", again.lock->token));
    EXPECT_FALSE(table.unlock("s", again.lock->token));
}

// Locks are counted per owner text. The clock is not advanced, so no lock expires and frees a
// place by itself.
TEST(LockTable, OneOwnerCannotTakeEveryLock) {
    auto clock = std::make_shared<test::ManualClock>();
    LockTable table(clock);
    const std::string greedy = "<D:owner>greedy</D:owner>";
    std::optional<LockTable::Lock> first;
    // Every path is new, so no grant can fail for a conflict, and the limit itself must still be
    // reachable.
    for (std::size_t i = 0; i < LockTable::kMaxLocksPerOwner; ++i) {
        auto granted = table.lock("g/" + std::to_string(i), false, false, greedy, 3600s);
        ASSERT_TRUE(granted.lock) << i;
        if (!first) first = granted.lock;
    }
    // No one holds g/more: the refusal is full, not conflict, and comes from the owner's count
    // alone.
    EXPECT_EQ(table.lock("g/more", false, false, greedy, 3600s).refusal, LockTable::Refusal::full);
    // Every other program still locks, those that name no owner too.
    EXPECT_TRUE(table.lock("doc.odt", false, false, "<D:owner>office</D:owner>", 60s).lock);
    EXPECT_TRUE(table.lock("notes.txt", false, false, "", 60s).lock);
    // A lock given back makes room for the same owner again.
    ASSERT_TRUE(table.unlock(first->root, first->token));
    EXPECT_TRUE(table.lock("g/more", false, false, greedy, 3600s).lock);
}

// The parser takes a pointer because the header may be absent: nullptr gives the longest time-out,
// as does Infinite. In the list, the unknown Bogus is skipped and Second-20 gives 20 s. Second-600
// comes back unchanged, while Second-99999999 is cut to the maximum.
TEST(LockTable, TimeoutHeaderIsCapped) {
    std::string infinite = "Infinite, Second-4100000000";
    std::string second = "Second-600";
    std::string many = "Bogus, Second-20";
    std::string huge = "Second-99999999";
    EXPECT_EQ(LockTable::parseTimeout(nullptr), LockTable::kMaxTimeout);
    EXPECT_EQ(LockTable::parseTimeout(&infinite), LockTable::kMaxTimeout);
    EXPECT_EQ(LockTable::parseTimeout(&second), 600s);
    EXPECT_EQ(LockTable::parseTimeout(&many), 20s);
    EXPECT_EQ(LockTable::parseTimeout(&huge), LockTable::kMaxTimeout);
}

}  // namespace
}  // namespace velmora::webdav
