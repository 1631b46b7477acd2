// Opening and closing client sessions.
#pragma once

#include "qelm.grpc.pb.h"

// Holds no state of its own: both handlers reach the session table through the global manager and
// report failures in the reply's ret.
class SessionServiceImpl final : public SessionService::Service {
  public:
    ~SessionServiceImpl() override = default;
    grpc::Status OpenSession(grpc::ServerContext *context, const Empty *request,
                             OpenSessionReply *reply) override;
    grpc::Status CloseSession(grpc::ServerContext *context, const GeneralRequest *request,
                              Ack *reply) override;
};
