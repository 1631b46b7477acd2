// The certificate service on a free port of this process, the certificate
// store on a simulated key, and per test one session whose role the test sets.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "CertTestSupport.h"
#include "ServiceFixture.h"
#include "Session/RoleType.h"
#include "Session/SessionManager.h"

class CertServiceTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // ROLE_ADMIN, ROLE_USER or ROLE_NONE (opened, not logged in).
    void setRole(uint32_t role);

    template <class Request>
    Request request() const {
        Request r;
        r.set_sid(sid_);
        r.set_token(token_);
        return r;
    }

    uint32_t sid_ = 0;
    std::string token_ = "6d0c2f1e-0000-4000-8000-0000000ce47e";
};

CertService::Stub &certStub();

// One call; fails the test on a non-OK status.
template <class Reply, class Request, class Method>
Reply call(Method method, const Request &request) {
    return callService<Reply>(certStub(), method, request);
}
