#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/config/KeychainHelper.h"
#include "core/config/SecretStore.h"
#include "support/SecretServiceSession.h"

namespace velmora::config {

// One private Secret Service per test suite; every test starts with neither of our items stored.
class SecretServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { session_ = std::make_unique<test::SecretServiceSession>(); }
    static void TearDownTestSuite() { session_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(session_->started()) << session_->failure();
        ASSERT_TRUE(keychain_.remove(kSecretAccessKeyItem));
        ASSERT_TRUE(keychain_.remove(kEncryptionPassphraseItem));
    }

    static test::SecretServiceSession& session() { return *session_; }

    KeychainHelper keychain_;

private:
    static inline std::unique_ptr<test::SecretServiceSession> session_;
};

}  // namespace velmora::config
