// The TLCP 1.1 client: a context holding the suite, the client's certificates
// and keys and the trusted CAs, and a connection over a connected TCP socket.
// Calls answer like their TLS-library counterparts: a positive count or 1 on
// success, otherwise getError() tells the kind (Errors.h).
#pragma once

#include <netdb.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tlcp/Crypto.h"
#include "tlcp/Errors.h"

namespace tlcp {

// Signing and decryption with one of the client's private keys. The default
// implementation holds an OpenSSL key; a key-resident one can take its place.
class KeyOps {
public:
    virtual ~KeyOps() = default;
    // SM2 signature with SM3 and the protocol's signer ID over msg, DER form.
    virtual bool sign(const uint8_t *msg, size_t len, Bytes &derSig) = 0;
    // SM2 decryption of a DER ciphertext.
    virtual bool decrypt(const uint8_t *der, size_t len, SecretBytes &plain) = 0;
};

std::shared_ptr<KeyOps> makeEvpKeyOps(EVP_PKEY *key);

// Called once for each certificate checked: (ok, certificate, depth, X509_V_ERR
// number); answers the verdict to keep. Diagnostics only; the default keeps ok.
using VerifyCallback = std::function<int(int ok, X509 *cert, int depth, int error)>;

class Context {
public:
    Context();
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // "ECC-SM2-SM4-CBC-SM3" or "ECC-SM2-SM4-GCM-SM3"; false for anything else.
    bool setCipherSuite(const std::string &name);
    uint16_t cipherSuite() const;
    bool addTrustedCa(X509 *ca);
    // The client's signing and encryption pairs; nothing is kept unless installed.
    enum class PairResult {
        kInstalled,
        kUnusableCertificate,  // none, or its public key is not an SM2 key
        kUnusableKey,          // no key
        kKeyMismatch,          // the key does not sign for the certificate's public key
    };
    PairResult setSignCertKey(X509 *cert, std::shared_ptr<KeyOps> key);
    PairResult setEncCertKey(X509 *cert, std::shared_ptr<KeyOps> key);
    // Bound on the whole handshake (default 30 s).
    void setHandshakeTimeout(std::chrono::milliseconds timeout);
    void setVerifyCallback(VerifyCallback callback);

    struct Data;
    const Data &data() const { return *data_; }

private:
    std::unique_ptr<Data> data_;
};

class Connection {
public:
    explicit Connection(std::shared_ptr<const Context> context);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // The connected TCP socket; the connection does not close it. Blocking and
    // non-blocking sockets both work: a non-blocking one makes calls answer
    // "want read"/"want write" instead of waiting.
    bool setFd(int fd);
    // Runs the handshake: 1 when finished, otherwise <= 0 and see getError().
    int connect();
    // Up to len bytes of application data: > 0 count, <= 0 see getError().
    // After a record that carried no data, answers "want read" rather than
    // waiting for another one when nothing more is buffered.
    int read(void *buf, int len);
    // All len bytes or an error; after "want write" call again with the same data.
    int write(const void *buf, int len);
    // Sends close_notify: 1 when the server's close_notify was already seen, 0 otherwise.
    int shutdown();
    // The kind of the last call made on this connection by the calling thread.
    int getError(int ret) const;

    bool isInitFinished() const;
    // X509_V_OK (0) or the X509_V_ERR number of the server certificate check.
    long verifyResult() const;
    Reason reason() const;
    // Alert sent to the server (-1 none) and alert received (-1 none).
    int alertSent() const;
    int alertReceived() const;
    // Application data already decrypted and waiting for read(). Shares the
    // read side's lock, so it waits while another thread is blocked in read().
    size_t pending() const;
    uint16_t cipherSuite() const;
    X509 *peerSignCert() const;
    X509 *peerEncCert() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Why a connection failed, with the alerts that went either way:
// "server sent a fatal alert, alert 40 handshake_failure received".
std::string failureText(const Connection &connection);

// Looks up host and port as getaddrinfo does (its result codes); the answer is
// released with freeaddrinfo.
using Resolver = std::function<int(const std::string &host, const std::string &port,
                                   const addrinfo &hints, addrinfo **out)>;
int systemResolver(const std::string &host, const std::string &port, const addrinfo &hints,
                   addrinfo **out);

// TCP connect to host:port, each address in turn; the look-up of the host and
// the connects together are bounded by timeout. The socket is blocking with
// TCP_NODELAY. -1, errno and a message when none connects.
int tcpConnect(const std::string &host, const std::string &port,
               std::chrono::milliseconds timeout, std::string &error,
               const Resolver &resolve = systemResolver);

}  // namespace tlcp
