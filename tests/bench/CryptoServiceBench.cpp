// Each cryptographic service call end to end (client-side wrapping, gRPC,
// session check, PIN login, the key) beside the same operation done directly
// with OpenSSL in this process. Side "service" against baseline "openssl".
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include "BenchSupport.h"
#include "util/ResultCode.h"

namespace {

using S = CryptoService::Stub;
const std::string SIGNER_ID = "1234567812345678";
const Bytes MESSAGE = fromHex("6d65737361676520646967657374");  // "message digest"

// The reply of a service call; the benchmark stops with an error on failure.
template <class Reply, class Request, class Method>
bool serviceCall(benchmark::State &state, Method method, const Request &request, Reply *reply) {
    // A gRPC client context serves a single call, so each call makes its own.
    grpc::ClientContext context;
    grpc::Status status = (BenchSession::get().crypto().*method)(&context, request, reply);
    // A call can fail in two ways: gRPC reports a broken call in the status, while the service
    // reports a refused operation in ret with an OK status.
    if (!status.ok() || reply->ret() != 0) {
        state.SkipWithError("service call failed");
        return false;
    }
    return true;
}

EVP_PKEY *opensslKey() {
    // Made on the first call and then shared by the sign and verify benchmarks. Both call this
    // before their loops, so key generation stays out of the measured time.
    static Pkey key = generateSm2Key();
    return key.get();
}

// ---- SM2 sign and verify (the user container's signing key / an OpenSSL key)

void serviceSm2Sign(benchmark::State &state) {
    BenchSession &session = BenchSession::get();
    for (auto _ : state) {
        // Building and wrapping the request belongs inside the loop, because the client's share of
        // the work is part of the cost being measured.
        auto request = session.request<Sm2SignDataReq>();
        *request.mutable_origdata() = session.wrap(MESSAGE);
        Sm2SignDataReply reply;
        // SkipWithError does not leave the loop by itself, hence the break.
        if (!serviceCall(state, &S::Sm2SignData, request, &reply)) break;
        // Unwrapping the reply counts as well, and DoNotOptimize keeps the compiler from dropping
        // a result nobody reads.
        benchmark::DoNotOptimize(session.unwrap(reply.signdata()));
    }
}

void opensslSm2Sign(benchmark::State &state) {
    const ECCPUBLICKEYBLOB blob = publicBlobOf(opensslKey());
    for (auto _ : state) {
        // The digest over signer value and message is computed anew in each pass, since the
        // service is also handed the whole message and not a digest.
        benchmark::DoNotOptimize(
            opensslSignDigest(opensslKey(), sm3WithSignerValue(blob, SIGNER_ID, MESSAGE)));
    }
}

void serviceSm2Verify(benchmark::State &state) {
    BenchSession &session = BenchSession::get();
    // One signature made before the loop serves all passes, so signing does not count towards the
    // verify time. If it fails, the benchmark ends with no measured pass.
    auto sign = session.request<Sm2SignDataReq>();
    *sign.mutable_origdata() = session.wrap(MESSAGE);
    Sm2SignDataReply signature;
    if (!serviceCall(state, &S::Sm2SignData, sign, &signature)) return;
    const Bytes image = session.unwrap(signature.signdata());
    for (auto _ : state) {
        // The signature was unwrapped once above and is wrapped again for each request, as a
        // client holding a plain signature would have to do.
        auto request = session.request<Sm2VerifyDataReq>();
        *request.mutable_origdata() = session.wrap(MESSAGE);
        *request.mutable_signdata() = session.wrap(image);
        Ack reply;
        if (!serviceCall(state, &S::Sm2VerifyData, request, &reply)) break;
    }
}

void opensslSm2Verify(benchmark::State &state) {
    const ECCPUBLICKEYBLOB blob = publicBlobOf(opensslKey());
    const Bytes der =
        opensslSignDigest(opensslKey(), sm3WithSignerValue(blob, SIGNER_ID, MESSAGE));
    for (auto _ : state) {
        // The result is checked in each pass, so a failing verification cannot pass for a fast
        // one.
        if (!opensslVerifyMessage(opensslKey(), MESSAGE, SIGNER_ID, der)) {
            state.SkipWithError("OpenSSL verification failed");
            break;
        }
    }
}

// ---- SM4-CBC without padding, 16 bytes and 4 KiB

void serviceSm4Cbc(benchmark::State &state) {
    BenchSession &session = BenchSession::get();
    const Bytes key = randomBytes(16);
    const Bytes iv = randomBytes(16);
    // The size comes from Arg() in the registration. Without padding it has to be a multiple of
    // the 16-byte block, which 16 and 4096 both are.
    const Bytes data = randomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Parameters, data and key are each wrapped separately in each pass, while their plain
        // bytes are drawn once, outside the measured time.
        auto request = session.request<Sm4EncryptReq>();
        *request.mutable_encryptparam() = session.wrap(sm4ParamImage(iv, 0));
        *request.mutable_origdata() = session.wrap(data);
        *request.mutable_encryptkey() = session.wrap(key);
        request.set_algid(1);
        DataReply reply;
        if (!serviceCall(state, &S::Sm4Encrypt, request, &reply)) break;
        benchmark::DoNotOptimize(session.unwrap(reply.replydata()));
    }
}

void opensslSm4Cbc(benchmark::State &state) {
    const Bytes key = randomBytes(16);
    const Bytes iv = randomBytes(16);
    // Draws its own key, IV and data of the same size as the service side; the two sides share
    // sizes, not contents.
    const Bytes data = randomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sm4Reference(true, true, false, key, iv, data));
}

// ---- SM3 of 4 KiB

void serviceSm3(benchmark::State &state) {
    BenchSession &session = BenchSession::get();
    const Bytes data = randomBytes(4096);
    for (auto _ : state) {
        auto request = session.request<Sm3DigestReq>();
        *request.mutable_origdata() = session.wrap(data);
        DataReply reply;
        if (!serviceCall(state, &S::Sm3Digest, request, &reply)) break;
        benchmark::DoNotOptimize(session.unwrap(reply.replydata()));
    }
}

void opensslSm3(benchmark::State &state) {
    const Bytes data = randomBytes(4096);
    for (auto _ : state) benchmark::DoNotOptimize(sm3(data));
}

// ---- 32 random bytes

void serviceRandom(benchmark::State &state) {
    BenchSession &session = BenchSession::get();
    // Built once, unlike the other requests: token and length do not change and nothing in it is
    // wrapped.
    GenRandomRequest request;
    request.set_token(session.token());
    request.set_randomlen(32);
    for (auto _ : state) {
        // Does not go through serviceCall, which would end the benchmark on the chance rejection
        // accepted below.
        grpc::ClientContext context;
        GenRandomReply reply;
        grpc::Status status = session.crypto().GenRandomNum(&context, request, &reply);
        // A by-chance rejection of the statistical test is a completed call too.
        if (!status.ok() || (reply.ret() != 0 && reply.ret() != ERR_SELFTEST_RANDOM)) {
            state.SkipWithError("GenRandomNum failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void opensslRandom(benchmark::State &state) {
    unsigned char bytes[32];
    for (auto _ : state) {
        // RAND_bytes answers 1 for success, so other values end the benchmark.
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            state.SkipWithError("RAND_bytes failed");
            break;
        }
        benchmark::DoNotOptimize(bytes);
    }
}

// The name has to be a string literal, as it is joined to the side at compile time: "service/" and
// "Sm2Sign" give "service/Sm2Sign". The equal tail is what puts both sides under one operation in
// the table. Real time is used because the service's work happens on server threads, which the
// caller's CPU time would miss. The last statement takes its semicolon from the place of use.
#define QELM_PAIR(service, openssl, name)                                              \
    BENCHMARK(service)->Name("service/" name)->UseRealTime()->Unit(benchmark::kMicrosecond); \
    BENCHMARK(openssl)->Name("openssl/" name)->UseRealTime()->Unit(benchmark::kMicrosecond)

QELM_PAIR(serviceSm2Sign, opensslSm2Sign, "Sm2Sign");
QELM_PAIR(serviceSm2Verify, opensslSm2Verify, "Sm2Verify");
QELM_PAIR(serviceSm3, opensslSm3, "Sm3-4KiB");
QELM_PAIR(serviceRandom, opensslRandom, "Random32");
// Written out because the macro has no place for Arg(). The library appends the argument, so this
// operation shows as "Sm4Cbc-16B/16"; both sides need the same one to meet in the table.
BENCHMARK(serviceSm4Cbc)->Name("service/Sm4Cbc-16B")->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslSm4Cbc)->Name("openssl/Sm4Cbc-16B")->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(serviceSm4Cbc)->Name("service/Sm4Cbc-4KiB")->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(opensslSm4Cbc)->Name("openssl/Sm4Cbc-4KiB")->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Has to match the side prefix in the names above, or the table finds no baseline and leaves its
// ratio column empty.
int main(int argc, char **argv) { return runBenchmarks(argc, argv, "openssl"); }
