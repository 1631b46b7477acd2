/*
 * Turns each certificate action of the console into one blocking gRPC call and reduces its outcome
 * to an int, where 0 is success. Input is checked first, so an unreadable file or a value that
 * cannot be encoded as text answers -1 before the daemon is contacted. Requests then pass through
 * certCall, which hands the gRPC status and the reply's ret to checkCall; chain verification alone
 * makes its call directly, because it prints a verdict between the two. The functions keep no
 * state of their own and work on the Client the caller passes in.
 */
#include "command/CertCalls.h"

#include <iostream>

#include "CallResult.h"
#include "ClientFiles.h"

namespace ClientCommand {

namespace {

// These two ret codes get a verdict line of their own in verifyCertificateChain; other non-zero
// codes share the general failure line.
constexpr uint32_t kCertExpired = 0x4010;
constexpr uint32_t kCertRevoked = 0x4011;

// One call of the certificate service: 0, or the status or ret line's code.
template <class Reply, class Request, class Method>
int certCall(Client &client, Method method, const Request &request, Reply &reply) {
    // A gRPC ClientContext serves a single call and must not be reused, so each call makes its
    // own.
    grpc::ClientContext context;
    // The method is a pointer to a stub member, which lets one template serve calls with different
    // request and reply types.
    const grpc::Status status = (client.cert().*method)(&context, request, &reply);
    return checkCall(status, static_cast<uint32_t>(reply.ret()));
}

// For calls whose reply carries nothing the console needs beyond ret.
template <class Request, class Method>
int ackCall(Client &client, Method method, const Request &request) {
    Ack reply;
    return certCall(client, method, request, reply);
}

// Listing needs no input besides the caller's identity. The text is printed only on success, so a
// refusal never shows an empty list.
template <class Method>
int listCall(Client &client, Method method) {
    ListInfoReply reply;
    const int rv = certCall(client, method, client.identified<GeneralRequest>(), reply);
    if (rv == 0) std::cout << reply.listcontent() << std::endl;
    return rv;
}

// A name travels in a text field of the schema: one that is not UTF-8 text
// would be refused by the library that encodes the call, with no word of why,
// so it is refused here with a line that says so and nothing is sent.
bool isWireText(const std::string &value, const char *what) {
    if (isUtf8Text(value)) return true;
    std::cout << what << " is not UTF-8 text" << std::endl;
    return false;
}

constexpr const char *kListElement = "The list element";
constexpr const char *kCrlName = "The CRL file name";

// Request stands first among the template parameters because it cannot be deduced from the
// arguments: callers name it, as in elementCall<AddToListReq>, and Method is deduced.
template <class Request, class Method>
int elementCall(Client &client, Method method, const std::string &element) {
    if (!isWireText(element, kListElement)) return -1;
    Request request = client.identified<Request>();
    request.set_element(element);
    return ackCall(client, method, request);
}

// A certificate travels in a text field of the schema: a file that is not text
// (a DER certificate, say) is refused here with a line that says so.
bool readCertificateText(const std::string &path, std::string &content) {
    // The two failures differ for the user: this one adds no line here, while text that fails the
    // UTF-8 check is named together with its path.
    if (readFileToString(path, content) != 0) return false;
    if (isUtf8Text(content)) return true;
    std::cout << "Certificate file is not PEM text: " << path << std::endl;
    return false;
}

// The cast checks nothing, so the caller must have limited the slot to 0, 1 or 2, as
// trustcaProcess does.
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
    // Only the name is tested for UTF-8; the CRL's content is passed on as it was read, whatever
    // its encoding.
    if (!isWireText(getBaseName(path), kCrlName)) return -1;
    ImportCrlReq request = client.identified<ImportCrlReq>();
    request.set_filename(getBaseName(path));
    // The content is moved to spare a copy of a possibly large list; the local string must not be
    // used after this.
    request.set_crl(std::move(content));
    return ackCall(client, &CertService::Stub::ImportCRL, request);
}

int delCRL(Client &client, const std::string &name) {
    if (!isWireText(getBaseName(name), kCrlName)) return -1;
    DelCrlReq request = client.identified<DelCrlReq>();
    request.set_filename(getBaseName(name));
    return ackCall(client, &CertService::Stub::DelCRL, request);
}

int exportCRL(Client &client, const std::string &outPath) {
    const std::string name = getBaseName(outPath);
    // The base name doubles as the name of the CRL to fetch, so without one there is nothing to
    // ask the daemon for.
    if (name.empty()) {
        std::cout << "file is empty" << std::endl;
        return -1;
    }
    if (!isWireText(name, kCrlName)) return -1;
    ExportCrlReq request = client.identified<ExportCrlReq>();
    request.set_filename(name);
    ExportCrlReply reply;
    const int rv = certCall(client, &CertService::Stub::ExportCRL, request, reply);
    // Returning before the write keeps a refused export from touching a file that already exists
    // at outPath.
    if (rv != 0) return rv;
    writeStringToFile(outPath, reply.filecontent());
    return 0;
}

int infoCRL(Client &client, const std::string &name) {
    if (!isWireText(getBaseName(name), kCrlName)) return -1;
    InfoCrlReq request = client.identified<InfoCrlReq>();
    request.set_filename(getBaseName(name));
    InfoCrlReply reply;
    const int rv = certCall(client, &CertService::Stub::InfoCRL, request, reply);
    if (rv == 0) std::cout << reply.crlcontent() << std::endl;
    return rv;
}

int listCRL(Client &client) { return listCall(client, &CertService::Stub::ListCRL); }

int importTrustedCert(Client &client, int slot, const std::string &path) {
    std::string content;
    if (!readCertificateText(path, content)) return -1;
    ImportTrustedCertReq request = client.identified<ImportTrustedCertReq>();
    request.set_certname(slotName(slot));
    request.set_certcontent(std::move(content));
    return ackCall(client, &CertService::Stub::ImportTrustedCert, request);
}

int exportTrustedCert(Client &client, int slot, const std::string &outPath) {
    ExportTrustedCertReq request = client.identified<ExportTrustedCertReq>();
    request.set_certname(slotName(slot));
    ExportTrustedCertReply reply;
    const int rv = certCall(client, &CertService::Stub::ExportTrustedCert, request, reply);
    if (rv != 0) return rv;
    // The test for an empty path comes first, so no write is tried without a target. A failed
    // write falls back to the console, and the result is still 0 because the certificate was
    // delivered.
    if (outPath.empty() || writeStringToFile(outPath, reply.certcontent()) != 0) {
        std::cout << reply.certcontent() << std::endl;
    }
    return 0;
}

int delTrustedCert(Client &client, int slot) {
    DeleteTrustedCertReq request = client.identified<DeleteTrustedCertReq>();
    request.set_certname(slotName(slot));
    return ackCall(client, &CertService::Stub::DelTrustedCert, request);
}

int verifyCertificateChain(Client &client, const std::string &certPath,
                           const std::vector<std::string> &middlePaths) {
    // Built directly instead of through client.identified, unlike the other requests here;
    // verifycert accordingly asks the user only for an open session, not for a login.
    VerifyCertChainReq request;
    // The file is read straight into the request's own string, which avoids a second copy.
    if (!readCertificateText(certPath, *request.mutable_cert())) return -1;
    for (const std::string &path : middlePaths) {
        // add_middlecerts appends an empty entry and returns it for filling, so the order of the
        // paths is kept. A failed read leaves that entry behind, which is harmless because the
        // whole request is dropped.
        if (!readCertificateText(path, *request.add_middlecerts())) {
            std::cout << "Failed to read middle certs file" << std::endl;
            return -1;
        }
    }
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = client.cert().VerifyCertificateChain(&context, request, &reply);
    // The reply's ret is a verdict only when the call itself went through; after a transport
    // failure no verdict line is printed and checkCall alone deals with the status.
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
    // Reached with 0 only if both the status and ret were good, so this line cannot follow one of
    // the failure verdicts above.
    if (rv == 0) std::cout << "Certificate validation passed" << std::endl;
    return rv;
}

}  // namespace ClientCommand
