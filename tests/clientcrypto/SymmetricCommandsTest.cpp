// random, sm3digest, sm4mac, sm4encrypt and sm4decrypt against the daemon's key:
// results equal the openssl command line's for the same inputs, up to the
// largest input the client accepts; one byte more is refused before sending.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Client.h"
#include "CryptoCommandsSupport.h"

namespace clientcrypto {
namespace {

using SymmetricCommandsTest = CryptoCommandsTest;

// 32 digits, which give the 16 bytes of an SM4 key. The same text goes to the module with
// --key-hex and to openssl with -K, so both work with identical bytes.
const std::string kKeyHex = "0123456789abcdeffedcba9876543210";
// 32 digits again, for the 16 bytes of one SM4 block.
const std::string kIvHex = "000102030405060708090a0b0c0d0e0f";

TEST_F(SymmetricCommandsTest, RandomPrintsHexOrWritesBytes) {
    Printed printed = run("random -l 20");
    ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
    // regex_match must cover the whole output: 20 bytes give exactly 40 upper-case digits and a
    // newline, with nothing before or after.
    EXPECT_TRUE(std::regex_match(printed.out, std::regex("[0-9A-F]{40}\n"))) << printed.out;

    const std::string out = outputPath("random.bin");
    printed = run("random 33 " + out);  // positional form
    ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
    EXPECT_EQ(printed.out, "");
    // The file holds raw bytes, so 33 requested bytes give a size of 33 and not the 66 of
    // hexadecimal text.
    EXPECT_EQ(readFile(out).size(), 33u);

    // Zero, a negative length and a missing length all fail with nothing on standard output, so a
    // script reading it can't mistake a message for random data.
    for (const char *line : {"random -l 0", "random -l -5", "random"}) {
        printed = run(line);
        EXPECT_NE(printed.result, 0) << line;
        EXPECT_EQ(printed.out, "") << line;
    }
}

TEST_F(SymmetricCommandsTest, Sm3DigestEqualsOpenssl) {
    // 4096 is the largest input accepted; InputLengthsPastTheLimitsAreRefused tries 4097.
    for (size_t length : {size_t{1}, size_t{16}, size_t{4096}}) {
        SCOPED_TRACE(length);
        const std::string in = inputFile("data", randomBytes(length));
        const std::string out = outputPath("digest");
        // The group options must not alter the result: the digest still has to equal the one
        // openssl makes in a single pass.
        Printed printed = run("sm3digest -i " + in + " -o " + out + " -t 1 -c 3");
        ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
        const std::string reference = outputPath("digest.openssl");
        ASSERT_EQ(openssl("dgst -sm3 -binary -out " + reference + " " + in), 0);
        EXPECT_EQ(readFile(out), readFile(reference));
    }
}

// The signer id typed as hexadecimal digits is sent as the bytes they give.
TEST_F(SymmetricCommandsTest, Sm3DigestWithHexSignerId) {
    const std::string pem = outputPath("sign.pem");
    ASSERT_EQ(run("sm2signkey export -p " + pem).result, 0);
    const Bytes message = randomBytes(100);
    const std::string in = inputFile("message", message);
    const std::string out = outputPath("e");
    Printed printed =
        run("sm3digest -i " + in + " -o " + out + " -p " + pem + " -d 31323334 --hex");
    ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
    const std::string reference = outputPath("e.openssl");
    ASSERT_EQ(openssl("dgst -sm3 -binary -sigopt distid:1234 -out " + reference + " " + in), 0);
    // openssl dgst hashes without Z: compare with the Z form computed by OpenSSL's library.
    Printed plain = run("sm3digest -i " + in + " -o " + reference);
    ASSERT_EQ(plain.result, 0);
    // The plain digest of the same file must differ, which shows that -p and -d took effect.
    EXPECT_NE(readFile(out), readFile(reference));
    EXPECT_EQ(readFile(out),
              sm3WithSignerValue(publicBlobOf(daemonSigningPair().get()), "1234", message));
}

// One SM4 run: the mode, with false for ECB, the plaintext length in bytes, and extra group
// options. These are appended straight to a command line, so a non-empty value must begin with a
// space.
struct Sm4Case {
    const char *name;
    bool cbc;
    size_t length;
    const char *groups;
};

TEST_F(SymmetricCommandsTest, Sm4EncryptionEqualsOpensslAndDecrypts) {
    const Sm4Case cases[] = {
        {"ecb-1", false, 1, ""},
        {"ecb-16", false, 16, ""},
        {"ecb-largest", false, 4079, " -t 1 -c 7"},
        {"cbc-1", true, 1, ""},
        {"cbc-16", true, 16, " -t 1 -c 2"},
        {"cbc-largest", true, 4079, ""},
    };
    for (const Sm4Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = randomBytes(c.length);
        const std::string in = inputFile("plain", plain);
        // Encryption and decryption share this text, so both get the same mode and IV. For ECB it
        // stays empty and the command's default mode applies.
        const std::string mode = c.cbc ? " --algid 1 --iv " + kIvHex + " --iv-hex" : "";
        const std::string out = outputPath("cipher");
        Printed encrypted = run("sm4encrypt -i " + in + " -o " + out + " -k " + kKeyHex +
                                " --key-hex" + mode + c.groups);
        ASSERT_EQ(encrypted.result, 0) << encrypted.out << encrypted.err;
        EXPECT_EQ(encrypted.out, "");
        const std::string reference = outputPath("cipher.openssl");
        // openssl enc pads with PKCS#7 unless told otherwise, so equal files prove the padding as
        // well as the cipher. With -K the key is used as given, without a password or salt.
        ASSERT_EQ(
            openssl(std::string("enc -") + (c.cbc ? "sm4-cbc" : "sm4-ecb") + " -K " + kKeyHex +
                    (c.cbc ? " -iv " + kIvHex : "") + " -in " + in + " -out " + reference),
            0);
        EXPECT_EQ(readFile(out), readFile(reference));
        // Padding adds 1 to 16 bytes, so a full last block gains another one: 1 byte gives 16, 16
        // bytes give 32, and 4079 bytes give (254 + 1) * 16 = 4080.
        EXPECT_EQ(readFile(out).size(), (c.length / 16 + 1) * 16);

        const std::string back = outputPath("plain.back");
        // Decrypts openssl's file, not the module's, so a mistake made the same way in both module
        // commands can't cancel itself out.
        Printed decrypted = run("sm4decrypt -i " + reference + " -o " + back + " -k " + kKeyHex +
                                " --key-hex" + mode + c.groups);
        ASSERT_EQ(decrypted.result, 0) << decrypted.out << decrypted.err;
        EXPECT_EQ(readFile(back), plain);
    }
}

// A key typed as text is its characters; the daemon uses the first 16 bytes.
TEST_F(SymmetricCommandsTest, Sm4TextKeyUsesItsFirstSixteenBytes) {
    const std::string in = inputFile("plain", randomBytes(40));
    const std::string out = outputPath("cipher");
    // The key has 26 characters: 16 capitals and then 10 small letters, so the change of case
    // marks where the daemon stops reading. The IV is exactly one block of text.
    ASSERT_EQ(run("sm4encrypt -i " + in + " -o " + out +
                  " -k ABCDEFGHIJKLMNOPqrstuvwxyz --algid 1 --iv abcdefghijklmnop")
                  .result,
              0);
    const std::string reference = outputPath("cipher.openssl");
    // openssl gets the 16 capitals alone. Equal ciphertexts then show that the small letters had
    // no effect.
    ASSERT_EQ(openssl("enc -sm4-cbc -K " +
                      hexOf(Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
                                  'N', 'O', 'P'}) +
                      " -iv " +
                      hexOf(Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                                  'n', 'o', 'p'}) +
                      " -in " + in + " -out " + reference),
              0);
    EXPECT_EQ(readFile(out), readFile(reference));
}

TEST_F(SymmetricCommandsTest, Sm4MacEqualsLastOpensslCbcBlock) {
    // Both lengths are multiples of 16, because openssl refuses a partial block when padding is
    // off.
    for (size_t length : {size_t{16}, size_t{4096}}) {
        SCOPED_TRACE(length);
        const std::string in = inputFile("data", randomBytes(length));
        const std::string out = outputPath("mac");
        Printed printed = run("sm4mac -i " + in + " -o " + out + " -k " + kKeyHex +
                              " --key-hex --iv " + kIvHex + " --iv-hex");
        ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
        EXPECT_EQ(printed.out, "sm4mac success\n");
        const std::string reference = outputPath("cbc.openssl");
        // With padding, openssl would append another block and the last one would no longer be the
        // MAC. Without it, the last block depends on the IV and on all the data.
        ASSERT_EQ(openssl("enc -sm4-cbc -nopad -K " + kKeyHex + " -iv " + kIvHex + " -in " + in +
                          " -out " + reference),
                  0);
        const Bytes cbc = readFile(reference);
        // Stepping back 16 bytes from the end is valid only if at least one block is there.
        ASSERT_GE(cbc.size(), 16u);
        // For the 16-byte input this is the whole openssl file, and for 4096 bytes it is the last
        // of 256 blocks.
        EXPECT_EQ(readFile(out), Bytes(cbc.end() - 16, cbc.end()));
    }
}

// Inputs past what the client can send or take back wrapped are refused before
// anything is sent; no output file appears. (Empty inputs and partial blocks
// go to the daemon: InputRulesTest.)
TEST_F(SymmetricCommandsTest, InputLengthsPastTheLimitsAreRefused) {
    const std::string key = " -k " + kKeyHex + " --key-hex";
    const std::string iv = " --iv " + kIvHex + " --iv-hex";
    const std::string out = outputPath("never-written");
    // The lengths for sm3digest and sm4encrypt are one byte past their limits. The other two use
    // 4112, or 257 * 16, the next whole number of blocks after 4096, so that a partial block can't
    // be the reason for the refusal.
    struct Case {
        std::string command;
        size_t length;
        std::string printed;
    } cases[] = {
        {"sm3digest", 4097,
         "The input file has 4097 bytes, at most 4096 bytes are accepted.\n"
         "Failed to digest data by SM3 algorithm\n"},
        {"sm4encrypt" + key, 4080,
         "The input file has 4080 bytes, at most 4079 bytes are "
         "accepted.\nFailed to encrypt data by SM4 algorithm\n"},
        {"sm4decrypt" + key, 4112,
         "The input file has 4112 bytes, at most 4096 bytes are "
         "accepted.\nFailed to decrypt data by SM4 algorithm\n"},
        {"sm4mac" + key + iv, 4112,
         "The input file has 4112 bytes, at most 4096 bytes are "
         "accepted.\n"},
    };
    for (const Case &c : cases) {
        const std::string in = inputFile("input", randomBytes(c.length));
        const std::string line = c.command + " -i " + in + " -o " + out;
        Printed printed = run(line);
        EXPECT_EQ(printed.result, 1) << line;
        EXPECT_NE(printed.out.find(c.printed), std::string::npos) << line << "\n" << printed.out;
        // No result code from the daemon was printed, in line with a refusal made before sending.
        EXPECT_EQ(printed.out.find("返回值"), std::string::npos) << line;
        // Checked inside the loop because the cases share one output path, so a file that appears
        // is blamed on the right command.
        EXPECT_FALSE(exists(out)) << line;
    }
}

// The cases give valid files and mostly spoil one option at a time. Text lengths sit just past the
// limits, with 33 characters for a key and 17 for an IV, while 34 hexadecimal digits give an IV of
// 17 bytes. The malformed key has 32 characters, so its second one, g, is the cause and not its
// length.
TEST_F(SymmetricCommandsTest, OptionChecksPrintTheirMessages) {
    const std::string in = inputFile("data", randomBytes(32));
    const std::string out = outputPath("never-written");
    const std::string io = " -i " + in + " -o " + out;
    const std::string key = " -k " + kKeyHex + " --key-hex";
    struct Case {
        std::string line;
        std::string printed;
        bool inErr;
    } cases[] = {
        {"sm4mac" + io + " -k " + std::string(33, 'k') + " --iv 1234",
         "key can not be empty, max length is 32 Bytes.\n", false},
        {"sm4mac" + io + key + " --iv " + std::string(17, 'v'),
         "IV is mandatory requirement, max length is 16 Bytes.\n", false},
        {"sm4mac" + io + " -k 0g23456789abcdef0123456789abcdef --key-hex --iv 1",
         "Failed to convert key.\n", true},
        {"sm4mac" + io + key + " --iv 123 --iv-hex", "Failed to convert iv.\n", true},
        {"sm4mac" + io + " -k shortkey --iv 1",
         "key is too short for SM4: at least 16 Bytes are needed, max length is 32 Bytes.\n",
         false},
        {"sm4encrypt" + io + key + " --algid 1",
         "IV is mandatory requirement for SM4_CBC, max length is 16 Bytes.\n", false},
        {"sm4decrypt" + io + key + " --algid 1",
         "IV is mandatory requirement for SM4_CBC, max length is 16 Bytes.\n", false},
        {"sm4encrypt" + io + key + " --algid 1 --iv " + std::string(34, 'a') + " --iv-hex",
         "IV is mandatory requirement for SM4_CBC, max length is 16 Bytes.\n", false},
        {"sm4encrypt" + io + key + " --algid 2",
         "Invalid algId, 0(SM4_ECB) or 1(SM4_CBC) are available.\n", false},
        {"sm4encrypt" + io + key + " -t 2",
         "Invalid groupType, 0(single group) or 1(multiple group) are available.\n", false},
        {"sm4encrypt" + io + key + " -c 0", "Invalid groupCount, must greater than 0.\n", false},
        {"sm3digest" + io + " -d 1234567812345678", "Both --pubkey and --pubid must be provided.",
         true},
        {"sm3digest" + io + " -p " + in + " -d zz --hex", "Failed to convert pubID.\n", true},
    };
    for (const Case &c : cases) {
        Printed printed = run(c.line);
        EXPECT_NE(printed.result, 0) << c.line;
        // Failed conversions and the missing public key are reported on standard error, the range
        // and length checks on standard output. Looking in the right stream keeps that division
        // fixed.
        const std::string &where = c.inErr ? printed.err : printed.out;
        EXPECT_NE(where.find(c.printed), std::string::npos) << c.line << "\n" << where;
        EXPECT_FALSE(exists(out)) << c.line;
    }
}

// ECB ignores the IV entirely, even one that is no hexadecimal text; and
// sm4mac leaves the group checks to the daemon: no MAC comes back and nothing
// is written.
TEST_F(SymmetricCommandsTest, EcbIgnoresIvAndMacGroupsReachTheDaemon) {
    const std::string in = inputFile("data", randomBytes(32));
    const std::string out = outputPath("cipher");
    // The IV text zz would fail to convert if it were read. The test leaves out --algid, so the
    // default ECB mode is in use and encryption must succeed.
    Printed printed = run("sm4encrypt -i " + in + " -o " + out + " -k " + kKeyHex +
                          " --key-hex --iv zz --iv-hex");
    EXPECT_EQ(printed.result, 0) << printed.out << printed.err;
    // 32 bytes are two full blocks, and padding adds a third: (32 / 16 + 1) * 16 = 48.
    EXPECT_EQ(readFile(out).size(), 48u);

    const std::string mac = outputPath("mac");
    printed =
        run("sm4mac -i " + in + " -o " + mac + " -k " + kKeyHex + " --key-hex --iv 1 -t 1 -c 0");
    EXPECT_EQ(printed.result, 1);
    EXPECT_NE(printed.out.find("Failed to generate data mac by SM3 algorithm\n"),
              std::string::npos);
    EXPECT_FALSE(exists(mac));
}

TEST_F(SymmetricCommandsTest, CommandsNeedASession) {
    // Drops the session that the commands look for, so those below must stop at that check.
    ClientCommand::gClient.reset();
    const std::string in = inputFile("data", randomBytes(16));
    // Some lines also carry bad options: the key k is far below 16 bytes and 9 is no SM4 mode. The
    // session message must still be the one printed, so these commands check the session before
    // their option values, unlike sm2enckey export, which checks its flag first.
    for (const std::string &line : std::vector<std::string>{
             "random -l 8", "sm3digest -i " + in + " -o x", "sm4mac -i " + in + " -o x -k k --iv v",
             "sm4encrypt -i " + in + " -o x -k k",
             "sm4decrypt -i " + in + " -o x -k k --algid 9"}) {
        Printed printed = run(line);
        EXPECT_EQ(printed.result, 1) << line;
        // Equality, not a search, so a second message about the key or the mode would fail the
        // test.
        EXPECT_EQ(printed.out, "Invalid operation, use OPEN and LOGIN first\n") << line;
    }
}

}  // namespace
}  // namespace clientcrypto
