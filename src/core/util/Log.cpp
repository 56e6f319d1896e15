/*
 * Turns a log call into one masked, escaped line for standard output, a rotating file and, for
 * errors, a separate report, and leaves a crash report when a fatal signal arrives. The level
 * functions go through write(), which works on one shared State under its mutex and first reloads
 * the settings if the watched file changed. configure() and that reload both end in applyLocked(),
 * which also copies the reports folder into a plain array. The signal handler reads that array
 * instead of State, because it may neither lock nor allocate, so crash reports need settings
 * applied with reports enabled as well as installCrashHandler().
 */
#include "core/util/Log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "BuildSettings.h"
#include "core/util/LogFile.h"
#include "core/util/Paths.h"
#include "core/util/Text.h"

namespace velmora::log {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRecentLines = 30;  // the lines a report shows before its error

// parseLevel() compares against these same words, so changing one here also changes what it
// accepts.
const char* levelName(Level level) {
    switch (level) {
        case Level::error: return "error";
        case Level::warning: return "warning";
        case Level::info: return "info";
        case Level::debug: return "debug";
    }
    return "info";
}

// The journal's priority prefix (sd-daemon.h): error 3, warning 4, info 6, debug 7.
const char* journalPrefix(Level level) {
    switch (level) {
        case Level::error: return "<3>";
        case Level::warning: return "<4>";
        case Level::info: return "<6>";
        case Level::debug: return "<7>";
    }
    return "<6>";
}

// Whether standard output is the journal stream systemd gave the service ("<device>:<inode>").
bool stdoutIsJournal() {
    // The variable is inherited by child processes and stays set when output is redirected, so its
    // presence proves nothing: device and inode must match the open descriptor.
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) != 0) return false;
    return static_cast<unsigned long long>(info.st_dev) == device && static_cast<unsigned long long>(info.st_ino) == inode;
}

std::string utcTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Appends milliseconds by integer division: 7,450,000 ns gives 7, printed as ".007Z". With the
    // 19 characters before it the text takes 24 of the 40 bytes.
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1'000'000);
    return text;
}

// ---- what the crash handler reads: set up outside the handler, read inside it ----
std::atomic<bool> crashReports{false};
// A fixed array, so the handler can build its path without touching the heap or a std::string that
// another thread may be changing.
char crashDirectory[1024] = {};
std::atomic<bool> crashDirectoryReady{false};

// Guarded by `mutex`, which is not recursive: code that runs while it is held, the `reload`
// callback included, must not log or call configure(), or it would wait for itself.
struct State {
    std::mutex mutex;
    Settings settings;
    std::unique_ptr<RotatingLogFile> file;
    std::deque<std::string> recent;
    bool journal = stdoutIsJournal();
    // Live settings.
    fs::path watched;
    std::function<Settings()> reload;
    std::chrono::milliseconds interval{2000};
    Clock::time_point nextCheck{};
    fs::file_time_type watchedTime{};
};

State& state() {
    static State* instance = new State();  // never destroyed: threads may log during exit
    return *instance;
}

// The caller holds the mutex. The file is reopened only when its path or limits differ, or when
// none is open, so a folder that could not be prepared last time is tried again on the next apply.
void applyLocked(State& s, Settings settings) {
    if (!settings.file.empty() && (!s.file || s.file->path() != settings.file ||
                                   settings.maxFileBytes != s.settings.maxFileBytes ||
                                   settings.keptFiles != s.settings.keptFiles)) {
        s.file.reset();
        if (paths::ensurePrivateDirectory(settings.file.parent_path())) {
            s.file = std::make_unique<RotatingLogFile>(settings.file, settings.maxFileBytes, settings.keptFiles);
        }
    } else if (settings.file.empty()) {
        s.file.reset();
    }
    bool reports = settings.errorReports && !settings.reportsDirectory.empty() &&
                   paths::ensurePrivateDirectory(settings.reportsDirectory);
    // Stores the effective value, so write() and currentSettings() see reports as off when the
    // folder is unset or could not be prepared.
    settings.errorReports = reports;
    // The handler reads the folder only while no one writes it: off first, then the new text.
    crashReports = false;
    if (reports) {
        const std::string directory = settings.reportsDirectory.string();
        // Strictly less, to leave room for the terminator. With a longer path crash reports stay
        // off, while error reports still work.
        if (directory.size() < sizeof crashDirectory) {
            crashDirectoryReady = false;
            std::memcpy(crashDirectory, directory.c_str(), directory.size() + 1);
            crashDirectoryReady = true;
            crashReports = true;
        }
    }
    s.settings = std::move(settings);
}

void reloadIfChangedLocked(State& s) {
    if (!s.reload) return;
    const auto now = Clock::now();
    if (now < s.nextCheck) return;
    // Moved forward before the file is looked at, so a missing file is also checked only once per
    // interval and not on each log call.
    s.nextCheck = now + s.interval;
    std::error_code ec;
    auto time = fs::last_write_time(s.watched, ec);
    // Compares for difference, not for newer, so restoring an older copy also triggers a reload.
    // If the time can't be read, the current settings stay in force.
    if (ec || time == s.watchedTime) return;
    s.watchedTime = time;
    applyLocked(s, s.reload());
}

}  // namespace

std::optional<Level> parseLevel(std::string_view name) {
    for (Level level : {Level::error, Level::warning, Level::info, Level::debug}) {
        if (name == levelName(level)) return level;
    }
    return std::nullopt;
}

// Searches a lower-case copy but edits both strings alike, so an offset found in `lower` stays
// valid in `out`. For example, "Signature=abc&x=1" becomes "Signature=***&x=1".
std::string maskCredentials(std::string_view text) {
    // Fields whose value runs to the next separator, and headers whose value runs to the line end.
    static constexpr std::string_view kFields[] = {"x-amz-signature=", "x-amz-credential=", "x-amz-security-token=",
                                                   "signature=", "credential="};
    static constexpr std::string_view kHeaders[] = {"authorization:", "x-amz-security-token:"};
    std::string out(text);
    std::string lower = text::toLowerAscii(text);
    auto mask = [&](std::size_t from, bool toLineEnd) {
        std::size_t end = from;
        while (end < out.size() && out[end] == ' ') ++end;
        from = end;
        while (end < out.size() && out[end] != '\n' && out[end] != '\r' &&
               (toLineEnd || (out[end] != '&' && out[end] != ' ' && out[end] != ',' && out[end] != '"' &&
                              out[end] != '\'' && out[end] != ';')))
            ++end;
        // Fields overlap: "signature=" also matches inside "x-amz-signature=", whose value an
        // earlier pass already replaced. The search then resumes after the stars, which is also
        // what lets the loops advance.
        if (end == from || out.compare(from, end - from, "***") == 0) return from + 3;
        out.replace(from, end - from, "***");
        lower.replace(from, end - from, "***");
        return from + 3;
    };
    for (auto field : kFields) {
        for (std::size_t at = lower.find(field); at != std::string::npos; at = lower.find(field, at)) {
            at = mask(at + field.size(), false);
        }
    }
    for (auto header : kHeaders) {
        for (std::size_t at = lower.find(header); at != std::string::npos; at = lower.find(header, at)) {
            at = mask(at + header.size(), true);
        }
    }
    return out;
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. An escape byte 0x1b becomes the
// four characters \x1b, one hex digit for each half.
std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test.
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out.push_back(c);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\x";
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0x0f]);
            }
        }
    }
    return out;
}

// Masking comes before escaping because a header's value is cut at the real line end; once that
// had become "\n" as text, the mask would swallow everything after it. Both run before the lock is
// taken, to hold it for less time.
void write(Level level, std::string_view text) {
    State& s = state();
    // One call is one line: a name or a service's answer inside it can never start another.
    std::string masked = escapeControls(maskCredentials(text));
    std::lock_guard lock(s.mutex);
    reloadIfChangedLocked(s);
    // Tested after the reload, so a changed level already applies to this line. It relies on Level
    // values growing with verbosity. A line dropped here doesn't reach `recent` either, so reports
    // never show it.
    if (level > s.settings.level) return;

    std::string console = s.journal ? std::string(journalPrefix(level)) + masked : masked;
    console.push_back('\n');
    std::fwrite(console.data(), 1, console.size(), stdout);
    std::fflush(stdout);

    std::string stamped = utcTime() + " " + levelName(level) + ": " + masked + "\n";
    if (s.file) s.file->append(stamped);
    if (s.settings.errorReports && level == Level::error) {
        // Built before this line joins `recent`, so the error stands once at the top and not again
        // among the lines before it.
        std::string report = std::string("Velmora ") + build::kVersion + " error report\n" + stamped +
                             "\nLines before it:\n";
        for (const auto& earlier : s.recent) report += earlier;
        (void)writeReport(s.settings.reportsDirectory, "error", report, s.settings.keptReports);
    }
    s.recent.push_back(std::move(stamped));
    if (s.recent.size() > kRecentLines) s.recent.pop_front();
}

void error(std::string_view text) { write(Level::error, text); }
void warning(std::string_view text) { write(Level::warning, text); }
void info(std::string_view text) { write(Level::info, text); }
void debug(std::string_view text) { write(Level::debug, text); }
void line(std::string_view text) { write(Level::info, text); }

void configure(Settings settings) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    applyLocked(s, std::move(settings));
}

void watchSettings(fs::path watched, std::function<Settings()> reload, std::chrono::milliseconds interval) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::error_code ec;
    // Read before `watched` is moved from. If the file doesn't exist yet, the stored time is the
    // minimum value, so its later appearance counts as a change. Nothing is loaded here; the
    // settings in force stay until then.
    s.watchedTime = fs::last_write_time(watched, ec);
    s.watched = std::move(watched);
    s.reload = std::move(reload);
    s.interval = interval;
    s.nextCheck = Clock::now() + interval;
}

Settings currentSettings() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.settings;
}

// ---- the crash handler: async-signal-safe calls only ----

namespace {

void putText(int fd, const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    // write() may take only part of the text, so the rest is sent again. On an error it gives up,
    // as the handler has nowhere to report it.
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Decimal digits of `value` into `out` (at least 21 bytes); returns `out`.
char* decimal(unsigned long long value, char* out) {
    char digits[21];
    int n = 0;
    // Runs at least once, so zero gives "0". Digits come out lowest first and are reversed below;
    // the largest 64-bit value has 20, which with the terminator makes the 21 bytes.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < 20);
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = '\0';
    return out;
}

const char* signalName(int signo) {
    switch (signo) {
        case SIGSEGV: return "SIGSEGV (invalid memory access)";
        case SIGBUS: return "SIGBUS (bus error)";
        case SIGILL: return "SIGILL (illegal instruction)";
        case SIGFPE: return "SIGFPE (arithmetic error)";
        case SIGABRT: return "SIGABRT (abort)";
    }
    return "a fatal signal";
}

void onFatalSignal(int signo) {
    if (crashReports.load() && crashDirectoryReady.load()) {
        // The 96 extra bytes cover what follows the folder: at most 52 characters, with two
        // numbers of 20 digits each. `number` can be reused because each append copies it first.
        char path[sizeof crashDirectory + 96];
        char number[24];
        std::size_t at = 0;
        auto append = [&](const char* piece) {
            while (*piece != '\0' && at + 1 < sizeof path) path[at++] = *piece++;
            path[at] = '\0';
        };
        append(crashDirectory);
        append("/crash-");
        append(decimal(static_cast<unsigned long long>(::time(nullptr)), number));
        append("-");
        append(decimal(static_cast<unsigned long long>(::getpid()), number));
        append(".txt");
        // O_EXCL makes the open fail if the name already exists, so an earlier report is not
        // overwritten; the signal is still raised again below.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            putText(fd, "Velmora ");
            putText(fd, build::kVersion);
            putText(fd, " stopped on signal ");
            putText(fd, decimal(static_cast<unsigned long long>(signo), number));
            putText(fd, ", ");
            putText(fd, signalName(signo));
            putText(fd, "\nBacktrace:\n");
            void* frames[64];
            int count = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, count, fd);
            ::close(fd);
        }
    }
    // The default action ends the process as the signal would have (and dumps core where set up).
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

}  // namespace

void installCrashHandler() {
    // backtrace() loads its unwinder on first use, which may allocate: not in the handler.
    void* warmUp[1];
    (void)::backtrace(warmUp, 1);
    // A stack overflow leaves no stack for the handler: give it its own.
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    (void)::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    // SA_RESETHAND restores the default action on entry, so a second fault of the same kind while
    // the report is written ends the process instead of starting the handler again. SA_ONSTACK
    // selects the stack set above, which sigaltstack() registers for the calling thread.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) (void)::sigaction(signo, &action, nullptr);
}

}  // namespace velmora::log
