// One daemon-side RPC server on a free port, a simulated key whose device
// handle the service draws from, and per test a fresh session logged in as a
// user, set up directly in the session table.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "OsslSm2.h"
#include "ServiceFixture.h"
#include "TokenFixture.h"

class CollectorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    void setRole(uint32_t role);

    template <class Request>
    Request request(uint32_t type, uint32_t dataLen) const {
        Request r;
        r.set_sid(sid_);
        r.set_token(token_);
        r.set_collecttype(type);
        r.set_datalen(dataLen);
        return r;
    }

    uint32_t sid_ = 0;
    std::string token_ = "9d0c3f1e-0000-4000-8000-0000000c011e";
};

DataCollectorService::Stub &collectorStub();

// Runs one call and returns its reply; fails the test on a non-OK status.
template <class Reply, class Request, class Method>
Reply call(Method method, const Request &request) {
    return callService<Reply>(collectorStub(), method, request);
}

template <class Field>
Bytes bytesOf(const Field &field) {
    return Bytes(field.begin(), field.end());
}
