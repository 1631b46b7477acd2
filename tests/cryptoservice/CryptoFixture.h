// One daemon-side RPC server on a free port with the cryptographic service,
// a simulated key prepared as provisioning leaves it (with the user PIN
// archive), and per test a fresh session whose key is known to the test, so
// that the test wraps and unwraps payloads with OpenSSL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "OsslSm2.h"
#include "ServiceFixture.h"
#include "Session/SessionManager.h"
#include "TokenFixture.h"

class CryptoServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Gives the test's session a role (ROLE_USER, ROLE_ADMIN or ROLE_NONE).
    void setRole(uint32_t role);
    // Payload wrapped under the session key as the client does it (SM4-ECB, PKCS#7).
    google::protobuf::RepeatedField<uint32_t> wrap(const Bytes &payload) const;
    Bytes unwrap(const google::protobuf::RepeatedField<uint32_t> &field) const;
    static Bytes bytesOf(const google::protobuf::RepeatedField<uint32_t> &field);

    template <class Request>
    Request request() const {
        Request r;
        r.set_sid(sid_);
        r.set_token(token_);
        return r;
    }

    std::shared_ptr<Session> session() const;

    uint32_t sid_ = 0;
    std::string token_ = "4c1b6a2e-0000-4000-8000-00000000c0de";
    Bytes sessionKey_;  // what the session's key object holds
};

// The client stub of the test server.
CryptoService::Stub &cryptoStub();

// Runs one call and returns its reply; fails the test on a non-OK status.
template <class Reply, class Request, class Method>
Reply call(Method method, const Request &request) {
    return callService<Reply>(cryptoStub(), method, request);
}

// The SM4 parameter record image: IV (32), IVLen, PaddingType, FeedBitLen.
Bytes sm4ParamImage(const Bytes &iv, uint32_t padding);
