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

class CryptoServiceTest : public SessionTest {
  protected:
    CryptoServiceTest() : SessionTest("4c1b6a2e-0000-4000-8000-00000000c0de") {}
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Payload wrapped under the session key as the client does it (SM4-ECB, PKCS#7).
    google::protobuf::RepeatedField<uint32_t> wrap(const Bytes &payload) const;
    Bytes unwrap(const google::protobuf::RepeatedField<uint32_t> &field) const;
    static Bytes bytesOf(const google::protobuf::RepeatedField<uint32_t> &field);

    std::shared_ptr<Session> session() const;

    Bytes sessionKey_;  // what the session's key object holds
};

// The SM4 parameter record image: IV (32), IVLen, PaddingType, FeedBitLen.
Bytes sm4ParamImage(const Bytes &iv, uint32_t padding);
