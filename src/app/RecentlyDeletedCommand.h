#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "core/config/SecretStore.h"
#include "core/net/HttpTransport.h"
#include "core/util/Clock.h"

namespace velmora::app {

// `velmora recently-deleted list|restore|empty|lifecycle`: what the drive's safety net
// (drive::SafetyNet) holds in the bucket, brought back or emptied from a terminal. They work on the
// bucket directly, whether or not a drive runs: a restored file appears on every device, this one's
// running drive included, at its next listing.
//
// Each returns the process exit code (0 done, 1 failed, 2 refused or not confirmed); results go to
// `out`, refusals and failures to `err`, one line each. Run on one thread.
class RecentlyDeletedCommand {
public:
    // `secrets` is borrowed for the duration of each call; `transport` null: libcurl.
    explicit RecentlyDeletedCommand(config::SecretStore& secrets,
                                    std::shared_ptr<net::HttpTransport> transport = nullptr,
                                    std::shared_ptr<const util::Clock> clock = nullptr);

    // Newest first: time, computer, size, original path; only what was at or under `path` when given.
    int list(const std::optional<std::string>& path, std::ostream& out, std::ostream& err);
    int restore(const std::string& path, const std::optional<std::string>& as,
                const std::optional<std::string>& version, std::ostream& out, std::ostream& err);
    // Asks before it deletes anything, unless `yes`; `in` gives the answer.
    int empty(std::optional<int> olderThanDays, bool yes, std::istream& in, std::ostream& out, std::ostream& err);
    int lifecycle(std::ostream& out, std::ostream& err);

private:
    config::SecretStore& secrets_;
    std::shared_ptr<net::HttpTransport> transport_;
    std::shared_ptr<const util::Clock> clock_;
};

}  // namespace velmora::app
