// How the file commands read what they are given: an empty input file and
// data that is not whole SM4 blocks go to the daemon, whose answer the console
// prints; hexadecimal keys, IVs and signer ids are two digits per byte, and any
// other text is refused before anything is sent.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "CryptoCommandsSupport.h"

namespace clientcrypto {
namespace {

using InputRulesTest = CryptoCommandsTest;

const std::string kKeyHex = "0123456789abcdeffedcba9876543210";
const std::string kIvHex = "000102030405060708090a0b0c0d0e0f";
const std::string kKey = " -k " + kKeyHex + " --key-hex";
const std::string kIv = " --iv " + kIvHex + " --iv-hex";
const std::string kBadParam = "返回值: 0x00001001\n";

struct Row {
    std::string line;        // "IN" and "OUT" stand for the input and output paths
    std::string stdoutText;  // the whole of standard output, or a regular expression
    bool pattern = false;
};

class FileRows : public InputRulesTest {
  protected:
    void check(const Row &row, const std::string &in) {
        const std::string out = outputPath("never-written");
        std::string line = std::regex_replace(row.line, std::regex("IN"), in);
        line = std::regex_replace(line, std::regex("OUT"), out);
        const Printed printed = run(line);
        EXPECT_EQ(printed.result, 1) << line;
        if (row.pattern) {
            EXPECT_TRUE(std::regex_match(printed.out, std::regex(row.stdoutText))) << line << "\n"
                                                                                   << printed.out;
        } else {
            EXPECT_EQ(printed.out, row.stdoutText) << line;
        }
        EXPECT_FALSE(exists(out)) << line;
    }
};

// Each file command's client sends an empty file as it sends any other; the
// daemon refuses empty data with its bad-parameter code.
TEST_F(FileRows, EmptyInputGetsTheDaemonsAnswer) {
    const std::string empty = inputFile("empty", {});
    const std::string signature = outputPath("any.sig");
    ASSERT_EQ(run("sm2sign -i " + inputFile("digest", randomBytes(32)) + " -s " + signature).result,
              0);
    const std::vector<Row> rows = {
        {"sm2sign -i IN -s OUT", kBadParam + "Failed to generate signature by usbkey sign key\n"},
        {"sm2verify -i IN -s " + signature,
         kBadParam + "Failed to verify signature by usbkey sign key\n"},
        {"sm2encrypt -i IN -o OUT", kBadParam + "Failed to encrypt data by SM2 algorithm\n"},
        {"sm3digest -i IN -o OUT", kBadParam + "Failed to digest data by SM3 algorithm\n"},
        {"sm4mac -i IN -o OUT" + kKey + kIv,
         kBadParam + "Failed to generate data mac by SM3 algorithm\n"},
        {"sm4encrypt -i IN -o OUT" + kKey, kBadParam + "Failed to encrypt data by SM4 algorithm\n"},
        {"sm4decrypt -i IN -o OUT" + kKey, kBadParam + "Failed to decrypt data by SM4 algorithm\n"},
    };
    for (const Row &row : rows) check(row, empty);
    // sm2verify names the code's reason on standard error as well.
    EXPECT_NE(run("sm2verify -i " + empty + " -s " + signature).err.find("Sm2SignData failure : "),
              std::string::npos);
}

// Data that is not whole blocks: the MAC's length rule and the decryption's
// padding check are the daemon's.
TEST_F(FileRows, PartialBlocksGetTheDaemonsAnswer) {
    const std::string twenty = inputFile("twenty", randomBytes(20));
    check({"sm4mac -i IN -o OUT" + kKey + kIv,
           "返回值: 0x00000011\nFailed to generate data mac by SM3 algorithm\n"},
          twenty);
    const std::string seventeen = inputFile("seventeen", randomBytes(17));
    check({"sm4decrypt -i IN -o OUT" + kKey,
           "返回值: 0x[0-9A-F]{8}\nFailed to decrypt data by SM4 algorithm\n", true},
          seventeen);
    check({"sm4decrypt -i IN -o OUT" + kKey + " --algid 1" + kIv,
           "返回值: 0x[0-9A-F]{8}\nFailed to decrypt data by SM4 algorithm\n", true},
          seventeen);
}

// One decoder for every hexadecimal option: text that is not two hexadecimal
// digits per byte is refused with the decoder's line and the option's own.
TEST_F(InputRulesTest, HexOptionsTakeTwoDigitsPerByte) {
    const std::string in = inputFile("data", randomBytes(32));
    const std::string pem = outputPath("sign.pem");
    ASSERT_EQ(run("sm2signkey export -p " + pem).result, 0);
    const std::string out = outputPath("never-written");
    const std::string io = " -i " + in + " -o " + out;
    const std::string decoderLine =
        "Invalid hexadecimal text: two hexadecimal digits are needed for each byte.\n";
    struct Case {
        std::string option;  // the command with "@HEX@" for the hexadecimal text (in the
                             // "--name=@HEX@" form, so that a leading "-" stays a value;
                             // the temp folder's random name may hold any letter)
        std::string refusal;
    } options[] = {
        {"sm4mac" + io + " --key=@HEX@ --key-hex" + kIv, "Failed to convert key.\n"},
        {"sm4mac" + io + kKey + " --iv=@HEX@ --iv-hex", "Failed to convert iv.\n"},
        {"sm4encrypt" + io + " --key=@HEX@ --key-hex", "Failed to convert key.\n"},
        {"sm4decrypt" + io + kKey + " --algid 1 --iv=@HEX@ --iv-hex", "Failed to convert iv.\n"},
        {"sm3digest" + io + " -p " + pem + " --pubid=@HEX@ --hex", "Failed to convert pubID.\n"},
    };
    // Each text the old lenient decoder read as some other bytes.
    for (const std::string text : {"0123456789abcdeffedcba987654321",   // odd: 0x01 last
                                   "0123456789abcdeffedcba98765432z1",  // "z1"
                                   "0123456789abcdeffedcba98765432 1",  // " 1"
                                   "-123456789abcdeffedcba9876543210",  // "-1"
                                   "0x23456789abcdeffedcba9876543210",  // "0x"
                                   "zz"}) {
        for (const Case &c : options) {
            const std::string line =
                std::regex_replace(c.option, std::regex("@HEX@"), "\"" + text + "\"");
            const Printed printed = run(line);
            EXPECT_EQ(printed.result, 1) << line;
            EXPECT_EQ(printed.err, decoderLine + c.refusal) << line;
            EXPECT_EQ(printed.out, "") << line;
            EXPECT_FALSE(exists(out)) << line;
        }
    }
    // Upper- and lower-case digits both decode.
    const Printed upper = run("sm4encrypt" + io + " -k 0123456789ABCDEFfedcba9876543210 --key-hex");
    EXPECT_EQ(upper.result, 0) << upper.out << upper.err;
}

}  // namespace
}  // namespace clientcrypto
