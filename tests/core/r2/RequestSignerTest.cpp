#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/crypto/Sha256.h"
#include "core/r2/RequestSigner.h"

namespace velmora::r2 {
namespace {

using namespace std::chrono;

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// AWS's published Signature V4 test suite ("get-vanilla" family): region us-east-1, service "service".
struct PublishedVector {
    const char* name;
    const char* method;
    const char* path;
    QueryItems query;
    const char* signature;
};

TEST(RequestSignerPublishedVectors, MatchAwsSignatureV4TestSuite) {
    RequestSigner signer("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service");
    const PublishedVector vectors[] = {
        {"get-vanilla", "GET", "/", {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"post-vanilla", "POST", "/", {}, "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        {"get-vanilla-query-order-key-case",
         "GET",
         "/",
         {{"Param2", "value2"}, {"Param1", "value1"}},
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"get-vanilla-empty-query-key",
         "GET",
         "/",
         {{"Param1", "value1"}},
         "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
        {"get-utf8", "GET", "/\xE1\x88\xB4", {}, "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
    };
    for (const auto& v : vectors) {
        SignableRequest request{v.method, "example.amazonaws.com", v.path, v.query,
                                {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}};
        auto signed_ = signer.signExactly(request, RequestSigner::kEmptyPayloadHash, "20150830T123600Z");
        EXPECT_EQ(signed_.signature, v.signature) << v.name << "\n" << signed_.canonicalRequest;
        EXPECT_EQ(signed_.authorization,
                  "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                  "SignedHeaders=host;x-amz-date, Signature=" +
                      std::string(v.signature))
            << v.name;
    }
}

// The worked examples of the S3 documentation (bucket "examplebucket", 2013-05-24).
TEST(RequestSignerPublishedVectors, MatchS3DocumentationExamples) {
    RequestSigner signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3");
    auto when = utc(2013, 5, 24, 0, 0, 0);
    const std::string host = "examplebucket.s3.amazonaws.com";
    const std::string empty(RequestSigner::kEmptyPayloadHash);

    auto getObject = signer.sign({"GET", host, "/test.txt", {}, {{"Range", "bytes=0-9"}}}, empty, when);
    EXPECT_EQ(getObject.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41")
        << getObject.canonicalRequest;

    const std::string body = "Welcome to Amazon S3.";
    auto bodyHash = crypto::Sha256::hexDigest(std::string_view(body));
    EXPECT_EQ(bodyHash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    auto putObject = signer.sign({"PUT",
                                  host,
                                  "/test$file.text",
                                  {},
                                  {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                                   {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}},
                                 bodyHash, when);
    EXPECT_EQ(putObject.canonicalUri, "/test%24file.text");
    EXPECT_EQ(putObject.signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd")
        << putObject.canonicalRequest;

    auto lifecycle = signer.sign({"GET", host, "/", {{"lifecycle", std::nullopt}}, {}}, empty, when);
    EXPECT_EQ(lifecycle.canonicalQuery, "lifecycle=");
    EXPECT_EQ(lifecycle.signature, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

    auto list = signer.sign({"GET", host, "/", {{"max-keys", "2"}, {"prefix", "J"}}, {}}, empty, when);
    EXPECT_EQ(list.signature, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(RequestSignerKeyDerivation, MatchesPublishedSigningKeyExample) {
    RequestSigner signer("AKID", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "iam");
    EXPECT_EQ(crypto::Sha256::hex(signer.signingKey("20120215")),
              "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(RequestSignerCanonicalForm, WorkedLayoutOfTheConnectionTest) {
    RequestSigner signer("id", "secret");
    auto signed_ = signer.sign({"GET", "acct.r2.example.com", "/my bucket", {{"list-type", "2"}, {"max-keys", "1"}}, {}},
                               RequestSigner::kEmptyPayloadHash, utc(2024, 1, 2, 3, 4, 5));
    const std::string empty(RequestSigner::kEmptyPayloadHash);
    EXPECT_EQ(signed_.canonicalRequest, "GET\n/my%20bucket\nlist-type=2&max-keys=1\nhost:acct.r2.example.com\n"
                                        "x-amz-content-sha256:" +
                                            empty + "\nx-amz-date:20240102T030405Z\n\nhost;x-amz-content-sha256;x-amz-date\n" +
                                            empty);
    EXPECT_EQ(signed_.stringToSign, "AWS4-HMAC-SHA256\n20240102T030405Z\n20240102/auto/s3/aws4_request\n" +
                                        crypto::Sha256::hexDigest(std::string_view(signed_.canonicalRequest)));
    EXPECT_NE(signed_.authorization.find("Credential=id/20240102/auto/s3/aws4_request, "
                                         "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="),
              std::string::npos);
}

TEST(RequestSignerCanonicalForm, EncodesPathsAndQueriesWithTheirSets) {
    struct Case {
        const char* path;
        QueryItems query;
        const char* uri;
        const char* canonicalQuery;
    };
    const Case cases[] = {
        {"/b/my folder/na\xC3\xAFve+x.txt", {}, "/b/my%20folder/na%C3%AFve%2Bx.txt", ""},
        {"", {}, "/", ""},
        {"/b/a!$&'()*+,;=:@.txt", {}, "/b/a%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40.txt", ""},
        {"/b/folder/", {}, "/b/folder/", ""},
        {"/b//a", {}, "/b//a", ""},
        {"/b/~-_.", {}, "/b/~-_.", ""},
        {"/b", {{"list-type", "2"}, {"delimiter", "/"}, {"prefix", "docs/"}}, "/b",
         "delimiter=%2F&list-type=2&prefix=docs%2F"},
        {"/b", {{"uploads", std::nullopt}}, "/b", "uploads="},
        {"/b", {{"x", "2"}, {"a", "b c"}, {"x", "1"}}, "/b", "a=b%20c&x=2&x=1"},
        {"/b", {{"continuation-token", "1/a+b=="}}, "/b", "continuation-token=1%2Fa%2Bb%3D%3D"},
    };
    RequestSigner signer("id", "secret");
    for (const auto& c : cases) {
        auto signed_ = signer.sign({"GET", "h", c.path, c.query, {}}, RequestSigner::kEmptyPayloadHash,
                                   utc(2024, 1, 1, 0, 0, 0));
        EXPECT_EQ(signed_.canonicalUri, c.uri) << c.path;
        EXPECT_EQ(signed_.canonicalQuery, c.canonicalQuery) << c.path;
    }
}

TEST(RequestSignerCanonicalForm, SignsLowerCasedSortedTrimmedHeadersAndSendsThemAsGiven) {
    RequestSigner signer("id", "secret");
    auto signed_ = signer.sign({"PUT",
                                "h",
                                "/b/k",
                                {},
                                {{"x-amz-meta-encrypted", "aes-gcm-256"},
                                 {"Content-Type", "  text/plain \t"},
                                 {"Content-Length", "28"}}},
                               RequestSigner::kEmptyPayloadHash, utc(2024, 1, 1, 0, 0, 0));
    EXPECT_NE(signed_.authorization.find(
                  "SignedHeaders=content-length;content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-encrypted,"),
              std::string::npos);
    EXPECT_NE(signed_.canonicalRequest.find("\ncontent-type:text/plain\n"), std::string::npos);
    bool sentUntrimmed = false;
    for (const auto& [name, value] : signed_.headers) {
        if (name == "Content-Type") sentUntrimmed = value == "  text/plain \t";
    }
    EXPECT_TRUE(sentUntrimmed);
    EXPECT_EQ(signed_.headers.back().first, "Authorization");
}

TEST(RequestSignerCanonicalForm, EmptyBodyAndAbsentBodyHashAlike) {
    EXPECT_EQ(crypto::Sha256::hexDigest(std::string_view("")), RequestSigner::kEmptyPayloadHash);
    RequestSigner signer("id", "secret");
    auto signed_ = signer.sign({"GET", "h", "/b", {}, {}}, RequestSigner::kEmptyPayloadHash, utc(2024, 1, 1, 0, 0, 0));
    std::string tail = "\n" + std::string(RequestSigner::kEmptyPayloadHash);
    EXPECT_EQ(signed_.canonicalRequest.substr(signed_.canonicalRequest.size() - tail.size()), tail);
    EXPECT_NE(signed_.canonicalRequest.find("x-amz-content-sha256:" + std::string(RequestSigner::kEmptyPayloadHash)),
              std::string::npos);
}

TEST(RequestSignerTime, JustAfterMidnightUtcBothStampsCarryTheNewDayInAnyZone) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    ::setenv("TZ", "America/Los_Angeles", 1);
    ::tzset();
    auto when = utc(2024, 3, 1, 0, 0, 1);
    EXPECT_EQ(RequestSigner::timestamp(when), "20240301T000001Z");
    EXPECT_EQ(RequestSigner::dateStamp(when), "20240301");
    RequestSigner signer("id", "secret");
    auto signed_ = signer.sign({"GET", "h", "/", {}, {}}, RequestSigner::kEmptyPayloadHash, when);
    EXPECT_NE(signed_.stringToSign.find("20240301T000001Z\n20240301/auto/s3/aws4_request"), std::string::npos);
    EXPECT_EQ(RequestSigner::timestamp(utc(1999, 12, 31, 23, 59, 59) + milliseconds(999)), "19991231T235959Z");
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace velmora::r2
