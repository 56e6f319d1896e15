/*
 * Exercises the S3 test server through two routes and compares them: requests built by proxied()
 * and sent by sendSignedRequest pass the signature-checking proxy, while helpers such as putObject
 * and getObject set up and inspect the stored state directly. The tests cover signatures,
 * conditional writes, listings, injected faults and the request log. They share one server, so
 * each makes its own buckets, to which faults and log entries are tied. A test sends its requests
 * first and then checks the answer as well as what the bucket holds, because a refusal must also
 * leave the object unchanged.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/S3TestServer.h"

namespace velmora::test {

// GoogleTest finds PrintTo by argument-dependent lookup, so it stands outside the anonymous
// namespace below. With it, a failed log comparison shows entries such as {PUT "k" ? -> 200}.
void PrintTo(const S3LoggedRequest& request, std::ostream* out) {
    *out << "{" << request.method << " \"" << request.key << "\" ?" << request.query << " -> " << request.status << "}";
}

namespace {

class S3TestServerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a server that did not start
    // gives one clear message instead of a string of failed requests.
    void SetUp() override { ASSERT_TRUE(s3.available()) << s3.startError(); }

    // A request to the checking proxy, signed the way our client signs (region "auto").
    SignedRequest proxied(std::string method, const std::string& bucket, std::string_view key,
                          std::string body = {}) const {
        SignedRequest request;
        request.method = std::move(method);
        // Only the key is percent-encoded; the bucket goes in as it is. A request that needs a
        // query replaces the whole url afterwards, since a '?' passed in the key would be encoded
        // as part of it.
        request.url = s3.endpoint() + "/" + bucket + "/" + encodeKeyForPath(key);
        request.body = std::move(body);
        request.region = "auto";
        return request;
    }

    // The server comes from instance() and is not built per test, so what one test stores stays
    // visible to the next. Fresh buckets keep them apart.
    S3TestServer& s3 = S3TestServer::instance();
};

// Cuts out the text of the first Code element. In "<Code>SlowDown</Code>" the tags are at 0 and
// 14, and skipping the 6 characters of the opening tag leaves 14 - 0 - 6 = 8 characters. A body
// without both tags, an empty one included, gives an empty string.
std::string errorCode(const std::string& xml) {
    auto begin = xml.find("<Code>");
    auto end = xml.find("</Code>");
    if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
    return xml.substr(begin + 6, end - begin - 6);
}

// The text of every <tag>...</tag>, as it stands in the document.
std::vector<std::string> elementTexts(const std::string& xml, const std::string& tag) {
    std::vector<std::string> texts;
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    // The search goes on behind each closing tag, so texts come in document order. An opening tag
    // with attributes does not match, and one that is never closed ends the scan with what was
    // found so far.
    for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        at += open.size();
        auto end = xml.find(close, at);
        if (end == std::string::npos) break;
        texts.push_back(xml.substr(at, end - at));
        at = end + close.size();
    }
    return texts;
}

// Lower-case letters, digits and inner hyphens, 3 to 63 characters.
bool isValidBucketName(const std::string& name) {
    // The length is tested first, because front() and back() are undefined on an empty string.
    if (name.size() < 3 || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
    for (char c : name) {
        // Plain ranges keep the test independent of the locale, and the bytes of a non-ASCII
        // letter fall outside all of them.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

TEST_F(S3TestServerTest, ProxyPassesCorrectlySignedRequestsOfEverySize) {
    std::string bucket = s3.createBucket("signed ok");
    // Empty, small, above curl's 100-continue threshold, and above the proxy's in-memory limit.
    for (std::size_t size : {std::size_t{0}, std::size_t{11}, std::size_t{2} << 20, std::size_t{9} << 20}) {
        SCOPED_TRACE(size);
        // The space, plus and equals sign must be encoded alike by the signing client and the
        // checking proxy, or the signature would not match. The size in the key gives each round
        // its own object.
        std::string key = "dir/a b+c=" + std::to_string(size);
        std::string bytes(size, '\0');
        // i * 7 alone would repeat every 256 bytes. The i / 251 term shifts the pattern, so blocks
        // swapped or repeated on the way do not go unnoticed.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);

        auto put = sendSignedRequest(proxied("PUT", bucket, key, bytes));
        ASSERT_EQ(put.status, 200) << put.body;
        auto get = sendSignedRequest(proxied("GET", bucket, key));
        ASSERT_EQ(get.status, 200) << get.body;
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
        // The direct read that follows tells a fault in storing from one in reading through the
        // proxy.
        EXPECT_TRUE(get.body == bytes);
        EXPECT_TRUE(s3.getObject(bucket, key) == bytes);
    }
}

TEST_F(S3TestServerTest, ProxyRefusesBadlySignedRequestsAndStoresNothing) {
    std::string bucket = s3.createBucket("refusals");
    ASSERT_TRUE(s3.putObject(bucket, "target", "original"));

    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything; each
        // changes just the request it is given.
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
        // Every case starts from a request that would be accepted and would overwrite the target,
        // so the 403 can come only from what spoil changes.
        auto request = proxied("PUT", bucket, "target", "replacement");
        c.spoil(request);
        auto response = sendSignedRequest(request);
        EXPECT_EQ(response.status, 403) << response.body;
        EXPECT_EQ(errorCode(response.body), c.code) << response.body;
        // Checked after each case: a proxy that passed the body on before it had verified the
        // request would answer 403 and still leave "replacement" here.
        EXPECT_EQ(s3.getObject(bucket, "target"), "original");
    }
}

TEST_F(S3TestServerTest, SignatureMismatchShowsTheCanonicalRequestTheProxyComputed) {
    std::string bucket = s3.createBucket("canonical");
    auto request = proxied("GET", bucket, "a b");
    request.secretAccessKey = "wrong";
    auto response = sendSignedRequest(request);
    ASSERT_EQ(response.status, 403);
    // The newline after the path pins its end, and %20 shows that the key is encoded once: a
    // second encoding would give %2520.
    EXPECT_NE(response.body.find("<CanonicalRequest>GET\n/" + bucket + "/a%20b\n"), std::string::npos)
        << response.body;
    // The signed header names, in alphabetical order and joined with semicolons, as Signature
    // Version 4 lists them.
    EXPECT_NE(response.body.find("host;x-amz-content-sha256;x-amz-date"), std::string::npos) << response.body;
}

TEST_F(S3TestServerTest, ProxyRefusesUnsignedRequests) {
    std::string bucket = s3.createBucket("anonymous");
    ASSERT_TRUE(s3.putObject(bucket, "k", "v"));
    // Plain curl is used here because the request must carry no signature at all.
    CURL* curl = curl_easy_init();
    std::string url = s3.endpoint() + "/" + bucket + "/k";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // curl_easy_setopt is variadic and cannot convert a lambda by itself. The unary plus turns it
    // into the function pointer curl expects, which works only while it captures nothing.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        // curl takes any other count than the one it passed in as a write error and aborts the
        // transfer.
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, 403);
    // A missing signature has its own code, apart from the SignatureDoesNotMatch of a wrong one.
    EXPECT_EQ(errorCode(body), "AccessDenied");
}

TEST_F(S3TestServerTest, ProxyKeepsConnectionsOpenAcrossRequestsAndRefusals) {
    std::string bucket = s3.createBucket("keep alive");
    ASSERT_TRUE(s3.putObject(bucket, "k", "value"));
    // All three requests must use this one handle, because curl keeps the open connection with it.
    // A new handle per request would connect each time and prove nothing.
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
    // This literal stands in place of the body's hash in the signature. curl does not copy the
    // header list, so it is freed only after the last transfer.
    curl_slist* headers = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Good, refused (wrong secret), good again: one connection for all three.
    const char* users[] = {"S3RVER:S3RVER", "S3RVER:wrong", "S3RVER:S3RVER"};
    const long statuses[] = {200, 403, 200};
    long connects = 0;
    for (int i = 0; i < 3; ++i) {
        body.clear();
        // curl's signing takes the access key and secret from the user and password, so changing
        // this option is enough to spoil the second request alone.
        curl_easy_setopt(curl, CURLOPT_USERPWD, users[i]);
        ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
        long status = 0;
        long newConnections = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &newConnections);
        EXPECT_EQ(status, statuses[i]) << body;
        // The value counts the connections opened by the latest transfer, so the sum over a kept
        // connection is 1 + 0 + 0. Had the refusal closed it, the third request would add another
        // and the sum would be 2.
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
    // The source is given as a URL path inside a header, so its key needs the same encoding as the
    // one in the url. Left raw, its '?' could be read as the start of a query.
    copy.headers = {"x-amz-copy-source: /" + bucket + "/" + encodeKeyForPath(source)};
    auto response = sendSignedRequest(copy);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(s3.getObject(bucket, "to/x+y & z=w?v u"), "payload");
    // The copy sends no metadata of its own, so the value must come from the source. The short
    // name "mtime" given to putObject is read back with the x-amz-meta- prefix.
    EXPECT_EQ(s3.objectMetadata(bucket, "to/x+y & z=w?v u")["x-amz-meta-mtime"], "1700000000");
}

TEST_F(S3TestServerTest, DirectHelpersSeeWhatTheBucketHolds) {
    std::string bucket = s3.createBucket("direct");
    EXPECT_TRUE(s3.listKeys(bucket).empty());
    // Here the metadata name is given in full, and it must come back without a second prefix. The
    // & and < > in the key would break a listing that is not escaped, or not unescaped, as XML.
    ASSERT_TRUE(s3.putObject(bucket, "dir/a&b<c>", "1", {{"x-amz-meta-color", "blue"}}));
    ASSERT_TRUE(s3.putObject(bucket, "dir/sub/é 2", "22"));
    ASSERT_TRUE(s3.putObject(bucket, "top", "333"));

    EXPECT_EQ(s3.listKeys(bucket), (std::vector<std::string>{"dir/a&b<c>", "dir/sub/é 2", "top"}));
    EXPECT_EQ(s3.listKeys(bucket, "dir/s"), (std::vector<std::string>{"dir/sub/é 2"}));
    EXPECT_TRUE(s3.objectExists(bucket, "top"));
    // "dir" is only the beginning of other keys, not an object, so it must not be reported as one.
    EXPECT_FALSE(s3.objectExists(bucket, "dir"));
    EXPECT_EQ(s3.objectMetadata(bucket, "dir/a&b<c>"),
              (std::map<std::string, std::string>{{"x-amz-meta-color", "blue"}}));
    EXPECT_EQ(s3.getObject(bucket, "dir/sub/é 2"), "22");

    ASSERT_TRUE(s3.deleteObject(bucket, "top"));
    // A deleted object reads as nullopt, which keeps it distinct from an object with an empty
    // body.
    EXPECT_EQ(s3.getObject(bucket, "top"), std::nullopt);
    EXPECT_TRUE(s3.objectMetadata(bucket, "top").empty());
}

TEST_F(S3TestServerTest, CreateBucketMakesDistinctValidNames) {
    std::set<std::string> names;
    // An empty hint, the same one twice, one without a single letter or digit, and a long one with
    // non-ASCII letters: none of these can serve as a valid, distinct name unchanged, except by
    // luck of the first use.
    const std::string_view hints[] = {"", "Same", "Same", "--?!--", "Ünïcode and a very long hint that goes on and on"};
    for (std::string_view hint : hints) {
        std::string name = s3.createBucket(hint);
        EXPECT_TRUE(isValidBucketName(name)) << name;
        // insert reports false for a name already in the set, so the repeated hint fails here if
        // it yields the same bucket twice.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_TRUE(s3.listKeys(name).empty()) << name;
    }
}

TEST_F(S3TestServerTest, ConditionalWritesAreCheckedAgainstTheCurrentObject) {
    std::string bucket = s3.createBucket("conditions");
    ASSERT_TRUE(s3.putObject(bucket, "existing", "original"));
    auto head = sendSignedRequest(proxied("HEAD", bucket, "existing"));
    ASSERT_EQ(head.status, 200);
    const std::string etag = head.headers["etag"];  // in quotes, as S3 sends it
    ASSERT_FALSE(etag.empty());

    struct Case {
        const char* key;
        std::string header;
        long status;
        // Null marks a write that should succeed; otherwise it is the header the error must name.
        const char* failedCondition;
    };
    const Case cases[] = {
        {"existing", "If-None-Match: *", 412, "If-None-Match"},
        {"absent-1", "If-None-Match: *", 200, nullptr},
        {"existing", "If-Match: \"00000000000000000000000000000000\"", 412, "If-Match"},
        {"absent-2", "If-Match: " + etag, 412, "If-Match"},
        {"existing", "If-Match: " + etag, 200, nullptr},  // last: it replaces the object
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " with " + c.header);
        // For a key that does not exist this is nullopt, so the comparison after a refusal also
        // proves that the refused write created nothing.
        auto before = s3.getObject(bucket, c.key);
        auto request = proxied("PUT", bucket, c.key, "replacement");
        request.headers.push_back(c.header);
        auto response = sendSignedRequest(request);
        EXPECT_EQ(response.status, c.status) << response.body;
        if (c.failedCondition) {
            EXPECT_EQ(errorCode(response.body), "PreconditionFailed");
            EXPECT_EQ(elementTexts(response.body, "Condition"), std::vector<std::string>{c.failedCondition});
            EXPECT_EQ(s3.getObject(bucket, c.key), before);
        } else {
            EXPECT_EQ(s3.getObject(bucket, c.key), "replacement");
        }
    }
}

TEST_F(S3TestServerTest, OnlyOneOfConcurrentCreateOnlyWritesWins) {
    std::string bucket = s3.createBucket("race");
    constexpr int kWriters = 6;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The results are read after every thread has been joined.
    std::vector<long> statuses(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            // Each writer sends a different body, so the stored object shows whose write took
            // effect.
            auto request = proxied("PUT", bucket, "contested", "writer " + std::to_string(i));
            request.headers.push_back("If-None-Match: *");
            statuses[static_cast<std::size_t>(i)] = sendSignedRequest(request).status;
        });
    }
    for (auto& writer : writers) writer.join();
    int winner = -1;
    for (int i = 0; i < kWriters; ++i) {
        if (statuses[static_cast<std::size_t>(i)] == 200) {
            // The first 200 sets winner; a second one finds it no longer -1 and fails here.
            EXPECT_EQ(winner, -1) << "two writers created the object";
            winner = i;
        } else {
            EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 412);
        }
    }
    ASSERT_NE(winner, -1);
    // The writer that was told 200 must be the one whose bytes are stored: a later write answered
    // with 412 must not have replaced them.
    EXPECT_EQ(s3.getObject(bucket, "contested"), "writer " + std::to_string(winner));
}

TEST_F(S3TestServerTest, CompleteMultipartUploadIsWhereConditionsAreChecked) {
    std::string bucket = s3.createBucket("conditional parts");
    ASSERT_TRUE(s3.putObject(bucket, "big", "original"));
    const std::string objectUrl = s3.endpoint() + "/" + bucket + "/big";
    // Runs a whole one-part upload and returns the answer to its last step. Every url is replaced
    // after proxied() has built the request, because each step needs a query. The same condition
    // goes with both the part and the completion, which shows where it takes effect.
    auto upload = [&](const std::string& condition) {
        SignedRequest create = proxied("POST", bucket, "big");
        // curl signs the query as written, so the valueless parameter keeps its '=' as the
        // canonical form requires.
        create.url = objectUrl + "?uploads=";
        auto created = sendSignedRequest(create);
        EXPECT_EQ(created.status, 200) << created.body;
        auto ids = elementTexts(created.body, "UploadId");
        // Without exactly one upload id the later requests cannot be addressed, so the lambda
        // gives up with a default response.
        if (ids.size() != 1) return SignedResponse{};
        SignedRequest part = proxied("PUT", bucket, "big", "new content");
        part.url = objectUrl + "?partNumber=1&uploadId=" + ids[0];
        part.headers.push_back(condition);  // parts are not where S3 looks at conditions
        auto sent = sendSignedRequest(part);
        // In the first run "big" already exists, so "If-None-Match: *" does not hold; the part is
        // nevertheless expected to be accepted.
        EXPECT_EQ(sent.status, 200) << sent.body;
        SignedRequest complete = proxied("POST", bucket, "big",
                                         "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                                             sent.headers["etag"] + "</ETag></Part></CompleteMultipartUpload>");
        complete.url = objectUrl + "?uploadId=" + ids[0];
        complete.headers.push_back(condition);
        return sendSignedRequest(complete);
    };
    auto refused = upload("If-None-Match: *");
    EXPECT_EQ(refused.status, 412) << refused.body;
    EXPECT_EQ(errorCode(refused.body), "PreconditionFailed");
    EXPECT_EQ(s3.getObject(bucket, "big"), "original");

    // Asked for after the refused upload, so this is the ETag of the unchanged "original", and the
    // second upload's condition holds.
    auto head = sendSignedRequest(proxied("HEAD", bucket, "big"));
    auto accepted = upload("If-Match: " + head.headers["etag"]);
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(s3.getObject(bucket, "big"), "new content");
}

TEST_F(S3TestServerTest, ListingAskedForUrlEncodingEncodesLikeS3) {
    std::string bucket = s3.createBucket("encoded listing");
    // The keys bring together what the encodings treat differently: space and plus, control
    // characters, two-byte UTF-8, a percent sign, and the characters special to XML.
    for (const char* key : {"a b+c", "ctl\x01x\ty\nz", "d\xC3\xA9 f/%g<h&'\"", "d\xC3\xA9 f/sub/x"}) {
        ASSERT_TRUE(s3.putObject(bucket, key, "v"));
    }
    // Query items in canonical order: curl signs the query as written.
    const std::string listUrl = s3.endpoint() + "/" + bucket;
    SignedRequest all = proxied("GET", bucket, "");
    all.url = listUrl + "?encoding-type=url&list-type=2";
    auto everything = sendSignedRequest(all);
    ASSERT_EQ(everything.status, 200) << everything.body;
    // A space becomes '+' and a literal plus %2B, so "a b+c" turns into "a+b%2Bc". The slash stays
    // as it is, and the control characters, which XML 1.0 partly forbids, arrive as %01, %09 and
    // %0A.
    EXPECT_EQ(
        elementTexts(everything.body, "Key"),
        (std::vector<std::string>{"a+b%2Bc", "ctl%01x%09y%0Az", "d%C3%A9+f/%25g%3Ch%26%27%22", "d%C3%A9+f/sub/x"}));
    EXPECT_EQ(elementTexts(everything.body, "EncodingType"), std::vector<std::string>{"url"});
    // Encoding changes the size of the listing, so the length must be that of the body as sent, or
    // the client would cut it short or wait for more.
    EXPECT_EQ(everything.headers["content-length"], std::to_string(everything.body.size()));

    SignedRequest folder = all;
    // The query writes the space as %20, while the answer echoes it as '+'. "d" sorts before every
    // key with the prefix, so start-after drops none of them and serves only to be echoed.
    folder.url = listUrl + "?delimiter=%2F&encoding-type=url&list-type=2&prefix=d%C3%A9%20f%2F&start-after=d";
    auto level = sendSignedRequest(folder);
    ASSERT_EQ(level.status, 200) << level.body;
    // With the delimiter, only the key directly below the prefix is listed; "sub/x" is folded into
    // a common prefix.
    EXPECT_EQ(elementTexts(level.body, "Key"), std::vector<std::string>{"d%C3%A9+f/%25g%3Ch%26%27%22"});
    // The echoed prefix, then the one common prefix.
    EXPECT_EQ(elementTexts(level.body, "Prefix"), (std::vector<std::string>{"d%C3%A9+f/", "d%C3%A9+f/sub/"}));
    EXPECT_EQ(elementTexts(level.body, "Delimiter"), std::vector<std::string>{"/"});
    EXPECT_EQ(elementTexts(level.body, "StartAfter"), std::vector<std::string>{"d"});

    // Not asked: the listing stays as s3rver writes it.
    SignedRequest plain = all;
    plain.url = listUrl + "?list-type=2";
    auto raw = sendSignedRequest(plain);
    ASSERT_EQ(raw.status, 200);
    EXPECT_NE(raw.body.find("<Key>a b+c</Key>"), std::string::npos) << raw.body;
    EXPECT_TRUE(elementTexts(raw.body, "EncodingType").empty());

    SignedRequest unknown = all;
    unknown.url = listUrl + "?encoding-type=base64&list-type=2";
    auto refused = sendSignedRequest(unknown);
    EXPECT_EQ(refused.status, 400);
    // An encoding type the server does not know is refused, not quietly ignored.
    EXPECT_EQ(errorCode(refused.body), "InvalidArgument");
}

TEST_F(S3TestServerTest, GetWithTheCurrentEtagAnswersNotModifiedAndNamesIt) {
    std::string bucket = s3.createBucket("not modified");
    ASSERT_TRUE(s3.putObject(bucket, "k", "value"));
    auto head = sendSignedRequest(proxied("HEAD", bucket, "k"));
    const std::string etag = head.headers["etag"];
    auto current = proxied("GET", bucket, "k");
    current.headers.push_back("If-None-Match: " + etag);
    auto unchanged = sendSignedRequest(current);
    EXPECT_EQ(unchanged.status, 304);
    // A 304 has no body, so the ETag header is what tells the client which version it still holds.
    EXPECT_EQ(unchanged.headers["etag"], etag);
    EXPECT_TRUE(unchanged.body.empty());

    auto stale = proxied("GET", bucket, "k");
    // A tag that does not match must give the full object, so the 304 above depends on the tag and
    // not on the mere presence of the header.
    stale.headers.push_back("If-None-Match: \"00000000000000000000000000000000\"");
    auto fresh = sendSignedRequest(stale);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(fresh.body, "value");
}

// One step of a fault mode's case: a request to the case's key (or, with `query`, to the bucket),
// or the release of the held writes.
struct FaultStep {
    // The cases name only the members that differ from these defaults. Designated initialisers
    // must follow the order of declaration, so moving a member breaks the table.
    std::string method = "PUT";
    std::string body;
    std::string header;         // one more request header, when set
    std::string query;          // set: the request goes to the bucket itself with this query
    long timeoutMs = 0;         // the client gives up after this long; 0: it waits
    bool inBackground = false;  // sent from a thread, seen through to its answer at the release
    bool release = false;       // no request: holdWrites is set back to ""
    long status = 200;          // the answer expected (0: none reaches the client)
    std::string code;           // the S3 error code expected with it
    std::optional<std::string> received;  // the body the client got, when it matters
    std::optional<std::string> holds;  // what the key holds afterwards (nullopt: nothing)
};

TEST_F(S3TestServerTest, FaultModesAnswerLikeTheServicesTheyStandFor) {
    struct Case {
        const char* name;
        S3Faults faults;
        std::string key;
        std::vector<FaultStep> steps;
    };
    // The stalls are long beside the clients that give up on them and short beside a test's time.
    const std::vector<Case> cases = {
        {"conditional writes refused", {.refuseConditionalWrites = true}, "k",
         {{.body = "only if absent", .header = "If-None-Match: *", .status = 501, .code = "NotImplemented"},
          {.body = "plain", .holds = "plain"},
          {.body = "only if present", .header = "If-Match: *", .status = 501, .code = "NotImplemented",
           .holds = "plain"}}},
        // The three writes come within a second of each other: each is a quick request on loopback.
        {"one write per second and key", {.slowDown = true}, "k",
         {{.body = "first", .holds = "first"},
          {.body = "second", .status = 429, .code = "SlowDown", .holds = "first"},
          {.method = "DELETE", .status = 429, .code = "SlowDown", .holds = "first"}}},
        {"answer lost after the write landed", {.loseWriteAnswers = 1}, "k",
         {{.body = "landed", .status = 0, .holds = "landed"},
          {.body = "answered", .holds = "answered"}}},
        {"listings stall", {.stallListingsMs = 600}, "k",
         {{.body = "listed", .holds = "listed"},
          {.method = "GET", .query = "list-type=2", .timeoutMs = 100, .status = 0, .holds = "listed"},
          {.method = "GET", .query = "list-type=2", .holds = "listed"}}},
        // The write whose client gave up is dropped when its stall ends: it never reaches s3rver.
        {"every request stalls", {.stallAllMs = 600}, "k",
         {{.body = "given up", .timeoutMs = 100, .status = 0},
          {.body = "waited for", .holds = "waited for"}}},
        // The prefix matches the key as decoded ("held/a b" goes out as "held/a%20b").
        {"writes held until released", {.holdWrites = "held/a "}, "held/a b",
         {{.body = "in flight", .inBackground = true},
          {.release = true, .holds = "in flight"}}},
        // The client has the head and the first bytes, then the connection is gone.
        {"reads broken off", {.cutReadsAfterBytes = 4}, "k",
         {{.body = "0123456789", .holds = "0123456789"},
          {.method = "GET", .status = 0, .received = "0123", .holds = "0123456789"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a bucket of its own, so its faults and its stored key cannot affect the
        // next case.
        std::string bucket = s3.createBucket(c.name);
        ASSERT_TRUE(s3.setFaults(bucket, c.faults));
        std::vector<std::thread> background;
        std::vector<std::pair<const FaultStep*, SignedResponse>> backgroundAnswers;
        // Background threads write their answers through references into this vector. Growing it
        // would move the elements and leave those references dangling, so there is room for one
        // answer per step from the start.
        backgroundAnswers.reserve(c.steps.size());
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.release ? "release" : step.method + " " + step.body + step.query);
            // The response is taken by value because operator[] on its headers needs an object
            // that is not const.
            auto check = [&](SignedResponse response) {
                EXPECT_EQ(response.status, step.status) << response.body << response.transportError;
                if (!step.code.empty()) {
                    EXPECT_EQ(errorCode(response.body), step.code) << response.body;
                }
                if (step.received) {
                    // With a cut after 4 bytes, a read of "0123456789" must leave the client with
                    // "0123", although the step expects status 0 because the transfer never
                    // completed.
                    EXPECT_EQ(response.body, *step.received);
                }
                // The answer must also say how long to wait. In the slow-down case the first PUT
                // passes, and the second PUT and the DELETE, both within the same second, end up
                // here.
                if (step.status == 429) {
                    EXPECT_EQ(response.headers["retry-after"], "1");
                }
            };
            if (step.release) {
                ASSERT_TRUE(s3.setFaults(bucket, {.holdWrites = ""}));
                // The threads must be joined before their answers are read: they end only when the
                // released writes have been answered, and until then they may still be writing the
                // responses.
                for (auto& thread : background) thread.join();
                background.clear();
                for (const auto& [sent, response] : backgroundAnswers) {
                    EXPECT_EQ(response.status, sent->status) << response.body << response.transportError;
                }
            } else {
                auto request = proxied(step.method, bucket, c.key, step.body);
                if (!step.query.empty()) request.url = s3.endpoint() + "/" + bucket + "?" + step.query;
                if (!step.header.empty()) request.headers.push_back(step.header);
                request.timeoutMs = step.timeoutMs;
                if (step.inBackground) {
                    // Under way once the proxy has it; the hold keeps it from s3rver from there on.
                    const std::size_t before = s3.countRequests(bucket, step.method, c.key);
                    auto& answer = backgroundAnswers.emplace_back(&step, SignedResponse{}).second;
                    // The request is copied, since it goes out of scope before the thread ends;
                    // the answer is a reference to the slot that the release step reads.
                    background.emplace_back([request, &answer] { answer = sendSignedRequest(request); });
                    while (s3.countRequests(bucket, step.method, c.key) == before) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                } else {
                    check(sendSignedRequest(request));
                }
            }
            // Checked after every step, whatever the client was told. A lost answer gives status 0
            // although the key holds "landed", while a write that is still held back leaves
            // nothing.
            EXPECT_EQ(s3.getObject(bucket, c.key), step.holds);
        }
        ASSERT_TRUE(background.empty()) << "a case must release what it holds";
    }
}

TEST_F(S3TestServerTest, FaultModesStayWithTheirBucketAndMergeUntilReset) {
    std::string faulty = s3.createBucket("faulty");
    std::string healthy = s3.createBucket("healthy");
    ASSERT_TRUE(s3.setFaults(faulty, {.slowDown = true}));
    // The second call names only its own fault, and the writes below show that both are in force.
    ASSERT_TRUE(s3.setFaults(faulty, {.refuseConditionalWrites = true}));  // slowDown stays on

    auto write = [&](const std::string& bucket, std::string body, std::string header = {}) {
        auto request = proxied("PUT", bucket, "k", std::move(body));
        if (!header.empty()) request.headers.push_back(std::move(header));
        return sendSignedRequest(request).status;
    };
    // The refused conditional write must not count towards the limit of one per second, as the
    // plain write right after it is accepted. Only the one after that gets 429.
    EXPECT_EQ(write(faulty, "conditional", "If-None-Match: *"), 501);
    EXPECT_EQ(write(faulty, "first"), 200);
    EXPECT_EQ(write(faulty, "second"), 429);
    EXPECT_EQ(s3.getObject(faulty, "k"), "first");

    EXPECT_EQ(write(healthy, "conditional", "If-None-Match: *"), 200);
    // Two writes to the same key in quick succession pass here, so neither fault has spread beyond
    // its bucket.
    EXPECT_EQ(write(healthy, "again"), 200);
    EXPECT_EQ(s3.getObject(healthy, "k"), "again");

    ASSERT_TRUE(s3.resetFaults(faulty));
    // This comes right after the earlier writes and would run into the limit if the reset had left
    // it on. The conditional write that follows checks the other fault in the same way.
    EXPECT_EQ(write(faulty, "after the reset"), 200);
    EXPECT_EQ(write(faulty, "conditional", "If-Match: *"), 200);
    EXPECT_EQ(s3.getObject(faulty, "k"), "conditional");
}

TEST_F(S3TestServerTest, RequestLogRecordsEachRequestToItsBucketUntilCleared) {
    std::string bucket = s3.createBucket("logged");
    std::string other = s3.createBucket("not logged");
    // Written past the proxy, so this request must be absent from the expected log.
    ASSERT_TRUE(s3.putObject(bucket, "direct", "s3rver itself is not logged"));

    EXPECT_EQ(sendSignedRequest(proxied("PUT", bucket, "dir/a b+c", "v")).status, 200);
    EXPECT_EQ(sendSignedRequest(proxied("GET", bucket, "missing")).status, 404);
    auto badlySigned = proxied("PUT", bucket, "dir/a b+c", "w");
    badlySigned.secretAccessKey = "wrong";
    // A refused request is logged too, with the status the client got.
    EXPECT_EQ(sendSignedRequest(badlySigned).status, 403);
    auto listing = proxied("GET", bucket, "");
    // The log keeps the query as it was sent, with %2F, whereas keys are logged decoded, as "dir/a
    // b+c".
    listing.url = s3.endpoint() + "/" + bucket + "?list-type=2&prefix=dir%2F";
    EXPECT_EQ(sendSignedRequest(listing).status, 200);
    EXPECT_EQ(sendSignedRequest(proxied("DELETE", other, "x")).status, 204);

    // Entries are compared in the order the requests were sent; each was answered before the next
    // began, so that order is fixed.
    EXPECT_EQ(s3.requestLog(bucket), (std::vector<S3LoggedRequest>{
                                         {"PUT", "dir/a b+c", "", 200},
                                         {"GET", "missing", "", 404},
                                         {"PUT", "dir/a b+c", "", 403},
                                         {"GET", "", "list-type=2&prefix=dir%2F", 200},
                                     }));
    EXPECT_EQ(s3.countRequests(bucket, "PUT"), 2u);
    // An empty key selects requests to the bucket itself, so only the listing counts and not the
    // GET of "missing". Leaving the key out, as in the PUT count, takes in every key.
    EXPECT_EQ(s3.countRequests(bucket, "GET", ""), 1u);
    EXPECT_EQ(s3.countRequests(bucket, "DELETE"), 0u);
    EXPECT_EQ(s3.requestLog(other), (std::vector<S3LoggedRequest>{{"DELETE", "x", "", 204}}));

    s3.clearRequestLog(bucket);
    EXPECT_TRUE(s3.requestLog(bucket).empty());
    // Clearing empties the log but does not switch it off: the next request is recorded again, and
    // the other bucket keeps its entry.
    EXPECT_EQ(sendSignedRequest(proxied("HEAD", bucket, "direct")).status, 200);
    EXPECT_EQ(s3.requestLog(bucket), (std::vector<S3LoggedRequest>{{"HEAD", "direct", "", 200}}));
    EXPECT_EQ(s3.requestLog(other).size(), 1u);
}

}  // namespace
}  // namespace velmora::test
