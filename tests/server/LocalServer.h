// The daemon's RPC server on a free loopback port of the test process, and a
// channel to it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "server/RpcServer.h"

struct LocalServer {
    std::unique_ptr<RpcServer> server;
    std::shared_ptr<grpc::Channel> channel;

    // Both members null when the server could not start.
    static std::unique_ptr<LocalServer> start(const RpcLimits &limits = RpcLimits()) {
        auto local = std::make_unique<LocalServer>();
        local->server = RpcServer::start("127.0.0.1:0", limits);
        if (local->server != nullptr) {
            local->channel = grpc::CreateChannel(
                "127.0.0.1:" + std::to_string(local->server->port()), grpc::InsecureChannelCredentials());
        }
        return local;
    }
};
