// The management service: logins, module provisioning and the administrator's
// calls. Each handler group has a source file of its own
// (ManagerService<Group>.cpp); the class holds no data.
#pragma once

#include "qelm.grpc.pb.h"

// gRPC may run handlers on several threads at once. With no members here, what they share lives in
// the session manager and the device handles, so a new handler must follow the locking those
// require.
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
    // ManagerServiceInfo.cpp
    grpc::Status GetInfo(grpc::ServerContext *context, const Empty *request,
                         GetInfoReply *reply) override;
    grpc::Status GetState(grpc::ServerContext *context, const Empty *request,
                          GetStatReply *reply) override;
    // Unlike GetInfo and GetState, which take an empty message, this call has a request of its
    // own.
    grpc::Status GetPinInfo(grpc::ServerContext *context, const GetPinReq *request,
                            GetPinReply *reply) override;
    grpc::Status ListDevice(grpc::ServerContext *context, const GeneralRequest *request,
                            ListDevReply *reply) override;
    // ManagerServiceAccounts.cpp
    grpc::Status AddUser(grpc::ServerContext *context, const AddUserReq *request,
                         Ack *reply) override;
    // Administrator only. It carries no password, so the session's key is not used.
    grpc::Status DeleteUser(grpc::ServerContext *context, const DeleteUserReq *request,
                            Ack *reply) override;
    // Administrator only; the password in the request must be wrapped under the caller's current
    // session key.
    grpc::Status UnlockUser(grpc::ServerContext *context, const UnlockUserReq *request,
                            Ack *reply) override;
    // Open to any logged-in caller. The reply's retry count stays 0 when the call fails before the
    // password change is tried.
    grpc::Status ChangePassword(grpc::ServerContext *context, const ChangePasswordReq *request,
                                PinReply *reply) override;
    // ManagerServiceDevice.cpp
    grpc::Status ChangeSessionTimeout(grpc::ServerContext *context,
                                      const ChangeSessTimeoutReq *request, Ack *reply) override;
    grpc::Status AutoTest(grpc::ServerContext *context, const GeneralRequest *request,
                          Ack *reply) override;
    // Ends the caller's session on success and on failure alike, so a client must log in again
    // before its next call that needs a session.
    grpc::Status ChangeDevAuthKey(grpc::ServerContext *context,
                                  const ChangeDevAuthKeyReq *request, Ack *reply) override;
};
