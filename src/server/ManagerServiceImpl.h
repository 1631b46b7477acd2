// The management service: logins, module provisioning and the administrator's
// calls. Each handler group has a source file of its own
// (ManagerService<Group>.cpp); the class holds no data.
#pragma once

#include "qelm.grpc.pb.h"

class ManagerServiceImpl final : public ManagerService::Service {
  public:
    // Installs the account-password lookup that login decryption needs.
    ManagerServiceImpl();
    ~ManagerServiceImpl() override = default;

    // ManagerServiceLogin.cpp
    grpc::Status Login(grpc::ServerContext *context, const LoginReq *request,
                       LoginReply *reply) override;
    // ManagerServiceInitialize.cpp
    grpc::Status Initialize(grpc::ServerContext *context, const InitializeReq *request,
                            Ack *reply) override;
};
