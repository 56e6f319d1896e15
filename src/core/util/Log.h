#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::log {

// How much is written: each level includes the ones before it.
enum class Level { error, warning, info, debug };

// "error", "warning", "info" or "debug"; nothing for any other text.
std::optional<Level> parseLevel(std::string_view name);

// Writes one diagnostic line (control characters escaped) to standard output, whole and flushed (lines from different threads
// never interleave), and, once configure() gave one, to the log file with a UTC time and the
// level in front. Lines above the configured level are dropped. When standard output is the
// systemd journal (JOURNAL_STREAM names it), the line carries the journal's level prefix ("<3>"
// for an error) and no time: the journal keeps its own.
//
// Never pass a secret here. As a last guard, the values of request signatures, credentials and
// Authorization headers are masked before a line goes anywhere.
//
// With error reports on, every error line is also written as a report file (with the lines just
// before it) to the reports folder; off, nothing is written there.
void write(Level level, std::string_view text);

void error(std::string_view text);
void warning(std::string_view text);
void info(std::string_view text);
void debug(std::string_view text);
// An info line.
void line(std::string_view text);

// Where and how much the log keeps.
struct Settings {
    Level level = Level::info;
    // The log file; empty: standard output only.
    std::filesystem::path file;
    // A file that reaches this size is renamed to file.1 (file.1 to file.2, ...), keeping
    // `keptFiles` old files; the oldest is removed.
    std::uint64_t maxFileBytes = 5'000'000;
    int keptFiles = 3;
    // Error and crash reports go here when `errorReports`; at most `keptReports` are kept (the
    // oldest are removed).
    std::filesystem::path reportsDirectory;
    bool errorReports = false;
    int keptReports = 50;
};

// Replaces the settings; creates the folders of the log file and of the reports (mode 700).
// Any thread; a folder that cannot be created leaves that output off.
void configure(Settings settings);

// Settings that can change while the process runs (the level and error reports, chosen in the
// settings window): `reload` gives the current ones; it is called at most every `interval`,
// from within a write, only after `watched` changed (its modification time). Empty: no reload.
void watchSettings(std::filesystem::path watched, std::function<Settings()> reload,
                   std::chrono::milliseconds interval = std::chrono::milliseconds(2000));

// The current settings (for tests and for the crash handler's set-up).
Settings currentSettings();

// `text` with the values of signature, credential and Authorization fields replaced by "***".
std::string maskCredentials(std::string_view text);
// `text` with every control character written as an escape ("\n", "\r", "\t", "\x1b"), as
// every line is written: whatever a line carries (a file's name, a service's answer), it stays one
// line.
std::string escapeControls(std::string_view text);

// Installs a handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that, while error reports
// are on, writes "crash-<time>-<pid>.txt" with the signal and a backtrace to the reports folder,
// then lets the signal end the process as it would have. Async-signal-safe; call once, early.
void installCrashHandler();

}  // namespace velmora::log
