// `velmora serve` answers only its own user unless --allow-other-users is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/process/PosixProcessRunner.h"
#include "support/RawClient.h"
#include "support/VelmoraProcess.h"

namespace velmora {
namespace {

// The status line of OPTIONS /Velmora sent by curl running as `uid`.
std::string optionsAs(uid_t uid, std::uint16_t port) {
    process::PosixProcessRunner runner;
    // setpriv changes the user and group and then runs curl in its place. It asks for a decision
    // on the supplementary groups when the group is set, and clearing them keeps root's groups
    // from the client. The -i option puts the response head on standard output, where the status
    // line is read from.
    std::vector<std::string> arguments = {"--reuid=" + std::to_string(uid),
                                          "--regid=" + std::to_string(uid),
                                          "--clear-groups",
                                          "curl",
                                          "-sS",
                                          "-i",
                                          "-X",
                                          "OPTIONS",
                                          "--max-time",
                                          "20",
                                          "http://127.0.0.1:" + std::to_string(port) + "/Velmora"};
    auto out = runner.run("setpriv", arguments);
    // The error text can never equal a status line, so the caller's comparison fails and prints
    // the reason.
    if (!out.ok()) return "setpriv failed: " + out.error().description;
    return test::parseResponse(out->standardOutput).statusLine;
}

TEST(OtherUsers, ServeRefusesThemByDefaultAndServesItsOwnUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root (CI runs as root)";
    test::ServeInBackground serve;
    ASSERT_NE(serve.port, 0);
    // The uid only has to differ from the server's, which is 0 here because the test runs as root.
    // The second request shows that the refusal depends on the user and not on the request.
    EXPECT_EQ(optionsAs(65534, serve.port), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(optionsAs(::geteuid(), serve.port), "HTTP/1.1 200 OK");
}

TEST(OtherUsers, AllowOtherUsersServesThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root (CI runs as root)";
    test::ServeInBackground serve({"--allow-other-users"});
    ASSERT_NE(serve.port, 0);
    // The same request that gets 403 without the switch.
    EXPECT_EQ(optionsAs(65534, serve.port), "HTTP/1.1 200 OK");
}

// Needs no root, since no request is sent and only the command line is examined.
TEST(OtherUsers, TheSwitchBelongsToServeAndMountOnly) {
    process::PosixProcessRunner runner;
    for (const char* command : {"serve", "mount"}) {
        auto help = runner.run(VELMORA_EXECUTABLE, {command, "--help"});
        ASSERT_TRUE(help.ok());
        EXPECT_NE(help->standardOutput.find("--allow-other-users"), std::string::npos) << command;
    }
    auto status = runner.run(VELMORA_EXECUTABLE, {"status", "--allow-other-users"});
    // ok() says that the program could be run at all. Its refusal of the unknown switch shows in
    // the exit status, which is why both are checked.
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status->exitStatus, 0);
}

}  // namespace
}  // namespace velmora
