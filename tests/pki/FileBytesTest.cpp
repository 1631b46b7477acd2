// readFileBytes hands certificates and signatures over byte for byte, also
// when their last byte happens to be a line feed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PkiTestSupport.h"
#include "util/FileBytes.h"

using namespace pkitest;
using qelm::util::FileReadResult;
using qelm::util::readFileBytes;
namespace fs = std::filesystem;

namespace {

// Gives each test a fresh directory of its own. mkdtemp writes the final name over the X
// characters, which is why the template is a writable array and not a pointer to a literal.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qelm-bytes-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Opening the stream truncates an existing file, so a loop can reuse one name. The stream is
    // closed when the function returns, so the bytes have left its buffer before the caller reads
    // the path.
    fs::path write(const std::string &name, const Bytes &b) {
        fs::path p = dir_ / name;
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
        return p;
    }
    fs::path dir_;
};

// Only the last byte is chosen by the caller: pattern(4, 0x0A) gives 0, 7, 14, 10. The check on n
// is needed because back() on an empty vector is undefined.
Bytes pattern(size_t n, unsigned char last) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7);
    if (n) b.back() = last;
    return b;
}

TEST_F(TempDir, ReadsEveryByteBackUnchanged) {
    const struct {
        const char *name;
        Bytes content;
    } cases[] = {
        {"empty", {}},
        {"one line feed", {0x0A}},
        {"two final line feeds", {'a', 0x0A, 0x0A}},
        {"zeros and CR LF", {0x00, 0x0D, 0x0A, 0x00}},
        {"one chunk", pattern(4096, 0x0A)},
        {"one chunk and a byte", pattern(4097, 0x0A)},
    };
    for (const auto &c : cases) {
        // Starts with three stale bytes, so a reader that appended, or left the vector alone for
        // an empty file, would fail the comparison.
        Bytes out{1, 2, 3};
        EXPECT_EQ(readFileBytes(write("f", c.content).string(), out, 1 << 20), FileReadResult::Ok) << c.name;
        EXPECT_EQ(out, c.content) << c.name;
    }
}

TEST_F(TempDir, RefusesWhatItCannotReadWhole) {
    fs::path p = write("f", pattern(5000, 1));
    Bytes out;
    // The limit is inclusive: 5000 bytes pass with a limit of 5000 and are refused with 4999. The
    // refusal must also empty the vector, which still holds the 5000 bytes of the first read.
    EXPECT_EQ(readFileBytes(p.string(), out, 5000), FileReadResult::Ok);
    EXPECT_EQ(out.size(), 5000u);
    EXPECT_EQ(readFileBytes(p.string(), out, 4999), FileReadResult::TooLarge);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(readFileBytes((dir_ / "missing").string(), out, 10), FileReadResult::CannotOpen);
    // A directory must be reported as a failed read, not as a failed open like the missing path
    // above.
    EXPECT_EQ(readFileBytes(dir_.string(), out, 10), FileReadResult::ReadError);
    EXPECT_TRUE(out.empty());
}

// SM2 signatures are random: re-sign until the DER form ends in 0x0A.
TEST_F(TempDir, SignatureEndingInLineFeedVerifiesAsRead) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(key);
    Bytes digest = sm3(Bytes{'q', 'e', 'l', 'm'}), sig;
    // About one signature in 256 ends in 0x0A, so 5000 attempts all miss with a chance of roughly
    // 3 in a billion. The empty() test comes first because the first pass has no last byte to look
    // at.
    for (int i = 0; i < 5000 && (sig.empty() || sig.back() != 0x0A); ++i) sig = sm2Sign(key.get(), digest);
    ASSERT_EQ(sig.back(), 0x0A);

    Bytes read;
    ASSERT_EQ(readFileBytes(write("sig", sig).string(), read, 1024), FileReadResult::Ok);
    EXPECT_TRUE(sm2Verify(key.get(), digest, read));
    read.pop_back();  // what a reader that trims one line feed would pass on
    EXPECT_FALSE(sm2Verify(key.get(), digest, read));
}

TEST_F(TempDir, DerCertificateEndingInLineFeedDecodesAsRead) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    X509Ptr cert(X509_new());
    ASSERT_TRUE(key && cert);
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x12345678);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("line feed"), -1, -1, 0);
    // Subject and issuer are equal, which makes the certificate self-issued. The fields are filled
    // in before the loop because the signature covers them.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    Bytes der;
    // The signature is the last element of a DER certificate, so signing again is enough to change
    // the final byte of the encoding.
    for (int i = 0; i < 5000 && (der.empty() || der.back() != 0x0A); ++i) {
        MdCtxPtr md(EVP_MD_CTX_new());
        // pctx belongs to the digest context and is released with it; it must not be freed here.
        EVP_PKEY_CTX *pctx = nullptr;
        ASSERT_EQ(EVP_DigestSignInit(md.get(), &pctx, EVP_sm3(), nullptr, key.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx, kSm2Id, kSm2IdLen), 1);
        ASSERT_GT(X509_sign_ctx(cert.get(), md.get()), 0);
        der = derOf(cert.get());
    }
    ASSERT_EQ(der.back(), 0x0A);

    Bytes read;
    ASSERT_EQ(readFileBytes(write("cert.der", der).string(), read, 2048), FileReadResult::Ok);
    ASSERT_EQ(read, der);
    // d2i_X509 advances the pointer it is given, so it gets a copy and not the vector's own
    // pointer.
    const unsigned char *p = read.data();
    X509Ptr back(d2i_X509(nullptr, &p, static_cast<long>(read.size())));
    ASSERT_TRUE(back);
    // The signer ID is not part of the encoding and has to be attached again after decoding. set0
    // hands the string over to the certificate, so it is not freed here.
    ASN1_OCTET_STRING *id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char *>(kSm2Id), kSm2IdLen);
    X509_set0_distinguishing_id(back.get(), id);
    EXPECT_EQ(X509_verify(back.get(), key.get()), 1);
}

}  // namespace
