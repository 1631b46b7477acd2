// The SM2 commands against the daemon's keys: exported PEM keys are the key
// pairs in the daemon's key, and signatures and ciphertexts interoperate with
// the openssl command line in both directions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Client.h"
#include "CryptoCommandsSupport.h"
#include "Sm2Files.h"
#include "TokenFixture.h"

namespace clientcrypto {
namespace {

using Sm2CommandsTest = CryptoCommandsTest;

// The digest command and openssl must be given the same id. It is hashed into the digest together
// with the public key, so a different id on either side makes verification of the raw message
// fail.
const std::string kSignerId = "1234567812345678";

// Reads a PEM file back through the client's own reader and converts it to the blob form that the
// daemon's keys are compared in. ASSERT macros need a void function, so failures are recorded with
// EXPECT and the caller still gets a blob, which starts zeroed.
ECCPUBLICKEYBLOB blobOfPemFile(const std::string &path) {
    ClientCommand::Sm2Key key;
    ECCPUBLICKEYBLOB blob{};
    EXPECT_EQ(ClientCommand::readPublicKeyFile(path, key), 0);
    // The null test comes first, so a failed read is reported here without passing a null key to
    // the conversion.
    EXPECT_TRUE(key && ClientCommand::blobFromSm2Key(key.get(), blob));
    return blob;
}

// Compares the whole 64-byte coordinate fields. An SM2 coordinate has 32 bytes, so the padding
// takes part and both blobs must place the number at the same end. No other field of the blob is
// looked at.
bool sameKey(const ECCPUBLICKEYBLOB &a, const ECCPUBLICKEYBLOB &b) {
    return std::memcmp(a.XCoordinate, b.XCoordinate, 64) == 0 &&
           std::memcmp(a.YCoordinate, b.YCoordinate, 64) == 0;
}

TEST_F(Sm2CommandsTest, ExportWritesTheDaemonKeyPairs) {
    // The fixture holds the encryption key as a full pair and the signing key as a public blob, so
    // just this one needs converting before the comparison.
    const ECCPUBLICKEYBLOB encKey = publicBlobOf(tokenKey().encKey.get());
    struct Case {
        std::string arguments;
        bool signKey;
    } cases[] = {
        {"sm2signkey export -p ", true},
        {"sm2enckey export --public ", true},  // the flag defaults to the signing key
        {"sm2enckey export --flag 1 --public ", true},
        {"sm2enckey export --flag 0 --public ", false},
    };
    int index = 0;
    for (const Case &c : cases) {
        // A new name for each case, key0.pem to key3.pem, keeps a file exported by an earlier case
        // from satisfying a later one.
        const std::string path = outputPath("key" + std::to_string(index++) + ".pem");
        Printed printed = run(c.arguments + path);
        ASSERT_EQ(printed.result, 0) << c.arguments << printed.out << printed.err;
        EXPECT_EQ(printed.out, "");
        EXPECT_TRUE(sameKey(blobOfPemFile(path), c.signKey ? tokenKey().signKey : encKey))
            << c.arguments;
    }
}

// A digest signed by the module verifies with openssl, both as a raw digest and,
// when the digest was made with the signer id, as the signature of the message.
TEST_F(Sm2CommandsTest, ModuleSignaturesVerifyWithOpenssl) {
    // The exported public key serves twice: sm3digest mixes it into the digest, and openssl
    // verifies with it.
    const std::string pem = outputPath("sign.pem");
    ASSERT_EQ(run("sm2signkey export -p " + pem).result, 0);
    const Bytes message = randomBytes(300);
    const std::string messagePath = inputFile("message", message);

    const std::string digestPath = outputPath("message.e");
    Printed digested = run("sm3digest -i " + messagePath + " -o " + digestPath + " -p " + pem +
                           " -d " + kSignerId);
    ASSERT_EQ(digested.result, 0) << digested.out << digested.err;
    // Checks the digest by itself first, so a wrong signer value shows up here and not just as a
    // failed verification further down.
    EXPECT_EQ(readFile(digestPath), sm3WithSignerValue(tokenKey().signKey, kSignerId, message));

    const std::string signature = outputPath("message.sig");
    Printed signedMessage = run("sm2sign -i " + digestPath + " -s " + signature);
    ASSERT_EQ(signedMessage.result, 0) << signedMessage.out << signedMessage.err;
    EXPECT_EQ(signedMessage.out, "");
    // The DER bound: each of the two integers takes at most 32 bytes, a leading zero and a 2-byte
    // header, so 35 bytes. Two of them make 70, and the sequence header adds 2. Shorter integers
    // give a shorter file, hence no exact size.
    EXPECT_LE(readFile(signature).size(), 72u);
    // Without -rawin, pkeyutl takes the input file as the finished digest.
    EXPECT_EQ(openssl("pkeyutl -verify -pubin -inkey " + pem + " -in " + digestPath + " -sigfile " +
                      signature),
              0);
    // With -rawin openssl starts from the message and works out the digest itself from the id and
    // the public key. This passes only if sm3digest used the same id, key and message.
    EXPECT_EQ(openssl("pkeyutl -verify -pubin -inkey " + pem +
                      " -rawin -digest sm3 -pkeyopt "
                      "distid:" +
                      kSignerId + " -in " + messagePath + " -sigfile " + signature),
              0);
    // The same signature over other data fails in openssl and in the module.
    const std::string other = inputFile("other", randomBytes(32));
    Printed mine = run("sm2verify -i " + digestPath + " -s " + signature);
    EXPECT_EQ(mine.out, "Signature Verification OK.\n");
    // The other data is 32 bytes long, like an SM3 digest, so its length gives openssl no reason
    // to refuse it.
    EXPECT_NE(openssl("pkeyutl -verify -pubin -inkey " + pem + " -in " + other + " -sigfile " +
                      signature),
              0);
}

TEST_F(Sm2CommandsTest, OpensslSignaturesVerifyThroughTheModule) {
    Pkey pair = daemonSigningPair();
    // The signature below is made outside the daemon, so this pair must be the daemon's own.
    // Otherwise the module would rightly refuse a valid signature.
    ASSERT_TRUE(sameKey(publicBlobOf(pair.get()), tokenKey().signKey));
    const std::string key = privateKeyPem("sign-private.pem", pair.get());
    // SM2 signs a 32-byte digest, so random bytes of that length serve and no message is needed.
    const std::string digest = inputFile("digest", randomBytes(32));
    const std::string signature = outputPath("digest.sig");
    ASSERT_EQ(openssl("pkeyutl -sign -inkey " + key + " -in " + digest + " -out " + signature), 0);

    Printed verified = run("sm2verify -i " + digest + " -s " + signature);
    EXPECT_EQ(verified.result, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out, "Signature Verification OK.\n");
}

// The refusal must reach the console: a result code read before the call had
// filled the reply once made every refusal look like success.
TEST_F(Sm2CommandsTest, SignatureOverOtherDataIsRefused) {
    Pkey pair = daemonSigningPair();
    const std::string key = privateKeyPem("sign-private.pem", pair.get());
    const std::string digest = inputFile("digest", randomBytes(32));
    const std::string signature = outputPath("digest.sig");
    // The signature is valid for the digest, as in the previous test, which leaves the changed
    // data as the cause of the refusal below.
    ASSERT_EQ(openssl("pkeyutl -sign -inkey " + key + " -in " + digest + " -out " + signature), 0);
    // Positional form, other data: the daemon's refusal, the reason, the failure line.
    const std::string other = inputFile("other", randomBytes(32));
    Printed refused = run("sm2verify " + other + " " + signature);
    EXPECT_EQ(refused.result, 1);
    // Just the prefix is matched, so the test does not depend on which code the daemon returns.
    EXPECT_NE(refused.out.find("返回值: 0x"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("Failed to verify signature by usbkey sign key\n"),
              std::string::npos);
    EXPECT_NE(refused.err.find("Sm2SignData failure : "), std::string::npos) << refused.err;
}

TEST_F(Sm2CommandsTest, CiphertextsCrossDecryptWithOpenssl) {
    const std::string encPem = outputPath("enc.pem");
    // Flag 0 selects the encryption key. Without it the signing key would be exported, and
    // openssl's ciphertext would not fit the key used for decryption.
    ASSERT_EQ(run("sm2enckey export --flag 0 --public " + encPem).result, 0);
    const std::string encPrivate = privateKeyPem("enc-private.pem", tokenKey().encKey.get());
    // 255 bytes is the largest plaintext sm2encrypt takes; RefusalsPrintTheirReasonAndWriteNothing
    // tries 256.
    for (size_t length : {size_t{1}, size_t{32}, size_t{255}}) {
        SCOPED_TRACE(length);
        const Bytes plain = randomBytes(length);
        const std::string in = inputFile("plain", plain);

        const std::string moduleCipher = outputPath("module.der");
        Printed encrypted = run("sm2encrypt -i " + in + " -o " + moduleCipher);
        ASSERT_EQ(encrypted.result, 0) << encrypted.out << encrypted.err;
        const std::string opensslPlain = outputPath("openssl.plain");
        // Decrypting with openssl and the private half proves both the key and the DER layout of
        // the module's ciphertext. Ciphertexts can't be compared directly, because SM2 encryption
        // is randomised.
        ASSERT_EQ(openssl("pkeyutl -decrypt -inkey " + encPrivate + " -in " + moduleCipher +
                          " -out " + opensslPlain),
                  0);
        EXPECT_EQ(readFile(opensslPlain), plain);

        const std::string opensslCipher = outputPath("openssl.der");
        ASSERT_EQ(openssl("pkeyutl -encrypt -pubin -inkey " + encPem + " -in " + in + " -out " +
                          opensslCipher),
                  0);
        const std::string modulePlain = outputPath("module.plain");
        // The password option is accepted and changes nothing.
        Printed decrypted =
            run("sm2decrypt -i " + opensslCipher + " -o " + modulePlain + " --pass unused");
        ASSERT_EQ(decrypted.result, 0) << decrypted.out << decrypted.err;
        EXPECT_EQ(readFile(modulePlain), plain);
    }
}

// Refusals: what each prints, and that no output file appears.
TEST_F(Sm2CommandsTest, RefusalsPrintTheirReasonAndWriteNothing) {
    const std::string pem = outputPath("refusal.pem");
    const std::string out = outputPath("never-written");
    const std::string tooLong = inputFile("256", randomBytes(256));
    const std::string digest = inputFile("digest", randomBytes(32));
    const std::string notDer = inputFile("not-der", randomBytes(40));
    Bytes trailing = readFile(digest);
    struct Case {
        std::string line;
        std::string printed;  // on standard output, unless inErr
        bool inErr;
    } cases[] = {
        {"sm2enckey export --public " + pem + " --flag 2", "Invalid flag\n", false},
        {"sm2enckey export --public " + pem + " --flag -1", "Invalid flag\n", false},
        {"sm2encrypt -i " + tooLong + " -o " + out,
         "The input file has 256 bytes, at most 255 bytes are accepted.\n"
         "Failed to encrypt data by SM2 algorithm\n",
         false},
        {"sm2verify -i " + digest + " -s " + notDer, "sm2 signature from der failure : -1\n", true},
        {"sm2decrypt -i " + notDer + " -o " + out, "Failed to read SM2 encrypted data\n", false},
    };
    for (const Case &c : cases) {
        Printed printed = run(c.line);
        EXPECT_EQ(printed.result, 1) << c.line;
        const std::string &where = c.inErr ? printed.err : printed.out;
        EXPECT_NE(where.find(c.printed), std::string::npos) << c.line << "\n" << where;
    }
    // One check after the loop is enough, since the cases that name an output file all use one of
    // these two paths.
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(exists(pem));
}

TEST_F(Sm2CommandsTest, ParserAndSessionGates) {
    // A real file, so that in the sm2verify line the missing signature file is what the parser
    // rejects.
    const std::string digest = inputFile("digest", randomBytes(32));
    // Parse errors end the command before the session is looked at.
    for (const std::string &line :
         std::vector<std::string>{"sm2signkey", "sm2enckey --flag 0",
                                  "sm2verify -i " + digest + " -s /nonexistent", "sm2sign -s x"}) {
        Printed printed = run(line);
        EXPECT_NE(printed.result, 0) << line;
        // This text introduces a result code from the daemon, so its absence shows that the
        // command ended earlier.
        EXPECT_EQ(printed.out.find("返回值"), std::string::npos) << line;
    }
    // From here on the test has no session, so the parse error cases have to run before this line.
    ClientCommand::gClient.reset();
    // The flag is checked before the session.
    EXPECT_EQ(run("sm2enckey export --public x --flag 2").out, "Invalid flag\n");
    for (const std::string &line : std::vector<std::string>{
             "sm2signkey export -p x", "sm2enckey export --public x",
             "sm2sign -i " + digest + " -s x", "sm2encrypt -i " + digest + " -o x",
             "sm2decrypt -i " + digest + " -o x"}) {
        Printed printed = run(line);
        EXPECT_EQ(printed.result, 1) << line;
        // The whole output is compared, so a command that printed anything besides the session
        // message would fail.
        EXPECT_EQ(printed.out, "Invalid operation, use OPEN and LOGIN first\n") << line;
    }
}

}  // namespace
}  // namespace clientcrypto
