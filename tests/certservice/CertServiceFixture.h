// The certificate service on a free port of this process, the certificate
// store on a simulated key, and per test one session whose role the test sets.
#pragma once

#include <gtest/gtest.h>

#include "CertTestSupport.h"
#include "ServiceFixture.h"
#include "Session/RoleType.h"
#include "Session/SessionManager.h"

class CertServiceTest : public SessionTest {
  protected:
    CertServiceTest() : SessionTest("6d0c2f1e-0000-4000-8000-0000000ce47e") {}
    void SetUp() override;
    void TearDown() override;
};
