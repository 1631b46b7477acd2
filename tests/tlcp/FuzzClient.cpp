// Fuzz entry over the client's parsing: the server's handshake messages, record
// opening under fixed keys for both suites, and a whole connection fed the
// input as everything the server sends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "Json.h"
#include "tlcp/Messages.h"
#include "tlcp/Protocol.h"
#include "tlcp/Record.h"
#include "tlcp/Tlcp.h"

namespace {

// The recorded handshakes' CA, so recorded server flights get past the chain check.
tlcp::X509Ptr recordedCa() {
    const auto v = tlcptest::loadJsonFile(std::string(TLCP_VECTOR_DIR) + "/cbc_noauth.json");
    return tlcp::certFromPem(v["ca_cert_pem"].str());
}

std::shared_ptr<tlcp::Context> contextFor(const char *suite) {
    // Loaded once on first use and kept for the process, so the file is not read again for each
    // input.
    static const tlcp::X509Ptr ca = recordedCa();
    auto ctx = std::make_shared<tlcp::Context>();
    ctx->setCipherSuite(suite);
    ctx->addTrustedCa(ca.get());
    // Bounds the time one input can hold up the fuzzer in a handshake.
    ctx->setHandshakeTimeout(std::chrono::seconds(5));
    return ctx;
}

std::unique_ptr<tlcp::RecordProtection> fixedProtection(uint16_t suite) {
    tlcp::TrafficKeys keys;
    keys.macKey.get().assign(32, 0x11);
    keys.key.get().assign(16, 0x22);
    // The IV length depends on the suite, 4 bytes for GCM and 16 for CBC.
    keys.fixedIv.get().assign(suite == tlcp::kEccSm2Sm4GcmSm3 ? 4 : 16, 0x33);
    return tlcp::RecordProtection::create(suite, keys);
}

// Feeds the same bytes to each parser in turn, whatever message they resemble. Results are
// ignored, since the point is only that no input crashes a parser.
void parseMessages(const uint8_t *data, size_t size) {
    tlcp::ServerHello hello;
    tlcp::parseServerHello(data, size, hello);
    std::vector<tlcp::Bytes> certs;
    if (tlcp::parseCertificateList(data, size, certs)) {
        for (const auto &der : certs) tlcp::certFromDer(der.data(), der.size());
    }
    tlcp::Bytes signature;
    tlcp::parseServerKeyExchange(data, size, signature);
    tlcp::CertificateRequest request;
    tlcp::parseCertificateRequest(data, size, request);
}

void openRecords(const uint8_t *data, size_t size) {
    // Created once and reused for later inputs, which keeps a run cheap.
    static auto cbc = fixedProtection(tlcp::kEccSm2Sm4CbcSm3);
    static auto gcm = fixedProtection(tlcp::kEccSm2Sm4GcmSm3);
    uint8_t type = 0;
    size_t len = 0;
    // Relies on kComplete meaning that header and body are both within size; otherwise the
    // subtraction below would wrap around.
    while (tlcp::parseRecordHeader(data, size, true, type, len) == tlcp::HeaderStatus::kComplete) {
        tlcp::Bytes plain;
        // The sequence number stays 0 for each record, and a record that fails to open does not
        // stop the walk to the next one.
        cbc->open(type, data + 5, len, 0, plain);
        gcm->open(type, data + 5, len, 0, plain);
        data += 5 + len;
        size -= 5 + len;
    }
}

void runConnection(const char *suite, const uint8_t *data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    // The whole input is queued as the server's bytes, then its end of stream.
    const size_t queued = std::min<size_t>(size, 64 * 1024);
    // Nobody reads the other end yet, so a blocking send of a large input could wait forever.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    ssize_t sent = send(fds[1], data, queued, MSG_NOSIGNAL);
    (void)sent;
    // Without the end of stream the client would wait for more bytes until its timeout.
    shutdown(fds[1], SHUT_WR);
    // With no peer answering, a call that lacks input returns at once instead of blocking.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    {
        // The inner scope destroys the connection before its descriptor is closed below.
        tlcp::Connection conn(contextFor(suite));
        conn.setFd(fds[0]);
        int rc = conn.connect();
        if (rc == 1) {
            char buf[256];
            while (conn.read(buf, sizeof buf) > 0) {
            }
        }
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    parseMessages(data, size);
    openRecords(data, size);
    // Both suites get the same input, as the suite decides which server hello is accepted.
    runConnection("ECC-SM2-SM4-CBC-SM3", data, size);
    runConnection("ECC-SM2-SM4-GCM-SM3", data, size);
    return 0;
}
