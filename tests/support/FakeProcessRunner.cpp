/*
 * Answers process runs from a script without starting anything. run() logs the call first, then
 * takes the oldest queued answer, and only with an empty queue asks the responder. Queued answers
 * are used up one per call, while the responder stays in place.
 */
#include "support/FakeProcessRunner.h"

#include <utility>

namespace velmora::test {

std::string FakeProcessRunner::Call::commandLine() const {
    std::string line = program;
    // Arguments are not quoted, so one argument "a b" reads the same as two, "a" and "b".
    for (const auto& argument : arguments) line += " " + argument;
    return line;
}

FakeProcessRunner::Answer FakeProcessRunner::exited(int status, std::string standardOutput,
                                                    std::string standardError) {
    // A non-zero status is still a successful Result; only cannotStart() and timedOut() produce an
    // Error.
    return process::ProcessOutput{status, std::move(standardOutput), std::move(standardError)};
}

FakeProcessRunner::Answer FakeProcessRunner::cannotStart(const std::string& program) {
    return Error{process::kErrorDomain, process::kCannotStart, "Cannot run " + program + ": No such file or directory"};
}

FakeProcessRunner::Answer FakeProcessRunner::timedOut(const std::string& program) {
    return Error{process::kErrorDomain, process::kTimedOut, program + " did not finish in time"};
}

void FakeProcessRunner::enqueue(Answer answer) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(answer));
}

void FakeProcessRunner::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeProcessRunner::commandLines() const {
    std::vector<std::string> lines;
    // Goes through calls(), which locks and copies; holding mutex_ here as well would deadlock.
    for (const auto& call : calls()) lines.push_back(call.commandLine());
    return lines;
}

void FakeProcessRunner::clearCalls() {
    std::lock_guard lock(mutex_);
    // Queued answers and the responder stay as they are.
    calls_.clear();
}

Result<process::ProcessOutput> FakeProcessRunner::run(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const process::RunOptions& options) {
    Call call{program, arguments, options.standardInput, options.timeout};
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        if (!queue_.empty()) {
            Answer answer = std::move(queue_.front());
            queue_.pop_front();
            return answer;
        }
        // Copied so it can run after the lock is released and may call enqueue() or calls()
        // itself.
        responder = responder_;
    }
    if (responder) {
        if (auto answer = responder(call)) return std::move(*answer);
    }
    return exited(0);
}

}  // namespace velmora::test
