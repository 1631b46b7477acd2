// The client's handshake: read a message, check that it is a valid next step
// for the current state, then process it. Only this file changes the state.
#include <openssl/crypto.h>

#include "Engine.h"
#include "tlcp/Messages.h"

namespace tlcp {

namespace {

// One row says that in this state a message of this type, with a body of at most maxLen bytes,
// goes to this member function. The function itself moves the state on when it succeeds.
struct Step {
    HsState state;
    uint8_t type;
    size_t maxLen;
    bool (Connection::Impl::*process)(const uint8_t *, size_t);
};

using Impl = Connection::Impl;

// kCertificateRequestOrDone has two rows, which makes the CertificateRequest optional.
// kServerChangeCipherSpec has none, so a handshake message other than a HelloRequest finds no step
// in that state and ends the connection.
constexpr Step kSteps[] = {
    {HsState::kServerHello, kServerHello, kMaxServerHelloLen, &Impl::processServerHello},
    {HsState::kServerCertificate, kCertificate, kMaxCertificateListLen, &Impl::processCertificate},
    {HsState::kServerKeyExchange, kServerKeyExchange, kMaxServerKeyExchangeLen,
     &Impl::processServerKeyExchange},
    {HsState::kCertificateRequestOrDone, kCertificateRequest, kMaxCertificateRequestLen,
     &Impl::processCertificateRequest},
    {HsState::kCertificateRequestOrDone, kServerHelloDone, 0, &Impl::processServerHelloDone},
    {HsState::kServerHelloDone, kServerHelloDone, 0, &Impl::processServerHelloDone},
    {HsState::kServerFinished, kFinished, kVerifyDataLen, &Impl::processFinished},
};

// The step that takes a message of this type in this state, or null when the
// message is not a valid next step. Known from the header, before the body.
const Step *findStep(HsState state, uint8_t type) {
    for (const Step &s : kSteps) {
        if (s.state == state && s.type == type) return &s;
    }
    return nullptr;
}

void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

// Can be called again after kErrorWantRead or kErrorWantWrite: state, hsBuf, transcript and the
// queued output live in the connection, so the next call picks up where this one stopped. Each
// pass of the loop sends what is queued, then does one thing: finish, build the client's flight,
// process one buffered message, or read more input.
int Connection::Impl::handshake() {
    if (finished) return kErrorNone;
    if (fatal) return kErrorSsl;
    if (state == HsState::kStart) {
        const Context::Data &d = ctx->data();
        // The comma expression runs fail() first and then returns the error code. An alert of -1
        // means none is sent; here there is no socket to send it on.
        if (fd < 0) return fail(Reason::kNoSocket, -1), kErrorSsl;
        if (!isSupportedSuite(d.suite) || d.trustedCas.empty())
            return fail(Reason::kNotConfigured, -1), kErrorSsl;
        suite = d.suite;
        // Set once, on leaving kStart, so repeated calls share one time limit and a retry does not
        // extend it.
        deadline = std::chrono::steady_clock::now() + d.handshakeTimeout;
        if (!buildClientHello()) return kErrorSsl;
        state = HsState::kServerHello;
    }
    for (;;) {
        if (timedOut()) return fail(Reason::kHandshakeTimeout, -1), kErrorSsl;
        // Output goes first, because the server will not answer a flight that is still queued
        // here. On kWouldBlock the state is unchanged, so the next call tries the flush again.
        switch (flush(true)) {
        case IoStatus::kOk: break;
        case IoStatus::kWouldBlock: return kErrorWantWrite;
        case IoStatus::kTimeout: return fail(Reason::kHandshakeTimeout, -1), kErrorSsl;
        default: return fail(Reason::kSocketError, -1), kErrorSyscall;
        }
        // Reached only after processFinished has succeeded. Bytes left in hsBuf behind the
        // server's Finished may only be HelloRequests; another message there fails before finished
        // is set.
        if (state == HsState::kDone) {
            if (!skipHelloRequests(true)) return kErrorSsl;
            finished = true;
            return kErrorNone;
        }
        if (state == HsState::kClientFlight) {
            if (!buildClientFlight()) return kErrorSsl;
            state = HsState::kServerChangeCipherSpec;
            continue;
        }
        // A HelloRequest is not a step of this handshake and not in its transcript.
        if (!skipHelloRequests(false)) return kErrorSsl;
        if (hsBuf.size() >= kHandshakeHeaderLen && hsBuf[0] != kHelloRequest) {
            // Three bytes, high byte first: 00 01 02 gives 258. The type and this length are both
            // checked before the body is complete, so a wrong or oversized message fails without
            // waiting for the rest.
            const size_t len = size_t(hsBuf[1]) << 16 | size_t(hsBuf[2]) << 8 | hsBuf[3];
            const Step *step = findStep(state, hsBuf[0]);
            if (step == nullptr)
                return fail(Reason::kUnexpectedMessage, kAlertUnexpectedMessage), kErrorSsl;
            if (len > step->maxLen)
                return fail(Reason::kMessageTooLong, kAlertIllegalParameter), kErrorSsl;
            if (hsBuf.size() >= kHandshakeHeaderLen + len) {
                Bytes message(hsBuf.begin(),
                              hsBuf.begin() + static_cast<long>(kHandshakeHeaderLen + len));
                hsBuf.erase(hsBuf.begin(), hsBuf.begin() + static_cast<long>(message.size()));
                if (!(this->*step->process)(message.data() + kHandshakeHeaderLen, len))
                    return kErrorSsl;
                // Added after processing, because processFinished hashes the transcript as it
                // stood before the server's Finished. Adding it earlier would make that comparison
                // fail.
                append(transcript, message);
                continue;
            }
        }
        uint8_t type = 0;
        Bytes plain;
        bool wasProtected = false;
        switch (nextRecord(type, plain, wasProtected)) {
        case RecordStatus::kFatal: return kErrorSsl;
        case RecordStatus::kNeedMore:
            switch (fill(true)) {
            case IoStatus::kOk: continue;
            case IoStatus::kWouldBlock: return kErrorWantRead;
            case IoStatus::kTimeout: return fail(Reason::kHandshakeTimeout, -1), kErrorSsl;
            case IoStatus::kEof: return fail(Reason::kPeerClosed, -1), kErrorSyscall;
            default: return fail(Reason::kSocketError, -1), kErrorSyscall;
            }
        case RecordStatus::kRecord: break;
        }
        switch (type) {
        case kHandshake:
            // A message of the server's Finished flight before its ChangeCipherSpec
            // is not a valid step and fails when its header is read.
            if (plain.empty())
                return fail(Reason::kUnexpectedMessage, kAlertUnexpectedMessage), kErrorSsl;
            // Records and messages need not line up. A 100-byte message may come as 60 and 40
            // bytes, or several messages in one record; hsBuf joins the pieces and the code above
            // splits them.
            append(hsBuf, plain);
            break;
        case kChangeCipherSpec:
            if (!activateReadProtection(plain.data(), plain.size())) return kErrorSsl;
            break;
        case kAlert:
            if (!handleAlert(plain)) return kErrorSsl;
            if (closeReceived) return fail(Reason::kPeerClosed, -1), kErrorZeroReturn;
            break;
        default:
            return fail(Reason::kUnexpectedMessage, kAlertUnexpectedMessage), kErrorSsl;
        }
    }
}

bool Connection::Impl::skipHelloRequests(bool nothingElse) {
    // A server may ask for a new handshake at any time. This client never
    // renegotiates and lets the request pass unanswered: a no_renegotiation
    // warning makes some servers end the connection.
    while (!hsBuf.empty()) {
        if (hsBuf[0] != kHelloRequest)
            return !nothingElse || fail(Reason::kUnexpectedMessage, kAlertUnexpectedMessage);
        if (hsBuf.size() < kHandshakeHeaderLen) return true;
        // A HelloRequest has no body, so a length other than zero is malformed. Eight bytes
        // holding two requests take two rounds of the loop.
        if ((hsBuf[1] | hsBuf[2] | hsBuf[3]) != 0)
            return fail(Reason::kDecodeError, kAlertDecodeError);
        hsBuf.erase(hsBuf.begin(), hsBuf.begin() + static_cast<long>(kHandshakeHeaderLen));
    }
    return true;
}

bool Connection::Impl::processServerHello(const uint8_t *body, size_t len) {
    ServerHello hello;
    if (!parseServerHello(body, len, hello)) return fail(Reason::kDecodeError, kAlertDecodeError);
    if (hello.version != kProtocolVersion)
        return fail(Reason::kWrongVersion, kAlertProtocolVersion);
    // The ClientHello offers one suite and null compression, so the answer must repeat exactly
    // these. Key derivation later uses the stored suite, not the one in this message.
    if (hello.suite != suite || hello.compression != 0)
        return fail(Reason::kUnsupportedSuite, kAlertIllegalParameter);
    // The ClientHello offers no extension, so the server may answer none.
    if (hello.extensionCount != 0)
        return fail(Reason::kUnsupportedExtension, kAlertUnsupportedExtension);
    serverRandom = hello.random;
    state = HsState::kServerCertificate;
    return true;
}

bool Connection::Impl::processCertificate(const uint8_t *body, size_t len) {
    std::vector<Bytes> ders;
    if (!parseCertificateList(body, len, ders)) return fail(Reason::kDecodeError, kAlertDecodeError);
    // The server's signing certificate, its encryption certificate, then any chain.
    if (ders.size() < 2) return fail(Reason::kCertificateVerifyFailed, kAlertBadCertificate);
    std::vector<X509Ptr> certs;
    for (const Bytes &der : ders) {
        X509Ptr cert = parsePeerCertificate(der.data(), der.size());
        if (!cert) return fail(Reason::kCertificateVerifyFailed, kAlertBadCertificate);
        certs.push_back(std::move(cert));
    }
    // The two leading certificates move out and their emptied slots are erased, leaving just the
    // chain in certs. With four certificates received, certs ends up holding the last two.
    peerSign = std::move(certs[0]);
    peerEnc = std::move(certs[1]);
    certs.erase(certs.begin(), certs.begin() + 2);
    // A certificate of the trusted CA is not yet a server's: a client pair
    // from the same CA must not pass as one.
    bool unsuitable = false;
    const long result =
        verifyServerCertificates(ctx->data(), peerSign.get(), peerEnc.get(), certs, unsuitable);
    verifyResult = result;
    if (result != X509_V_OK)
        return fail(unsuitable ? Reason::kCertificateUnsuitable : Reason::kCertificateVerifyFailed,
                    alertForVerifyError(result));
    state = HsState::kServerKeyExchange;
    return true;
}

// Proves that the holder of the signing key takes part in this connection: the signature covers
// both fresh randoms and the encryption certificate, and is checked with the key of peerSign. It
// needs serverRandom and both certificates, which the earlier states have stored.
bool Connection::Impl::processServerKeyExchange(const uint8_t *body, size_t len) {
    Bytes signature;
    if (!parseServerKeyExchange(body, len, signature))
        return fail(Reason::kDecodeError, kAlertDecodeError);
    // Signed: client_random || server_random || length(3) || encryption certificate.
    Bytes signedData(clientRandom);
    append(signedData, serverRandom);
    const Bytes encDer = certDer(peerEnc.get());
    putU24(signedData, static_cast<uint32_t>(encDer.size()));
    append(signedData, encDer);
    if (encDer.empty() || !sm2Verify(X509_get0_pubkey(peerSign.get()), signedData.data(),
                                     signedData.size(), signature.data(), signature.size()))
        return fail(Reason::kBadServerKeyExchange, kAlertDecryptError);
    state = HsState::kCertificateRequestOrDone;
    return true;
}

bool Connection::Impl::processCertificateRequest(const uint8_t *body, size_t len) {
    CertificateRequest request;
    if (!parseCertificateRequest(body, len, request))
        return fail(Reason::kDecodeError, kAlertDecodeError);
    // The certificate types and CA names in the request are parsed for form only. This flag alone
    // decides whether buildClientFlight sends a Certificate message.
    certificateRequested = true;
    state = HsState::kServerHelloDone;
    return true;
}

bool Connection::Impl::processServerHelloDone(const uint8_t *, size_t len) {
    if (len != 0) return fail(Reason::kDecodeError, kAlertDecodeError);
    state = HsState::kClientFlight;
    return true;
}

bool Connection::Impl::activateReadProtection(const uint8_t *body, size_t len) {
    // Input left in hsBuf arrived before the key change. Refusing it keeps a message from starting
    // without protection and ending under the new keys.
    if (state != HsState::kServerChangeCipherSpec || !hsBuf.empty())
        return fail(Reason::kUnexpectedMessage, kAlertUnexpectedMessage);
    if (len != 1 || body[0] != 1) return fail(Reason::kDecodeError, kAlertDecodeError);
    readProtection = RecordProtection::create(suite, serverKeys);
    if (!readProtection) return fail(Reason::kCryptoFailure, kAlertInternalError);
    readSeq = 0;
    // This is the one place that enters kServerFinished, so a Finished is accepted only after read
    // protection has been set up.
    state = HsState::kServerFinished;
    return true;
}

bool Connection::Impl::processFinished(const uint8_t *body, size_t len) {
    Bytes expected;
    if (!computeVerifyData(masterSecret.get(), "server finished", sm3(transcript), expected))
        return fail(Reason::kCryptoFailure, kAlertInternalError);
    // maxLen in kSteps only bounds the length from above, so a short body is caught here before
    // the comparison reads kVerifyDataLen bytes. CRYPTO_memcmp takes the same time wherever the
    // bytes differ.
    if (len != kVerifyDataLen || CRYPTO_memcmp(expected.data(), body, kVerifyDataLen) != 0)
        return fail(Reason::kBadFinished, kAlertDecryptError);
    wipe(serverKeys.key.get());
    wipe(serverKeys.macKey.get());
    wipe(serverKeys.fixedIv.get());
    state = HsState::kDone;
    return true;
}

bool Connection::Impl::queueHandshake(uint8_t type, const Bytes &body) {
    Bytes message{type};
    putU24(message, static_cast<uint32_t>(body.size()));
    append(message, body);
    // The transcript takes the message with its four-byte header and before encryption, as the
    // server will hash it. A 300-byte body gets the header type, 00, 01, 2c.
    append(transcript, message);
    if (writeProtection) {
        if (!sealRecord(kHandshake, message.data(), message.size()))
            return fail(Reason::kCryptoFailure, kAlertInternalError);
    } else {
        queueRecord(kHandshake, message.data(), message.size());
    }
    return true;
}

bool Connection::Impl::buildClientHello() {
    clientRandom.assign(kRandomLen, 0);
    if (!randomBytes(clientRandom.data(), kRandomLen))
        return fail(Reason::kCryptoFailure, -1);
    Bytes body;
    putU16(body, kProtocolVersion);
    append(body, clientRandom);
    body.push_back(0);  // no session to resume
    putU16(body, 2);
    putU16(body, suite);
    body.push_back(1);  // compression: null only
    body.push_back(0);
    return queueHandshake(kClientHello, body);
}

// Queues Certificate if requested, ClientKeyExchange, CertificateVerify if a request meets a full
// identity, then ChangeCipherSpec and Finished. The order matters, since each transcript hash
// below covers exactly the handshake messages recorded before it.
bool Connection::Impl::buildClientFlight() {
    const Context::Data &d = ctx->data();
    const bool haveIdentity = d.signCert && d.encCert && d.signKey && d.encKey;
    if (certificateRequested) {
        // With no identity configured an empty list lets the server decide.
        Bytes list;
        if (haveIdentity) {
            for (X509 *cert : {d.signCert.get(), d.encCert.get()}) {
                const Bytes der = certDer(cert);
                putU24(list, static_cast<uint32_t>(der.size()));
                append(list, der);
            }
        }
        Bytes body;
        putU24(body, static_cast<uint32_t>(list.size()));
        append(body, list);
        if (!queueHandshake(kCertificate, body)) return false;
    }

    SecretBytes preMaster(kPreMasterLen);
    preMaster.data()[0] = kProtocolVersion >> 8;
    preMaster.data()[1] = kProtocolVersion & 0xff;
    Bytes encrypted;
    if (!randomBytes(preMaster.data() + 2, kPreMasterLen - 2) ||
        !sm2Encrypt(X509_get0_pubkey(peerEnc.get()), preMaster.data(), kPreMasterLen, encrypted))
        return fail(Reason::kCryptoFailure, kAlertInternalError);
    Bytes body;
    putU16(body, static_cast<uint16_t>(encrypted.size()));
    append(body, encrypted);
    if (!queueHandshake(kClientKeyExchange, body)) return false;

    // The hash is taken after ClientKeyExchange is queued and before CertificateVerify is, so the
    // signature covers everything up to the key exchange but not itself.
    if (certificateRequested && haveIdentity) {
        // The key signs SM3 of the transcript; SM2 hashes it once more with Z.
        const Bytes hash = sm3(transcript);
        Bytes signature;
        if (!d.signKey->sign(hash.data(), hash.size(), signature))
            return fail(Reason::kKeyOperationFailed, kAlertInternalError);
        Bytes verifyBody;
        putU16(verifyBody, static_cast<uint16_t>(signature.size()));
        append(verifyBody, signature);
        if (!queueHandshake(kCertificateVerify, verifyBody)) return false;
    }

    TrafficKeys clientKeys;
    // serverKeys is a member because it is needed only when the server's ChangeCipherSpec arrives,
    // perhaps in a later call; clientKeys is used right below.
    if (!deriveMasterSecret(preMaster.get(), clientRandom, serverRandom, masterSecret) ||
        !deriveTrafficKeys(suite, masterSecret.get(), clientRandom, serverRandom, clientKeys,
                           serverKeys))
        return fail(Reason::kCryptoFailure, kAlertInternalError);
    const uint8_t ccs = 1;
    // Queued before writeProtection exists, because the new keys apply only to what follows it,
    // and through queueRecord so that it stays out of the transcript.
    queueRecord(kChangeCipherSpec, &ccs, 1);
    writeProtection = RecordProtection::create(suite, clientKeys);
    writeSeq = 0;
    Bytes verifyData;
    if (!writeProtection ||
        !computeVerifyData(masterSecret.get(), "client finished", sm3(transcript), verifyData))
        return fail(Reason::kCryptoFailure, kAlertInternalError);
    // writeProtection is set by now, so queueHandshake seals this message, the first one under the
    // new keys.
    return queueHandshake(kFinished, verifyData);
}

}  // namespace tlcp
