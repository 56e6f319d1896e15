#include "app/CommandLine.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#include "BuildSettings.h"
#include "core/util/Paths.h"
#include "core/vfs/WebDAVDispatcher.h"
#include "core/vfs/WebDAVServer.h"

namespace velmora::app {
namespace {

// Blocks SIGINT and SIGTERM in every thread started after this, so they can be awaited with
// sigwait on the main thread.
sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

int waitForStopSignal(const sigset_t& set) {
    int signal = 0;
    sigwait(&set, &signal);
    return signal;
}

int serve(std::optional<int> portOverride) {
    sigset_t signals = blockStopSignals();
    int port = portOverride.value_or(9876);
    vfs::WebDAVServer::Options options;
    options.hostAliases = {build::kHostAlias};
    options.spoolDirectory = paths::stateDirectory() / "spool";
    paths::ensurePrivateDirectory(options.spoolDirectory);
    auto dispatcher = std::make_shared<vfs::WebDAVDispatcher>();
    vfs::WebDAVServer server(static_cast<std::uint16_t>(port), dispatcher, options);
    if (auto started = server.start(); !started.ok()) return 1;
    waitForStopSignal(signals);
    server.stop();
    return 0;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
    CLI::App cli{"Velmora: your private R2 bucket as a drive"};
    cli.require_subcommand(1);
    std::optional<int> port;
    auto* serveCommand = cli.add_subcommand("serve", "Run the WebDAV bridge in the foreground");
    serveCommand->add_option("--port", port, "Local port for this run only")->check(CLI::Range(0, 65535));
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return cli.exit(error);
    }
    if (serveCommand->parsed()) return serve(port);
    return 2;
}

}  // namespace velmora::app
