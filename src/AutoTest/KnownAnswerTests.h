// Known-answer tests of the key's SM2, SM3 and SM4 engines: built-in inputs
// are processed by the key and compared with built-in results, and fresh
// results are checked by the inverse operation. Each answers 0 or non-zero.
#pragma once

#include "skf/skf.h"
#include "util/ResultCode.h"

// KeyCheckType: 1 signing, 2 encryption, 3 both (signing first).
enum KeyCheckType : int {
    KEY_CHECK_SIGN = 1,
    KEY_CHECK_ENCRYPT = 2,
    KEY_CHECK_BOTH = 3,
};

ResultCode checkSM2(const int &keyCheckType);
ResultCode testSM2SignVerify(const ECCPRIVATEKEYBLOB &privateKey, const ECCPUBLICKEYBLOB &publicKey,
                             const BYTE *message, int length);
ResultCode testSM2EncryptDecrypt(const ECCPRIVATEKEYBLOB &privateKey,
                                 const ECCPUBLICKEYBLOB &publicKey, const BYTE *message,
                                 int length);

ResultCode checkSM3();
ResultCode testSM3Digest();

ResultCode checkSM4();
ResultCode testSM4Mac();
ResultCode testsm4Encrypt();
ResultCode testsm4Decrypt();
ResultCode testSM4EncryptSingle();
ResultCode testSM4EncryptMulti();
ResultCode testSM4DecryptSingle();
ResultCode testSM4DecryptMulti();
ResultCode testSM4CBC();
