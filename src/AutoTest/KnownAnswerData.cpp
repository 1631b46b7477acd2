/*
 * Supplies the fixed inputs and expected outputs that the known-answer tests compare against. The
 * tables are written as hex or plain text, turned into bytes by the helpers and, for SM2, placed
 * into the SKF blob layouts. Each accessor builds its value in a function-local static on the
 * first call and returns a const reference, which stays valid until the program exits.
 */
#include "AutoTest/KnownAnswerData.h"

#include <cstring>
#include <string>

namespace kat {

namespace {

// A character that is not a hex digit counts as 0 without any error, so a typo in a table shows up
// only as a wrong value.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

Bytes text(const std::string &value) { return Bytes(value.begin(), value.end()); }

Bytes repeat(const Bytes &block, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), block.begin(), block.end());
    return out;
}

Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Writes the value to the end of the field and leaves the front as it was, so the blob has to be
// zeroed first. A 32-byte value goes to offset 64 - 32 = 32. It must not be longer than 64 bytes,
// or the copy would start before the field.
void putRightAligned(BYTE (&field)[64], const char *hex) {
    Bytes value = fromHex(hex);
    std::memcpy(field + sizeof field - value.size(), value.data(), value.size());
}

const char *const SM2_D = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
const char *const SM2_X = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
const char *const SM2_Y = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";

}  // namespace

// Takes two digits per byte: "F0" gives 15 << 4 | 0 = 240. An odd last digit is dropped, so "F0B"
// also gives one byte.
Bytes fromHex(const char *hex) {
    Bytes out;
    size_t length = std::strlen(hex);
    for (size_t i = 0; i + 1 < length; i += 2) {
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

const Sm3Vector &sm3Vector() {
    static const Sm3Vector vector = {
        text("QELM-KAT"),
        fromHex("A8D22236F31272BFD4B0ABA762D3DA3F884429A12AD7D02CDE66CBEAE1531DAD")};
    return vector;
}

const Bytes &sm4Key() {
    static const Bytes key = fromHex("0123456789ABCDEFFEDCBA9876543210");
    return key;
}

const Bytes &sm4Plaintext() {
    static const Bytes plain = repeat(sm4Key(), 4);
    return plain;
}

// ECB encrypts each block on its own, so equal plain blocks give equal cipher blocks. The 64 bytes
// already fill four blocks, so PKCS#7 adds a whole one of sixteen 0x10 bytes, the fifth here.
const Bytes &sm4EcbCipher() {
    static const Bytes cipher =
        concat(repeat(fromHex("681EDF34D206965E86B3E94F536E4246"), 4),
               fromHex("002A8A4EFA863CCAD024AC0300BB40D2"));
    return cipher;
}

const Bytes &sm4CbcIv() {
    static const Bytes iv = fromHex("000102030405060708090A0B0C0D0E0F");
    return iv;
}

const Bytes &sm4CbcCipher() {
    static const Bytes cipher = fromHex(
        "A9A268883A336315BAC0C9C9FF350AB1B236A4A85616D4AABF0A83555C7D4115"
        "B58F157F29A019D5508383271376F1736EECE9CAC9B91EDDB60C3EA293CF8F5B"
        "C7E379DDDDA9AB5109C3B61B0DBAC267");
    return cipher;
}

const Bytes &macKey() {
    static const Bytes key = text("1234567890123456");
    return key;
}

const Bytes &macMessage() {
    static const Bytes message = text("abcdefghijklmnopqrstuvwxyz012345");
    return message;
}

const Bytes &macValue() {
    static const Bytes mac = fromHex("CF63C61491EE861370601F68D5E854A5");
    return mac;
}

const ECCPRIVATEKEYBLOB &sm2PrivateKey() {
    static const ECCPRIVATEKEYBLOB key = [] {
        ECCPRIVATEKEYBLOB blob{};
        blob.BitLen = 256;
        putRightAligned(blob.PrivateKey, SM2_D);
        return blob;
    }();
    return key;
}

const ECCPUBLICKEYBLOB &sm2PublicKey() {
    static const ECCPUBLICKEYBLOB key = [] {
        ECCPUBLICKEYBLOB blob{};
        blob.BitLen = 256;
        putRightAligned(blob.XCoordinate, SM2_X);
        putRightAligned(blob.YCoordinate, SM2_Y);
        return blob;
    }();
    return key;
}

const Bytes &sm2SignMessage() {
    static const Bytes e =
        fromHex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
    return e;
}

const ECCSIGNATUREBLOB &sm2PresetSignature() {
    static const ECCSIGNATUREBLOB signature = [] {
        ECCSIGNATUREBLOB blob{};
        putRightAligned(blob.r, "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
        putRightAligned(blob.s, "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
        return blob;
    }();
    return signature;
}

// One byte more than two 32-byte SM3 outputs, so deriving the SM2 key stream takes a third round.
const Bytes &sm2EncryptMessage() {
    static const Bytes message =
        text("encryption standard encryption standard encryption standard known");
    return message;
}

const Bytes &sm2PresetCipherImage() {
    static const Bytes image = [] {
        // 164 is the head: two 64-byte coordinates, the 32-byte hash and the 4-byte length. With
        // 65 cipher bytes the image ends up 229 bytes long.
        Bytes out(164, 0);
        Bytes x = fromHex("E85CB9BD88ABB08095D2F8614BD4C21FA699BD3E42F0904265F105700DB65D93");
        Bytes y = fromHex("4542D0E25F05D5ADACD4E86DE2090A0EB8E024922809AA89761C5CF4D69A5AB3");
        Bytes hash = fromHex("D881B80D85A0FA0604F09BC10121439B055B0976BA4762EA2A1950DEADDD56C7");
        Bytes cipher = fromHex(
            "E2CB160D09F486EEC3C140A366E49E4071F1CBD08D65E1F507941566234F68D0"
            "9BACCA01BD69D22AC36267813FA7FC49576092BE967BFC27E0CE1D90291D3037"
            "9E");
        // blob points into out, so the writes through it must come before the insert below, which
        // can move the buffer.
        auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(out.data());
        std::memcpy(blob->XCoordinate + 32, x.data(), 32);
        std::memcpy(blob->YCoordinate + 32, y.data(), 32);
        std::memcpy(blob->HASH, hash.data(), 32);
        blob->CipherLen = static_cast<ULONG>(cipher.size());
        out.resize(164);
        out.insert(out.end(), cipher.begin(), cipher.end());
        return out;
    }();
    return image;
}

}  // namespace kat
