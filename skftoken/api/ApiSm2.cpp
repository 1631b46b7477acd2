// SM2 key pairs in containers, external-key SM2 calls and session keys.
#include "Sm2.h"
#include "Wall.h"

using namespace skft;

namespace {

// Each coordinate field is 64 bytes wide, but a 256-bit value fills only the last 32. The upper
// half must be zero, otherwise a larger number would be silently cut. The point must also lie on
// the curve, so callers can use it without a further check.
ULONG pubFromBlob(const ECCPUBLICKEYBLOB *b, sm2::Point *p) {
    if (!b || b->BitLen != 256 || !highZero(b->XCoordinate) || !highZero(b->YCoordinate))
        return SAR_INVALIDPARAMERR;
    std::memcpy(p->x.data(), b->XCoordinate + 32, 32);
    std::memcpy(p->y.data(), b->YCoordinate + 32, 32);
    return sm2::onCurve(*p) ? SAR_OK : SAR_INVALIDPARAMERR;
}

// Builds the blob locally and copies it out at the end, with the 32-byte values right-aligned in
// their 64-byte fields.
void pubToBlob(const sm2::Point &p, ECCPUBLICKEYBLOB *b) {
    ECCPUBLICKEYBLOB out;
    std::memset(&out, 0, sizeof out);
    out.BitLen = 256;
    putRight(out.XCoordinate, p.x.data());
    putRight(out.YCoordinate, p.y.data());
    std::memcpy(b, &out, sizeof out);
}

// Deriving the public key serves only as a validity test of the scalar; the resulting point is
// thrown away. On failure the output may already hold the rejected key, so callers must look at
// the result first.
ULONG privFromBlob(const ECCPRIVATEKEYBLOB *b, Secret *d) {
    if (!b || b->BitLen != 256 || !highZero(b->PrivateKey)) return SAR_INVALIDPARAMERR;
    d->assign(b->PrivateKey + 32, b->PrivateKey + 64);
    sm2::Point unused;
    return sm2::publicFromPrivate(d->data(), &unused) ? SAR_OK : SAR_INVALIDPARAMERR;
}

// Checks only the form of the blob, that is, zero upper halves. It does not look at whether r and
// s are usable values.
ULONG sigFromBlob(const ECCSIGNATUREBLOB *b, sm2::Signature *s) {
    if (!b || !highZero(b->r) || !highZero(b->s)) return SAR_INVALIDPARAMERR;
    std::memcpy(s->r.data(), b->r + 32, 32);
    std::memcpy(s->s.data(), b->s + 32, 32);
    return SAR_OK;
}

void sigToBlob(const sm2::Signature &s, ECCSIGNATUREBLOB *b) {
    ECCSIGNATUREBLOB out;
    putRight(out.r, s.r.data());
    putRight(out.s, s.s.data());
    std::memcpy(b, &out, sizeof out);
}

// Reads the blob image: 164 bytes of header, then CipherLen bytes of C2.
ULONG cipherFromBlob(const ECCCIPHERBLOB *b, sm2::Cipher *c) {
    if (!b || !highZero(b->XCoordinate) || !highZero(b->YCoordinate)) return SAR_INVALIDPARAMERR;
    ULONG len;
    // The length sits behind two 64-byte coordinates and a 32-byte hash: 64 + 64 + 32 = 160. It is
    // copied bytewise, which works for any alignment of the caller's pointer.
    std::memcpy(&len, reinterpret_cast<const uint8_t *>(b) + 160, 4);
    // Bounds the copy below, since the length comes from the caller. The function cannot know how
    // much memory lies behind the pointer, so the caller must provide 164 + len readable bytes.
    if (len == 0 || len > kMaxEccBuffer) return SAR_INDATALENERR;
    std::memcpy(c->c1.x.data(), b->XCoordinate + 32, 32);
    std::memcpy(c->c1.y.data(), b->YCoordinate + 32, 32);
    std::memcpy(c->c3.data(), b->HASH, 32);
    const uint8_t *c2 = reinterpret_cast<const uint8_t *>(b) + 164;
    c->c2.assign(c2, c2 + len);
    return SAR_OK;
}

// Writes exactly 164 + CipherLen bytes: callers size the area from the plaintext.
void cipherToBlob(const sm2::Cipher &c, ECCCIPHERBLOB *b) {
    // The header is put together as raw bytes: x at 32, y at 96, the hash at 128 and the length at
    // 160, with zeros in the upper half of each coordinate. A 16-byte plaintext thus gives an
    // image of 164 + 16 = 180 bytes.
    uint8_t head[164];
    std::memset(head, 0, sizeof head);
    std::memcpy(head + 32, c.c1.x.data(), 32);
    std::memcpy(head + 96, c.c1.y.data(), 32);
    std::memcpy(head + 128, c.c3.data(), 32);
    ULONG len = ULONG(c.c2.size());
    std::memcpy(head + 160, &len, 4);
    auto *out = reinterpret_cast<uint8_t *>(b);
    std::memcpy(out, head, sizeof head);
    std::memcpy(out + 164, c.c2.data(), c.c2.size());
}

// Translates library results into API codes. BadKey becomes a parameter error, which suits keys
// passed in by the caller; callers for whom another code fits better remap it themselves.
ULONG sm2Error(sm2::Status s) {
    switch (s) {
    case sm2::Status::Ok: return SAR_OK;
    case sm2::Status::BadKey: return SAR_INVALIDPARAMERR;
    case sm2::Status::BadInput: return SAR_INDATAERR;
    case sm2::Status::HashMismatch: return SAR_HASHNOTEQUALERR;
    case sm2::Status::Error: return SAR_FAIL;
    }
    // Reached only by a value outside the listed enumerators.
    return SAR_UNKNOWNERR;
}

// Selects one of the two key slots of a container.
enum class Which { Sign, Enc };

// Copies one key pair out of the container; `needUser` demands a user login.
ULONG containerKey(const CntrObj &c, Which which, bool needUser, StoredKey *out) {
    // The login is checked before the key state is opened, so without it the caller does not learn
    // whether the key exists.
    if (needUser && !(rolesOf(*c.conn, c.appUid) & kRoleUser)) return SAR_USER_NOT_LOGGED_IN;
    return readKey(*c.conn, [&](const KeyState &k) -> ULONG {
        const App *app = k.appByUid(c.appUid);
        // A missing application and a missing container both end as a null pointer here, and so as
        // the same invalid-handle error.
        const Container *cn = app ? app->containerByUid(c.cntrUid) : nullptr;
        if (!cn) return SAR_INVALIDHANDLEERR;
        const auto &key = which == Which::Sign ? cn->sign : cn->enc;
        if (!key) return SAR_KEYNOTFOUNTERR;
        *out = *key;
        return SAR_OK;
    });
}

// Puts a key pair into the chosen slot, replacing one that is already there. It does not check the
// login; callers must have done that.
ULONG storeKey(const CntrObj &c, Which which, StoredKey key) {
    return writeKey(*c.conn, [&](KeyState &k, bool &dirty) -> ULONG {
        App *app = k.appByUid(c.appUid);
        Container *cn = app ? app->containerByUid(c.cntrUid) : nullptr;
        if (!cn) return SAR_INVALIDHANDLEERR;
        auto &slot = which == Which::Sign ? cn->sign : cn->enc;
        // Only an empty slot needs additional space. Replacing an existing pair is therefore
        // possible even when the key is full.
        if (!slot && k.usedSpace() + kKeyPairCost > k.space) return SAR_NO_ROOM;
        slot = std::move(key);
        dirty = true;
        return SAR_OK;
    });
}

// Shared by the calls that decrypt with a caller's key and with a container key. The blob is
// parsed first because both the length query and the buffer check need the size of C2, which in
// SM2 equals the size of the plaintext.
ULONG decryptTo(const Secret &d, const ECCCIPHERBLOB *blob, BYTE *out, ULONG *outLen) {
    if (!outLen) return SAR_INVALIDPARAMERR;
    sm2::Cipher c;
    if (ULONG rv = cipherFromBlob(blob, &c)) return rv;
    // The length query answers without decrypting, so success here does not show that the key fits
    // the ciphertext.
    if (!out) {
        *outLen = ULONG(c.c2.size());
        return SAR_OK;
    }
    // A length of 0 means "big enough"; callers pass full-size areas that way.
    if (*outLen != 0 && *outLen < c.c2.size()) {
        *outLen = ULONG(c.c2.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    // The plaintext goes into a local buffer first, so a failed decryption leaves the caller's
    // buffer untouched.
    Secret m;
    if (ULONG rv = sm2Error(sm2::decrypt(d.data(), c, &m))) return rv;
    std::memcpy(out, m.data(), m.size());
    *outLen = ULONG(m.size());
    return SAR_OK;
}

}  // namespace

// Creates a signing pair in the container and returns its public half. An existing signing pair is
// overwritten, so signatures made afterwards no longer match the earlier public key.
SKF_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob) {
    return wall([&]() -> ULONG {
        std::shared_ptr<CntrObj> c;
        if (ULONG rv = resolve(hContainer, HType::Cntr, "SKF_GenECCKeyPair", &c)) return rv;
        if (!pBlob) return SAR_INVALIDPARAMERR;
        if (!(rolesOf(*c->conn, c->appUid) & kRoleUser)) return SAR_USER_NOT_LOGGED_IN;
        if (ulAlgId != SGD_SM2_1 && ulAlgId != SGD_SM2_2) return SAR_NOTSUPPORTYETERR;
        sm2::KeyPair kp = sm2::generate();
        // The private value is copied into the stored key, while kp keeps the public point for the
        // output below.
        StoredKey sk{kp.d, kp.pub};
        // Storing comes before the output, so the caller never receives a public key whose private
        // half was not stored.
        if (ULONG rv = storeKey(*c, Which::Sign, std::move(sk))) return rv;
        pubToBlob(kp.pub, pBlob);
        return SAR_OK;
    });
}

// Installs an encryption pair made elsewhere. The container's signing key opens the ECC blob to
// get a symmetric key, that key opens the private key, and the result must match the public key
// sent along. A signing pair and a user login are therefore needed first.
SKF_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    return wall([&]() -> ULONG {
        std::shared_ptr<CntrObj> c;
        if (ULONG rv = resolve(hContainer, HType::Cntr, "SKF_ImportECCKeyPair", &c)) return rv;
        const ENVELOPEDKEYBLOB *env = pEnvelopedKeyBlob;
        if (!env) return SAR_INVALIDPARAMERR;
        if (env->Version != 1 || env->ulBits != 256) return SAR_INVALIDPARAMERR;
        if (env->ulSymmAlgID != SGD_SM1_ECB && env->ulSymmAlgID != SGD_SM4_ECB)
            return SAR_NOTSUPPORTYETERR;
        StoredKey signKey;
        if (ULONG rv = containerKey(*c, Which::Sign, true, &signKey)) return rv;
        sm2::Cipher wrapped;
        if (ULONG rv = cipherFromBlob(&env->ECCCipherBlob, &wrapped)) return rv;
        Secret k;
        // A BadKey result would come out as a parameter error. In this call it is reported as bad
        // input data instead.
        if (ULONG rv = sm2Error(sm2::decrypt(signKey.d.data(), wrapped, &k)))
            return rv == SAR_INVALIDPARAMERR ? SAR_INDATAERR : rv;
        // The unwrapped value is used as an SM4 key, which is exactly 16 bytes long.
        if (k.size() != 16) return SAR_INDATAERR;
        Secret d(32);
        // The private key is right-aligned in its field, so the two cipher blocks to process start
        // at offset 32.
        if (!sm4EcbBlocks(k.data(), env->cbEncryptedPriKey + 32, 32, d.data(), false))
            return SAR_INDATAERR;
        sm2::Point pub, given;
        if (!sm2::publicFromPrivate(d.data(), &pub)) return SAR_INDATAERR;
        // ECB has no integrity check of its own, so a wrong symmetric key would just give a
        // different scalar. Comparing the derived point with the supplied one catches that. The
        // order matters: given is filled only if pubFromBlob returns zero.
        if (pubFromBlob(&env->PubKey, &given) || given.x != pub.x || given.y != pub.y)
            return SAR_INDATAERR;
        return storeKey(*c, Which::Enc, StoredKey{std::move(d), pub});
    });
}

// Needs no login, since only the public half leaves the container. A zero bSignFlag selects the
// encryption pair.
SKF_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob,
                                     ULONG *pulBlobLen) {
    return wall([&]() -> ULONG {
        std::shared_ptr<CntrObj> c;
        bool corrupt = false;
        if (ULONG rv = resolve(hContainer, HType::Cntr, "SKF_ExportPublicKey", &c, &corrupt))
            return rv;
        if (!pulBlobLen) return SAR_INVALIDPARAMERR;
        StoredKey key;
        if (ULONG rv = containerKey(*c, bSignFlag ? Which::Sign : Which::Enc, false, &key)) return rv;
        // The size query comes after the key lookup, so a missing key is reported even when only
        // the length is wanted.
        if (!pbBlob) {
            *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
            return SAR_OK;
        }
        // A length of 0 skips this test, as in decryptTo; any other value must cover the whole
        // blob.
        if (*pulBlobLen != 0 && *pulBlobLen < sizeof(ECCPUBLICKEYBLOB)) {
            *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
            return SAR_BUFFER_TOO_SMALL;
        }
        ECCPUBLICKEYBLOB blob;
        pubToBlob(key.pub, &blob);
        // With the corrupt flag from resolve, the lowest bit of the last byte of x is flipped in
        // the copy. The stored key is not affected.
        if (corrupt) blob.XCoordinate[63] ^= 0x01;
        std::memcpy(pbBlob, &blob, sizeof blob);
        *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
        return SAR_OK;
    });
}

// Signs with the container's signing key, which requires a user login. All argument checks come
// before the private key is copied out.
SKF_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                                 PECCSIGNATUREBLOB pSignature) {
    return wall([&]() -> ULONG {
        std::shared_ptr<CntrObj> c;
        bool corrupt = false;
        if (ULONG rv = resolve(hContainer, HType::Cntr, "SKF_ECCSignData", &c, &corrupt)) return rv;
        if (!pbData || !ulDataLen || !pSignature) return SAR_INVALIDPARAMERR;
        StoredKey key;
        if (ULONG rv = containerKey(*c, Which::Sign, true, &key)) return rv;
        sm2::Signature sig;
        if (ULONG rv = sm2Error(sm2::sign(key.d.data(), pbData, ulDataLen, &sig))) return rv;
        // Flips the lowest bit in the last byte of s when resolve set the corrupt flag, so the
        // call reports success with an altered signature.
        if (corrupt) sig.s[31] ^= 0x01;
        sigToBlob(sig, pSignature);
        return SAR_OK;
    });
}

namespace {
// Common path of both verify calls. It works with a device handle alone: no container, login or
// stored key is involved.
ULONG verifyWith(DEVHANDLE hDev, const char *fn, ECCPUBLICKEYBLOB *pub, BYTE *data, ULONG len,
                 PECCSIGNATUREBLOB sigBlob) {
    std::shared_ptr<DevObj> d;
    if (ULONG rv = resolve(hDev, HType::Dev, fn, &d)) return rv;
    if (!data || !len) return SAR_INVALIDPARAMERR;
    sm2::Point p;
    if (ULONG rv = pubFromBlob(pub, &p)) return rv;
    sm2::Signature sig;
    if (ULONG rv = sigFromBlob(sigBlob, &sig)) return rv;
    sm2::Status s = sm2::verify(p, data, len, sig);
    // Must come before sm2Error, which would turn BadInput into SAR_INDATAERR. For a verification
    // it is reported as a plain failure.
    if (s == sm2::Status::BadInput) return SAR_FAIL;
    return sm2Error(s);
}

// Signs with a private key supplied by the caller, so no login is asked for. The key is held in a
// Secret and checked by privFromBlob before use.
ULONG signWith(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *priv, BYTE *data, ULONG len,
               PECCSIGNATUREBLOB sigBlob) {
    std::shared_ptr<DevObj> d;
    bool corrupt = false;
    if (ULONG rv = resolve(hDev, HType::Dev, "SKF_ExtECCSign", &d, &corrupt)) return rv;
    if (!data || !len || !sigBlob) return SAR_INVALIDPARAMERR;
    Secret k;
    if (ULONG rv = privFromBlob(priv, &k)) return rv;
    sm2::Signature sig;
    if (ULONG rv = sm2Error(sm2::sign(k.data(), data, len, &sig))) return rv;
    if (corrupt) sig.s[31] ^= 0x01;
    sigToBlob(sig, sigBlob);
    return SAR_OK;
}
}  // namespace

SKF_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData,
                               ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return wall([&] { return verifyWith(hDev, "SKF_ECCVerify", pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}
// Behaves like SKF_ECCVerify; only the function name passed to resolve differs.
SKF_EXPORT ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData,
                                  ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return wall([&] { return verifyWith(hDev, "SKF_ExtECCVerify", pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}
SKF_EXPORT ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData,
                                ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return wall([&] { return signWith(hDev, pECCPriKeyBlob, pbData, ulDataLen, pSignature); });
}

SKF_EXPORT ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                   BYTE *pbPlainText, ULONG ulPlainTextLen,
                                   PECCCIPHERBLOB pCipherText) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_ExtECCEncrypt", &d)) return rv;
        if (!pbPlainText || !ulPlainTextLen || !pCipherText) return SAR_INVALIDPARAMERR;
        // The same limit applies in cipherFromBlob, so every blob produced here has a length that
        // the decrypting calls accept.
        if (ulPlainTextLen > kMaxEccBuffer) return SAR_INDATALENERR;
        sm2::Point p;
        if (ULONG rv = pubFromBlob(pECCPubKeyBlob, &p)) return rv;
        sm2::Cipher c;
        if (ULONG rv = sm2Error(sm2::encrypt(p, pbPlainText, ulPlainTextLen, &c))) return rv;
        // The caller's area must hold 164 bytes plus the plaintext length, for example 264 bytes
        // for 100 bytes of input. No size is passed in, so this cannot be checked.
        cipherToBlob(c, pCipherText);
        return SAR_OK;
    });
}

// Even a pure length query needs a valid private key blob, because the key is parsed before
// decryptTo looks at the output pointer.
SKF_EXPORT ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                                   PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                                   ULONG *pulPlainTextLen) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_ExtECCDecrypt", &d)) return rv;
        Secret k;
        if (ULONG rv = privFromBlob(pECCPriKeyBlob, &k)) return rv;
        return decryptTo(k, pCipherText, pbPlainText, pulPlainTextLen);
    });
}

SKF_EXPORT ULONG SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySelector,
                                   PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                                   ULONG *pulPlainTextLen) {
    return wall([&]() -> ULONG {
        std::shared_ptr<CntrObj> c;
        if (ULONG rv = resolve(hContainer, HType::Cntr, "SKF_PrvKeyDecrypt", &c)) return rv;
        // Unknown selectors must be refused here, since the choice below would treat anything
        // other than signing as encryption.
        if (ulKeySelector != SKF_PRVKEY_ENCRYPTION && ulKeySelector != SKF_PRVKEY_SIGNING)
            return SAR_INVALIDPARAMERR;
        StoredKey key;
        Which w = ulKeySelector == SKF_PRVKEY_SIGNING ? Which::Sign : Which::Enc;
        if (ULONG rv = containerKey(*c, w, true, &key)) return rv;
        return decryptTo(key.d, pCipherText, pbPlainText, pulPlainTextLen);
    });
}

// Creates a pair for the caller and stores nothing on the key, so no login or container is needed.
SKF_EXPORT ULONG SKF_GenExtECCKey(DEVHANDLE hDev, ULONG ulBitLen, ECCPRIVATEKEYBLOB *pPriKey,
                                  ECCPUBLICKEYBLOB *pPubKey) {
    return wall([&]() -> ULONG {
        std::shared_ptr<DevObj> d;
        if (ULONG rv = resolve(hDev, HType::Dev, "SKF_GenExtECCKey", &d)) return rv;
        if (ulBitLen != 256 || !pPriKey || !pPubKey) return SAR_INVALIDPARAMERR;
        sm2::KeyPair kp = sm2::generate();
        ECCPRIVATEKEYBLOB priv;
        std::memset(&priv, 0, sizeof priv);
        priv.BitLen = 256;
        putRight(priv.PrivateKey, kp.d.data());
        std::memcpy(pPriKey, &priv, sizeof priv);
        // The local blob holds the private key in the clear and is wiped once the caller has its
        // copy.
        wipe(&priv, sizeof priv);
        pubToBlob(kp.pub, pPubKey);
        return SAR_OK;
    });
}

// Makes a random 16-byte session key, encrypts it for the given public key and keeps the plain key
// behind a new handle. The caller gets the wrapped form and the handle, not the key bytes.
SKF_EXPORT ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                         ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData,
                                         HANDLE *phSessionKey) {
    return wall([&]() -> ULONG {
        std::shared_ptr<CntrObj> c;
        RngSetting rng;
        // resolve also fills in the random source setting, which decides below how fillRandom
        // produces the key.
        if (ULONG rv = resolve(hContainer, HType::Cntr, "SKF_ECCExportSessionKey", &c, nullptr, &rng))
            return rv;
        if (!pData || !phSessionKey) return SAR_INVALIDPARAMERR;
        if (!symmAlgSupported(ulAlgId)) return SAR_NOTSUPPORTYETERR;
        if (!(rolesOf(*c->conn, c->appUid) & kRoleUser)) return SAR_USER_NOT_LOGGED_IN;
        sm2::Point p;
        if (ULONG rv = pubFromBlob(pPubKey, &p)) return rv;
        Secret key(16);
        if (ULONG rv = fillRandom(rng, key.data(), key.size())) return rv;
        sm2::Cipher ct;
        if (ULONG rv = sm2Error(sm2::encrypt(p, key.data(), key.size(), &ct))) return rv;
        HANDLE h = nullptr;
        // The handle is created before anything is written out, so any failure leaves both of the
        // caller's outputs unchanged. The wrapped key then takes 164 + 16 = 180 bytes.
        if (ULONG rv = newKeyHandle(c->conn, ulAlgId, key.data(), &h)) return rv;
        cipherToBlob(ct, pData);
        *phSessionKey = h;
        return SAR_OK;
    });
}

// Counterpart of SKF_ECCExportSessionKey: unwraps with the container's encryption key and returns
// a handle. It requires a user login.
SKF_EXPORT ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData,
                                      ULONG ulWrapedLen, HANDLE *phKey) {
    return wall([&]() -> ULONG {
        std::shared_ptr<CntrObj> c;
        if (ULONG rv = resolve(hContainer, HType::Cntr, "SKF_ImportSessionKey", &c)) return rv;
        if (!pbWrapedData || !phKey) return SAR_INVALIDPARAMERR;
        if (!symmAlgSupported(ulAlgId)) return SAR_NOTSUPPORTYETERR;
        // The header must be complete before the length at offset 160 may be read.
        if (ulWrapedLen < 164) return SAR_INDATALENERR;
        ULONG cipherLen;
        std::memcpy(&cipherLen, pbWrapedData + 160, 4);
        // Makes sure C2 lies inside the caller's buffer, which cipherFromBlob cannot check. A
        // 16-byte key needs at least 180 bytes; extra bytes at the end are ignored. The 64-bit sum
        // keeps a huge length from wrapping to a small one.
        if (uint64_t(ulWrapedLen) < 164 + uint64_t(cipherLen)) return SAR_INDATALENERR;
        StoredKey key;
        if (ULONG rv = containerKey(*c, Which::Enc, true, &key)) return rv;
        sm2::Cipher ct;
        if (ULONG rv = cipherFromBlob(reinterpret_cast<ECCCIPHERBLOB *>(pbWrapedData), &ct)) return rv;
        Secret k;
        if (ULONG rv = sm2Error(sm2::decrypt(key.d.data(), ct, &k))) return rv;
        // Session keys are 16 bytes, and newKeyHandle receives no length, so any other size has to
        // be stopped here.
        if (k.size() != 16) return SAR_INDATAERR;
        return newKeyHandle(c->conn, ulAlgId, k.data(), phKey);
    });
}
