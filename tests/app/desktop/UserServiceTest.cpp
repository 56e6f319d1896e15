/*
 * Checks that starting and stopping the service become systemctl commands for the user's own
 * manager, and that a failure comes back as one line of text. A fake runner stands in for
 * systemctl: the first two calls run with no result queued and must succeed, and each later result
 * is queued before the call that meets it.
 */
#include "app/UserService.h"

#include <gtest/gtest.h>

#include "support/FakeProcessRunner.h"

namespace velmora {
namespace {

using test::FakeProcessRunner;

TEST(UserService, StartAndStopRunSystemctlForTheUserAndSayWhyNotInOneLine) {
    FakeProcessRunner runner;
    app::UserService service(runner);
    EXPECT_TRUE(service.start().ok());
    EXPECT_TRUE(service.stop().ok());
    EXPECT_EQ(runner.commandLines(),
              (std::vector<std::string>{"systemctl --user start velmora", "systemctl --user stop velmora"}));

    // Only the first line of stderr may reach the description; the hint about system logs is
    // dropped.
    runner.enqueue(FakeProcessRunner::exited(5, "", "Failed to start velmora.service: Unit velmora.service not found.\n"
                                                    "See system logs for details.\n"));
    Status missing = service.start();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().description,
              "The service could not be started: Failed to start velmora.service: Unit velmora.service not found.");

    // With no stderr to quote, the exit status has to serve as the reason.
    runner.enqueue(FakeProcessRunner::exited(1));
    Status silent = service.stop();
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().description, "The service could not be stopped: systemctl exited with status 1");

    runner.enqueue(FakeProcessRunner::cannotStart("systemctl"));
    Status none = service.stop();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().description.rfind("The service could not be stopped: ", 0), 0u);
    EXPECT_EQ(none.error().description.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velmora
