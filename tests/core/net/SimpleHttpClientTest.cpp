// The account service's one-shot client over the shared transport, against a stand-in service on
// loopback: what goes out, what comes back, and the time-out of the whole exchange.
#include <gtest/gtest.h>

#include "core/net/CurlError.h"
#include "core/net/SimpleHttpClient.h"
#include "support/FakeAccountService.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Endpoint = test::FakeAccountService::Endpoint;

// The service hands out queued answers in order, so the first request gets the 201 and the second
// the 409. Both must come back as answers, because only a failure to complete the exchange is an
// error.
TEST(SimpleHttpClient, SendsTheBodyAndHeadersAsGivenAndReturnsAnyStatusWithLowerCaseHeaderNames) {
    test::FakeAccountService service;
    ASSERT_TRUE(service.started());
    service.queueAnswer(Endpoint::provision, {201, R"({"bucketName":"b"})"});
    service.queueAnswer(Endpoint::provision, {409, R"({"error":"taken"})"});
    net::SimpleHttpClient client;

    net::SimpleHttpRequest request;
    request.method = "POST";
    request.url = service.baseUrl() + "/provision-user-bucket";
    request.headers = {{"Content-Type", "application/json"}, {"X-Velmora-Test", "one"}};
    request.body = R"({"email":"a@example.com"})";
    for (long expected : {201L, 409L}) {
        auto answer = client.send(request);
        ASSERT_TRUE(answer.ok()) << answer.error().description;
        EXPECT_EQ(answer->status, expected);
        EXPECT_EQ(answer->body, expected == 201 ? R"({"bucketName":"b"})" : R"({"error":"taken"})");
        // The header lookup returns a pointer that is null for an absent name, so it is asserted
        // before it is dereferenced.
        ASSERT_NE(answer->header("content-type"), nullptr);
        EXPECT_EQ(*answer->header("content-type"), "application/json");
    }
    auto received = service.received();
    // The count is asserted first because the lines below index into the list.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, request.body);
    EXPECT_EQ(received[0].headers["content-type"], "application/json");
    EXPECT_EQ(received[0].headers["x-velmora-test"], "one");

    // A POST without a body still goes out as a POST with an empty one.
    request.body.clear();
    // No answer is queued for this third request, so only the success of the exchange is checked,
    // not its status.
    ASSERT_TRUE(client.send(request).ok());
    received = service.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].method, "POST");
    EXPECT_EQ(received[2].body, "");
}

TEST(SimpleHttpClient, AServiceSlowerThanTheTimeOutIsATransportError) {
    test::FakeAccountService service;
    ASSERT_TRUE(service.started());
    // The answer is held back for 5 s against a 300 ms limit, so the time-out must strike long
    // before the service replies.
    service.setAnswer(Endpoint::provision, {200, "{}", 5s});
    net::SimpleHttpRequest request;
    request.method = "POST";
    request.url = service.baseUrl() + "/provision-user-bucket";
    request.body = "{}";
    request.timeout = 300ms;
    auto answer = net::SimpleHttpClient().send(request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().domain, net::kCurlErrorDomain);
    EXPECT_EQ(answer.error().code, static_cast<long>(CURLE_OPERATION_TIMEDOUT));
}

TEST(SimpleHttpClient, NoServerIsATransportErrorNotAResponse) {
    net::SimpleHttpRequest request;
    // The test relies on nothing listening on this loopback port. It checks the error's domain and
    // leaves the exact curl code open.
    request.url = "http://127.0.0.1:9/";
    auto answer = net::SimpleHttpClient().send(request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().domain, net::kCurlErrorDomain);
}

}  // namespace
}  // namespace velmora
