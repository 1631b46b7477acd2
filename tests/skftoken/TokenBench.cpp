// The token's SM2 sign and verify, SM4-CBC and SM3 on 1 MiB, beside raw OpenSSL
// on the same machine, so the token's own overhead can be read off directly.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "OsslRef.h"
#include "SkfLib.h"

namespace {

// 1,048,576 bytes, which is 65,536 whole SM4 blocks, so CBC can run on it without padding.
constexpr size_t kBulk = 1 << 20;

// One key, application, container and set of buffers shared by the benchmarks. The library is
// loaded by the first member's initializer, before the constructor body runs.
struct Setup {
    const SkfLib &skf = SkfLib::get();
    std::string root;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER cntr = nullptr;
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB extPriv{};
    ECCPUBLICKEYBLOB extPub{};
    std::vector<uint8_t> bulk = std::vector<uint8_t>(kBulk), out = std::vector<uint8_t>(kBulk + 32);
    uint8_t key[16] = {}, iv[16] = {};

    // Each step needs the one before it: the folder, the key created in it, the device handle,
    // device authentication, the application, and then the container with its key pair.
    Setup() {
        char tmpl[] = "/tmp/skftoken-bench-XXXXXX";
        root = mkdtemp(tmpl);
        // The library learns the folder from the environment, the command-line tool from its
        // --root argument; both must name the same one for ConnectDev to find the new key.
        setenv("SKF_TOKEN_ROOT", root.c_str(), 1);
        std::string cmd = std::string(skfTokenCli()) + " --root " + root + " create BENCHKEY00000001";
        if (std::system(cmd.c_str()) != 0) std::abort();
        auto s = [](const char *c) { return reinterpret_cast<LPSTR>(const_cast<char *>(c)); };
        if (skf.SKF_ConnectDev(s("BENCHKEY00000001"), &dev)) std::abort();
        BYTE r[16], enc[32];
        HANDLE k = nullptr;
        skf.SKF_GenRandom(dev, r, 16);
        // Device authentication: the device draws 16 random bytes, they are encrypted under the
        // device key, and the result goes back to SKF_DevAuth.
        skf.SKF_SetSymmKey(dev, reinterpret_cast<BYTE *>(const_cast<char *>("1234567812345678")), SGD_SM1_ECB, &k);
        BLOCKCIPHERPARAM p{};
        p.PaddingType = 1;
        ULONG len = 32;
        skf.SKF_EncryptInit(k, p);
        skf.SKF_Encrypt(k, r, 16, enc, &len);
        // Padding can stretch the 16-byte input to 32 bytes, hence the size of enc. In ECB the
        // first block does not depend on what follows, so its 16 bytes are the answer.
        if (skf.SKF_DevAuth(dev, enc, 16)) std::abort();
        if (skf.SKF_CreateApplication(dev, s("BenchApp"), s("AdminPin01"), 5, s("UserPin001"), 5, 1, &app)) std::abort();
        skf.SKF_VerifyPIN(app, USER_TYPE, s("UserPin001"), nullptr);
        skf.SKF_CreateContainer(app, s("C"), &cntr);
        if (skf.SKF_GenECCKeyPair(cntr, SGD_SM2_1, &pub)) std::abort();
        // This pair is handed out with its private half, which the OpenSSL benchmarks need to
        // build their key. The token's signing benchmark uses the container's key instead.
        skf.SKF_GenExtECCKey(dev, 256, &extPriv, &extPub);
        RAND_bytes(bulk.data(), int(bulk.size()));
        RAND_bytes(key, 16);
        RAND_bytes(iv, 16);
    }
    // The error code overload keeps a failed removal from throwing out of the destructor.
    ~Setup() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    static Setup &get() {
        // Built by whichever benchmark runs first. The benchmarks call get() ahead of their loop,
        // so the set-up is not part of the measured time.
        static Setup s;
        return s;
    }
};

void TokenSm2Sign(benchmark::State &st) {
    auto &s = Setup::get();
    // Only the first byte is 1; the other 31 are zero.
    BYTE e[32] = {1};
    ECCSIGNATUREBLOB sig;
    for (auto _ : st)
        if (s.skf.SKF_ECCSignData(s.cntr, e, 32, &sig)) st.SkipWithError("sign failed");
}
void TokenSm2Verify(benchmark::State &st) {
    auto &s = Setup::get();
    BYTE e[32] = {1};
    ECCSIGNATUREBLOB sig;
    // Signed once outside the loop, so that only verification is timed.
    s.skf.SKF_ECCSignData(s.cntr, e, 32, &sig);
    for (auto _ : st)
        if (s.skf.SKF_ECCVerify(s.dev, &s.pub, e, 32, &sig)) st.SkipWithError("verify failed");
}
void TokenSm4Cbc1MiB(benchmark::State &st) {
    auto &s = Setup::get();
    HANDLE k = nullptr;
    // The key is set once, while the loop repeats EncryptInit so that each pass starts a new
    // message from the same IV.
    s.skf.SKF_SetSymmKey(s.dev, s.key, SGD_SM4_CBC, &k);
    BLOCKCIPHERPARAM p{};
    std::memcpy(p.IV, s.iv, 16);
    p.IVLen = 16;
    p.PaddingType = 0;
    for (auto _ : st) {
        // The length is the buffer's capacity on entry and the bytes written on return, so it is
        // set again for each pass.
        ULONG len = ULONG(s.out.size());
        s.skf.SKF_EncryptInit(k, p);
        if (s.skf.SKF_Encrypt(k, s.bulk.data(), kBulk, s.out.data(), &len)) st.SkipWithError("encrypt failed");
    }
    // Iterations times 1 MiB lets the report show bytes per second as well as time.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBulk));
    s.skf.SKF_CloseHandle(k);
}
void TokenSm3_1MiB(benchmark::State &st) {
    auto &s = Setup::get();
    for (auto _ : st) {
        // A digest handle serves one message here, so opening and closing it counts in the token's
        // time.
        HANDLE h = nullptr;
        BYTE d[32];
        ULONG len = 32;
        s.skf.SKF_DigestInit(s.dev, SGD_SM3, nullptr, nullptr, 0, &h);
        if (s.skf.SKF_Digest(h, s.bulk.data(), kBulk, d, &len)) st.SkipWithError("digest failed");
        s.skf.SKF_CloseHandle(h);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBulk));
}

// Small draws show what the token spends per call beside the generator itself.
void TokenRandom32(benchmark::State &st) {
    auto &s = Setup::get();
    BYTE r[32];
    for (auto _ : st)
        if (s.skf.SKF_GenRandom(s.dev, r, sizeof r)) st.SkipWithError("draw failed");
}

void OpenSslSm2Sign(benchmark::State &st) {
    auto &s = Setup::get();
    // The key is converted before the loop, leaving only the signing to be timed.
    auto pk = ref::sm2Key(s.extPub, &s.extPriv);
    std::vector<uint8_t> e(32, 1);
    // Without DoNotOptimize the compiler could treat the unused signature as dead work.
    for (auto _ : st) benchmark::DoNotOptimize(ref::signDigest(pk.get(), e));
}
void OpenSslSm2Verify(benchmark::State &st) {
    auto &s = Setup::get();
    auto pk = ref::sm2Key(s.extPub, &s.extPriv);
    std::vector<uint8_t> e(32, 1);
    auto sig = ref::signDigest(pk.get(), e);
    for (auto _ : st)
        if (!ref::verifyDigest(pk.get(), e, sig)) st.SkipWithError("verify failed");
}
void OpenSslSm4Cbc1MiB(benchmark::State &st) {
    auto &s = Setup::get();
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    for (auto _ : st) {
        int a = 0, b = 0;
        // Key and IV are set in each pass, as a fresh message needs. With padding off and whole
        // blocks as input, the update writes all 1,048,576 bytes and the final call adds none, so
        // b stays 0.
        EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, s.key, s.iv);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, s.out.data(), &a, s.bulk.data(), int(kBulk));
        EVP_EncryptFinal_ex(c, s.out.data() + a, &b);
    }
    EVP_CIPHER_CTX_free(c);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBulk));
}
void OpenSslSm3_1MiB(benchmark::State &st) {
    auto &s = Setup::get();
    for (auto _ : st) {
        unsigned char d[32];
        unsigned n = 0;
        // The one-shot call covers init, update and final, the counterpart of the token's init,
        // digest and close.
        EVP_Digest(s.bulk.data(), kBulk, d, &n, EVP_sm3(), nullptr);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBulk));
}
void OpenSslRandom32(benchmark::State &st) {
    unsigned char r[32];
    for (auto _ : st)
        if (RAND_bytes(r, sizeof r) != 1) st.SkipWithError("RAND_bytes failed");
}

}  // namespace

// Registered in pairs, token first, so that the two figures to compare stand next to each other in
// the report.
BENCHMARK(TokenSm2Sign);
BENCHMARK(OpenSslSm2Sign);
BENCHMARK(TokenSm2Verify);
BENCHMARK(OpenSslSm2Verify);
BENCHMARK(TokenSm4Cbc1MiB);
BENCHMARK(OpenSslSm4Cbc1MiB);
BENCHMARK(TokenSm3_1MiB);
BENCHMARK(OpenSslSm3_1MiB);
BENCHMARK(TokenRandom32);
BENCHMARK(OpenSslRandom32);
BENCHMARK_MAIN();
