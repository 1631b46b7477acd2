/*
 * Wraps the TLCP library for the session code: applying options, installing key pairs, connecting,
 * shutting down and writing diagnostics. Messages go to one stream chosen by diagnostics(), and
 * functions that can fail report it through their return value. The caller keeps ownership of the
 * certificates, keys and streams it passes in. tlcp_client_app_init() sets the stream, but the
 * other functions also work before it has run, because stderr is the fallback.
 */
#include "TLCPSession/TlcpClientSupport.h"

#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <mutex>

namespace {

std::once_flag streamsOnce;
FILE *errorStream = nullptr;

FILE *diagnostics() { return errorStream != nullptr ? errorStream : stderr; }

void printName(const char *label, X509_NAME *name) {
    // Zeroed, so a name that cannot be formatted prints as empty. X509_NAME_oneline cuts longer
    // names to fit and keeps the terminating zero.
    char line[512] = {};
    X509_NAME_oneline(name, line, sizeof line);
    std::fprintf(diagnostics(), "%s%s\n", label, line);
}

void printTime(const char *label, const ASN1_TIME *time) {
    std::fputs(label, diagnostics());
    // BIO_NOCLOSE leaves the stream open when the BIO is freed; otherwise the first time printed
    // would close stderr for the whole process.
    BIO *bio = BIO_new_fp(diagnostics(), BIO_NOCLOSE);
    if (bio != nullptr) {
        ASN1_TIME_print(bio, time);
        BIO_free(bio);
    }
    std::fputs("\n", diagnostics());
}

// Installs a certificate with its key and turns each kind of refusal into its own message. A null
// certificate counts as success and installs nothing, so callers that need a pair must check for
// null first.
bool setPair(tlcp::Context &ctx, X509 *cert, EVP_PKEY *key, bool sign) {
    if (cert == nullptr) return true;
    // The certificate is judged first, then the key (null when it is no SM2 key).
    std::shared_ptr<tlcp::KeyOps> ops = tlcp::makeEvpKeyOps(key);
    switch (sign ? ctx.setSignCertKey(cert, ops) : ctx.setEncCertKey(cert, ops)) {
    case tlcp::Context::PairResult::kInstalled: return true;
    case tlcp::Context::PairResult::kUnusableCertificate:
        std::fputs(sign ? "error setting sign certificate\n" : "error setting enc certificate\n",
                   diagnostics());
        break;
    case tlcp::Context::PairResult::kUnusableKey:
        std::fputs(sign ? "error setting sign private key\n" : "error setting enc private key\n",
                   diagnostics());
        break;
    case tlcp::Context::PairResult::kKeyMismatch:
        // Without the error queue, as the library's own check reports it.
        std::fputs("Private key does not match the certificate public key\n", diagnostics());
        return false;
    }
    // Reached only for an unusable certificate or key; the other two results return inside the
    // switch.
    tlcp_client_print_errors(diagnostics());
    return false;
}

}  // namespace

bool tlcp_client_app_init() {
    // Runs once per process, however many sessions connect at the same time.
    std::call_once(streamsOnce, [] { errorStream = stderr; });
    return errorStream != nullptr;
}

// Applies the options in order and stops at the first failure; those applied before it stay in
// effect. Any name other than -cipher fails without touching the context, because the && skips the
// call.
bool tlcp_client_config_ctx(const std::vector<std::pair<std::string, std::string>> &args,
                            tlcp::Context &ctx) {
    for (const auto &[name, value] : args) {
        const bool applied = name == "-cipher" && ctx.setCipherSuite(value);
        if (!applied) {
            std::fprintf(diagnostics(), "Call to SSL_CONF_cmd(%s, %s) failed\n", name.c_str(),
                         value.c_str());
            tlcp_client_print_errors(diagnostics());
            return false;
        }
    }
    return true;
}

// Prints the subject at each depth and, on an error, the detail that explains it: the issuer for a
// missing issuer, or the date concerned for a validity error. It returns ok unchanged, so it never
// turns a rejected certificate into an accepted one.
int tlcp_client_verify_callback(int ok, X509 *cert, int depth, int error) {
    std::fprintf(diagnostics(), "depth=%d ", depth);
    if (cert != nullptr) {
        printName("", X509_get_subject_name(cert));
    } else {
        std::fputs("<no cert>\n", diagnostics());
    }
    if (ok == 0) {
        std::fprintf(diagnostics(), "verify error:num=%d:%s\n", error,
                     X509_verify_cert_error_string(error));
        if (cert != nullptr) {
            switch (error) {
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
                printName("issuer= ", X509_get_issuer_name(cert));
                break;
            case X509_V_ERR_CERT_NOT_YET_VALID:
            case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
                printTime("notBefore=", X509_get0_notBefore(cert));
                break;
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
                printTime("notAfter=", X509_get0_notAfter(cert));
                break;
            default:
                break;
            }
        }
    } else {
        std::fprintf(diagnostics(), "verify return:%d\n", ok);
    }
    return ok;
}

bool tlcp_client_set_sign_cert_key(tlcp::Context &ctx, X509 *cert, EVP_PKEY *key) {
    return setPair(ctx, cert, key, true);
}

bool tlcp_client_set_enc_cert_key(tlcp::Context &ctx, X509 *cert, EVP_PKEY *key) {
    return setPair(ctx, cert, key, false);
}

// On success *sock is a connected descriptor that the caller must close. On failure it is -1,
// which TLCPSession::cleanup() takes as nothing to close.
bool tlcp_client_init_client(int *sock, const std::string &host, const std::string &port) {
    *sock = -1;
    std::string error;
    // Cleared so that a failure which sets no errno, as a name look-up may, does not leave an
    // unrelated older value for the caller to log.
    errno = 0;
    const int fd = tlcp::tcpConnect(host, port, TLCP_CONNECT_TIMEOUT, error);
    if (fd < 0) {
        // Printing can change errno, so it is saved here and restored for the caller's own
        // message.
        const int saved = errno;
        std::fprintf(diagnostics(), "connect %s:%s: %s\n", host.c_str(), port.c_str(),
                     error.c_str());
        errno = saved;
        return false;
    }
    // Old entries are dropped so that errors reported during the handshake belong to the
    // handshake.
    ERR_clear_error();
    *sock = fd;
    return true;
}

// The error queue is empty afterwards in both cases, since printing also removes the entries. With
// a null stream they are discarded unseen.
void tlcp_client_print_errors(FILE *stream) {
    if (stream != nullptr) {
        ERR_print_errors_fp(stream);
    } else {
        ERR_clear_error();
    }
}

// Repeats the shutdown only while the socket has no room for the alert. With 10 attempts and waits
// of at most 50 ms each, the waiting adds up to about half a second, so a stalled peer cannot hold
// up close() indefinitely.
int tlcp_client_ssl_shutdown(tlcp::Connection &ssl, int fd) {
    // A few short waits for room in the socket; the server's answer is not awaited.
    int rc = -1;
    for (int attempt = 0; attempt < 10; ++attempt) {
        rc = ssl.shutdown();
        if (rc >= 0 || ssl.getError(rc) != tlcp::kErrorWantWrite) break;
        pollfd p{fd, POLLOUT, 0};
        // A timeout or an interrupted poll leads to another attempt; any other poll error ends the
        // loop with the last shutdown result.
        if (poll(&p, 1, 50) < 0 && errno != EINTR) break;
    }
    return rc;
}
