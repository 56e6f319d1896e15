#pragma once

#include <chrono>
#include <optional>

namespace velmora::app {

// When the tray may ask the account service for pairing requests: while someone is signed in,
// and, for a computer nobody is signed in on, only for a while after the user started logging in
// (the request that links it comes then). Otherwise the service is never contacted. Plain object;
// the clock's readings are handed in.
class AccountPolling {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kLinkWindow{15};

    // The user started logging in at `now`.
    void loginStarted(Clock::time_point now) { linkingUntil_ = now + kLinkWindow; }
    bool shouldPoll(bool signedIn, Clock::time_point now) const {
        return signedIn || (linkingUntil_ && now < *linkingUntil_);
    }

private:
    std::optional<Clock::time_point> linkingUntil_;
};

}  // namespace velmora::app
