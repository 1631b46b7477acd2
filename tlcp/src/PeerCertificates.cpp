// Parsed certificates of recent servers, kept by their exact DER bytes.
//
// Parsing a certificate makes OpenSSL 3.0 build a decoder chain for its public
// key, which costs about half an SM2 signature check; a client that connects
// to the same server again takes the parsed objects from here. Only parsing is
// saved: every handshake verifies the certificates anew. An entry is complete
// (signer ID set) before it is shared and never changed afterwards, so
// connections in several threads can read it at once.
#include <algorithm>
#include <list>
#include <mutex>

#include "ContextData.h"

namespace tlcp {

namespace {

// A handful of servers, each sending two or three certificates.
constexpr size_t kCachedCertificates = 16;
// Larger ones are parsed every time rather than kept.
constexpr size_t kMaxCachedDerLen = 16 * 1024;

struct Entry {
    Bytes der;
    X509Ptr cert;
};

std::mutex cacheMutex;
std::list<Entry> cache;  // most recently used first

X509Ptr shared(X509 *cert) {
    if (X509_up_ref(cert) != 1) return nullptr;
    return X509Ptr(cert);
}

}  // namespace

X509Ptr parsePeerCertificate(const uint8_t *der, size_t len) {
    const bool cacheable = len <= kMaxCachedDerLen;
    if (cacheable) {
        std::lock_guard<std::mutex> lock(cacheMutex);
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (it->der.size() == len && std::equal(it->der.begin(), it->der.end(), der)) {
                cache.splice(cache.begin(), cache, it);
                return shared(it->cert.get());
            }
        }
    }
    X509Ptr cert = certFromDer(der, len);
    if (!cert || !setCertSm2Id(cert.get())) return nullptr;
    if (cacheable) {
        X509Ptr kept = shared(cert.get());
        if (kept) {
            std::lock_guard<std::mutex> lock(cacheMutex);
            cache.push_front(Entry{Bytes(der, der + len), std::move(kept)});
            if (cache.size() > kCachedCertificates) cache.pop_back();
        }
    }
    return cert;
}

}  // namespace tlcp
