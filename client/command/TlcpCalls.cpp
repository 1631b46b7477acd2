// The client's TLCP calls: the identity the daemon's tunnels present (CA,
// client key pair and certificates) and the tunnels themselves.
#include "command/TlcpCalls.h"

#include <cstddef>
#include <iostream>

#include "CallResult.h"
#include "Client.h"
#include "ClientFiles.h"

namespace ClientCommand {

namespace {

// The daemon's CA slot for TLCP, and its two client certificate slots.
constexpr uint32_t kTlcpCaSlot = 2;
constexpr uint32_t kSignCertSlot = 0;
constexpr uint32_t kEncryptCertSlot = 1;
// A PEM request for one SM2 key is well under a kilobyte; anything near this
// is not a request and is not written.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// A socket path must fit a sockaddr_un.
constexpr std::size_t kMaxSocketPath = 107;

int importContent(Client &client, const std::string &content, uint32_t slot, bool clientCert) {
    ImportContentReq request = client.identified<ImportContentReq>();
    request.set_content(content);
    request.set_certtype(slot);
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status =
        clientCert ? client.tlcp().ImportClientCertificate(&context, request, &reply)
                   : client.tlcp().ImportCACertificate(&context, request, &reply);
    return checkCall(status, reply);
}

// A path the console can print and a program can connect to.
bool plausibleSocketPath(const std::string &path) {
    if (path.empty() || path.size() > kMaxSocketPath) return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

int Client::importTlcpCACertificate(const std::string &path) {
    std::string content;
    if (readFileToString(path, content) != 0) {
        std::cout << "Failed to read CA certificate file" << std::endl;
        return -1;
    }
    return importContent(*this, content, kTlcpCaSlot, false);
}

int Client::importTlcpClientCertificate(const std::string &path, int type) {
    std::string content;
    if (readFileToString(path, content) != 0) {
        std::cout << "Failed to read client " << (type != 0 ? "encrypt" : "sign")
                  << " certificate file" << std::endl;
        return -1;
    }
    return importContent(*this, content, type != 0 ? kEncryptCertSlot : kSignCertSlot, true);
}

int Client::generateTlcpClientKeyPair(const std::string &requestPath,
                                      const TLCPCertSubject &subject) {
    GenTlcpClientKeyReq request = identified<GenTlcpClientKeyReq>();
    TLCPCERTSUBJECT *sub = request.mutable_sub();
    sub->set_mcountry(subject.mCountry);
    sub->set_mstatename(subject.mStateName);
    sub->set_mlocality(subject.mLocality);
    sub->set_morganization(subject.mOrganization);
    sub->set_morganizationunit(subject.mOrganizationUnit);
    sub->set_mcommonname(subject.mCommonName);
    sub->set_mcerttype(static_cast<uint32_t>(subject.mCertType));
    GenTlcpClientKeyReply reply;
    grpc::ClientContext context;
    const grpc::Status status = tlcp().GenerateClientKeyPair(&context, request, &reply);
    const int rv = checkCall(status, reply);
    if (rv != 0) return rv;
    const std::string &pem = reply.signcertrequest();
    if (pem.empty() || pem.size() > kMaxRequestBytes ||
        writeStringToFile(requestPath, pem) != 0) {
        std::cout << "Failed to write sign certificate request into file" << std::endl;
        return -1;
    }
    return 0;
}

int Client::openTlcpSession(const std::string &host, int port, int cipher) {
    openTlcpSessionReq request = identified<openTlcpSessionReq>();
    request.set_host(host);
    request.set_cipher(static_cast<uint32_t>(cipher));
    request.set_port(port);
    openTlcpSessionReply reply;
    grpc::ClientContext context;
    const grpc::Status status = tlcp().OpenSession(&context, request, &reply);
    const int rv = checkCall(status, static_cast<uint32_t>(reply.ret()));
    if (rv != 0) return rv;
    const openTlcpSessionReply::TLCPSessionInfo &info = reply.sessioninfo();
    if (!plausibleSocketPath(info.mreceivepipename()) ||
        !plausibleSocketPath(info.msendpipename())) {
        // The tunnel is of no use without its paths: do not leave it open.
        std::cout << "The module answered TLCP socket paths that cannot be used" << std::endl;
        closeTlcpSession(static_cast<int>(info.mtlcpid()));
        return -1;
    }
    std::cout << "TLCP session ID: " << info.mtlcpid() << std::endl;
    std::cout << "Receive pipe name: " << info.mreceivepipename() << std::endl;
    std::cout << "Send pipe name: " << info.msendpipename() << std::endl;
    return 0;
}

int Client::closeTlcpSession(int tlcpId) {
    closeTlcpSessionReq request = identified<closeTlcpSessionReq>();
    request.set_tlcpsid(static_cast<uint32_t>(tlcpId));
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = tlcp().CloseSession(&context, request, &reply);
    return checkCall(status, reply);
}

}  // namespace ClientCommand
