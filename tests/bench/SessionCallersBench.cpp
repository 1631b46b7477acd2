// Sm2SignData of one session with 1, 2, 4, 8, 32 and 64 callers side by side
// (side "service"), beside the work every such call must do, done directly on the
// key by as many threads in this process (baseline "token"): the key
// consistency test of the signing pair (a PIN login, two SM3 digests with the
// signer id, two signatures, two verifications), the user PIN login, the
// signature, one unwrap and one wrap under a session key. Each caller has a
// connection of its own, as the console's commands run side by side do. Every
// call must be answered (a refusal stops the run with an error), and the
// calls per second with 64 callers should be no lower than with 8: callers
// beyond the server's handler threads wait their turn.
#include <benchmark/benchmark.h>

#include <vector>

#include "AutoTest/KeyConsistency.h"
#include "AutoTest/KnownAnswerTests.h"
#include "BenchSupport.h"
#include "KeyManager/KeyPrimitives.h"
#include "Session/SessionCrypto.h"
#include "server/CryptoKeyRights.h"
#include "util/ResultCode.h"

namespace {

const Bytes MESSAGE = fromHex("6d65737361676520646967657374");  // "message digest"
constexpr size_t SIGNATURE_IMAGE = sizeof(ECCSIGNATUREBLOB);

void serviceSm2Sign(benchmark::State &state) {
    BenchSession &session = BenchSession::get();
    const auto crypto = session.connectCrypto();
    for (auto _ : state) {
        auto request = session.request<Sm2SignDataReq>();
        *request.mutable_origdata() = session.wrap(MESSAGE);
        grpc::ClientContext context;
        Sm2SignDataReply reply;
        const grpc::Status status = crypto->Sm2SignData(&context, request, &reply);
        if (!status.ok() || reply.ret() != 0) {
            state.SkipWithError(status.ok() ? "Sm2SignData failed"
                                            : ("Sm2SignData refused: " + status.error_message()).c_str());
            break;
        }
        if (session.unwrap(reply.signdata()).size() != SIGNATURE_IMAGE) {
            state.SkipWithError("signature not wrapped under the session key");
            break;
        }
    }
}

// A key object of the session key's bytes for one thread, closed at the end.
struct ThreadSessionKey {
    HANDLE handle = nullptr;
    explicit ThreadSessionKey(const Bytes &bytes) {
        Bytes copy = bytes;
        if (SKF_SetSymmKey(tokenKey().device, copy.data(), SGD_SM4_ECB, &handle) != SAR_OK) {
            handle = nullptr;
        }
    }
    ~ThreadSessionKey() {
        if (handle != nullptr) SKF_CloseHandle(handle);
    }
    ThreadSessionKey(const ThreadSessionKey &) = delete;
    ThreadSessionKey &operator=(const ThreadSessionKey &) = delete;
};

ResultCode signDirectly(HANDLE sessionKey, const Bytes &wrapped, std::vector<uint8_t> *out) {
    std::vector<uint8_t> data;
    ResultCode rv = decryptWithSessionKey(sessionKey, wrapped, data);
    if (rv != 0) return rv;
    ECCSIGNATUREBLOB signature{};
    {
        ApplicationLoginScope login;
        rv = keyConsistencyTest(KEY_CHECK_SIGN);
        if (rv == 0) rv = crypto_service::keyChangeUser(login);
        if (rv == 0) {
            rv = sm2SignData(ROLE_USER, data.data(), static_cast<ULONG>(data.size()), &signature);
        }
    }
    if (rv != 0) return rv;
    return encryptWithSessionKey(sessionKey, reinterpret_cast<const uint8_t *>(&signature),
                                 static_cast<int>(SIGNATURE_IMAGE), *out);
}

void tokenSm2Sign(benchmark::State &state) {
    BenchSession &session = BenchSession::get();
    ThreadSessionKey key(session.sessionKeyBytes());
    if (key.handle == nullptr) {
        state.SkipWithError("no session key object");
        return;
    }
    const Bytes wrapped = sm4Reference(false, true, true, session.sessionKeyBytes(), {}, MESSAGE);
    for (auto _ : state) {
        std::vector<uint8_t> out;
        if (signDirectly(key.handle, wrapped, &out) != 0) {
            state.SkipWithError("direct signing failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

void callerCounts(benchmark::internal::Benchmark *b) {
    for (int callers : {1, 2, 4, 8, 32, 64}) b->Threads(callers);
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(serviceSm2Sign)->Name("service/Sm2Sign")->Apply(callerCounts);
BENCHMARK(tokenSm2Sign)->Name("token/Sm2Sign")->Apply(callerCounts);

}  // namespace

int main(int argc, char **argv) { return runBenchmarks(argc, argv, "token"); }
