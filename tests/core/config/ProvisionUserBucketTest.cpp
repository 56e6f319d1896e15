/*
 * Runs provisionUserBucket over real HTTP against a scripted account service and checks both the
 * request it sends and the result or Error it returns. In the fixture tests a test scripts an
 * answer, calls provision, then looks at the result or at the requests the service recorded.
 * Failures are told apart by domain and code: 1 for an unusable base URL, 2 for a status other
 * than 200, 3 for JSON of the wrong shape, while JSON reader and transport errors keep their own
 * domains. The tests without the fixture cover a service that is gone, bad base URLs, the
 * environment setting and the fake's own pairing endpoints.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/config/VelmoraConfig.h"
#include "core/net/CurlError.h"
#include "core/net/SimpleHttpClient.h"
#include "support/FakeAccountService.h"

namespace velmora::config {
namespace {

using json = nlohmann::json;
using Endpoint = test::FakeAccountService::Endpoint;
using Answer = test::FakeAccountService::Answer;

// gtest builds a new fixture object for each test, so answers and recorded requests do not carry
// over and a test may compare the number of requests with an exact count.
class ProvisionUserBucketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.started()); }

    // Passes the fake's address explicitly; the environment test further down is the one that
    // leaves the base URL out.
    Result<ProvisionedBucket> provision(const std::string& email = "ann@example.com",
                                        const std::string& displayName = "Ann") {
        return VelmoraConfig::provisionUserBucket(email, displayName, net::SimpleHttpClient::shared(),
                                                  service_.baseUrl());
    }

    test::FakeAccountService service_;
};

TEST_F(ProvisionUserBucketTest, GoodAnswerGivesBucketAndUserFromExactRequest) {
    // The adjacent raw strings join into one JSON text. The region, the e-mail and "extra" have no
    // place in what is checked below, and their presence must not turn the answer into an error.
    service_.setAnswer(Endpoint::provision, Answer{200, R"({"bucket":{"name":"ann-b","region":"auto"},)"
                                                        R"("user":{"id":"u-42","email":"ann@example.com"},"extra":1})"});
    auto result = provision("ann@example.com", "Ann Example");
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->bucketName, "ann-b");
    EXPECT_EQ(result->userId, "u-42");

    auto received = service_.received();
    // An ASSERT, because received[0] below must not be touched when nothing arrived.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/provision-user-bucket");
    EXPECT_EQ(received[0].headers["content-type"], "application/json");
    EXPECT_EQ(received[0].headers.count("authorization"), 0u);
    EXPECT_EQ(received[0].body.find('\n'), std::string::npos);
    // Compared as parsed JSON, so member order does not matter, but an additional or missing
    // member fails.
    EXPECT_EQ(json::parse(received[0].body), (json{{"email", "ann@example.com"}, {"displayName", "Ann Example"}}));
}

TEST_F(ProvisionUserBucketTest, EmptyDisplayNameIsSentAsEmptyMember) {
    ASSERT_TRUE(provision("bob@example.com", "").ok());
    auto received = service_.received();
    ASSERT_EQ(received.size(), 1u);
    json body = json::parse(received[0].body);
    // An empty name has to arrive as "" and not be left out of the object.
    ASSERT_TRUE(body.contains("displayName"));
    EXPECT_EQ(body, (json{{"email", "bob@example.com"}, {"displayName", ""}}));
}

TEST_F(ProvisionUserBucketTest, StatusOtherThan200IsErrorTwoWithTheBody) {
    struct Case {
        int status;
        std::string body;
        std::string description;
    };
    const std::string goodBody = test::FakeAccountService::provisionBody("b", "u");
    // Even 201 with a perfectly good body is a failure, since just 200 counts as success. The body
    // becomes the end of the description: bytes that are not valid text are replaced by "HTTP
    // Error", while an empty body adds nothing and leaves the text ending after the colon and
    // blank.
    const Case cases[] = {
        {201, goodBody, "Failed to provision bucket: " + goodBody},
        {500, "\xFF\xFE not text \x80", "Failed to provision bucket: HTTP Error"},
        {403, "quota exceeded", "Failed to provision bucket: quota exceeded"},
        {502, "", "Failed to provision bucket: "},
    };
    for (const Case& c : cases) {
        service_.setAnswer(Endpoint::provision, Answer{c.status, c.body});
        auto result = provision();
        ASSERT_FALSE(result.ok()) << c.status;
        EXPECT_EQ(result.error(), (Error{"Velmora", 2, c.description})) << c.status;
    }
}

TEST_F(ProvisionUserBucketTest, WrongShapeOf200BodyIsErrorThree) {
    // Each body is valid JSON with one thing wrong, such as a numeric id, a null name, a missing
    // object or an array at the top. All must end in the same error 3 and not in an error of the
    // JSON reader.
    const char* bodies[] = {
        R"({"bucket":{"name":"b"},"user":{"id":7}})",
        R"({"bucket":{"name":"b"}})",
        R"({"bucket":"b","user":{"id":"u"}})",
        R"({"bucket":{"name":null},"user":{"id":"u"}})",
        R"({"user":{"id":"u"}})",
        R"([{"bucket":{"name":"b"},"user":{"id":"u"}}])",
        R"("text")",
    };
    for (const char* body : bodies) {
        service_.setAnswer(Endpoint::provision, Answer{200, body});
        auto result = provision();
        ASSERT_FALSE(result.ok()) << body;
        EXPECT_EQ(result.error(), (Error{"Velmora", 3, "Invalid response from InsForge"})) << body;
    }
}

TEST_F(ProvisionUserBucketTest, BodyThatIsNotJsonGivesTheReadersError) {
    // The empty braces stand for no delay; the content type comes after them.
    service_.setAnswer(Endpoint::provision, Answer{200, "<html>ok</html>", {}, "text/html"});
    auto result = provision();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, kJsonErrorDomain);
    EXPECT_FALSE(result.error().description.empty());
}

TEST(ProvisionUserBucketTransport, ServiceNotListeningPassesTheTransportErrorThrough) {
    std::string baseUrl;
    {
        // The inner scope destroys the fake and so closes its port, while the copied URL lives on
        // for the call below.
        test::FakeAccountService gone;  // a port that was free a moment ago
        baseUrl = gone.baseUrl();
    }
    auto result = VelmoraConfig::provisionUserBucket("ann@example.com", "", net::SimpleHttpClient::shared(), baseUrl);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, net::kCurlErrorDomain);
    EXPECT_EQ(result.error().code, CURLE_COULDNT_CONNECT);
    // rfind with position 0 tests for a prefix, so the description may carry more detail after
    // libcurl's own text.
    EXPECT_EQ(result.error().description.rfind(curl_easy_strerror(CURLE_COULDNT_CONNECT), 0), 0u)
        << result.error().description;
}

TEST(ProvisionUserBucketTransport, BaseUrlThatFormsNoUrlIsErrorOne) {
    // The ftp address is well formed and still refused, and an empty base is treated like a
    // malformed one.
    for (const char* base : {"", "not a url", "ftp://example.com", "http://exa mple.com"}) {
        auto result = VelmoraConfig::provisionUserBucket("ann@example.com", "", net::SimpleHttpClient::shared(), base);
        ASSERT_FALSE(result.ok()) << base;
        EXPECT_EQ(result.error(), (Error{"Velmora", 1, "Invalid InsForge function URL"})) << base;
    }
}

TEST(ProvisionUserBucketTransport, EnvironmentChoosesTheAccountService) {
    test::FakeAccountService service;
    ASSERT_TRUE(service.started());
    service.setAnswer(Endpoint::provision, Answer{200, test::FakeAccountService::provisionBody("env-b", "env-u")});
    ::setenv("VELMORA_ACCOUNT_FUNCTIONS_URL", (service.baseUrl() + "/").c_str(), 1);
    auto result = VelmoraConfig::provisionUserBucket("ann@example.com", "");
    ::unsetenv("VELMORA_ACCOUNT_FUNCTIONS_URL");
    // The variable is already unset here, because a failing ASSERT leaves the test at once and
    // would otherwise leave it set for later tests in the process.
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(result->bucketName, "env-b");
    ASSERT_EQ(service.received().size(), 1u);
    // The base URL was given with a slash at its end, yet the path has a single slash.
    EXPECT_EQ(service.received()[0].target, "/provision-user-bucket");
}

// The pairing endpoints of the fake, as later users rely on them.
TEST(FakeAccountService, AnswersPairingCallsAsScriptedAndRecordsThem) {
    test::FakeAccountService service;
    ASSERT_TRUE(service.started());
    // A queued answer serves one call: the first request gets this 500 after 50 ms, the second
    // gets the default empty list.
    service.queueAnswer(Endpoint::pending,
                        Answer{500, test::FakeAccountService::pendingBody({{"r1", "123 456", "", "ann@example.com"}}),
                               std::chrono::milliseconds(50)});
    auto& http = net::SimpleHttpClient::shared();

    auto first = http.send({"GET", service.baseUrl() + "/device-pairing?action=pending&email=ann%40example.com"});
    ASSERT_TRUE(first.ok()) << first.error().description;
    EXPECT_EQ(first->status, 500);
    // The third value of the scripted request is empty, and the fake leaves that member out
    // instead of sending "".
    EXPECT_EQ(json::parse(first->body)["requests"][0], (json{{"id", "r1"}, {"code", "123 456"},
                                                             {"user_email", "ann@example.com"}}));
    auto second = http.send({"GET", service.baseUrl() + "/device-pairing?action=pending"});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->body, R"({"requests":[]})");

    auto respond = http.send({"POST", service.baseUrl() + "/device-pairing?action=respond",
                              {{"Content-Type", "application/json"}}, R"({"id":"r1","status":"rejected"})"});
    ASSERT_TRUE(respond.ok());
    EXPECT_EQ(respond->status, 200);
    auto unknown = http.send({"GET", service.baseUrl() + "/device-pairing?action=other"});
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->status, 404);

    auto received = service.received();
    ASSERT_EQ(received.size(), 4u);
    // The fake records the target percent-decoded: %40 was sent and @ is kept. The call answered
    // with 404 is recorded too, which makes four.
    EXPECT_EQ(received[0].target, "/device-pairing?action=pending&email=ann@example.com");
    EXPECT_EQ(received[2].method, "POST");
    EXPECT_EQ(received[2].body, R"({"id":"r1","status":"rejected"})");
}

}  // namespace
}  // namespace velmora::config
