#pragma once

#include <chrono>

#include "core/config/SecretStore.h"

namespace velmora::config {

// The system's per-user secret store: the Secret Service (libsecret) on Linux, the login Keychain
// on macOS. Items carry the attributes "service" = kSecretService and "account" = key.
//
// Linux: each call opens its own service proxy on the session bus and runs on a worker thread that
// is cancelled and abandoned after `timeout`; the caller never waits longer than that. Prompts of
// the service (unlocking a collection, creating the default one) are refused, never shown. Locked
// items are neither read nor removed. The bus connection is GLib's shared one, kept from ending the
// process when the bus goes away; a changed DBUS_SESSION_BUS_ADDRESS takes effect once no call
// holds the old connection any more.
//
// Stateless apart from the time-out; safe for concurrent calls from any thread.
class KeychainHelper final : public SecretStore {
public:
    explicit KeychainHelper(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    [[nodiscard]] SecretLookup lookup(const std::string& key) override;
    bool save(const std::string& key, const std::string& value) override;
    bool remove(const std::string& key) override;

    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace velmora::config
