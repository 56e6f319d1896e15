#include <curl/curl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/S3TestServer.h"

namespace velmora::test {
namespace {

class S3TestServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(s3.available()) << s3.startError(); }

    // A request to the checking proxy, signed the way our client signs (region "auto").
    SignedRequest proxied(std::string method, const std::string& bucket, std::string_view key,
                          std::string body = {}) const {
        SignedRequest request;
        request.method = std::move(method);
        request.url = s3.endpoint() + "/" + bucket + "/" + encodeKeyForPath(key);
        request.body = std::move(body);
        request.region = "auto";
        return request;
    }

    S3TestServer& s3 = S3TestServer::instance();
};

std::string errorCode(const std::string& xml) {
    auto begin = xml.find("<Code>");
    auto end = xml.find("</Code>");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    return xml.substr(begin + 6, end - begin - 6);
}

// Lower-case letters, digits and inner hyphens, 3 to 63 characters.
bool isValidBucketName(const std::string& name) {
    if (name.size() < 3 || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

TEST_F(S3TestServerTest, ProxyPassesCorrectlySignedRequestsOfEverySize) {
    std::string bucket = s3.createBucket("signed ok");
    // Empty, small, above curl's 100-continue threshold, and above the proxy's in-memory limit.
    for (std::size_t size : {std::size_t{0}, std::size_t{11}, std::size_t{2} << 20, std::size_t{9} << 20}) {
        SCOPED_TRACE(size);
        std::string key = "dir/a b+c=" + std::to_string(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);

        auto put = sendSignedRequest(proxied("PUT", bucket, key, bytes));
        ASSERT_EQ(put.status, 200) << put.body;
        auto get = sendSignedRequest(proxied("GET", bucket, key));
        ASSERT_EQ(get.status, 200) << get.body;
        EXPECT_TRUE(get.body == bytes);
        EXPECT_TRUE(s3.getObject(bucket, key) == bytes);
    }
}

TEST_F(S3TestServerTest, ProxyRefusesBadlySignedRequestsAndStoresNothing) {
    std::string bucket = s3.createBucket("refusals");
    ASSERT_TRUE(s3.putObject(bucket, "target", "original"));

    struct Case {
        const char* name;
        void (*spoil)(SignedRequest&);
        const char* code;
    };
    const Case cases[] = {
        {"wrong secret", [](SignedRequest& r) { r.secretAccessKey = "not-the-secret"; }, "SignatureDoesNotMatch"},
        {"unknown access key", [](SignedRequest& r) { r.accessKeyId = "SOMEONE"; }, "InvalidAccessKeyId"},
        {"body differs from its hash",
         [](SignedRequest& r) { r.payloadHash = std::string(64, 'a'); }, "XAmzContentSHA256Mismatch"},
        // Large enough for curl to wait for 100 Continue, which the proxy never sends here.
        {"wrong secret, large body",
         [](SignedRequest& r) {
             r.secretAccessKey = "nope";
             r.body.assign(std::size_t{3} << 20, 'x');
         },
         "SignatureDoesNotMatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = proxied("PUT", bucket, "target", "replacement");
        c.spoil(request);
        auto response = sendSignedRequest(request);
        EXPECT_EQ(response.status, 403) << response.body;
        EXPECT_EQ(errorCode(response.body), c.code) << response.body;
        EXPECT_EQ(s3.getObject(bucket, "target"), "original");
    }
}

TEST_F(S3TestServerTest, SignatureMismatchShowsTheCanonicalRequestTheProxyComputed) {
    std::string bucket = s3.createBucket("canonical");
    auto request = proxied("GET", bucket, "a b");
    request.secretAccessKey = "wrong";
    auto response = sendSignedRequest(request);
    ASSERT_EQ(response.status, 403);
    EXPECT_NE(response.body.find("<CanonicalRequest>GET\n/" + bucket + "/a%20b\n"), std::string::npos)
        << response.body;
    EXPECT_NE(response.body.find("host;x-amz-content-sha256;x-amz-date"), std::string::npos) << response.body;
}

TEST_F(S3TestServerTest, ProxyRefusesUnsignedRequests) {
    std::string bucket = s3.createBucket("anonymous");
    ASSERT_TRUE(s3.putObject(bucket, "k", "v"));
    CURL* curl = curl_easy_init();
    std::string url = s3.endpoint() + "/" + bucket + "/k";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(errorCode(body), "AccessDenied");
}

TEST_F(S3TestServerTest, ProxyKeepsConnectionsOpenAcrossRequestsAndRefusals) {
    std::string bucket = s3.createBucket("keep alive");
    ASSERT_TRUE(s3.putObject(bucket, "k", "value"));
    CURL* curl = curl_easy_init();
    std::string url = s3.endpoint() + "/" + bucket + "/k";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:auto:s3");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Good, refused (wrong secret), good again: one connection for all three.
    const char* users[] = {"S3RVER:S3RVER", "S3RVER:wrong", "S3RVER:S3RVER"};
    const long statuses[] = {200, 403, 200};
    long connects = 0;
    for (int i = 0; i < 3; ++i) {
        body.clear();
        curl_easy_setopt(curl, CURLOPT_USERPWD, users[i]);
        ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
        long status = 0;
        long newConnections = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &newConnections);
        EXPECT_EQ(status, statuses[i]) << body;
        connects += newConnections;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(connects, 1);
}

TEST_F(S3TestServerTest, CopyObjectKeepsKeysWithReservedCharacters) {
    std::string bucket = s3.createBucket("copy");
    const std::string source = "from/a+b & c=d?e f";
    ASSERT_TRUE(s3.putObject(bucket, source, "payload", {{"mtime", "1700000000"}}));
    SignedRequest copy;
    copy.method = "PUT";
    copy.url = s3.directObjectUrl(bucket, "to/x+y & z=w?v u");
    copy.headers = {"x-amz-copy-source: /" + bucket + "/" + encodeKeyForPath(source)};
    auto response = sendSignedRequest(copy);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(s3.getObject(bucket, "to/x+y & z=w?v u"), "payload");
    EXPECT_EQ(s3.objectMetadata(bucket, "to/x+y & z=w?v u")["x-amz-meta-mtime"], "1700000000");
}

TEST_F(S3TestServerTest, DirectHelpersSeeWhatTheBucketHolds) {
    std::string bucket = s3.createBucket("direct");
    EXPECT_TRUE(s3.listKeys(bucket).empty());
    ASSERT_TRUE(s3.putObject(bucket, "dir/a&b<c>", "1", {{"x-amz-meta-color", "blue"}}));
    ASSERT_TRUE(s3.putObject(bucket, "dir/sub/é 2", "22"));
    ASSERT_TRUE(s3.putObject(bucket, "top", "333"));

    EXPECT_EQ(s3.listKeys(bucket), (std::vector<std::string>{"dir/a&b<c>", "dir/sub/é 2", "top"}));
    EXPECT_EQ(s3.listKeys(bucket, "dir/s"), (std::vector<std::string>{"dir/sub/é 2"}));
    EXPECT_TRUE(s3.objectExists(bucket, "top"));
    EXPECT_FALSE(s3.objectExists(bucket, "dir"));
    EXPECT_EQ(s3.objectMetadata(bucket, "dir/a&b<c>"),
              (std::map<std::string, std::string>{{"x-amz-meta-color", "blue"}}));
    EXPECT_EQ(s3.getObject(bucket, "dir/sub/é 2"), "22");

    ASSERT_TRUE(s3.deleteObject(bucket, "top"));
    EXPECT_EQ(s3.getObject(bucket, "top"), std::nullopt);
    EXPECT_TRUE(s3.objectMetadata(bucket, "top").empty());
}

TEST_F(S3TestServerTest, CreateBucketMakesDistinctValidNames) {
    std::set<std::string> names;
    const std::string_view hints[] = {"", "Same", "Same", "--?!--", "Ünïcode and a very long hint that goes on and on"};
    for (std::string_view hint : hints) {
        std::string name = s3.createBucket(hint);
        EXPECT_TRUE(isValidBucketName(name)) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_TRUE(s3.listKeys(name).empty()) << name;
    }
}

}  // namespace
}  // namespace velmora::test
