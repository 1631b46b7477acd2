// The daemon's RPC server in this process on a blank simulated key, with the
// client side of login and provisioning of LoginClient.h.
#pragma once

#include <string>

#include "LoginClient.h"

class DaemonFixture : public ::testing::Test, public LoginClient {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the token tool on this test's key; fails the test unless it exits 0.
    void tokenTool(const std::string &arguments);
    // True when the key holds the workspace application.
    bool keyHasApplication();
    // From state 1: logs in with the initialisation password and provisions the key.
    void provision(const std::string &password = ADMIN_PASSWORD);

    std::string serial_;
    std::string root_;
};

// The audit trail file of this test process.
std::string auditTrailText();
