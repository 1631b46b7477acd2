// Broken key, signature and ciphertext files: each is refused with a clear
// line and a non-zero result, and the conversion that read it writes nothing.
#include <filesystem>

#include "ClientFiles.h"
#include "Sm2Files.h"
#include "TokenFixture.h"

using namespace ClientCommand;
using namespace clienttest;
namespace fs = std::filesystem;

namespace {

// Feeds damaged or wrong-kind files to the client's readers and checks the result, the printed
// text and the folder afterwards. A table row names a reader and the input's content; the
// parameterised test puts that content at one path, and convert reads it and would write it back
// to a second path. A second file would therefore mean that the write was reached despite bad
// input. Many rows are cut or bent from two valid DER strings, and the last test converts those
// two undamaged as a control.
enum class Reader { PublicKey, Cipher, Signature };

// Read the input, and only when that succeeds write it back out.
int convert(Reader reader, const std::string &in, const std::string &out) {
    switch (reader) {
    // The braces give each case's locals their own scope; without them a later case label would
    // jump past an initialised object, which C++ rejects.
    case Reader::PublicKey: {
        Sm2Key key;
        if (readPublicKeyFile(in, key) != 0) return -1;
        return writePublicKeyFile(out, key.get());
    }
    case Reader::Cipher: {
        Sm2CiphertextValue cipher;
        if (readSm2CipherFile(in, cipher) != 0) return -1;
        return writeSm2CipherFile(out, cipher);
    }
    case Reader::Signature: {
        std::string der;
        Sm2SignatureValue signature;
        // The decoder takes bytes, not a path, so the file is read first; the short circuit keeps
        // a failed read from reaching the decoder.
        if (readFileToString(in, der) != 0 || !decodeSm2Signature(der, signature)) return -1;
        return writeStringToFile(out, encodeSm2Signature(signature));
    }
    }
    return -1;
}

// Two digits make one byte, so "306d" becomes 0x30 0x6d. An odd last digit is dropped, and stoi
// throws on a pair that starts with no hex digit.
std::string hex(const std::string &digits) {
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A valid ciphertext and signature to cut and bend.
const std::string kCipher = hex("306d"
                                "0220" + std::string(64, '1') +
                                "0220" + std::string(64, '2') +
                                "0420" + std::string(64, '3') + "0405" + "0102030405");
// The length 0x44 is 68: two INTEGERs of 2 + 32 bytes. In kCipher 0x6d is 109: three 34-byte
// elements and a 7-byte one. Their first bytes, 0x11 to 0x55, have the high bit clear, so no 0x00
// padding is needed.
const std::string kSignature = hex("3044"
                                   "0220" + std::string(64, '4') + "0220" + std::string(64, '5'));

// Works on a copy, so the shared samples stay intact, and keeps the size, so the encoded lengths
// still fit. The index must lie inside the string.
std::string replaceAt(std::string s, size_t at, char byte) {
    s[at] = byte;
    return s;
}

// One row of the table. A content starting with @ is a marker that the test turns into a key or a
// directory; other content is written to the input file as it is, zero bytes included.
struct BadInput {
    const char *name;
    Reader reader;
    std::string content;  // "@p256", "@rsa": a key made by the openssl tool; "@dir": a directory
    // Text that must occur somewhere in the captured output. An empty string is found in any
    // output, so such a row checks just the result and the folder.
    const char *printed;
};

// GoogleTest finds this through the argument's type and shows the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const BadInput &c, std::ostream *os) { *os << c.name; }

class MalformedInputTest : public TokenRootTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(MalformedInputTest, RefusedAndNothingWritten) {
    const BadInput &c = GetParam();
    std::string in = path("input");
    // A well-formed EC key on another curve: it has to be refused for its curve, not for its
    // syntax. The pipe keeps the private key out of the folder, which the file count below relies
    // on.
    if (c.content == "@p256") {
        ASSERT_EQ(run(openssl() + " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | " +
                      openssl() + " pkey -pubout -out " + in),
                  0);
    } else if (c.content == "@rsa") {
        ASSERT_EQ(run(openssl() + " genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 | " +
                      openssl() + " pkey -pubout -out " + in),
                  0);
    } else if (c.content == "@dir") {
        fs::create_directory(in);
    } else {
        writeAll(in, c.content);
    }
    std::string out = path("output");
    // Capturing starts after the input is prepared and ends before the first check, so the text
    // belongs to convert alone.
    testing::internal::CaptureStdout();
    int rc = convert(c.reader, in, out);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(rc, 0);
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_FALSE(fs::exists(out));
    // The input is the one entry expected, as a file or as a directory; the iterator does not
    // descend.
    size_t files = std::distance(fs::directory_iterator(root), fs::directory_iterator());
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";
}

const char *kBadKey = "Failed to read public key file";
const char *kBadCipher = "Failed to read SM2 cipher structure";
const std::string kPemHead = "-----BEGIN PUBLIC KEY-----\n";
const std::string kPemTail = "-----END PUBLIC KEY-----\n";

// Cipher offsets: X's tag at 2, Y's at 36, the hash length at 71. CipherNegativeX fills X with
// 0xff, a negative INTEGER without a leading 0x00, and resumes at 36. CipherShortHash sets the
// hash length to 31 and the outer one to 108, which leaves the last 0x33 of the hash where the
// next tag belongs. SignatureWideInteger declares 0x22, a 34-byte r. KeyGarbage passes its size,
// 11, because its first byte is zero and would end a C string.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedInputTest,
    ::testing::Values(
        BadInput{"KeyEmpty", Reader::PublicKey, "", kBadKey},
        BadInput{"KeyGarbage", Reader::PublicKey, std::string("\x00\xff\x13\x37garbage", 11),
                 kBadKey},
        BadInput{"KeyNotBase64", Reader::PublicKey, kPemHead + "!!!!****\n" + kPemTail, kBadKey},
        BadInput{"KeyTruncated", Reader::PublicKey,
                 kPemHead + "MFkwEwYHKoZIzj0CAQYIKoEcz1UBgi0DQgAE\n", kBadKey},
        BadInput{"KeyHugeFile", Reader::PublicKey, kPemHead + std::string(70000, 'A') + kPemTail,
                 kBadKey},
        BadInput{"KeyP256", Reader::PublicKey, "@p256", kBadKey},
        BadInput{"KeyRsa", Reader::PublicKey, "@rsa", kBadKey},
        BadInput{"KeyMissing", Reader::PublicKey, "@dir",
                 "Failed to open public key file, errno:Is a directory"},
        BadInput{"CipherEmpty", Reader::Cipher, "", "Failed to read SM2 cipher file"},
        BadInput{"CipherGarbage", Reader::Cipher, "\x13\x37 binary garbage \xff", kBadCipher},
        BadInput{"CipherTruncated", Reader::Cipher, kCipher.substr(0, kCipher.size() - 1),
                 kBadCipher},
        BadInput{"CipherWrongOuterTag", Reader::Cipher, replaceAt(kCipher, 0, 0x31), kBadCipher},
        BadInput{"CipherWrongInnerTag", Reader::Cipher, replaceAt(kCipher, 2, 0x04), kBadCipher},
        BadInput{"CipherHugeLength", Reader::Cipher, hex("3084ffffffff") + kCipher.substr(2),
                 kBadCipher},
        BadInput{"CipherIndefiniteLength", Reader::Cipher, hex("3080") + kCipher.substr(2),
                 kBadCipher},
        BadInput{"CipherShortHash", Reader::Cipher, replaceAt(replaceAt(kCipher, 1, 0x6c), 71, 0x1f),
                 kBadCipher},
        BadInput{"CipherNegativeX", Reader::Cipher,
                 hex("306d0220" + std::string(64, 'f')) + kCipher.substr(36), kBadCipher},
        BadInput{"CipherMissing", Reader::Cipher, "@dir", "Failed to open SM2 cipher file"},
        BadInput{"SignatureEmpty", Reader::Signature, "", ""},
        BadInput{"SignatureTruncated", Reader::Signature, kSignature.substr(0, 60), ""},
        BadInput{"SignatureTrailingByte", Reader::Signature, kSignature + "x", ""},
        BadInput{"SignatureWrongTag", Reader::Signature, replaceAt(kSignature, 2, 0x03), ""},
        BadInput{"SignatureHugeLength", Reader::Signature, hex("308fffffffffffffff") + kSignature,
                 ""},
        BadInput{"SignatureWideInteger", Reader::Signature,
                 hex("3046022201" + std::string(66, '4') + "0220" + std::string(64, '5')), ""},
        BadInput{"SignatureGarbage", Reader::Signature, std::string(5000, '\xA5'), ""}),
    [](const ::testing::TestParamInfo<BadInput> &row) { return row.param.name; });

// The valid samples above do pass, so the table's refusals come from the damage.
TEST_F(TokenRootTest, UndamagedSamplesConvert) {
    // Filler after the 111-byte ciphertext must be ignored and must not come back in the output.
    // Signatures are stricter: the SignatureTrailingByte row has one extra byte refused.
    writeAll(path("c"), kCipher + std::string(5000 - kCipher.size(), 'x'));
    EXPECT_EQ(convert(Reader::Cipher, path("c"), path("c.out")), 0);
    EXPECT_EQ(readAll(path("c.out")), kCipher);
    writeAll(path("s"), kSignature);
    EXPECT_EQ(convert(Reader::Signature, path("s"), path("s.out")), 0);
    EXPECT_EQ(readAll(path("s.out")), kSignature);
}

}  // namespace
