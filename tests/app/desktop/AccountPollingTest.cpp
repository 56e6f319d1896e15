/*
 * Checks that AccountPolling polls at any tested time while signed in, and while signed out only
 * within a limited window after a log-in has started.
 */
#include "app/AccountPolling.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using app::AccountPolling;
using namespace std::chrono_literals;

TEST(AccountPolling, SignedInAlwaysSignedOutOnlyForAWhileAfterALogInStarted) {
    AccountPolling polling;
    const AccountPolling::Clock::time_point start{};
    EXPECT_TRUE(polling.shouldPoll(true, start));
    EXPECT_FALSE(polling.shouldPoll(false, start));
    EXPECT_FALSE(polling.shouldPoll(false, start + 24h));

    polling.loginStarted(start + 1h);
    EXPECT_TRUE(polling.shouldPoll(false, start + 1h));
    // The window includes its start but not its end: one second before kLinkWindow has passed it
    // still polls, and exactly at kLinkWindow it stops.
    EXPECT_TRUE(polling.shouldPoll(false, start + 1h + AccountPolling::kLinkWindow - 1s));
    EXPECT_FALSE(polling.shouldPoll(false, start + 1h + AccountPolling::kLinkWindow));
    EXPECT_TRUE(polling.shouldPoll(true, start + 2h));
}

}  // namespace
}  // namespace velmora
