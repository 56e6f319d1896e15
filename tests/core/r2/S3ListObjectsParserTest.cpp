#include <gtest/gtest.h>

#include <chrono>

#include "core/r2/S3ListObjectsParser.h"

namespace velmora::r2 {
namespace {

using namespace std::chrono;

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

std::string contents(const std::string& inner) { return "<Contents>" + inner + "</Contents>"; }
std::string listing(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>" +
           inner + "</ListBucketResult>";
}

TEST(S3ListObjectsParser, CollectsObjectsAndPrefixesInDocumentOrder) {
    S3ListObjectsParser parser;
    EXPECT_TRUE(parser.parse(listing(
        "<Prefix>docs/</Prefix><KeyCount>3</KeyCount>"
        "<Contents><Key>docs/a.txt</Key><LastModified>2024-01-02T03:04:05.678Z</LastModified>"
        "<ETag>\"d41d8cd98f00b204e9800998ecf8427e\"</ETag><Size>42</Size></Contents>"
        "<CommonPrefixes><Prefix>docs/sub/</Prefix></CommonPrefixes>"
        "<Contents><Key>docs/</Key><LastModified>2024-01-02T03:04:05Z</LastModified>"
        "<ETag>&quot;abc&quot;</ETag><Size>0</Size></Contents>"
        "<IsTruncated>TRUE</IsTruncated><NextContinuationToken> tok/en== </NextContinuationToken>")));
    ASSERT_EQ(parser.objects().size(), 2u);
    const auto& a = parser.objects()[0];
    EXPECT_EQ(a.key, "docs/a.txt");
    EXPECT_EQ(a.size, 42);
    EXPECT_EQ(a.etag, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(a.lastModified, utc(2024, 1, 2, 3, 4, 5) + milliseconds(678));
    EXPECT_FALSE(a.isDirectory);
    EXPECT_EQ(a.fileName(), "a.txt");
    const auto& marker = parser.objects()[1];
    EXPECT_EQ(marker.etag, "abc");
    EXPECT_EQ(marker.lastModified, utc(2024, 1, 2, 3, 4, 5));
    EXPECT_TRUE(marker.isDirectory);
    EXPECT_EQ(marker.fileName(), "docs");
    EXPECT_EQ(parser.commonPrefixes(), std::vector<std::string>{"docs/sub/"});
    EXPECT_TRUE(parser.isTruncated());
    EXPECT_EQ(parser.nextContinuationToken(), "tok/en==");
}

TEST(S3ListObjectsParser, ReadsSizesTrimmedAndFallsBackToZero) {
    struct Case {
        const char* text;
        std::int64_t size;
    };
    const Case cases[] = {{"", 0},    {"12a", 0},   {"  42\n", 42}, {"+7", 7},
                          {"-3", -3}, {"99999999999999999999", 0}, {"9223372036854775807", INT64_MAX}};
    for (const auto& c : cases) {
        S3ListObjectsParser parser;
        parser.parse(listing(contents(std::string("<Key>k</Key><Size>") + c.text + "</Size>")));
        ASSERT_EQ(parser.objects().size(), 1u) << c.text;
        EXPECT_EQ(parser.objects()[0].size, c.size) << c.text;
    }
}

TEST(S3ListObjectsParser, ReadsBothDateFormsAndKeepsTheStartTimeForOthers) {
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> when;
    };
    const Case cases[] = {
        {"2024-01-02T03:04:05.678Z", utc(2024, 1, 2, 3, 4, 5) + milliseconds(678)},
        {"2024-01-02T03:04:05Z", utc(2024, 1, 2, 3, 4, 5)},
        {"2024-01-02T03:04:05+01:30", utc(2024, 1, 2, 1, 34, 5)},
        {"2024-01-02 03:04:05Z", std::nullopt},
        {"2024-02-30T03:04:05Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},  // beyond what the clock can hold
    };
    for (const auto& c : cases) {
        auto before = system_clock::now();
        S3ListObjectsParser parser;
        parser.parse(listing(contents(std::string("<Key>k</Key><LastModified>") + c.text + "</LastModified>")));
        auto after = system_clock::now();
        ASSERT_EQ(parser.objects().size(), 1u);
        if (c.when) {
            EXPECT_EQ(parser.objects()[0].lastModified, *c.when) << c.text;
        } else {
            EXPECT_GE(parser.objects()[0].lastModified, before) << c.text;
            EXPECT_LE(parser.objects()[0].lastModified, after) << c.text;
        }
    }
}

TEST(S3ListObjectsParser, TruncationFlagAndRootPrefix) {
    struct Case {
        const char* document;
        bool truncated;
        std::size_t prefixes;
    };
    const Case cases[] = {
        {"<IsTruncated>true</IsTruncated>", true, 0},
        {"<IsTruncated>True</IsTruncated>", true, 0},
        {"<IsTruncated>false</IsTruncated>", false, 0},
        {"<IsTruncated>yes</IsTruncated>", false, 0},
        {"<Prefix>docs/</Prefix>", false, 0},
        {"<CommonPrefixes><Prefix>docs/</Prefix></CommonPrefixes><Prefix>x/</Prefix>", false, 1},
    };
    for (const auto& c : cases) {
        S3ListObjectsParser parser;
        EXPECT_TRUE(parser.parse(listing(c.document)));
        EXPECT_EQ(parser.isTruncated(), c.truncated) << c.document;
        EXPECT_EQ(parser.commonPrefixes().size(), c.prefixes) << c.document;
    }
}

TEST(S3ListObjectsParser, CutOffDocumentKeepsOnlyClosedItems) {
    std::string full = listing(contents("<Key>one</Key>") + contents("<Key>two</Key><Size>5</Size>"));
    std::string cut = full.substr(0, full.find("<Size>5"));
    S3ListObjectsParser parser;
    EXPECT_FALSE(parser.parse(cut));
    ASSERT_EQ(parser.objects().size(), 1u);
    EXPECT_EQ(parser.objects()[0].key, "one");
}

TEST(S3ListObjectsParser, RefusesEntityDeclarationsAndKeepsNothingFromThem) {
    const char* documents[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<ListBucketResult><Contents><Key>&b;</Key></Contents></ListBucketResult>",
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<ListBucketResult><Contents><Key>&x;</Key></Contents></ListBucketResult>",
    };
    for (const char* document : documents) {
        S3ListObjectsParser parser;
        EXPECT_FALSE(parser.parse(document));
        EXPECT_TRUE(parser.objects().empty());
    }
    S3ListObjectsParser parser;
    EXPECT_TRUE(parser.parse(listing(contents("<Key>a&amp;b&#x20;&lt;c&gt;</Key>"))));
    ASSERT_EQ(parser.objects().size(), 1u);
    EXPECT_EQ(parser.objects()[0].key, "a&b <c>");
}

TEST(S3ListObjectsParser, DecodesUrlEncodedValuesAsFormData) {
    struct Case {
        const char* encoded;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"a+b%2Bc", "a b+c"},  // a space travels as "+", a "+" as "%2B"
        {"a%20b", "a b"},      // "%20" is a space as well
        {"%01x%09y%0Az%7F", "\x01x\ty\nz\x7f"},
        {"d%C3%A9+f/", "d\xC3\xA9 f/"},
        {"100%25", "100%"},
        {"plain/key.txt", "plain/key.txt"},
        {"", ""},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%G1", std::nullopt},
        {"%C3", std::nullopt},     // a cut-off UTF-8 sequence
        {"%FF%FE", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S3ListObjectsParser::decodeUrlEncodedValue(c.encoded), c.decoded) << c.encoded;
    }
}

TEST(S3ListObjectsParser, UrlEncodedListingIsDecodedWhereverEncodingTypeStands) {
    // S3 names the encoding after the objects; it still applies to them.
    S3ListObjectsParser parser;
    ASSERT_TRUE(
        parser.parse(listing("<Prefix>d%C3%A9+f/</Prefix><Delimiter>%2F</Delimiter><StartAfter>a%01</StartAfter>"
                             "<Contents><Key>d%C3%A9+f/x%0Ay+1%2B1</Key><ETag>\"e\"</ETag><Size>3</Size></Contents>"
                             "<Contents><Key>d%C3%A9+f/marker%2F</Key></Contents>"
                             "<CommonPrefixes><Prefix>d%C3%A9+f/%09tab/</Prefix></CommonPrefixes>"
                             "<EncodingType>url</EncodingType>")))
        << parser.failure();
    EXPECT_EQ(parser.rootElement(), "ListBucketResult");
    EXPECT_EQ(parser.encodingType(), "url");
    ASSERT_EQ(parser.objects().size(), 2u);
    EXPECT_EQ(parser.objects()[0].key, "d\xC3\xA9 f/x\ny 1+1");
    EXPECT_FALSE(parser.objects()[0].isDirectory);
    EXPECT_EQ(parser.objects()[1].key, "d\xC3\xA9 f/marker/");
    EXPECT_TRUE(parser.objects()[1].isDirectory);
    EXPECT_EQ(parser.commonPrefixes(), std::vector<std::string>{"d\xC3\xA9 f/\ttab/"});
    EXPECT_EQ(parser.prefix(), "d\xC3\xA9 f/");
    EXPECT_EQ(parser.delimiter(), "/");
    EXPECT_EQ(parser.startAfter(), "a\x01");

    // Without the encoding nothing is decoded: "+" and "%20" are part of the key.
    S3ListObjectsParser plain;
    ASSERT_TRUE(plain.parse(listing(contents("<Key>a+b%20c</Key>") + "<Prefix>p+</Prefix>")));
    EXPECT_EQ(plain.objects()[0].key, "a+b%20c");
    EXPECT_EQ(plain.prefix(), "p+");
    EXPECT_FALSE(plain.encodingType().has_value());
}

TEST(S3ListObjectsParser, ReportsEveryPageThatCannotBeReadInFull) {
    struct Case {
        const char* name;
        std::string document;
        const char* failureMentions;
    };
    const Case cases[] = {
        {"raw control character in a key", listing(contents("<Key>a\x01</Key>")), "not well-formed"},
        {"cut off", listing(contents("<Key>one</Key>")).substr(0, 120), "not well-formed"},
        {"empty", "", "not well-formed"},
        {"undecodable key", listing(contents("<Key>a%ZZ</Key>") + "<EncodingType>url</EncodingType>"), "a%ZZ"},
        {"undecodable common prefix",
         listing("<CommonPrefixes><Prefix>%C3/</Prefix></CommonPrefixes><EncodingType>url</EncodingType>"), "%C3/"},
    };
    for (const auto& c : cases) {
        S3ListObjectsParser parser;
        EXPECT_FALSE(parser.parse(c.document)) << c.name;
        EXPECT_NE(parser.failure().find(c.failureMentions), std::string::npos) << c.name << ": " << parser.failure();
    }
    S3ListObjectsParser error;
    EXPECT_TRUE(error.parse("<Error><Code>InternalError</Code></Error>"));
    EXPECT_EQ(error.rootElement(), "Error");
}

}  // namespace
}  // namespace velmora::r2
