// The daemon's RPC server with every service on a free port of this process,
// made on first use and shared by the service tests of one program, and the
// sessions those tests set up directly in the session table.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "qelm.grpc.pb.h"
#include "skf/skf.h"

// The port of the in-process server (started on first call).
int testServerPort();

// A client stub of one service of that server (made on first use).
template <class Service>
typename Service::Stub &serviceStub() {
    static const std::unique_ptr<typename Service::Stub> stub = Service::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(testServerPort()),
                            grpc::InsecureChannelCredentials()));
    return *stub;
}

// One call through the stub; fails the test on a non-OK status.
template <class Reply, class Stub, class Request, class Method>
Reply callService(Stub &stub, Method method, const Request &request) {
    grpc::ClientContext context;
    Reply reply;
    grpc::Status status = (stub.*method)(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
}

// The module ready, every other session ended, and one fresh session opened:
// its id in sid.
void openTestSession(uint32_t &sid);
// Gives the session its token and role (ROLE_ADMIN, ROLE_USER or ROLE_NONE).
void setSessionRole(uint32_t sid, const std::string &token, uint32_t role);

// A salt source of 0x5A bytes, so that a test can recompute what depends on the salt.
int fixedSalt(uint32_t length, uint8_t *out);

// The key blob of a public key as a reply carries it.
ECCPUBLICKEYBLOB blobOfProto(const EccPublicKeyBlob &proto);
