// One daemon-side RPC server on a free port, a simulated key whose device
// handle the service draws from, and per test a fresh session logged in as a
// user, set up directly in the session table.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "OsslSm2.h"
#include "ServiceFixture.h"
#include "TokenFixture.h"

class CollectorTest : public SessionTest {
  protected:
    CollectorTest() : SessionTest("9d0c3f1e-0000-4000-8000-0000000c011e") {}
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    template <class Request>
    Request request(uint32_t type, uint32_t dataLen) const {
        Request r = SessionTest::request<Request>();
        r.set_collecttype(type);
        r.set_datalen(dataLen);
        return r;
    }
};

template <class Field>
Bytes bytesOf(const Field &field) {
    return Bytes(field.begin(), field.end());
}
