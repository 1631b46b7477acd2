/*
 * Runs one TLCP handshake as the server on a background thread, then echoes what the client sends.
 * The constructor binds a loopback port and starts run(), which pulls client messages through
 * ClientMessages, which in turn reads records from Channel. Both sides' handshake messages go into
 * one shared transcript, whose hash at given moments feeds the CertificateVerify and Finished
 * checks, so the order of reading, hashing and appending matters. Channel sends and reads
 * cleartext until run() has filled in a direction's keys and switched it on. Failures surface as
 * exceptions, which run() turns into the error text that wait() hands back.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tlcptest {

namespace {

using tlcp::Bytes;

// Bound on the plaintext put into one handshake record when the server's flight is cut up. Echoes
// need no cutting of their own, since each one answers a single record.
constexpr size_t kMaxPlaintext = 16384;

// Thrown by require() and caught at the end of run(), so the text given here is what a test reads
// in ServerResult::error.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void require(bool ok, const std::string &what) {
    if (!ok) throw Failure(what);
}

// Big-endian, keeping only the low 16 bits: a larger value is cut silently, so callers check the
// size first where it can grow, as the CA name list does.
void add16(Bytes &b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void add24(Bytes &b, size_t v) {
    b.push_back(uint8_t(v >> 16));
    add16(b, v & 0xffff);
}
void add(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
// No bounds check here or in get24(): the caller must have made sure that 2 or 3 bytes are
// readable.
size_t get16(const uint8_t *p) { return size_t(p[0]) << 8 | p[1]; }
size_t get24(const uint8_t *p) { return size_t(p[0]) << 16 | get16(p + 1); }

// The 13 bytes that both the MAC and GCM authenticate ahead of the data: 8 of sequence number,
// type, version 1.1 and a 2-byte length. The length is that of the plaintext, not of the protected
// body. Sequence 1, type 22 and 16 bytes give 00 00 00 00 00 00 00 01 16 01 01 00 10.
Bytes header13(uint64_t seq, uint8_t type, size_t len) {
    Bytes h;
    for (int i = 7; i >= 0; --i) h.push_back(uint8_t(seq >> (8 * i)));
    h.push_back(type);
    h.push_back(1);
    h.push_back(1);
    add16(h, len);
    return h;
}

// One direction's keys and counter.
struct Direction {
    // Turned on by run() right at the ChangeCipherSpec of this direction. Cleartext records don't
    // touch seq, so the Finished message is protected with sequence number 0.
    bool on = false;
    uint64_t seq = 0;
    // CBC fills macKey and key, GCM fills key and the 4-byte iv; the remaining field stays empty.
    Bytes macKey, key, iv;
    // Cipher state made once, on first use.
    std::unique_ptr<tlcp::HmacSm3> hmac;
    std::unique_ptr<tlcp::Sm4Gcm> gcm;

    // The key is read on the first call only. macKey must be set before that, and a later change
    // to it would have no effect; the same goes for key in gcmFor().
    tlcp::HmacSm3 &macFor() {
        if (!hmac) {
            hmac = std::make_unique<tlcp::HmacSm3>();
            require(hmac->setKey(macKey.data(), macKey.size()), "mac key");
        }
        return *hmac;
    }
    tlcp::Sm4Gcm &gcmFor() {
        if (!gcm) {
            gcm = std::make_unique<tlcp::Sm4Gcm>();
            // setKey() takes no length, so key has to hold the full 16 bytes by now.
            require(gcm->setKey(key.data()), "gcm key");
        }
        return *gcm;
    }
};

// The server's own record layer over a blocking socket.
class Channel {
public:
    // Every suite value but 0xE053 takes the CBC path. run() makes the same comparison when it
    // slices the key block, and the two must stay in step.
    Channel(int fd, uint16_t suite) : fd_(fd), gcm_(suite == 0xE053) {}

    Direction in, out;

    void sendRaw(const Bytes &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the whole test process. A short write just advances done and the
            // loop sends the rest.
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            require(n > 0 || errno == EINTR, "send failed");
            if (n > 0) done += size_t(n);
        }
    }

    // A whole record: header and (protected when the direction is on) body.
    Bytes record(uint8_t type, const Bytes &plain, uint16_t version = 0x0101) {
        // A protected record uses up a sequence number as it is built, so records must be sent in
        // the order in which record() made them. The version argument changes only the outer
        // header; the authenticated header keeps 1.1.
        Bytes body = out.on ? protect(type, plain) : plain;
        Bytes r{type, uint8_t(version >> 8), uint8_t(version)};
        add16(r, body.size());
        add(r, body);
        return r;
    }

    bool readExact(uint8_t *p, size_t n) {
        while (n > 0) {
            pollfd pfd{fd_, POLLIN, 0};
            // The 20 second limit applies to each wait, not to the whole read, and keeps a stuck
            // client from hanging the test run.
            require(poll(&pfd, 1, 20000) == 1, "client silent");
            ssize_t got = recv(fd_, p, n, 0);
            // End of stream is reported as false, not thrown, because between records it is a
            // normal finish. readRecord() makes it an error once a header has promised a body.
            if (got == 0) return false;
            require(got > 0 || errno == EINTR, "recv failed");
            if (got > 0) {
                p += got;
                n -= size_t(got);
            }
        }
        return true;
    }

    // False at the client's end of stream.
    bool readRecord(uint8_t &type, Bytes &plain) {
        uint8_t h[5];
        if (!readExact(h, 5)) return false;
        require(h[1] == 1 && h[2] == 1, "client record version");
        const size_t len = get16(h + 3);
        // Room for the largest plaintext plus 2048 bytes of protection overhead, 18432 in all,
        // checked before the body buffer is allocated.
        require(len <= 16384 + 2048, "client record too long");
        Bytes body(len);
        require(readExact(body.data(), len), "client record cut short");
        type = h[0];
        plain = in.on ? unprotect(type, body) : body;
        return true;
    }

private:
    Bytes protect(uint8_t type, const Bytes &plain) {
        // The first 8 bytes of this header are the sequence number, which the GCM branch reuses as
        // the explicit part of the nonce.
        const Bytes aad = header13(out.seq++, type, plain.size());
        Bytes body;
        if (gcm_) {
            // This side uses the sequence number as the explicit nonce.
            Bytes nonce = out.iv;
            // The 4 secret bytes of the iv and the 8 sequence bytes make the 12-byte nonce. It
            // never repeats under one key because seq grows with each record.
            add(nonce, Bytes(aad.begin(), aad.begin() + 8));
            tlcp::Sm4Gcm &g = out.gcmFor();
            body.assign(aad.begin(), aad.begin() + 8);
            // Layout: 8 bytes of explicit nonce, the ciphertext at its plaintext length, 16 bytes
            // of tag. The resize has to come before seal() gets pointers into body.
            body.resize(8 + plain.size() + 16);
            require(g.seal(nonce.data(), aad.data(), aad.size(), plain.data(), plain.size(),
                           body.data() + 8, body.data() + 8 + plain.size()),
                    "gcm seal");
            return body;
        }
        // CBC authenticates first and encrypts afterwards: plaintext, 32-byte MAC and padding are
        // all encrypted together behind a random IV.
        Bytes inner = plain;
        inner.resize(plain.size() + 32);
        require(out.macFor().compute(aad.data(), aad.size(), plain.data(), plain.size(),
                                 inner.data() + plain.size()),
                "mac");
        // Between 1 and 16 bytes are added, each holding the count minus one. Two bytes of data
        // make 34 with the MAC, so 14 bytes of value 13 follow; 16 bytes make 48, already a
        // multiple, and get a whole block of value 15.
        const size_t pad = 16 - inner.size() % 16;
        inner.insert(inner.end(), pad, uint8_t(pad - 1));
        body.resize(16 + inner.size());
        require(tlcp::randomBytes(body.data(), 16), "iv");
        tlcp::Sm4Cbc cbc;
        require(cbc.crypt(true, out.key.data(), body.data(), inner.data(), inner.size(),
                          body.data() + 16),
                "cbc");
        return body;
    }

    Bytes unprotect(uint8_t type, const Bytes &body) {
        if (gcm_) {
            // 8 bytes of explicit nonce and 16 of tag are the least a record can hold; the check
            // keeps the subtraction below from wrapping around.
            require(body.size() >= 24, "gcm record short");
            const size_t n = body.size() - 24;
            const Bytes aad = header13(in.seq++, type, n);
            Bytes nonce = in.iv;
            // The nonce is built from the 8 bytes the client sent, whatever scheme it uses for
            // them. Its sequence number is still checked, through the authenticated header.
            nonce.insert(nonce.end(), body.begin(), body.begin() + 8);
            Bytes plain(n);
            require(in.gcmFor().open(nonce.data(), aad.data(), aad.size(), body.data() + 8, n,
                               body.data() + 8 + n, plain.data()),
                    "client record tag");
            return plain;
        }
        // The smallest body is a 16-byte IV plus 48 bytes, since a MAC of 32 needs at least one
        // padding byte and is then rounded up to a block.
        require(body.size() >= 64 && body.size() % 16 == 0, "cbc record length");
        Bytes inner(body.size() - 16);
        tlcp::Sm4Cbc cbc;
        require(cbc.crypt(false, in.key.data(), body.data(), body.data() + 16, inner.size(),
                          inner.data()),
                "cbc");
        const size_t pad = inner.back();
        // Must come before the loop and the subtraction, which would otherwise run below the start
        // of inner. With 48 bytes inside, a last byte of 15 just fits and leaves no data; 16 is
        // refused.
        require(pad + 1 + 32 <= inner.size(), "cbc padding");
        // Runs pad + 1 times because the length byte itself counts as one of the equal bytes.
        for (size_t i = 0; i <= pad; ++i) require(inner[inner.size() - 1 - i] == pad, "padding");
        const size_t n = inner.size() - pad - 1 - 32;
        // The MAC covers the data length, which is known only once the padding has been measured.
        const Bytes aad = header13(in.seq++, type, n);
        uint8_t mac[32];
        require(in.macFor().compute(aad.data(), aad.size(), inner.data(), n, mac) &&
                    std::memcmp(mac, inner.data() + n, 32) == 0,
                "client record mac");
        return Bytes(inner.begin(), inner.begin() + long(n));
    }

    int fd_;
    bool gcm_;
};

// Handshake messages of the client, gathered from handshake records.
class ClientMessages {
public:
    explicit ClientMessages(Channel &ch) : ch_(ch) {}
    // Shared by both sides: next() appends each client message and run() appends the server's own,
    // in wire order with their 4-byte headers. ChangeCipherSpec and HelloRequest stay out.
    Bytes transcript;

    // The next message; the ChangeCipherSpec record comes back as type 0x100.
    int next(Bytes &body) {
        // Messages and records need not line up. The loop reads on while a message is incomplete,
        // and when one record carries several, the rest waits in buf_ for the next call.
        while (buf_.size() < 4 || buf_.size() < 4 + get24(buf_.data() + 1)) {
            uint8_t type = 0;
            Bytes plain;
            require(ch_.readRecord(type, plain), "client closed during handshake");
            if (type == 20) {
                // Accepted only on a message boundary: the keys change here, so no handshake
                // message may straddle it.
                require(buf_.empty() && plain == Bytes{1}, "bad ChangeCipherSpec");
                // A message type is one byte, so 0x100 can't be mistaken for one. The caller's
                // body is left as it was.
                return 0x100;
            }
            // The alert's description ends up in the error text. ServerResult::alertReceived stays
            // -1 in this case, as only the echo phase sets it.
            if (type == 21 && plain.size() == 2)
                throw Failure("client alert " + std::to_string(plain[1]));
            require(type == 22, "client sent record type " + std::to_string(type));
            add(buf_, plain);
        }
        const size_t len = get24(buf_.data() + 1);
        const int type = buf_[0];
        body.assign(buf_.begin() + 4, buf_.begin() + 4 + long(len));
        // The message is in the transcript by the time next() returns. A hash that must not cover
        // it has to be taken before the call.
        transcript.insert(transcript.end(), buf_.begin(), buf_.begin() + 4 + long(len));
        buf_.erase(buf_.begin(), buf_.begin() + 4 + long(len));
        return type;
    }

private:
    Channel &ch_;
    Bytes buf_;
};

// Type byte, 3-byte length, body; an empty message of type 14 is 0e 00 00 00.
Bytes message(uint8_t type, const Bytes &body) {
    Bytes m{type};
    add24(m, body.size());
    add(m, body);
    return m;
}

Bytes prf(const Bytes &secret, const char *label, const Bytes &seed, size_t n) {
    Bytes out;
    require(tlcp::prfSm3(secret, label, seed, n, out), "prf");
    return out;
}

// A DER name with its 2-byte length, as a CertificateRequest lists it.
void addName(Bytes &names, const X509_NAME *name) {
    // Starting from a null pointer makes OpenSSL allocate the buffer, which is why it is released
    // below.
    unsigned char *der = nullptr;
    const int n = i2d_X509_NAME(name, &der);
    require(n > 0, "name DER");
    add16(names, size_t(n));
    names.insert(names.end(), der, der + n);
    OPENSSL_free(der);
}

struct NameFree { void operator()(X509_NAME *p) const { X509_NAME_free(p); } };

// The name of one of the many CAs a server in the field may list, about as
// long as theirs (country, organisation, unit, common name).
std::unique_ptr<X509_NAME, NameFree> listedCaName(int i) {
    std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
    require(name != nullptr, "X509_NAME_new");
    const std::string number = std::to_string(i);
    const std::string fields[][2] = {
        {"C", "CN"},
        {"ST", "Listed Province"},
        {"L", "Listed City"},
        {"O", "Listed CA Number " + number + " Company Limited"},
        {"OU", "Listed Certification Authority Operations " + number},
        {"CN", "Listed Certification Authority Number " + number + " SM2 Root CA"},
    };
    // Position -1 with set 0 appends each field as a name component of its own, in the order of
    // the table.
    for (const auto &f : fields)
        require(X509_NAME_add_entry_by_txt(name.get(), f[0].c_str(), MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char *>(f[1].c_str()),
                                           -1, -1, 0) == 1,
                "name entry");
    return name;
}

// Verifies the client's certificate with the protocol's signer ID set.
bool checkClientCert(X509 *ca, X509 *cert) {
    // No intermediate certificates are supplied, so the client's certificate has to chain directly
    // to ca.
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    // An SM2 signature hashes the signer ID in with the data, so the ID has to be in place before
    // X509_verify_cert() checks the signature.
    tlcp::setCertSm2Id(cert);
    bool ok = X509_STORE_add_cert(store, ca) == 1 &&
              X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

}  // namespace

// The socket is already listening when the constructor returns, so a client may connect to port()
// at once. config_ keeps only pointers to the identities and CA certificates; the caller must keep
// those alive until the thread has ended.
TestServer::TestServer(ServerConfig config) : config_(std::move(config)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port was left at 0, so the kernel picks a free port and getsockname() tells which. Tests
    // can then run side by side without clashing.
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 4) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("test server cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, since run() uses the socket and config_ from its first lines.
    thread_ = std::thread([this] { run(); });
}

TestServer::~TestServer() {
    // The thread still polls and accepts on the listening socket, so it must have ended before the
    // descriptor is closed. With no client at all this can take the full 20 seconds.
    wait();
    close(listenFd_);
}

ServerResult TestServer::wait() {
    // Joining is what makes result_ readable here without a lock. joined_ allows repeated calls,
    // including the one from the destructor, but is itself unguarded, so calls must not come from
    // two threads at once.
    if (!joined_) {
        thread_.join();
        joined_ = true;
    }
    return result_;
}

void TestServer::run() {
    pollfd pfd{listenFd_, POLLIN, 0};
    if (poll(&pfd, 1, 20000) != 1) {
        result_.error = "no client";
        return;
    }
    const int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
        result_.error = "accept failed";
        return;
    }
    int one = 1;
    // Stops the kernel from merging small writes, which would undo the separate pieces that
    // splitRecords sends.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const ServerConfig &cfg = config_;
    const Hostile hostile = cfg.hostile;
    try {
        Channel ch(fd, cfg.suite);
        ClientMessages client(ch);

        Bytes hello;
        require(client.next(hello) == 1, "expected ClientHello");
        require(hello.size() >= 2 + 32 + 1 && get16(hello.data()) == 0x0101, "hello version");
        const Bytes clientRandom(hello.begin() + 2, hello.begin() + 34);
        // Offset of the cipher suite list: version, random, the session ID's length byte and the
        // ID. With an empty session ID that is 35.
        size_t at = 34 + 1 + hello[34];
        require(at + 2 <= hello.size(), "hello session id");
        const size_t suitesLen = get16(hello.data() + at);
        bool offered = false;
        // Bounded by the announced list length and by the real message size, so a list that claims
        // too much is not read past its end.
        for (size_t i = 0; i + 1 < suitesLen && at + 2 + i + 1 < hello.size(); i += 2)
            offered |= get16(hello.data() + at + 2 + i) == cfg.suite;
        require(offered, "suite not offered");
        if (hostile == Hostile::kSilent) {
            uint8_t type = 0;
            Bytes ignored;
            // Swallows records without an answer until the client hangs up, which leaves the error
            // empty; a client that stays connected but quiet ends in "client silent" instead.
            while (ch.readRecord(type, ignored)) {
            }
            close(fd);
            return;
        }

        Bytes serverRandom(32), sessionId(32);
        tlcp::randomBytes(serverRandom.data(), 32);
        tlcp::randomBytes(sessionId.data(), 32);
        Bytes sh;
        add16(sh, hostile == Hostile::kWrongHelloVersion ? 0x0303 : 0x0101);
        add(sh, serverRandom);
        sh.push_back(32);
        add(sh, sessionId);
        // Flips one bit, so 0xE053 goes out as 0xE013. The server itself carries on with
        // cfg.suite.
        add16(sh, hostile == Hostile::kWrongSuite ? (cfg.suite ^ 0x0040) : cfg.suite);
        sh.push_back(0);
        if (hostile == Hostile::kUnsolicitedExtension) {
            // extended_master_secret, empty: the client asked for no extension.
            add16(sh, 4);
            add16(sh, 0x0017);
            add16(sh, 0);
        }
        // A HelloRequest is never part of the transcript.
        const Bytes helloRequest = message(0, {});

        const Bytes signDer = tlcp::certDer(cfg.sign->cert.get());
        const Bytes encDer = tlcp::certDer(cfg.enc->cert.get());
        Bytes certList;
        // The order is fixed: signing certificate first, encryption certificate second, then the
        // optional CA, each behind its own 3-byte length.
        for (const Bytes *der : {&signDer, &encDer}) {
            add24(certList, der->size());
            add(certList, *der);
        }
        if (cfg.chainCa) {
            const Bytes caDer = tlcp::certDer(cfg.chainCa);
            add24(certList, caDer.size());
            add(certList, caDer);
        }
        Bytes certMsg;
        add24(certMsg, certList.size());
        add(certMsg, certList);

        // What the key exchange signature covers: client random, server random, then the
        // encryption certificate with its 3-byte length. The hostile flip alters only this copy,
        // so the signature goes wrong while both randoms stay intact for the key derivation.
        Bytes signedData = clientRandom;
        if (hostile == Hostile::kBadKeyExchangeSignature) signedData[0] ^= 1;
        add(signedData, serverRandom);
        add24(signedData, encDer.size());
        add(signedData, encDer);
        Bytes signature;
        require(tlcp::sm2Sign(cfg.sign->key.get(), signedData.data(), signedData.size(), signature),
                "sign");
        Bytes ske;
        add16(ske, signature.size());
        add(ske, signature);

        std::vector<Bytes> flight = {message(2, sh), message(11, certMsg)};
        if (hostile != Hostile::kSkipKeyExchange) flight.push_back(message(12, ske));
        if (cfg.clientCa) {
            // Two certificate types behind their count, followed by a 2-byte total length and the
            // CA names.
            Bytes req{2, 0x01, 0x40};
            Bytes names;
            addName(names, X509_get_subject_name(cfg.clientCa));
            for (int i = 0; i < cfg.moreCaNames; ++i) addName(names, listedCaName(i).get());
            require(names.size() <= 0xffff, "CA names do not fit a CertificateRequest");
            add16(req, names.size());
            add(req, names);
            result_.certificateRequestLen = req.size();
            flight.push_back(message(13, req));
        }
        flight.push_back(message(14, {}));

        Bytes wire;
        for (const Bytes &m : flight) {
            // Taken from the plain message, before any HelloRequest is put in front and before
            // splitting, so the hash does not depend on how records are cut.
            add(client.transcript, m);
            Bytes content;
            // The first HelloRequest shares its record with the ServerHello.
            if (hostile == Hostile::kHelloRequestDuringHandshake && wire.empty())
                content = helloRequest;
            add(content, m);
            // A message longer than a record goes in pieces, as servers send it.
            for (size_t from = 0; from < content.size(); from += kMaxPlaintext) {
                // A 20000-byte message goes out as 16384 and 3616 bytes. Even an empty message
                // yields one record, thanks to its 4-byte header.
                const size_t n = std::min(kMaxPlaintext, content.size() - from);
                const Bytes piece(content.begin() + long(from), content.begin() + long(from + n));
                add(wire, ch.record(22, piece,
                                    hostile == Hostile::kWrongRecordVersion ? 0x0303 : 0x0101));
            }
        }
        // These modes replace the prepared flight. Except for the truncated one, they go on to
        // wait for the client, whose alert or hang-up then becomes result_.error.
        switch (hostile) {
        case Hostile::kTruncatedRecord:
            wire.resize(wire.size() / 2);
            ch.sendRaw(wire);
            close(fd);
            return;
        case Hostile::kOversizeRecord:
            // The header announces 65535 bytes but only 4 follow, so a client that waits for the
            // body instead of judging the header gets stuck.
            ch.sendRaw({22, 1, 1, 0xff, 0xff, 2, 0, 0, 0});
            break;
        case Hostile::kOversizeHandshake:
            // The record is well formed with its 4 bytes; it is the handshake header inside that
            // announces a message of 16777215 bytes.
            ch.sendRaw({22, 1, 1, 0, 4, 2, 0xff, 0xff, 0xff});
            break;
        case Hostile::kEarlyApplicationData:
            ch.sendRaw(ch.record(23, {'h', 'i'}));
            break;
        case Hostile::kFatalAlert:
            ch.sendRaw(ch.record(21, {2, 40}));
            break;
        default:
            ch.sendRaw(wire);
        }

        Bytes body;
        int type = client.next(body);
        X509 *clientSign = nullptr;
        tlcp::X509Ptr clientSignOwner;
        if (cfg.clientCa) {
            require(type == 11, "expected client Certificate");
            // A client without a certificate sends an empty list of just 3 length bytes.
            // clientSign then stays null and no CertificateVerify is expected. Only the first
            // certificate of a longer list is read.
            if (body.size() > 3 && get24(body.data()) == body.size() - 3 && body.size() > 6) {
                const size_t n = get24(body.data() + 3);
                require(6 + n <= body.size(), "client certificate length");
                clientSignOwner = tlcp::certFromDer(body.data() + 6, n);
                clientSign = clientSignOwner.get();
                require(clientSign != nullptr, "client certificate DER");
            }
            type = client.next(body);
        }
        require(type == 16 && body.size() > 2 && get16(body.data()) == body.size() - 2,
                "expected ClientKeyExchange");
        tlcp::SecretBytes preMaster;
        // The pre-master secret is 48 bytes and opens with the protocol version, 1.1.
        require(tlcp::sm2Decrypt(cfg.enc->key.get(), body.data() + 2, body.size() - 2, preMaster) &&
                    preMaster.size() == 48 && preMaster.data()[0] == 1 && preMaster.data()[1] == 1,
                "pre-master");
        if (clientSign != nullptr) {
            // Hashed before next() reads the CertificateVerify, because next() would add that
            // message to the transcript and its signature can't cover itself.
            const Bytes hash = tlcp::sm3(client.transcript);
            require(client.next(body) == 15 && body.size() > 2, "expected CertificateVerify");
            // A bad certificate or signature only leaves this false; the handshake goes on, so a
            // test has to look at the flag.
            result_.clientCertificateVerified =
                checkClientCert(cfg.clientCa, clientSign) &&
                tlcp::sm2Verify(X509_get0_pubkey(clientSign), hash.data(), hash.size(),
                                body.data() + 2, body.size() - 2);
        }

        Bytes randoms = clientRandom;
        add(randoms, serverRandom);
        const Bytes master = prf(preMaster.get(), "master secret", randoms, 48);
        // The two derivations order the randoms differently: client first for the master secret,
        // server first for the key block.
        Bytes seed = serverRandom;
        add(seed, clientRandom);
        const bool gcm = cfg.suite == 0xE053;
        // GCM needs two 16-byte keys and two 4-byte IVs, 40 bytes. CBC has two 32-byte MAC keys
        // and two 16-byte keys; the last 32 of its 128 bytes go unused because each record brings
        // its own IV.
        const Bytes block = prf(master, "key expansion", seed, gcm ? 40 : 128);
        auto slice = [&block](size_t from, size_t n) {
            return Bytes(block.begin() + long(from), block.begin() + long(from + n));
        };
        if (gcm) {
            ch.in.key = slice(0, 16);
            ch.out.key = slice(16, 16);
            ch.in.iv = slice(32, 4);
            ch.out.iv = slice(36, 4);
        } else {
            ch.in.macKey = slice(0, 32);
            ch.out.macKey = slice(32, 32);
            ch.in.key = slice(64, 16);
            ch.out.key = slice(80, 16);
        }

        require(client.next(body) == 0x100, "expected ChangeCipherSpec");
        // Switched on between the two reads: ChangeCipherSpec arrives in the clear and the
        // Finished behind it is already encrypted.
        ch.in.on = true;
        // Computed before the client's Finished is read, as its value covers only the messages
        // ahead of it.
        const Bytes expectClient = prf(master, "client finished", tlcp::sm3(client.transcript), 12);
        require(client.next(body) == 20 && body == expectClient, "client Finished");

        // By now next() has appended the client's Finished, which the server's own value must
        // cover.
        Bytes verify = prf(master, "server finished", tlcp::sm3(client.transcript), 12);
        if (hostile == Hostile::kBadFinished) verify[0] ^= 1;
        Bytes tail;
        if (hostile == Hostile::kHelloRequestDuringHandshake) add(tail, ch.record(22, helloRequest));
        add(tail, ch.record(20, {1}));
        // ChangeCipherSpec has to be built before this line and Finished after it, since record()
        // protects according to the flag at that moment.
        ch.out.on = true;
        add(tail, ch.record(22, message(20, verify)));
        if (!cfg.greeting.empty())
            add(tail, ch.record(23, Bytes(cfg.greeting.begin(), cfg.greeting.end())));
        // One send carries everything, so a greeting reaches the client together with the Finished
        // and tests whether leftover input is kept.
        ch.sendRaw(tail);
        result_.handshakeDone = true;

        uint8_t rtype = 0;
        Bytes plain;
        while (ch.readRecord(rtype, plain)) {
            if (rtype == 21) {
                require(plain.size() == 2, "alert length");
                result_.alertReceived = plain[1];
                if (plain[1] == 0) {
                    result_.closeNotifyReceived = true;
                    ch.sendRaw(ch.record(21, {1, 0}));
                }
                break;
            }
            require(rtype == 23, "unexpected record after handshake");
            if (plain.empty()) continue;
            Bytes out;
            // Built ahead of the echo because it takes the earlier sequence number; swapping the
            // two would make both records fail at the client.
            if (cfg.emptyRecordBeforeData) add(out, ch.record(23, {}));
            Bytes rec = ch.record(23, plain);
            // The last byte belongs to the tag in GCM and to the final ciphertext block in CBC, so
            // either way the record no longer authenticates.
            if (hostile == Hostile::kBadRecordMacAfterHandshake) rec[rec.size() - 1] ^= 1;
            if (hostile == Hostile::kOversizeEncryptedRecord) {
                // Writes 18433, one more than the limit, as 0x48 0x01 into the length field. The
                // body keeps its real size.
                rec[3] = uint8_t((16384 + 2048 + 1) >> 8);
                rec[4] = uint8_t(16384 + 2048 + 1);
            }
            add(out, rec);
            // bytesEchoed is still 0 only for the first echo, as it is raised at the end of the
            // loop body.
            if (hostile == Hostile::kHelloRequestAfterData && result_.bytesEchoed == 0)
                add(out, ch.record(22, helloRequest));
            if (cfg.splitRecords) {
                // Header alone, then the body in two pieces, each its own segment.
                const size_t cut[] = {0, 3, 5 + (out.size() - 5) / 2, out.size()};
                for (int i = 0; i < 3; ++i) {
                    ch.sendRaw(Bytes(out.begin() + long(cut[i]), out.begin() + long(cut[i + 1])));
                    // Gives each piece time to arrive alone, so the client sees partial reads.
                    usleep(2000);
                }
            } else {
                ch.sendRaw(out);
            }
            result_.bytesEchoed += plain.size();
        }
    } catch (const std::exception &e) {
        // An exception leaving a thread's function would terminate the process, so it ends here as
        // text for the test to inspect.
        result_.error = e.what();
    }
    close(fd);
}

}  // namespace tlcptest
