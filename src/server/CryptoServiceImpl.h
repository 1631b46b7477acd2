// Random numbers, key pairs, SM2, SM3, SM4 and MAC done in the daemon's USB key
// for a logged-in user; secret payloads travel wrapped under the session key.
#pragma once

#include "qelm.grpc.pb.h"

// gRPC's synchronous server runs these handlers on its own threads, several at once on the one
// service object, so an override must expect overlapping calls, even from the same session. The
// class has no fields of its own: anything that must outlast a call has to live elsewhere, such as
// in the session. Request and reply belong to gRPC and must not be kept after the handler returns.
class CryptoServiceImpl final : public CryptoService::Service {
  public:
    ~CryptoServiceImpl() override = default;
    grpc::Status GenRandomNum(grpc::ServerContext *context, const GenRandomRequest *request,
                              GenRandomReply *reply) override;
    grpc::Status GenEccKeypair(grpc::ServerContext *context, const GeneralRequest *request,
                               GenEccKeypairReply *reply) override;
    grpc::Status Sm2SignData(grpc::ServerContext *context, const Sm2SignDataReq *request,
                             Sm2SignDataReply *reply) override;
    // The reply is an Ack, the type the import calls answer with too, not a DataReply: the verdict
    // comes back as an outcome and not as payload bytes.
    grpc::Status Sm2VerifyData(grpc::ServerContext *context, const Sm2VerifyDataReq *request,
                               Ack *reply) override;
    grpc::Status Sm2EncryptData(grpc::ServerContext *context, const Sm2EncryptDataReq *request,
                                Sm2EncryptDataReply *reply) override;
    grpc::Status Sm2DecryptData(grpc::ServerContext *context, const Sm2DecryptDataReq *request,
                                DataReply *reply) override;
    grpc::Status Sm2ExportPubkey(grpc::ServerContext *context, const Sm2ExportPubkeyReq *request,
                                 Sm2ExportPubkeyReply *reply) override;
    grpc::Status Sm3Digest(grpc::ServerContext *context, const Sm3DigestReq *request,
                           DataReply *reply) override;
    grpc::Status Sm2ImportKeyPair(grpc::ServerContext *context, const Sm2ImpKpRequest *request,
                                  Ack *reply) override;
    grpc::Status Sm4Mac(grpc::ServerContext *context, const Sm4MacReq *request,
                        DataReply *reply) override;
    grpc::Status Sm4Encrypt(grpc::ServerContext *context, const Sm4EncryptReq *request,
                            DataReply *reply) override;
    grpc::Status Sm4Decrypt(grpc::ServerContext *context, const Sm4DecryptReq *request,
                            DataReply *reply) override;
    grpc::Status ExportSessionKey(grpc::ServerContext *context, const ExportSessKeyReq *request,
                                  ExportSessKeyReply *reply) override;
    // Other calls of the session may be running when its key changes; SessionKeyUse lets each of
    // them finish under the key it started with.
    grpc::Status ImportSessionKey(grpc::ServerContext *context, const ImportSessKeyReq *request,
                                  Ack *reply) override;
};
