// The integrity signature as the self-test checks it: the DER SM2 signature,
// under the signer ID, over the SM3 digest of the executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "PkiTestSupport.h"
#include "util/FileBytes.h"

using namespace pkitest;
namespace fs = std::filesystem;

namespace {

// Both paths are relative. They are resolved against QELM_CERT_DIR for the built daemon and
// against the temporary directory for SignedFile, so the two share one layout.
const char kDeviceCert[] = "integrity/certs/Corvane-DEV-SIGNATURE.pem";
const char kSignature[] = "integrity/checksum/corvane-key-module.sig";

// A sanitizer build's daemon passes 64 MiB.
constexpr size_t kLargestFileRead = size_t{512} << 20;

// Uses EXPECT because the ASSERT macros cannot return from a function with a result. After a
// failed read the test is marked as failed but goes on with whatever the vector holds.
Bytes readAll(const fs::path &p) {
    Bytes out;
    EXPECT_EQ(qelm::util::readFileBytes(p.string(), out, kLargestFileRead),
              qelm::util::FileReadResult::Ok)
        << p;
    return out;
}

// The stream closes on return, so the signing script, a separate process, finds the complete file.
void writeAll(const fs::path &p, const Bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// What the integrity self-test does with the three files.
bool integrityHolds(const fs::path &executable, const fs::path &signature, const fs::path &deviceCert) {
    // The public key comes from the certificate, not from a key file, so a signature made with
    // some other private key fails here. A certificate that does not decode gives false.
    X509Ptr cert = pemCert(readAll(deviceCert));
    if (!cert) return false;
    PkeyPtr key(X509_get_pubkey(cert.get()));
    Bytes digest = sm3(readAll(executable));
    // The digest itself is the signed message: sm2Verify hashes these 32 bytes once more together
    // with the signer ID. sm3 returns an empty vector on failure, which the size check turns into
    // false.
    return digest.size() == 32 && sm2Verify(key.get(), digest, readAll(signature));
}

// Returns the status of std::system, which is 0 when the script succeeded. The single quotes keep
// a path with spaces in one argument, and the script's output is discarded.
int runSign(const fs::path &daemon, const fs::path &key, const fs::path &certDir) {
    std::string cmd = "bash '" + std::string(PKI_TEST_SIGN_SCRIPT) + "' '" + daemon.string() + "' '" + key.string() +
                      "' '" + certDir.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

// A private copy of the device certificate and a stand-in executable.
class SignedFile : public ::testing::Test {
protected:
    // The certificate is copied before signing because the script receives dir_ as its certificate
    // folder. The signature is then expected at kSignature below the same directory.
    void SetUp() override {
        ASSERT_FALSE(env("QELM_CERT_DIR").empty());
        char tmpl[] = "/tmp/qelm-pki-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "integrity/certs");
        fs::copy_file(fs::path(env("QELM_CERT_DIR")) / kDeviceCert, dir_ / kDeviceCert);
        Bytes body(300000);
        // The fixed seed gives the same 300000 bytes in each run, so a failure can be repeated.
        std::mt19937 rng(7);
        for (auto &b : body) b = static_cast<unsigned char>(rng());
        writeAll(exe(), body);
        ASSERT_EQ(runSign(exe(), deviceKey(), dir_), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path exe() const { return dir_ / "qelm-daemon"; }
    fs::path sig() const { return dir_ / kSignature; }
    fs::path cert() const { return dir_ / kDeviceCert; }
    static fs::path deviceKey() { return fs::path(PKI_TEST_KEY_DIR) / "device-signature.key"; }

    fs::path dir_;
};

TEST_F(SignedFile, SignatureIsDerAndVerifiesOverTheFile) {
    Bytes s = readAll(sig());
    // Has to be fatal, as the next lines index the first two bytes.
    ASSERT_GE(s.size(), 8u);
    EXPECT_EQ(s[0], 0x30);                 // DER SEQUENCE of r and s, not hex or base64
    // In the short DER form the second byte counts what follows it: a signature of 70 bytes starts
    // with 0x30 0x44, and 0x44 is 68. Two 32-byte integers stay well below the 128 bytes where the
    // long form begins.
    EXPECT_EQ(size_t(s[1]) + 2, s.size());
    EXPECT_TRUE(integrityHolds(exe(), sig(), cert()));
}

enum class Target { Executable, Signature };
enum class Change { FlipFirst, FlipMiddle, FlipLast, DropLast, AppendZero };

struct Tamper {
    const char *name;
    Target target;
    Change change;
};

const Tamper kTampers[] = {
    {"ExecutableFirstByte", Target::Executable, Change::FlipFirst},
    {"ExecutableMiddleByte", Target::Executable, Change::FlipMiddle},
    {"ExecutableLastByte", Target::Executable, Change::FlipLast},
    {"ExecutableTruncated", Target::Executable, Change::DropLast},
    {"ExecutableExtended", Target::Executable, Change::AppendZero},
    {"SignatureMiddleByte", Target::Signature, Change::FlipMiddle},
    {"SignatureLastByte", Target::Signature, Change::FlipLast},
    {"SignatureTruncated", Target::Signature, Change::DropLast},
    {"SignatureTrailingByte", Target::Signature, Change::AppendZero},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Tamper &t, std::ostream *os) { *os << t.name; }

class TamperedFile : public SignedFile, public ::testing::WithParamInterface<Tamper> {};

TEST_P(TamperedFile, FailsVerification) {
    const Tamper &t = GetParam();
    fs::path victim = t.target == Target::Executable ? exe() : sig();
    // Change a copy so that the original still verifies next to it.
    fs::path copy = victim.string() + ".copy";
    Bytes b = readAll(victim);
    // XOR with a non-zero mask changes the byte whatever its value, so no case can leave the file
    // as it was. The two remaining changes alter the length.
    switch (t.change) {
        case Change::FlipFirst: b.front() ^= 0x01; break;
        case Change::FlipMiddle: b[b.size() / 2] ^= 0x80; break;
        case Change::FlipLast: b.back() ^= 0x01; break;
        case Change::DropLast: b.pop_back(); break;
        case Change::AppendZero: b.push_back(0); break;
    }
    writeAll(copy, b);
    if (t.target == Target::Executable) {
        EXPECT_FALSE(integrityHolds(copy, sig(), cert()));
    } else {
        EXPECT_FALSE(integrityHolds(exe(), copy, cert()));
    }
    // The untouched pair must still verify, which shows that the failure above came from the
    // change and not from the set-up.
    EXPECT_TRUE(integrityHolds(exe(), sig(), cert()));
}

INSTANTIATE_TEST_SUITE_P(OneChange, TamperedFile, ::testing::ValuesIn(kTampers),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(SignedFile, SigningRefusesAKeyThatIsNotTheDevicesAndKeepsTheOldSignature) {
    Bytes before = readAll(sig());
    // This key does not belong to the device certificate in dir_. The second call has the right
    // key but no executable, so each call has one reason to fail.
    fs::path otherKey = fs::path(PKI_TEST_KEY_DIR) / "module-root.key";
    EXPECT_NE(runSign(exe(), otherKey, dir_), 0);
    EXPECT_NE(runSign(dir_ / "no-such-daemon", deviceKey(), dir_), 0);
    EXPECT_EQ(readAll(sig()), before);
    // The folder may hold nothing but the signature, so a failed run must also remove its
    // temporary files.
    for (const auto &e : fs::directory_iterator(sig().parent_path()))
        EXPECT_EQ(e.path(), sig()) << "left behind: " << e.path();
}

TEST_F(SignedFile, ResigningAChangedExecutableFollowsIt) {
    Bytes b = readAll(exe());
    b[1000] ^= 0xFF;
    writeAll(exe(), b);
    // The old signature has to fail first; otherwise the success after signing again would prove
    // nothing.
    EXPECT_FALSE(integrityHolds(exe(), sig(), cert()));
    ASSERT_EQ(runSign(exe(), deviceKey(), dir_), 0);
    EXPECT_TRUE(integrityHolds(exe(), sig(), cert()));
}

// The signature that the build made over the build-tree daemon.
TEST(BuiltDaemon, SignatureMatchesTheLinkedExecutable) {
#ifdef PKI_TEST_DAEMON
    // Compiled in when the build defines PKI_TEST_DAEMON; other builds report the test as skipped,
    // not as passed.
    fs::path certDir = env("QELM_CERT_DIR");
    EXPECT_TRUE(integrityHolds(PKI_TEST_DAEMON, certDir / kSignature, certDir / kDeviceCert));
#else
    GTEST_SKIP() << "qelm-daemon is not part of this build";
#endif
}

}  // namespace
