// The daemon's RPC server with every service on a free port of this process,
// made on first use and shared by the service tests of one program, and the
// sessions those tests set up directly in the session table.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "qelm.grpc.pb.h"
#include "skf/skf.h"

// The port of the in-process server (started on first call).
int testServerPort();

// The client stub of one service of that server (made on first use).
template <class Stub>
Stub &testStub() {
    static Stub stub(grpc::CreateChannel("127.0.0.1:" + std::to_string(testServerPort()),
                                         grpc::InsecureChannelCredentials()));
    return stub;
}

// One call to the server; fails the test on a non-OK status.
template <class Reply, class Stub, class Request>
Reply call(grpc::Status (Stub::*method)(grpc::ClientContext *, const Request &, Reply *),
           const Request &request) {
    grpc::ClientContext context;
    Reply reply;
    grpc::Status status = (testStub<Stub>().*method)(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
}

// The module ready, every other session ended, and one fresh session opened:
// its id in sid.
void openTestSession(uint32_t &sid);
// Gives the session its token and role (ROLE_ADMIN, ROLE_USER or ROLE_NONE).
void setSessionRole(uint32_t sid, const std::string &token, uint32_t role);

// A test with a session of its own, set up directly in the session table.
class SessionTest : public ::testing::Test {
  protected:
    explicit SessionTest(std::string token) : token_(std::move(token)) {}

    // ROLE_ADMIN, ROLE_USER or ROLE_NONE (opened, not logged in).
    void setRole(uint32_t role) { setSessionRole(sid_, token_, role); }

    // A request of the test's session.
    template <class Request>
    Request request() const {
        Request r;
        r.set_sid(sid_);
        r.set_token(token_);
        return r;
    }

    uint32_t sid_ = 0;
    std::string token_;
};

// A salt source of 0x5A bytes, so that a test can recompute what depends on the salt.
int fixedSalt(uint32_t length, uint8_t *out);

// The key blob of a public key as a reply carries it.
ECCPUBLICKEYBLOB blobOfProto(const EccPublicKeyBlob &proto);
