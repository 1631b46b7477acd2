/*
 * Fills the settings that connections read from a Context: the suite, the trusted CAs, a signing
 * and an encryption pair, the timeout and the verify callback. Both pairs go through installPair,
 * which proves that key and certificate belong together before storing either. Keys are reached
 * only through KeyOps, so a caller may supply its own or wrap an EVP_PKEY with makeEvpKeyOps.
 */
#include <openssl/x509v3.h>

#include "ContextData.h"
#include "tlcp/KeySchedule.h"

namespace tlcp {

namespace {

// Serves both operations from one SM2 key held in this process.
class EvpKeyOps : public KeyOps {
public:
    explicit EvpKeyOps(PkeyPtr key) : key_(std::move(key)) {}
    bool sign(const uint8_t *msg, size_t len, Bytes &derSig) override {
        return sm2Sign(key_.get(), msg, len, derSig);
    }
    bool decrypt(const uint8_t *der, size_t len, SecretBytes &plain) override {
        return sm2Decrypt(key_.get(), der, len, plain);
    }

private:
    PkeyPtr key_;
};

// The key signs, and the certificate's public key accepts the signature.
bool keyMatchesCert(X509 *cert, KeyOps &key) {
    static const char probe[] = "TLCP client key and certificate match check";
    const auto *msg = reinterpret_cast<const uint8_t *>(probe);
    Bytes sig;
    // The - 1 leaves the string's closing zero byte out of the signed message.
    return key.sign(msg, sizeof probe - 1, sig) &&
           sm2Verify(X509_get0_pubkey(cert), msg, sizeof probe - 1, sig.data(), sig.size());
}

// Takes a further reference, so the caller keeps and frees its own.
X509Ptr upRef(X509 *cert) {
    if (cert == nullptr || X509_up_ref(cert) != 1) return nullptr;
    return X509Ptr(cert);
}

// The slots are written only after every check has passed, so a refused pair leaves the one
// installed before it in place.
Context::PairResult installPair(X509 *cert, std::shared_ptr<KeyOps> key, X509Ptr &certSlot,
                                std::shared_ptr<KeyOps> &keySlot) {
    using Result = Context::PairResult;
    if (cert == nullptr || !asSm2Key(X509_get0_pubkey(cert))) return Result::kUnusableCertificate;
    if (!key) return Result::kUnusableKey;
    if (!keyMatchesCert(cert, *key)) return Result::kKeyMismatch;
    X509Ptr ref = upRef(cert);
    if (!ref) return Result::kUnusableCertificate;
    certSlot = std::move(ref);
    keySlot = std::move(key);
    return Result::kInstalled;
}

}  // namespace

// Null when the key is not SM2. The caller still owns the key it passed, as asSm2Key returns a
// reference or a rebuilt key of its own.
std::shared_ptr<KeyOps> makeEvpKeyOps(EVP_PKEY *key) {
    PkeyPtr sm2 = asSm2Key(key);
    if (!sm2) return nullptr;
    return std::make_shared<EvpKeyOps>(std::move(sm2));
}

Context::Context() : data_(new Data) {}
Context::~Context() = default;

// An unknown name maps to 0 and leaves the earlier choice unchanged.
bool Context::setCipherSuite(const std::string &name) {
    uint16_t suite = suiteFromName(name);
    if (suite == 0) return false;
    data_->suite = suite;
    return true;
}

uint16_t Context::cipherSuite() const { return data_->suite; }

bool Context::addTrustedCa(X509 *ca) {
    // The caller may share the certificate, so it is not changed. A root's own
    // signature is never checked and needs no signer ID; a trusted
    // intermediate's is, and gets one on a copy of its own.
    if (ca == nullptr) return false;
    const bool selfSigned = (X509_get_extension_flags(ca) & EXFLAG_SS) != 0;
    X509Ptr ref = selfSigned ? upRef(ca) : X509Ptr(X509_dup(ca));
    if (!ref || (!selfSigned && !setCertSm2Id(ref.get()))) return false;
    data_->trustedCas.push_back(std::move(ref));
    return true;
}

Context::PairResult Context::setSignCertKey(X509 *cert, std::shared_ptr<KeyOps> key) {
    return installPair(cert, std::move(key), data_->signCert, data_->signKey);
}

Context::PairResult Context::setEncCertKey(X509 *cert, std::shared_ptr<KeyOps> key) {
    return installPair(cert, std::move(key), data_->encCert, data_->encKey);
}

void Context::setHandshakeTimeout(std::chrono::milliseconds timeout) {
    data_->handshakeTimeout = timeout;
}

void Context::setVerifyCallback(VerifyCallback callback) {
    data_->verifyCallback = std::move(callback);
}

}  // namespace tlcp
