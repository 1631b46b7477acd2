// Client-side pieces of the tests that load the RPC server from many
// connections: a channel with a connection of its own, and requests sent as
// raw bytes, so that a test can send what no well-behaved client would.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

// A channel that shares its connection with no other channel of this process.
inline std::shared_ptr<grpc::Channel> separateChannel(const std::string &address, int which) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetInt("qelm.test.connection", which);
    return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
}

// A serialized VerifyCertChainReq of about `bytes` bytes whose middleCerts are
// empty strings (two bytes each on the wire): the costliest form to parse.
inline grpc::ByteBuffer emptyStringsRequest(size_t bytes) {
    std::string wire;
    wire.reserve(bytes);
    while (wire.size() + 2 <= bytes) wire.append("\x12\x00", 2);
    if (wire.size() < bytes) wire.append("\x0a\x00", 2);  // an empty cert field pads it out
    grpc::Slice slice(wire);
    return grpc::ByteBuffer(&slice, 1);
}

// Sends one raw request to method ("/Service/Method") on channel; its status.
inline grpc::Status sendRaw(const std::shared_ptr<grpc::Channel> &channel, const std::string &method,
                            const grpc::ByteBuffer &request,
                            std::chrono::seconds within = std::chrono::seconds(60)) {
    grpc::GenericStub stub(channel);
    grpc::CompletionQueue queue;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + within);
    auto call = stub.PrepareUnaryCall(&context, method, request, &queue);
    grpc::ByteBuffer response;
    grpc::Status status;
    call->StartCall();
    call->Finish(&response, &status, reinterpret_cast<void *>(1));
    void *tag = nullptr;
    bool ok = false;
    queue.Next(&tag, &ok);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return status;
}

constexpr const char *VERIFY_CHAIN_METHOD = "/CertService/VerifyCertificateChain";
