// The daemon's thin layer over its own USB key: random numbers, SM2, session
// keys, and the SM4 / SM3 / MAC primitives that can feed the key in parts.
//
// Every operation borrows the handles of `deviceHandles`, checks the ones it
// needs, logs its outcome and answers the SKF result code unchanged (or one of
// the module codes below). Outputs marked "allocated" are made with malloc or
// calloc and released by the caller with free().
#pragma once

#include <cstdint>
#include <vector>

#include "skf/skf.h"
#include "util/ResultCode.h"

// How an SM4, SM3 or MAC input is fed to the key. Carried as a 32-bit value:
// only 0 means SINGLE, every other value is taken as MULTI.
enum PGROUPTYPE : uint32_t {
    SINGLE = 0,  // the whole input in one update
    MULTI = 1,   // the input split into `groupNum` updates
};

// The largest group number accepted by sm4Encrypt, sm4Decrypt and sm3Digest.
// The group number reaches us from clients; without a bound one request could
// keep a worker busy for hours with billions of empty updates.
constexpr uint32_t MAX_GROUP_NUM = 65536;

// ---------------------------------------------------------------------------
// Random numbers

// n bytes from the key's generator into out (caller-provided, n bytes).
ResultCode genRandom(ULONG length, BYTE *out);

// As genRandom, but requests of 32 bytes or more are drawn through the
// random-number quality test, and out is written only when they pass.
ResultCode genValidRandom(ULONG length, BYTE *out);

// The quality-tested draw behind genValidRandom: fills `buffer` with `length`
// bytes that passed the statistical test, or answers the test's failure code.
using RandomQualityCheck = ResultCode (*)(ULONG length, BYTE *buffer);

// Replaces the tested draw (nullptr restores the built-in one); answers the
// previous one. Meant for the random-number test module and for tests.
RandomQualityCheck setRandomQualityCheck(RandomQualityCheck check);

// ---------------------------------------------------------------------------
// SM2 on the key's containers. `role` 0 (administrator) selects the
// administrator container, every other value the user container.

ResultCode sm2SignData(ULONG role, const BYTE *data, ULONG length, ECCSIGNATUREBLOB *signature);
ResultCode sm2VerifyData(ULONG role, const BYTE *data, ULONG length,
                         const ECCSIGNATUREBLOB *signature);
// Encrypts to the user container's encryption key; `cipher` must have room for
// 164 + length bytes.
ResultCode sm2EncryptData(const BYTE *data, ULONG length, ECCCIPHERBLOB *cipher);
// Decrypts with the user container's encryption key; *outLength in/out.
ResultCode sm2DecryptData(const ECCCIPHERBLOB *cipher, BYTE *out, ULONG *outLength);
// signFlag 1: the signing public key, 0: the encryption public key (allocated).
ResultCode exportPublicKey(ULONG role, BOOL signFlag, BYTE **out, ULONG *length);

// Imports a software-visible pair as the container's encryption pair,
// enveloped under the container's signing key.
ResultCode sm2ImportKeyPair(ULONG role, const ECCPRIVATEKEYBLOB *privateKey,
                            const ECCPUBLICKEYBLOB *publicKey);

// ---------------------------------------------------------------------------
// SM2 with keys held outside the key (computed by the key's engine).

ResultCode genExtEccKeyPair(ULONG bitLength, ECCPRIVATEKEYBLOB *privateKey,
                            ECCPUBLICKEYBLOB *publicKey);
ResultCode sm2ExtSignData(const ECCPRIVATEKEYBLOB *key, const BYTE *data, ULONG length,
                          ECCSIGNATUREBLOB *signature);
ResultCode sm2ExtVerifyData(const ECCPUBLICKEYBLOB *key, const BYTE *data, ULONG length,
                            const ECCSIGNATUREBLOB *signature);
ResultCode sm2ExtEncryptData(const ECCPUBLICKEYBLOB *key, const BYTE *data, ULONG length,
                             ECCCIPHERBLOB *cipher);
// The plaintext is allocated into *out.
ResultCode sm2ExtDecryptData(const ECCPRIVATEKEYBLOB *key, BYTE **out, ULONG *length,
                             const ECCCIPHERBLOB *cipher);

// ---------------------------------------------------------------------------
// Session keys. The key handle belongs to the caller, who closes it with
// SKF_CloseHandle.

ResultCode exportSessionKey(ULONG role, ULONG algId, const ECCPUBLICKEYBLOB *peerKey,
                            ECCCIPHERBLOB *cipher, HANDLE *keyHandle);
ResultCode importSessionKey(ULONG role, ULONG algId, const BYTE *wrapped, ULONG wrappedLength,
                            HANDLE *keyHandle);

// ---------------------------------------------------------------------------
// Block cipher, hash and MAC. The key handle is the caller's and is never
// closed here; the parameter block is handed to the key as the caller set it.

ResultCode sm4Encrypt(HANDLE key, const BLOCKCIPHERPARAM &param, const BYTE *in, ULONG inLength,
                      BYTE **out, ULONG *outLength, PGROUPTYPE groupType, ULONG groupNum);
ResultCode sm4Decrypt(HANDLE key, const BLOCKCIPHERPARAM &param, BYTE **out, ULONG *outLength,
                      const BYTE *in, ULONG inLength, PGROUPTYPE groupType, ULONG groupNum);
// With a public key and a signer id the digest is prefixed with the signer
// value Z. algId is the SKF hash identifier (SGD_SM3).
ResultCode sm3Digest(const BYTE *in, ULONG inLength, BYTE **digest, ULONG *digestLength,
                     PGROUPTYPE groupType, ULONG groupNum, ULONG algId,
                     const ECCPUBLICKEYBLOB *publicKey, const BYTE *signerId, ULONG idLength);
// SM4 CBC-MAC; the data length must be a multiple of 16 (per part for MULTI),
// the initial value 1 to 16 bytes.
ResultCode sm4Mac(HANDLE key, const std::vector<BYTE> &iv, const BYTE *in, ULONG inLength,
                  BYTE **mac, ULONG *macLength, PGROUPTYPE groupType, ULONG groupNum);
