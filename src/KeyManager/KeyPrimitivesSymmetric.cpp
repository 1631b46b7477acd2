// SM4 encryption and decryption, SM3 digests and SM4 MACs on the daemon's
// key, each fed to the key in one piece or in a given number of parts.
#include <algorithm>
#include <cstdlib>

#include "KeyManager/KeyPrimitivesSupport.h"
#include "Logger/Logger.h"

using namespace keyprimitives;

namespace {

// Room for the padding block that PaddingType 1 adds on encryption.
constexpr ULONG CIPHER_SPARE_BYTES = 32;
// The SM4 block size in bytes; sm4Mac tests both the whole input and its parts against it.
constexpr ULONG MAC_BLOCK = 16;
// Longest IV that sm4Mac accepts. The limit matters because the copy into param->IV has no bound
// of its own.
constexpr size_t MAC_IV_MAX = 16;

// The count is ignored for SINGLE, so callers may pass 0 there. For MULTI, MAX_GROUP_NUM itself is
// still accepted, and so is 0, which feeds no part.
bool groupNumAccepted(PGROUPTYPE groupType, ULONG groupNum) {
    if (groupType != SINGLE && groupNum > MAX_GROUP_NUM) {
        QLOG(CRYPTO, "The group number must be no more than %u.", MAX_GROUP_NUM);
        return false;
    }
    return true;
}

// One direction of SM4: the SKF init, update and final calls and the texts
// that name them.
struct CipherDirection {
    // The signatures must match the SKF functions exactly, including the parameter block passed by
    // value.
    ULONG (*init)(HANDLE, BLOCKCIPHERPARAM);
    ULONG (*update)(HANDLE, BYTE *, ULONG, BYTE *, ULONG *);
    ULONG (*final)(HANDLE, BYTE *, ULONG *);
    // Selects log texts and nothing else; the actual direction lies in the three pointers, so the
    // two must agree.
    bool encrypt;
};

void logInitError(bool encrypt, ResultCode rv) {
    if (encrypt) {
        QLOG(CRYPTO, "SKF_EncryptInit Error, rv=0x%08x.", rv);
    } else {
        QLOG(CRYPTO, "SKF_DecryptInit Error, rv=0x%08x.", rv);
    }
}

// Also reports an input too long for the output buffer's 32-bit size.
void logAllocError(bool encrypt) {
    if (encrypt) {
        QLOG(CRYPTO, "Failed to allocate memory for encryptedData.");
    } else {
        QLOG(CRYPTO, "Failed to allocate memory for origData.");
    }
}

void logUpdateError(bool encrypt, ResultCode rv, int round) {
    if (encrypt) {
        QLOG(CRYPTO, "SKF_EncryptUpdate Error, rv=0x%08x, round=%d.", rv, round);
    } else {
        QLOG(CRYPTO, "SKF_DecryptUpdate Error, rv=0x%08x, round=%d.", rv, round);
    }
}

void logFinalError(bool encrypt, ResultCode rv) {
    if (encrypt) {
        QLOG(CRYPTO, "SKF_EncryptFinal Error, rv=0x%08x.", rv);
    } else {
        QLOG(CRYPTO, "SKF_DecryptFinal Error, rv=0x%08x.", rv);
    }
}

// Runs init, one update per part, then final, and gathers the output in one buffer. On success the
// caller owns *out and must free it. Failures after the allocation set *out to null and *outLength
// to 0, while earlier returns leave both untouched. The key handle stays open and remains the
// caller's.
ResultCode runCipher(const CipherDirection &direction, HANDLE key, const BLOCKCIPHERPARAM &param,
                     const BYTE *in, ULONG inLength, BYTE **out, ULONG *outLength,
                     PGROUPTYPE groupType, ULONG groupNum) {
    if (deviceOrLog() == nullptr) return ERR_NO_DEVICE;
    if (!groupNumAccepted(groupType, groupNum)) return SAR_INVALIDPARAMERR;
    // The output length is a 32-bit count.
    if (inLength > UINT32_MAX - CIPHER_SPARE_BYTES) {
        // For example, 4294967264 bytes plus the 32 spare ones would wrap to a capacity of 0.
        logAllocError(direction.encrypt);
        return SAR_INDATALENERR;
    }

    ResultCode rv = direction.init(key, param);
    if (rv != SAR_OK) {
        logInitError(direction.encrypt, rv);
        return rv;
    }
    // With PaddingType 1, 32 bytes of input encrypt to 48, because a full padding block follows
    // whole blocks; the capacity is then 64.
    const ULONG capacity = inLength + CIPHER_SPARE_BYTES;
    OwnedBytes buffer(static_cast<BYTE *>(std::calloc(capacity, 1)), capacity);
    if (buffer.get() == nullptr) {
        logAllocError(direction.encrypt);
        return ERR_ALLOC;
    }

    // Each call is told the room left in the buffer, so a library that
    // checks its output length never sees a stale value.
    ULONG total = 0;
    rv = forEachPart(inLength, groupType, groupNum, [&](ULONG offset, ULONG size, int round) {
        // In: the room left; out: the bytes written. With a capacity of 64 and 32 bytes already
        // stored, the call is told 32.
        ULONG produced = capacity - total;
        ResultCode partRv =
            direction.update(key, skfInput(in, offset), size, buffer.get() + total, &produced);
        // Keeps total at or below capacity. Otherwise the next subtraction would wrap to a huge
        // room and the write position would lie past the buffer.
        if (partRv == SAR_OK && produced > capacity - total) partRv = SAR_BUFFER_TOO_SMALL;
        if (partRv != SAR_OK) {
            logUpdateError(direction.encrypt, partRv, round);
            return partRv;
        }
        // The write position follows the bytes produced, not the input offset, since a cipher may
        // hold back an incomplete block until a later part or the final call.
        total += produced;
        return ResultCode{0};
    });
    if (rv == 0) {
        // Final delivers what the updates held back, including the padding block on encryption. It
        // is skipped after a failed part.
        ULONG produced = capacity - total;
        rv = direction.final(key, buffer.get() + total, &produced);
        if (rv == SAR_OK && produced > capacity - total) rv = SAR_BUFFER_TOO_SMALL;
        if (rv != SAR_OK) {
            logFinalError(direction.encrypt, rv);
        } else {
            total += produced;
        }
    }
    // Partial output is not handed over; the buffer's owner wipes and frees it on return.
    if (rv != 0) {
        *out = nullptr;
        *outLength = 0;
        return rv;
    }
    *outLength = total;
    *out = buffer.release();
    return 0;
}

}  // namespace

// The algorithm is fixed by the key handle, not by this function: sm2ImportKeyPair passes a handle
// set up for SGD_SM1_ECB. The caller frees *out.
ResultCode sm4Encrypt(HANDLE key, const BLOCKCIPHERPARAM &param, const BYTE *in, ULONG inLength,
                      BYTE **out, ULONG *outLength, PGROUPTYPE groupType, ULONG groupNum) {
    static const CipherDirection encryption{SKF_EncryptInit, SKF_EncryptUpdate, SKF_EncryptFinal,
                                            true};
    ResultCode rv =
        runCipher(encryption, key, param, in, inLength, out, outLength, groupType, groupNum);
    if (rv == 0) QLOG(CRYPTO, "SM4 encrypt data with success.");
    return rv;
}

// Note the parameter order: the output pair comes before the input here, the reverse of
// sm4Encrypt. *out holds plaintext, so the caller should wipe it before freeing it.
ResultCode sm4Decrypt(HANDLE key, const BLOCKCIPHERPARAM &param, BYTE **out, ULONG *outLength,
                      const BYTE *in, ULONG inLength, PGROUPTYPE groupType, ULONG groupNum) {
    static const CipherDirection decryption{SKF_DecryptInit, SKF_DecryptUpdate, SKF_DecryptFinal,
                                            false};
    ResultCode rv =
        runCipher(decryption, key, param, in, inLength, out, outLength, groupType, groupNum);
    if (rv == 0) QLOG(CRYPTO, "SM4 decrypt data with success.");
    return rv;
}

// publicKey and signerId serve SM2 signing: with SM3 and a non-empty ID, the key hashes the
// signer's identity value ahead of the message. Without them the result is a plain digest. The
// caller frees *digest.
ResultCode sm3Digest(const BYTE *in, ULONG inLength, BYTE **digest, ULONG *digestLength,
                     PGROUPTYPE groupType, ULONG groupNum, ULONG algId,
                     const ECCPUBLICKEYBLOB *publicKey, const BYTE *signerId, ULONG idLength) {
    DEVHANDLE device = deviceOrLog();
    if (device == nullptr) return ERR_NO_DEVICE;
    if (!groupNumAccepted(groupType, groupNum)) return SAR_INVALIDPARAMERR;
    if (signerId != nullptr) QLOG(CRYPTO, "SM3 digest with pubid.");

    // Declared before init so that each later return closes the hash handle.
    SkfHandle hash;
    ResultCode rv = SKF_DigestInit(device, algId, skfInput(publicKey), skfInput(signerId), idLength,
                                   hash.receive());
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SM3 digest initialization failure, rv=0x%08x.", rv);
        return rv;
    }
    // Ten bytes in 4 parts go in as 3, 3, 3 and 1. The split does not alter the digest, as the
    // handle carries the state from part to part. MULTI with 0 parts skips the input altogether.
    rv = forEachPart(inLength, groupType, groupNum, [&](ULONG offset, ULONG size, int round) {
        ResultCode partRv = SKF_DigestUpdate(hash.get(), skfInput(in, offset), size);
        if (partRv != SAR_OK) {
            QLOG(CRYPTO, "SKF_DigestUpdate error, rv=0x%08x, round=%d.", partRv, round);
        }
        return partRv;
    });
    if (rv != 0) return rv;

    ULONG length = 0;
    // A null buffer asks for the digest size and leaves the hash open for the call that fetches
    // the value.
    rv = SKF_DigestFinal(hash.get(), nullptr, &length);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_DigestFinal error, rv=0x%08x.", rv);
        return rv;
    }
    OwnedBytes buffer(static_cast<BYTE *>(std::malloc(length)), length);
    if (buffer.get() == nullptr) {
        QLOG(CRYPTO, "Failed to allocate memory for hashData.");
        return ERR_ALLOC;
    }
    rv = SKF_DigestFinal(hash.get(), buffer.get(), &length);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_DigestFinal error, rv=0x%08x.", rv);
        *digest = nullptr;
        *digestLength = 0;
        return rv;
    }
    *digestLength = length;
    *digest = buffer.release();
    QLOG(CRYPTO, "Calculate digest with success.");
    return 0;
}

// Has its own splitting rule instead of forEachPart, whose rounded-up parts need not be whole
// blocks: here all parts are equal. The caller frees *mac.
ResultCode sm4Mac(HANDLE key, const std::vector<BYTE> &iv, const BYTE *in, ULONG inLength,
                  BYTE **mac, ULONG *macLength, PGROUPTYPE groupType, ULONG groupNum) {
    if (deviceOrLog() == nullptr) return ERR_NO_DEVICE;

    // Every part must be whole blocks: the key pads nothing for a MAC.
    bool lengthAccepted = inLength % MAC_BLOCK == 0;
    // Defaults for SINGLE: one part holding the whole input. An empty input passes the block test
    // and leads to one update of 0 bytes.
    ULONG partSize = inLength;
    ULONG parts = 1;
    if (groupType != SINGLE) {
        parts = groupNum;
        if (groupNum == 0) {
            // With no parts nothing would be fed, so a non-empty input is refused rather than left
            // out of the MAC.
            lengthAccepted = lengthAccepted && inLength == 0;
            partSize = 0;
        } else {
            // 96 bytes in 3 parts give 32 each and pass; in 4 parts they give 24, which is not a
            // whole number of blocks, and are refused.
            partSize = inLength / groupNum;
            lengthAccepted =
                lengthAccepted && inLength % groupNum == 0 && partSize % MAC_BLOCK == 0;
        }
    }
    if (!lengthAccepted) {
        QLOG(CRYPTO, "The length of the data must be a multiple of groupNum.");
        return ERR_MAC_LENGTH;
    }
    if (iv.empty() || iv.size() > MAC_IV_MAX) {
        QLOG(CRYPTO, "The length of the IV must be no less than 1 and no more than 16.");
        return SAR_INVALIDPARAMERR;
    }

    Zeroed<BLOCKCIPHERPARAM> param;
    std::copy(iv.begin(), iv.end(), param->IV);
    // A shorter IV is accepted with its true length; the rest of the field stays zero, as does
    // PaddingType, because param starts zero-filled.
    param->IVLen = static_cast<ULONG>(iv.size());
    SkfHandle macHandle;
    ResultCode rv = SKF_MacInit(key, param.get(), macHandle.receive());
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SM4Mac initialization failure, rv=0x%08x.", rv);
        return rv;
    }
    for (ULONG i = 0; i < parts; ++i) {
        // The product cannot overflow: parts times partSize never exceeds inLength.
        rv = SKF_MacUpdate(macHandle.get(), skfInput(in, i * partSize), partSize);
        if (rv != SAR_OK) {
            QLOG(CRYPTO, "SKF_MacUpdate error, rv=0x%08x, round=%d.", rv, static_cast<int>(i + 1));
            return rv;
        }
    }

    ULONG length = 0;
    // Size query first, as in sm3Digest; the MAC itself is fetched by the second call.
    rv = SKF_MacFinal(macHandle.get(), nullptr, &length);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_MacFinal error, rv=0x%08x.", rv);
        return rv;
    }
    OwnedBytes buffer(static_cast<BYTE *>(std::malloc(length)), length);
    if (buffer.get() == nullptr) {
        QLOG(CRYPTO, "Failed to allocate memory for hMacData.");
        return ERR_ALLOC;
    }
    rv = SKF_MacFinal(macHandle.get(), buffer.get(), &length);
    if (rv != SAR_OK) {
        QLOG(CRYPTO, "SKF_MacFinal error, rv=0x%08x.", rv);
        *mac = nullptr;
        *macLength = 0;
        return rv;
    }
    *macLength = length;
    *mac = buffer.release();
    QLOG(CRYPTO, "Calculate MAC with success.");
    return 0;
}
