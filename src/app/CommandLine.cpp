/*
 * Turns the process arguments into one command run and its exit code. The whole option tree is
 * declared with CLI11 first, then argv is scanned for --help-all, then cli.parse fills the bound
 * local variables, and last the parsed subcommand decides which function or command object
 * receives them. The full help walks the same tree, so its text follows the declarations that
 * drive parsing. Wrong usage ends with exit code 2; after a successful parse the code comes from
 * the command that ran.
 */
#include "app/CommandLine.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "BuildSettings.h"
#include "app/ConfigCommand.h"
#include "app/DriveCommand.h"
#include "app/EncryptionCommand.h"
#include "app/InstanceCommands.h"
#include "app/LogSetup.h"
#include "app/RecentlyDeletedCommand.h"
#include "app/StopSignals.h"
#include "core/config/SecretStore.h"

namespace velmora::app {

void printUsage(std::ostream& out) {
    out << "Usage: velmora [COMMAND]\n"
           "Without a command, velmora starts the desktop application (tray and settings window), which needs a\n"
           "graphical session (DISPLAY or WAYLAND_DISPLAY). From a terminal:\n"
           "  velmora config show                 the stored configuration\n"
           "  velmora config set FIELD VALUE      change it (velmora config set --help lists the fields)\n"
           "  velmora mount                       start the drive and mount it (Ctrl-C stops it)\n"
           "  velmora serve [--port N]            serve the drive over WebDAV without mounting\n"
           "  velmora status                      the running drive's state\n"
           "  velmora unmount                     stop the running drive\n"
           "  velmora --help                      every command and option\n";
}

namespace {

// One option or command and what it does, in the columns of CLI11's help.
void printEntry(std::ostream& out, const std::string& name, const std::string& description) {
    // Descriptions start 30 characters in: the two leading spaces and the name are padded up to
    // that point. "--port N" has 8 characters, so 20 spaces follow it.
    constexpr std::size_t kColumn = 30;
    out << "  " << name;
    if (name.size() + 2 < kColumn) {
        out << std::string(kColumn - name.size() - 2, ' ');
    } else {
        // A name of 28 characters or more reaches the column, so its description moves to a line
        // of its own with the same indent.
        out << "\n" << std::string(kColumn, ' ');
    }
    out << description << "\n";
}

// "--port N", "--wait".
std::string optionName(const CLI::Option& option) {
    // CLI11 appends the description of each check to the type name after a colon, so a ranged "N"
    // arrives as "N:" plus its range. Cutting at the first colon leaves "N"; without a colon, find
    // returns npos and the whole text stays.
    std::string type = option.get_type_name();
    type = type.substr(0, type.find(':'));
    // A flag expects no items, so it is shown by its name alone.
    return option.get_name() + (option.get_items_expected() > 0 && !type.empty() ? " " + type : "");
}

// Every command (nested ones by their full name), the options of each, and the configuration
// fields, in the layout help2man reads into the manual page: a heading line ending in ":", then
// entries indented by two spaces.
void printFullHelp(const CLI::App& cli, std::ostream& out, const std::string& fieldList) {
    out << cli.get_description() << "\nUsage: velmora [OPTIONS] COMMAND\n\nOptions:\n";
    // Unlike the command entries, these list every spelling of an option, as in "-h,--help".
    for (const CLI::Option* option : cli.get_options()) {
        if (option->nonpositional()) printEntry(out, option->get_name(false, true), option->get_description());
    }
    // Flattened once, two levels deep, because both the command list and the option sections below
    // go through it in the same order.
    std::vector<std::pair<std::string, const CLI::App*>> commands;
    // The filter that accepts everything makes CLI11 return the declared subcommands. The overload
    // without a filter returns the parsed ones, and nothing has been parsed when this runs.
    for (const CLI::App* command : cli.get_subcommands([](const CLI::App*) { return true; })) {
        commands.emplace_back(command->get_name(), command);
        for (const CLI::App* nested : command->get_subcommands([](const CLI::App*) { return true; }))
            commands.emplace_back(command->get_name() + " " + nested->get_name(), nested);
    }
    out << "\nCommands:\n";
    for (const auto& [name, command] : commands) {
        // Builds a synopsis such as "config set FIELD [VALUE]" or "serve [--port N]
        // [--allow-other-users]": required positionals stand bare, everything else is in brackets.
        std::string usage = name;
        for (const CLI::Option* option : command->get_options()) {
            // Each subcommand has its own help option; listing it would repeat the same entry on
            // every line.
            if (option == command->get_help_ptr()) continue;
            if (option->get_positional()) {
                usage += option->get_required() ? " " + option->get_name(true) : " [" + option->get_name(true) + "]";
            } else {
                usage += " [" + optionName(*option) + "]";
            }
        }
        printEntry(out, usage, command->get_description());
    }
    for (const auto& [name, command] : commands) {
        std::vector<const CLI::Option*> options;
        for (const CLI::Option* option : command->get_options())
            if (option != command->get_help_ptr() && option->nonpositional()) options.push_back(option);
        // Commands such as unmount have nothing but the help option, and would otherwise get a
        // heading with no entries.
        if (options.empty()) continue;
        out << "\nOptions of " << name << ":\n";
        for (const CLI::Option* option : options) printEntry(out, optionName(*option), option->get_description());
    }
    out << "\nConfiguration fields (velmora config set FIELD [VALUE]):\n" << fieldList;
}

}  // namespace

// The variables given to add_option and add_flag are bound by reference and filled inside
// cli.parse. They must therefore live in this function until dispatch, and they hold their
// defaults before the parse.
int runCommandLine(int argc, char** argv) {
    if (argc <= 1) {
        printUsage(std::cerr);
        return 2;
    }
    CLI::App cli{"Velmora: your private R2 bucket as a drive"};
    cli.name("velmora");
    // Exactly one command has to be given; none at all is a parse error and so exit code 2.
    cli.require_subcommand(1);
    cli.set_version_flag("--version", std::string("velmora ") + build::kVersion, "Print the version and exit");
    // Every command with its options and the configuration fields: what the manual page is made of.
    bool helpAllFlag = false;
    // Declared so that --help lists it; the scan of argv below answers it before cli.parse runs.
    cli.add_flag("--help-all", helpAllFlag,
                 "Print the help of every command, their options and the configuration fields, and exit");

    // Stays empty unless --port is given, and the port in DriveCommandOptions is then left as it
    // is.
    std::optional<int> port;
    auto* serveCommand = cli.add_subcommand("serve", "Run the WebDAV bridge in the foreground, without mounting");
    auto* mountCommand =
        cli.add_subcommand("mount", "Start the drive and mount it; stays in the foreground until SIGINT or SIGTERM");
    // Off by default: on loopback every local account could otherwise read and write the bucket.
    bool allowOtherUsers = false;
    // serve and mount bind the same two variables. That works because a run has a single command,
    // so at most one of them fills these.
    for (auto* command : {serveCommand, mountCommand}) {
        // serve also accepts 0, while mount begins at 1. The upper end keeps the number within the
        // 16 bits it is cast to later.
        command->add_option("--port", port, "Local port for this run only (the stored one: localPort)")
            ->type_name("N")
            ->check(CLI::Range(command == serveCommand ? 0 : 1, 65535));
        command->add_flag("--allow-other-users", allowOtherUsers,
                          "Serve programs of every local user, not only this user's (off by default)");
    }
    auto* unmountCommand = cli.add_subcommand("unmount", "Stop the running drive (unmount and stop its server)");
    auto* statusCommand =
        cli.add_subcommand("status", "Show the running drive's state (exit code 3 when none is running)");
    bool waitForUploadsFlag = false;
    std::optional<double> waitTimeout;
    auto* waitFlag = statusCommand->add_flag(
        "--wait", waitForUploadsFlag,
        "Wait until every save reached the bucket (exit code 0), or until the time-out passed (exit code 1)");
    // needs(waitFlag) makes --timeout without --wait a usage error. The upper bound also keeps the
    // later conversion to milliseconds well inside a long long: 1e7 seconds are 1e10 ms.
    statusCommand->add_option("--timeout", waitTimeout, "With --wait: give up after this many seconds")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 1e7))
        ->needs(waitFlag);

    auto* configCommand = cli.add_subcommand("config", "Show or change the stored configuration");
    configCommand->require_subcommand(1);
    auto* showCommand = configCommand->add_subcommand("show", "Print every field; secrets are masked");
    std::string field;
    std::optional<std::string> value;
    auto* setCommand = configCommand->add_subcommand(
        "set", "Change one field; secretAccessKey and encryptionPassphrase are read from standard input");
    setCommand->add_option("FIELD", field, "Field name (see FIELDS below)")->required();
    // Stays empty when VALUE is left out. ConfigCommand::set then refuses a plain field, but reads
    // a secret one from standard input.
    setCommand->add_option("VALUE", value, "New value (not for secrets)");
    std::string fieldList;
    for (const auto& [name, description] : ConfigCommand::fields()) {
        // Names are padded to 22 characters, so "localPort" (9) gets 13 spaces; a name of 22 or
        // more still gets one space.
        fieldList += "  " + name + std::string(name.size() < 22 ? 22 - name.size() : 1, ' ') + description + "\n";
    }
    setCommand->footer("FIELDS:\n" + fieldList +
                       "\nEXAMPLES:\n"
                       "  velmora config set bucketName my-drive\n"
                       "  velmora config set secretAccessKey            (asks for the secret; or: ... < file)\n"
                       "  velmora config set customEndpoint https://s3.example.com\n"
                       "  velmora config set cacheLimit 5GB\n");

    auto* encryptionCommand = cli.add_subcommand("encryption", "Which keys seal the bucket's files; seal them anew");
    encryptionCommand->require_subcommand(1);
    auto* encryptionStatusCommand = encryptionCommand->add_subcommand(
        "status", "Count the files sealed with the current key, earlier keys, an unknown key, or none");
    auto* reencryptCommand = encryptionCommand->add_subcommand(
        "reencrypt",
        "Seal every file with the current key (resumes an earlier run; with a drive running, follows its progress)");

    auto* deletedCommand = cli.add_subcommand(
        "recently-deleted", "What deletes removed and saves replaced, kept in the bucket for keepDeletedDays days");
    deletedCommand->require_subcommand(1);
    std::optional<std::string> listPath;
    auto* deletedListCommand = deletedCommand->add_subcommand(
        "list", "Newest first: time, computer, size and original path of each kept file");
    deletedListCommand->add_option("PATH", listPath, "Only what was at or under this path");
    std::string restorePath;
    std::optional<std::string> restoreAs;
    std::optional<std::string> restoreVersion;
    auto* deletedRestoreCommand = deletedCommand->add_subcommand(
        "restore", "Bring a file or folder back (a file there now is kept as an earlier version first)");
    deletedRestoreCommand->add_option("PATH", restorePath, "The file or folder, as the drive showed it")->required();
    deletedRestoreCommand->add_option("--as", restoreAs, "Restore it under this path instead");
    // This --version belongs to restore and takes a value; the one that prints the program's
    // version is declared on the top-level app.
    deletedRestoreCommand->add_option("--version", restoreVersion,
                                      "The kept copy of this time, as list prints it (default: the newest)");
    std::optional<int> olderThan;
    bool assumeYes = false;
    auto* deletedEmptyCommand =
        deletedCommand->add_subcommand("empty", "Delete kept files for good, on every device (asks first)");
    deletedEmptyCommand->add_option("--older-than", olderThan, "Only what was kept more than this many days ago")
        ->check(CLI::Range(0, 100000));
    deletedEmptyCommand->add_flag("--yes", assumeYes, "Do not ask (for scripts)");
    auto* deletedLifecycleCommand = deletedCommand->add_subcommand(
        "lifecycle", "Have the bucket itself remove kept files after keepDeletedDays days (R2, AWS)");

    // Has to come after the declarations, which printFullHelp walks, and before cli.parse, which
    // would reject a bare --help-all for lack of a command. It wins at any position, even behind a
    // complete command.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help-all") {
            printFullHelp(cli, std::cout, fieldList);
            return 0;
        }
    }
    try {
        // Help and version requests also leave parse as exceptions, so cli.exit prints those texts
        // as well as the error messages.
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version end here with 0; every usage error is exit code 2.
        return cli.exit(error) == 0 ? 0 : 2;
    }

    if (serveCommand->parsed() || mountCommand->parsed()) {
        startLogging();
        DriveCommandOptions options;
        options.mount = mountCommand->parsed();
        // The range check has already limited the number to 65535, so the cast loses nothing.
        if (port) options.port = static_cast<std::uint16_t>(*port);
        options.allowOtherUsers = allowOtherUsers;
        return runDriveCommand(options);
    }
    if (unmountCommand->parsed()) return stopRunningInstance(std::cout, std::cerr);
    if (statusCommand->parsed()) {
        if (!waitForUploadsFlag) return printDriveStatus(std::cout);
        std::optional<std::chrono::milliseconds> timeout;
        // Fractions of a second count: 2.5 becomes 2500 ms. Anything finer than a millisecond is
        // cut off.
        if (waitTimeout) timeout = std::chrono::milliseconds(static_cast<long long>(*waitTimeout * 1000.0));
        return waitForUploads(std::cout, std::cerr, timeout);
    }
    if (encryptionCommand->parsed()) {
        // Ctrl-C ends the walk between two files, leaving it recorded for the next run.
        sigset_t signals = stopSignals();
        ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        // The signal mask is set before the watcher and the command exist because threads inherit
        // the mask of the thread that starts them. The flag is atomic so that the callback can set
        // it while the command is running.
        std::atomic<bool> cancel{false};
        // Declared after cancel, to which its callback holds a reference, so it is destroyed
        // first.
        StopSignalWatcher stopSignal([&cancel] { cancel = true; });
        EncryptionCommand command(config::defaultSecretStore());
        if (encryptionStatusCommand->parsed()) return command.status(std::cout, std::cerr, cancel);
        if (reencryptCommand->parsed()) return command.reencrypt(std::cout, std::cerr, cancel);
    }
    if (deletedCommand->parsed()) {
        RecentlyDeletedCommand command(config::defaultSecretStore());
        if (deletedListCommand->parsed()) return command.list(listPath, std::cout, std::cerr);
        if (deletedRestoreCommand->parsed())
            return command.restore(restorePath, restoreAs, restoreVersion, std::cout, std::cerr);
        if (deletedEmptyCommand->parsed()) return command.empty(olderThan, assumeYes, std::cin, std::cout, std::cerr);
        if (deletedLifecycleCommand->parsed()) return command.lifecycle(std::cout, std::cerr);
    }
    if (configCommand->parsed()) {
        ConfigCommand command(config::defaultSecretStore());
        if (showCommand->parsed()) return command.show(std::cout);
        if (setCommand->parsed()) {
            // A terminal on standard input makes set prompt for a secret and hide the typing; a
            // pipe or a redirected file is read without a prompt.
            return command.set(field, value, std::cin, ::isatty(STDIN_FILENO) == 1, std::cout, std::cerr);
        }
    }
    // Reached when no branch above returned, and answered like any other usage error.
    return 2;
}

}  // namespace velmora::app
