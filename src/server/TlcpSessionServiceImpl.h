// The daemon's TLCP client identity and tunnels for a logged-in user: import
// the CA and client certificates, generate a client key pair with its
// certificate request, open and close connections. Failures travel in ret.
#pragma once

#include "qelm.grpc.pb.h"

class TlcpServiceImpl final : public TlcpSessionService::Service {
  public:
    ~TlcpServiceImpl() override = default;
    grpc::Status ImportClientCertificate(grpc::ServerContext *context,
                                         const ImportContentReq *request, Ack *reply) override;
    grpc::Status GenerateClientKeyPair(grpc::ServerContext *context,
                                       const GenTlcpClientKeyReq *request,
                                       GenTlcpClientKeyReply *reply) override;
    grpc::Status ImportCACertificate(grpc::ServerContext *context, const ImportContentReq *request,
                                     Ack *reply) override;
    grpc::Status OpenSession(grpc::ServerContext *context, const openTlcpSessionReq *request,
                             openTlcpSessionReply *reply) override;
    grpc::Status CloseSession(grpc::ServerContext *context, const closeTlcpSessionReq *request,
                              Ack *reply) override;
};
