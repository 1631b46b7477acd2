// The collector command against the daemon's services: every group it wrote
// is recomputed with OpenSSL.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "CollectorFiles.h"
#include "Client.h"
#include "CollectorFixture.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"

namespace clientcollector {
namespace {

// These labels are compared byte for byte with the ones in the written text, without the "= " that
// follows them there.
const std::string PUB = "公钥";
const std::string PRIV = "私钥";
const std::string LEN = "明文长度";
const std::string CIPHER = "密文";
const std::string PLAIN = "明文";
// The value under this label goes to the verifier as the digest itself and is not hashed again.
const std::string SIGNED = "签名数据e";
const std::string SIGNATURE = "签名结果";
const std::string ID = "签名者ID";
const std::string MSG_LEN = "消息长度";
const std::string MSG = "消息";
const std::string DIGEST = "杂凑值";
const std::string KEY = "密钥";
const std::string IV = "IV";
const std::string MAC = "NAC值";

using Verify = std::function<void(const Group &)>;

// The written public key is X followed by Y without a leading 04, so 0 selects bytes 0 to 31 and 1
// selects bytes 32 to 63.
Bytes half(const Bytes &point, int which) {
    return Bytes(point.begin() + 32 * which, point.begin() + 32 * (which + 1));
}

Pkey pairOf(const Group &group) {
    const Bytes pub = valueOf(group, PUB);
    return sm2KeyPair(half(pub, 0), half(pub, 1), valueOf(group, PRIV));
}

// The blob's coordinate fields are 64 bytes wide and hold a 256-bit number at their right end,
// hence the offset of 32; the zeroed blob supplies the leading half.
ECCPUBLICKEYBLOB publicBlob(const Group &group) {
    const Bytes pub = valueOf(group, PUB);
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    std::memcpy(blob.XCoordinate + 32, pub.data(), 32);
    std::memcpy(blob.YCoordinate + 32, pub.data() + 32, 32);
    return blob;
}

// The private key is multiplied out again and compared with the written public key. The 04 is
// added first because the computed point carries it and the file does not.
void keyPairMatches(const Group &group) {
    Bytes point{0x04};
    const Bytes pub = valueOf(group, PUB);
    point.insert(point.end(), pub.begin(), pub.end());
    EXPECT_EQ(toHex(sm2PublicPoint(valueOf(group, PRIV))), toHex(point));
}

// C1 (X, Y), C3, C2 back into the key library's blob, then OpenSSL decrypts it.
void sm2CipherDecrypts(const Group &group) {
    keyPairMatches(group);
    const Bytes cipher = valueOf(group, CIPHER);
    const Bytes plain = valueOf(group, PLAIN);
    // X, Y and the hash take 96 bytes and the cipher is as long as the plaintext, so 48 bytes of
    // plaintext give 144. The copies below rely on this length.
    ASSERT_EQ(cipher.size(), 96 + plain.size());
    // The cipher lies behind the fixed part of the blob, so the area grows with the plaintext.
    std::vector<uint8_t> area(sizeof(ECCCIPHERBLOB) + plain.size(), 0);
    auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(area.data());
    std::memcpy(blob->XCoordinate + 32, cipher.data(), 32);
    std::memcpy(blob->YCoordinate + 32, cipher.data() + 32, 32);
    std::memcpy(blob->HASH, cipher.data() + 64, 32);
    blob->CipherLen = static_cast<ULONG>(plain.size());
    std::memcpy(blob->Cipher, cipher.data() + 96, plain.size());
    Pkey key = pairOf(group);
    // The group holds both texts, so this one check serves the encrypt and the decrypt command
    // alike.
    EXPECT_EQ(toHex(opensslDecrypt(key.get(), cipherToDer(*blob))), toHex(plain));
}

void sm2SignatureVerifies(const Group &group) {
    keyPairMatches(group);
    const Bytes signature = valueOf(group, SIGNATURE);
    // The signature is r followed by s, 32 bytes each; a shorter value would make the copies below
    // read past its end.
    ASSERT_EQ(signature.size(), 64u);
    ECCSIGNATUREBLOB blob{};
    std::memcpy(blob.r + 32, signature.data(), 32);
    std::memcpy(blob.s + 32, signature.data() + 32, 32);
    // Only the written public key is used, so the signature is checked the way a receiver would
    // check it.
    Pkey key = publicKeyFromBlob(publicBlob(group));
    EXPECT_TRUE(opensslVerifyDigest(key.get(), valueOf(group, SIGNED), signatureToDer(blob)));
}

void sm3DigestMatches(const Group &group) {
    EXPECT_EQ(toHex(valueOf(group, DIGEST)), toHex(sm3(valueOf(group, MSG))));
}

void sm3DigestWithIdMatches(const Group &group) {
    keyPairMatches(group);
    const Bytes id = valueOf(group, ID);
    ASSERT_EQ(id.size(), 16u);
    // The digest depends on the public key and the signer's ID as well as on the message, so all
    // three are taken from the group itself.
    EXPECT_EQ(toHex(valueOf(group, DIGEST)),
              toHex(sm3WithSignerValue(publicBlob(group), std::string(id.begin(), id.end()),
                                       valueOf(group, MSG))));
}

void sm4MacMatches(const Group &group) {
    // The MAC is recomputed from the key, IV and plaintext written in the group, so a wrong value
    // in any of them shows up as a mismatch.
    EXPECT_EQ(toHex(valueOf(group, MAC)),
              toHex(cbcMacReference(valueOf(group, KEY), valueOf(group, IV), valueOf(group, PLAIN))));
}

// Returns a check for one mode. The plaintext is enciphered again and compared even in the decrypt
// cases, since the group holds both texts.
Verify sm4CipherMatches(bool cbc) {
    return [cbc](const Group &group) {
        // An ECB group has no IV line, and asking valueOf() for it would fail the test.
        const Bytes iv = cbc ? valueOf(group, IV) : Bytes{};
        EXPECT_EQ(toHex(valueOf(group, CIPHER)),
                  toHex(sm4Reference(cbc, true, true, valueOf(group, KEY), iv,
                                     valueOf(group, PLAIN))));
    };
}

struct CollectCase {
    std::string arguments;  // "-o <file>" is added
    std::vector<std::string> labels;
    // The number of entries is also the number of groups expected. For "sm2 -g" it is only this
    // number that counts, because key pairs carry no input.
    std::vector<size_t> lengths;  // bytes of random input per group
    Verify verify;
};

// Sizes grow by 16 bytes per group and start again after 80, so the sixth group is back at 16.
const std::vector<size_t> SIX_SIZES = {16, 32, 48, 64, 80, 16};

const std::vector<CollectCase> &collectCases() {
    static const std::vector<CollectCase> cases = {
        {"sm2 -g -c 2", {PUB, PRIV}, {32, 32}, keyPairMatches},
        {"sm2 -e -c 6", {PUB, PRIV, LEN, CIPHER, PLAIN}, SIX_SIZES, sm2CipherDecrypts},
        {"sm2 --decrypt -c 2", {PUB, PRIV, LEN, CIPHER, PLAIN}, {16, 32}, sm2CipherDecrypts},
        {"sm2 -s -c 3", {PUB, PRIV, SIGNED, SIGNATURE}, {32, 32, 32}, sm2SignatureVerifies},
        {"sm2 -v -c 1", {PUB, PRIV, SIGNED, SIGNATURE}, {32}, sm2SignatureVerifies},
        {"sm3 -c 6", {MSG_LEN, MSG, DIGEST}, SIX_SIZES, sm3DigestMatches},
        {"sm3 --with-id -c 2", {PUB, PRIV, ID, MSG_LEN, MSG, DIGEST}, {16, 32},
         sm3DigestWithIdMatches},
        {"sm4 -m -c 3", {KEY, IV, LEN, PLAIN, MAC}, {16, 32, 48}, sm4MacMatches},
        {"sm4 -e -c 2", {KEY, LEN, PLAIN, CIPHER}, {16, 32}, sm4CipherMatches(false)},
        {"sm4 -e -t 1 -c 2", {KEY, IV, LEN, PLAIN, CIPHER}, {16, 32}, sm4CipherMatches(true)},
        {"sm4 -d -t 0 -c 1", {KEY, LEN, PLAIN, CIPHER}, {16}, sm4CipherMatches(false)},
    };
    return cases;
}

class CollectorTest : public ConsoleTest {};

TEST_F(CollectorTest, WrittenGroupsRecomputeWithOpenssl) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    int n = 0;
    for (const CollectCase &c : collectCases()) {
        SCOPED_TRACE(c.arguments);
        // Each case gets its own file, so text from an earlier case cannot pass for the result of
        // a later one.
        const std::string path = outputPath("groups-" + std::to_string(n++) + ".txt");
        const Printed printed = run("collector " + c.arguments + " -o " + path);
        ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
        // With a writable file nothing may appear on standard output.
        EXPECT_EQ(printed.out, "");
        const std::string text = readFile(path);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n') << "the file ends without a line feed";
        // Three line feeds in a row would mean a second empty line between groups.
        EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
        const std::vector<Group> groups = parseGroups(text);
        // Stops here on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(groups.size(), c.lengths.size());
        for (size_t i = 0; i < groups.size(); ++i) {
            SCOPED_TRACE("group " + std::to_string(i));
            // Compares the order of the labels as well as their presence. It also keeps the loops
            // below honest, since they pass over a label that the group lacks.
            EXPECT_EQ(labelsOf(groups[i]), c.labels);
            for (const std::string &label : {LEN, MSG_LEN}) {
                for (const Line &line : groups[i]) {
                    if (line.label != label) continue;
                    char expected[16];
                    // Lengths are written as eight upper-case hexadecimal digits and count bytes:
                    // 48 becomes "00000030".
                    std::snprintf(expected, sizeof expected, "%08zX", c.lengths[i]);
                    EXPECT_EQ(line.value, expected);
                }
            }
            for (const std::string &data : {PLAIN, MSG, SIGNED}) {
                for (const Line &line : groups[i]) {
                    if (line.label == data) {
                        // Two hexadecimal digits stand for each byte.
                        EXPECT_EQ(line.value.size(), 2 * c.lengths[i]);
                    }
                }
            }
            // An ASSERT inside a check returns from that check only; the wrapper makes it end the
            // test.
            ASSERT_NO_FATAL_FAILURE(c.verify(groups[i]));
        }
    }
}

TEST_F(CollectorTest, PositionalTypeCountAndOutput) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    const std::string path = outputPath("positional.txt");
    // By position, 1 is the type, 5 the count and the path the output file.
    const Printed printed = run("collector sm4 -d 1 5 " + path);
    ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
    const std::vector<Group> groups = parseGroups(readFile(path));
    ASSERT_EQ(groups.size(), 5u);
    // The IV line shows that type 1 was taken up, since ECB groups have none.
    EXPECT_EQ(labelsOf(groups[4]), (std::vector<std::string>{KEY, IV, LEN, PLAIN, CIPHER}));
    // The third line of the third group is the length: 3 x 16 = 48 bytes, 30 in hexadecimal.
    EXPECT_EQ(groups[2][2].value, "00000030");
    sm4CipherMatches(true)(groups[4]);
}

// Of several subcommands the first one runs, with its own count and file;
// what a later one was given changes nothing.
TEST_F(CollectorTest, FirstSubcommandRunsWithItsOwnOptions) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    const std::string first = outputPath("first.txt");
    const std::string second = outputPath("second.txt");
    const Printed printed =
        run("collector sm3 -c 2 -o " + first + " sm2 -g -c 5 -o " + second);
    ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
    const std::vector<Group> groups = parseGroups(readFile(first));
    // The later subcommand asked for 5 groups, so 2 shows that its count did not leak into the
    // first.
    ASSERT_EQ(groups.size(), 2u);
    for (const Group &group : groups) sm3DigestMatches(group);
    EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(CollectorTest, WithoutOutputFileTheTextGoesToStandardOutput) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    const Printed printed = run("collector sm3");
    ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
    const std::string notice = "Invalid output file, output data will be printed to stdout\n";
    ASSERT_EQ(printed.out.compare(0, notice.size(), notice), 0) << printed.out;
    // On standard output the text ends with a line feed that the file version does not have. It is
    // cut off below, as parseGroups() would otherwise report an empty, unlabelled line.
    ASSERT_EQ(printed.out.back(), '\n');
    const std::vector<Group> groups =
        parseGroups(printed.out.substr(notice.size(), printed.out.size() - notice.size() - 1));
    // The number of groups when no count is given.
    ASSERT_EQ(groups.size(), 10u);
    for (size_t i = 0; i < groups.size(); ++i) {
        // The same cycle of five sizes: group 4 has 80 bytes, group 5 has 16 again and group 7 has
        // 48.
        EXPECT_EQ(valueOf(groups[i], MSG).size(), 16 * (i % 5 + 1));
        sm3DigestMatches(groups[i]);
    }
}

TEST_F(CollectorTest, UnwritableFileFallsBackToStandardOutput) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    // The folder in this path is never created, so opening the file fails.
    const std::string path = outputPath("missing-folder/groups.txt");
    const Printed printed = run("collector sm4 -m -c 1 -o " + path);
    // The collected data is not lost with the file, and the command still counts as successful.
    EXPECT_EQ(printed.result, 0);
    EXPECT_NE(printed.out.find("Failed to open file: " + path + "\n"), std::string::npos);
    EXPECT_NE(printed.out.find("NAC值= "), std::string::npos) << printed.out;
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(CollectorTest, RefusedGroupLeavesTheOldFileAsItWas) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    // The stream below lives only inside its braces, so the text is on disk and the file closed
    // before the command runs.
    const std::string path = outputPath("kept.txt");
    { std::ofstream(path) << "earlier data"; }
    Manager::setState(STATE_UNINITIALIZED);
    const Printed printed = run("collector sm2 -e -c 3 -o " + path);
    EXPECT_EQ(printed.result, 1);
    // The exact text shows that no part of a group is printed once the daemon has refused.
    EXPECT_EQ(printed.out,
              "返回值: 0x00000006\nFailed to collect data with SM2 algorithm.\n");
    // Holds only as long as the command leaves the output file unopened until the groups have been
    // collected; opening it earlier for writing would empty it.
    EXPECT_EQ(readFile(path), "earlier data");
}

struct Refusal {
    std::string line;
    bool loggedIn;
    std::string message;  // on standard output or standard error
    bool parserError;     // reported by the option parser (non-zero code)
};

TEST_F(CollectorTest, RefusalsSendNothing) {
    // The rows without a login come first, because the loop never logs out again. "sm3 -c 0"
    // appears twice to fix the order of the checks: without a session the session message wins,
    // with one the count is refused.
    const std::vector<Refusal> refusals = {
        {"collector sm2 -e -s", false, "You can only choose one option to test", true},
        {"collector sm2 -c 3", false, "You must choose one option to test", true},
        {"collector sm4 -m -d", false, "You can only choose one option to test", true},
        {"collector sm4 -e -t 2", false,
         "type: Invalid type, only 0(SM4_ECB) or 1(SM4_CBC) can be set to type.", true},
        {"collector sm3 -c 0", false, "Invalid operation, use OPEN and LOGIN first\n", false},
        {"collector sm3 -c 0", true, "Invalid count, count must be in [1,10]\n", false},
        {"collector sm2 -g -c 11", true, "Invalid count, count must be in [1,10]\n", false},
        {"collector", true, "Invalid operation, only sm2, sm3 and sm4 are available.\n", false},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.line);
        // Logs in once, at the first row that needs it; the later rows use the same session.
        if (r.loggedIn && !ClientCommand::gClient) {
            ASSERT_NO_FATAL_FAILURE(openAndLogin());
        }
        const Printed printed = run(r.line);
        EXPECT_NE(printed.result, 0);
        // The option parser picks its own non-zero codes, so only the command's own refusals are
        // held to 1.
        if (!r.parserError) {
            EXPECT_EQ(printed.result, 1);
        }
        EXPECT_NE((printed.out + printed.err).find(r.message), std::string::npos)
            << printed.out << printed.err;
        // This label introduces a code returned by the daemon, so its absence shows that no call
        // came back refused.
        EXPECT_EQ(printed.out.find("返回值"), std::string::npos);
    }
}

}  // namespace
}  // namespace clientcollector
