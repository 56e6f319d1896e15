/*
 * Checks how upload errors are put into words and how often they are let into the log.
 * describeFailure() turns an Error (domain, code, description) into a kind and a line of text;
 * FailureLog takes just such a kind and decides from its clock whether to log it again. The first
 * test walks a table of errors, the second a timeline on a manual clock, so ten minutes of quiet
 * cost no real time.
 */
#include "core/upload/FailureText.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/ManualClock.h"

namespace velmora::upload {
namespace {

using namespace std::chrono_literals;

TEST(FailureText, BucketAndTransportFailuresBecomeOneLineWithCauseAndFix) {
    struct Case {
        Error error;
        FailureKind kind;
        std::string line;  // the whole line, or a part of it that names cause and fix
    };
    // The status alone does not settle the kind: 403 appears below as a wrong secret, an unknown
    // key, a denied access and a skewed clock, told apart by the code inside the description.
    // Where no such code is found, as in "Object not found (a.txt)", the status decides and is
    // shown as "(HTTP 403)". For curl errors the number is the CURLcode.
    const Case cases[] = {
        {{"VelmoraR2", 403,
          "Failed to upload: SignatureDoesNotMatch: The request signature we calculated does not match"},
         FailureKind::wrongSecret,
         "The secret access key is wrong (SignatureDoesNotMatch): check it with velmora config set secretAccessKey"},
        {{"VelmoraR2", 403, "Failed to list objects: InvalidAccessKeyId"},
         FailureKind::unknownAccessKey,
         "(InvalidAccessKeyId): check it with velmora config set accessKeyId"},
        {{"VelmoraR2", 403, "Failed to upload: AccessDenied: Access Denied"},
         FailureKind::accessDenied,
         "(AccessDenied)"},
        {{"VelmoraR2", 403, "Object not found (a.txt)"}, FailureKind::accessDenied, "(HTTP 403)"},
        {{"VelmoraR2", 404, "Failed to list objects: NoSuchBucket"},
         FailureKind::noSuchBucket,
         "The bucket does not exist (NoSuchBucket): check its name with velmora config set bucketName"},
        {{"VelmoraR2", 403, "Failed to upload: RequestTimeTooSkewed: The difference is too large"},
         FailureKind::clockSkew,
         "clock is off (RequestTimeTooSkewed)"},
        {{"VelmoraR2", 503, "Failed to upload: SlowDown: Please reduce your request rate"},
         FailureKind::serviceTrouble,
         "having trouble (SlowDown"},
        {{"VelmoraR2", 500, "Failed to upload: InternalError: We encountered an internal error"},
         FailureKind::serviceTrouble,
         "The bucket's service is having trouble (HTTP 500); retrying"},
        {{"curl", CURLE_COULDNT_CONNECT, "Couldn't connect to server: Failed to connect to 127.0.0.1 port 9"},
         FailureKind::unreachable,
         "cannot be reached (connection refused): check the endpoint"},
        {{"curl", CURLE_COULDNT_RESOLVE_HOST, "Couldn't resolve host name"},
         FailureKind::unreachable,
         "(its host name is not found)"},
        {{"curl", CURLE_OPERATION_TIMEDOUT, "Timeout was reached"}, FailureKind::unreachable, "(no answer in time)"},
        {{"curl", CURLE_PEER_FAILED_VERIFICATION, "SSL peer certificate or SSH remote key was not OK"},
         FailureKind::secureConnection,
         "The secure connection to the bucket's endpoint failed (TLS: SSL peer"},
        // A word that merely contains a code is not that code.
        {{"VelmoraR2", 400, "Failed to upload: NotAccessDeniedReally"},
         FailureKind::other,
         "Failed to upload: NotAccessDeniedReally"},
    };
    for (const auto& c : cases) {
        auto text = describeFailure(c.error);
        // The rows share one loop, so the description is printed to tell which of them failed.
        EXPECT_EQ(text.kind, c.kind) << c.error.description;
        EXPECT_NE(text.line.find(c.line), std::string::npos) << text.line;
        EXPECT_EQ(text.line.find('\n'), std::string::npos);
        EXPECT_EQ(text.line.find('<'), std::string::npos) << text.line;  // never the service's XML
    }
}

TEST(FailureText, AKindIsLoggedOnceUntilAnotherKindOrTheQuietTimePassed) {
    auto clock = std::make_shared<test::ManualClock>();
    FailureLog log(10min, clock);
    // Steps give minutes since this fixed start, and at() advances by the difference to the
    // current time. They must therefore be listed in time order; two steps at 9min advance by
    // zero.
    const auto t0 = clock->now();
    // Moves the clock to `at` after t0.
    auto at = [&](std::chrono::minutes since) { clock->advance(t0 + since - clock->now()); };
    struct Step {
        FailureKind kind;
        std::chrono::minutes at;
        bool logged;
    };
    // wrongSecret at 13min is logged although it was last logged at 0min and refused at 9min,
    // because unreachable came between. At 24min it is the same kind again, but 11 minutes after
    // 13min, more than the 10 allowed.
    const Step steps[] = {
        {FailureKind::wrongSecret, 0min, true},   {FailureKind::wrongSecret, 1min, false},
        {FailureKind::wrongSecret, 9min, false},  {FailureKind::unreachable, 9min, true},
        {FailureKind::unreachable, 12min, false}, {FailureKind::wrongSecret, 13min, true},
        {FailureKind::wrongSecret, 24min, true},  // after the quiet time
    };
    for (const auto& step : steps) {
        at(step.at);
        EXPECT_EQ(log.shouldLog(step.kind), step.logged) << step.at.count();
    }
    // wrongSecret was logged at 24min, so one minute later it would still be quiet; the reset is
    // what lets it through.
    log.reset();
    at(25min);
    EXPECT_TRUE(log.shouldLog(FailureKind::wrongSecret));
}

}  // namespace
}  // namespace velmora::upload
