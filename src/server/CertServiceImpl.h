// The certificate service: the white and trusted name lists, the CRLs, the
// three trusted CA slots and chain verification. The handlers check the
// session and the service's limits, call the certificate store and answer its
// code in ret; every reply carries status OK.
#pragma once

#include "qelm.grpc.pb.h"

// Overrides the methods of the service class that gRPC generates. There are no data members, so
// one object can serve calls on several threads at once; what those calls share lives in the
// certificate store and is guarded there by its mutexes. The request and reply belong to gRPC and
// are valid only until the method returns, so nothing may keep a pointer to them. A new method has
// to check the session itself, since nothing in this class does it for all of them.
class CertServiceImpl final : public CertService::Service {
  public:
    ~CertServiceImpl() override = default;
    grpc::Status AddWhiteList(grpc::ServerContext *context, const AddToListReq *request,
                              Ack *reply) override;
    grpc::Status AddTrustList(grpc::ServerContext *context, const AddToListReq *request,
                              Ack *reply) override;
    grpc::Status DelWhiteList(grpc::ServerContext *context, const DelFromListReq *request,
                              Ack *reply) override;
    grpc::Status DelTrustList(grpc::ServerContext *context, const DelFromListReq *request,
                              Ack *reply) override;
    grpc::Status ListWhiteList(grpc::ServerContext *context, const GeneralRequest *request,
                               ListInfoReply *reply) override;
    grpc::Status ListTrustList(grpc::ServerContext *context, const GeneralRequest *request,
                               ListInfoReply *reply) override;
    grpc::Status ImportCRL(grpc::ServerContext *context, const ImportCrlReq *request,
                           Ack *reply) override;
    grpc::Status DelCRL(grpc::ServerContext *context, const DelCrlReq *request,
                        Ack *reply) override;
    grpc::Status ExportCRL(grpc::ServerContext *context, const ExportCrlReq *request,
                           ExportCrlReply *reply) override;
    grpc::Status InfoCRL(grpc::ServerContext *context, const InfoCrlReq *request,
                         InfoCrlReply *reply) override;
    grpc::Status ListCRL(grpc::ServerContext *context, const GeneralRequest *request,
                         ListInfoReply *reply) override;
    // The three calls on trusted CA slots are for the administrator, the export included, while
    // the listings and the CRL export are open to other logged-in roles.
    grpc::Status ImportTrustedCert(grpc::ServerContext *context,
                                   const ImportTrustedCertReq *request, Ack *reply) override;
    grpc::Status ExportTrustedCert(grpc::ServerContext *context,
                                   const ExportTrustedCertReq *request,
                                   ExportTrustedCertReply *reply) override;
    grpc::Status DelTrustedCert(grpc::ServerContext *context, const DeleteTrustedCertReq *request,
                                Ack *reply) override;
    // Runs without a session: sid and token are not looked at, and the request's size is bounded
    // before the chain is verified.
    grpc::Status VerifyCertificateChain(grpc::ServerContext *context,
                                        const VerifyCertChainReq *request, Ack *reply) override;
};
