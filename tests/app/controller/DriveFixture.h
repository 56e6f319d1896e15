/*
 * Builds one AppState over fake services, mounter, store and path opener, and lets a test drive it
 * step by step from its own thread. The constructor puts a configuration in the store, build()
 * creates the controller over it, and start() and stop() run the main-thread queue until the
 * completion has been called. build() has to come first, because start(), stop() and describe() go
 * through `state`, which is null until then.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/MainThreadQueue.h"
#include "support/FakeDriveEnvironment.h"
#include "support/FakeDriveServices.h"

namespace velmora::test {

using Strings = std::vector<std::string>;

inline config::VelmoraConfig completeConfig() {
    config::VelmoraConfig config;
    config.accountId = "0123456789abcdef";
    config.accessKeyId = "AKID";
    config.secretAccessKey = "SECRET";
    config.bucketName = "my-bucket";
    config.localPort = 9876;
    config.mountPath = "/configured/mount";
    return config;
}

// One controller with fakes around it, driven by a main-thread queue on the test's thread.
// `events` holds every change the controller announced, as "name=value".
struct Drive {
    app::MainThreadQueue main;
    FakeDriveServices services;
    FakeDriveMounter mounter;
    FakeDriveConfigStore store;
    FakeDrivePathOpener opener;
    // Declared after the queue and the fakes it is built from, so it is destroyed before them.
    std::unique_ptr<app::AppState> state;
    Strings events;

    explicit Drive(config::VelmoraConfig config = completeConfig()) { store.stored = std::move(config); }

    app::AppState& build() {
        state = std::make_unique<app::AppState>(app::AppState::Collaborators{main, services, mounter, store, opener});
        // The observer keeps this Drive's address, so the object must stay where it is once built.
        // Each value is read at the moment of the announcement, so `events` shows what an observer
        // would have seen then.
        state->addObserver([this](app::AppState::Property property) { events.push_back(describe(property)); });
        return *state;
    }

    std::string describe(app::AppState::Property property) const {
        switch (property) {
            case app::AppState::Property::config:
                return "config bucket=" + state->config().bucketName;
            case app::AppState::Property::isMounted:
                return std::string("isMounted=") + (state->isMounted() ? "true" : "false");
            case app::AppState::Property::isConnecting:
                return std::string("isConnecting=") + (state->isConnecting() ? "true" : "false");
            case app::AppState::Property::statusMessage:
                return "statusMessage=" + state->statusMessage();
            case app::AppState::Property::lastError:
                // An absent error gets its own text, so it can't be mistaken for an empty message.
                return "lastError=" + state->lastError().value_or("(absent)");
            case app::AppState::Property::pendingUploads:
                return "pendingUploads=" + std::to_string(state->pendingUploads().count);
        }
        return "?";
    }

    // Runs the main thread until `flag` is set (bounded, so a lost completion fails instead of hanging).
    bool runUntil(const bool& flag) {
        // The flag is read again on each check through the reference, so a completion that sets it
        // ends the wait. start() and stop() pass the result on for the test to assert.
        return main.runUntil([&] { return flag; }, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    }
    bool start() {
        bool done = false;
        state->startDrive([&] { done = true; });
        return runUntil(done);
    }
    bool stop() {
        bool done = false;
        state->stopDrive([&] { done = true; });
        return runUntil(done);
    }
};

}  // namespace velmora::test
