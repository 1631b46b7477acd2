#include "command/CertCalls.h"

#include <iostream>

#include "CallResult.h"
#include "ClientFiles.h"

namespace ClientCommand {

namespace {

constexpr uint32_t kCertExpired = 0x4010;
constexpr uint32_t kCertRevoked = 0x4011;

template <class Request>
Request identified(const Client &client) {
    Request request;
    request.set_token(client.loginToken());
    request.set_sid(client.sessionId());
    return request;
}

template <class Method>
int listCall(Client &client, Method method) {
    const GeneralRequest request = identified<GeneralRequest>(client);
    ListInfoReply reply;
    grpc::ClientContext context;
    const grpc::Status status = (client.cert().*method)(&context, request, &reply);
    const int rv = checkCall(status, static_cast<uint32_t>(reply.ret()));
    if (rv == 0) std::cout << reply.listcontent() << std::endl;
    return rv;
}

template <class Request, class Method>
int elementCall(Client &client, Method method, const std::string &element) {
    Request request = identified<Request>(client);
    request.set_element(element);
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = (client.cert().*method)(&context, request, &reply);
    return checkCall(status, reply);
}

TrustedCertName slotName(int slot) { return static_cast<TrustedCertName>(slot); }

}  // namespace

int addWhiteList(Client &client, const std::string &commonName) {
    return elementCall<AddToListReq>(client, &CertService::Stub::AddWhiteList, commonName);
}

int delWhiteList(Client &client, const std::string &commonName) {
    return elementCall<DelFromListReq>(client, &CertService::Stub::DelWhiteList, commonName);
}

int listWhiteList(Client &client) { return listCall(client, &CertService::Stub::ListWhiteList); }

int addTrustList(Client &client, const std::string &commonName) {
    return elementCall<AddToListReq>(client, &CertService::Stub::AddTrustList, commonName);
}

int delTrustList(Client &client, const std::string &commonName) {
    return elementCall<DelFromListReq>(client, &CertService::Stub::DelTrustList, commonName);
}

int listTrustList(Client &client) { return listCall(client, &CertService::Stub::ListTrustList); }

int importCRL(Client &client, const std::string &path) {
    std::string content;
    if (readFileToString(path, content) != 0) {
        std::cout << "Failed to read CRL file" << std::endl;
        return -1;
    }
    ImportCrlReq request = identified<ImportCrlReq>(client);
    request.set_filename(getBaseName(path));
    request.set_crl(std::move(content));
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = client.cert().ImportCRL(&context, request, &reply);
    return checkCall(status, reply);
}

int delCRL(Client &client, const std::string &name) {
    DelCrlReq request = identified<DelCrlReq>(client);
    request.set_filename(getBaseName(name));
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = client.cert().DelCRL(&context, request, &reply);
    return checkCall(status, reply);
}

int exportCRL(Client &client, const std::string &outPath) {
    const std::string name = getBaseName(outPath);
    if (name.empty()) {
        std::cout << "file is empty" << std::endl;
        return -1;
    }
    ExportCrlReq request = identified<ExportCrlReq>(client);
    request.set_filename(name);
    ExportCrlReply reply;
    grpc::ClientContext context;
    const grpc::Status status = client.cert().ExportCRL(&context, request, &reply);
    const int rv = checkCall(status, reply);
    if (rv != 0) return rv;
    writeStringToFile(outPath, reply.filecontent());
    return 0;
}

int infoCRL(Client &client, const std::string &name) {
    InfoCrlReq request = identified<InfoCrlReq>(client);
    request.set_filename(getBaseName(name));
    InfoCrlReply reply;
    grpc::ClientContext context;
    const grpc::Status status = client.cert().InfoCRL(&context, request, &reply);
    const int rv = checkCall(status, static_cast<uint32_t>(reply.ret()));
    if (rv == 0) std::cout << reply.crlcontent() << std::endl;
    return rv;
}

int listCRL(Client &client) { return listCall(client, &CertService::Stub::ListCRL); }

int importTrustedCert(Client &client, int slot, const std::string &path) {
    std::string content;
    if (readFileToString(path, content) != 0) return -1;
    ImportTrustedCertReq request = identified<ImportTrustedCertReq>(client);
    request.set_certname(slotName(slot));
    request.set_certcontent(std::move(content));
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = client.cert().ImportTrustedCert(&context, request, &reply);
    return checkCall(status, reply);
}

int exportTrustedCert(Client &client, int slot, const std::string &outPath) {
    ExportTrustedCertReq request = identified<ExportTrustedCertReq>(client);
    request.set_certname(slotName(slot));
    ExportTrustedCertReply reply;
    grpc::ClientContext context;
    const grpc::Status status = client.cert().ExportTrustedCert(&context, request, &reply);
    const int rv = checkCall(status, static_cast<uint32_t>(reply.ret()));
    if (rv != 0) return rv;
    if (outPath.empty() || writeStringToFile(outPath, reply.certcontent()) != 0) {
        std::cout << reply.certcontent() << std::endl;
    }
    return 0;
}

int delTrustedCert(Client &client, int slot) {
    DeleteTrustedCertReq request = identified<DeleteTrustedCertReq>(client);
    request.set_certname(slotName(slot));
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = client.cert().DelTrustedCert(&context, request, &reply);
    return checkCall(status, reply);
}

int verifyCertificateChain(Client &client, const std::string &certPath,
                           const std::vector<std::string> &middlePaths) {
    VerifyCertChainReq request;
    if (readFileToString(certPath, *request.mutable_cert()) != 0) return -1;
    for (const std::string &path : middlePaths) {
        if (readFileToString(path, *request.add_middlecerts()) != 0) {
            std::cout << "Failed to read middle certs file" << std::endl;
            return -1;
        }
    }
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = client.cert().VerifyCertificateChain(&context, request, &reply);
    if (status.ok() && reply.ret() != 0) {
        if (reply.ret() == kCertExpired) {
            std::cout << "Certificate has expired" << std::endl;
        } else if (reply.ret() == kCertRevoked) {
            std::cout << "Certificate has revoked" << std::endl;
        } else {
            std::cout << "Certificate validation failed" << std::endl;
        }
    }
    const int rv = checkCall(status, reply);
    if (rv == 0) std::cout << "Certificate validation passed" << std::endl;
    return rv;
}

}  // namespace ClientCommand
