#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/process/ProcessRunner.h"

namespace velmora::test {

// A ProcessRunner that starts nothing. It records every call and answers from a scripted queue,
// then from a responder callback, and otherwise with exit status 0 and no output. Safe to use from
// several threads; the responder runs under no lock of the fake.
class FakeProcessRunner final : public process::ProcessRunner {
public:
    struct Call {
        std::string program;
        std::vector<std::string> arguments;
        std::optional<std::string> standardInput;
        std::chrono::milliseconds timeout{0};

        // program and arguments joined by single spaces, for readable assertions.
        std::string commandLine() const;
    };
    using Answer = Result<process::ProcessOutput>;
    // Returns an answer for the call, or nothing to take the default (exit 0, no output).
    using Responder = std::function<std::optional<Answer>(const Call&)>;

    static Answer exited(int status, std::string standardOutput = {}, std::string standardError = {});
    static Answer cannotStart(const std::string& program);
    static Answer timedOut(const std::string& program);

    void enqueue(Answer answer);
    void setResponder(Responder responder);

    std::vector<Call> calls() const;
    std::vector<std::string> commandLines() const;
    void clearCalls();

    using ProcessRunner::run;
    [[nodiscard]] Result<process::ProcessOutput> run(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     const process::RunOptions& options) override;

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;      // guarded by mutex_
    std::deque<Answer> queue_;     // guarded by mutex_
    Responder responder_;          // guarded by mutex_
};

}  // namespace velmora::test
