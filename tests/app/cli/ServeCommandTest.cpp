/*
 * Runs the serve command once per stop signal, sends it an OPTIONS request over a raw connection,
 * then signals it and expects it to exit by itself with code 0.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/RawClient.h"
#include "support/VelmoraProcess.h"


namespace velmora {
namespace {

TEST(ServeCommand, AnswersOptionsAndStopsCleanlyOnSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        test::ServeInBackground serve;  // waits for the running line and reads its port
        ASSERT_NE(serve.port, 0);
        auto port = serve.port;
        auto response = test::parseResponse(test::roundTrip(port, "OPTIONS /Velmora HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(response.header("DAV"), "1, 2");
        ::kill(serve.pid, signal);
        int status = serve.waitForExit(std::chrono::seconds(10));
        // A process ended by the signal's default action fails WIFEXITED, so this proves that the
        // signal was handled.
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << signal;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
}  // namespace velmora
