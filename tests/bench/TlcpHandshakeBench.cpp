// Full TLCP handshakes per second of the project's client against the
// project's test server on loopback, for both suites, with and without client
// authentication, beside the ceiling: the SM2 operations of one handshake
// (both sides) done directly, one after the other, as the handshake does them.
//
// Benchmark names are "handshake/<suite>/<auth>" and "sm2ceiling/<auth>";
// divide a handshake rate by the ceiling rate of the same authentication.
// Rates count wall-clock time; the CPU column is the whole process's (client
// and server threads), which a busy machine disturbs less.
#include <benchmark/benchmark.h>

#include <string>

#include "ClientHarness.h"
#include "TestServer.h"
#include "tlcp/Protocol.h"

namespace {

using namespace tlcptest;

const Pki &pki() {
    static const Pki instance = makePki("Bench TLCP CA");
    return instance;
}

void handshake(benchmark::State &state, uint16_t suite, bool clientAuth) {
    // One context for every connection, as a long-lived client keeps it.
    const std::shared_ptr<tlcp::Context> context =
        makeContext(clientOf(pki(), suite, clientAuth));
    ServerConfig config;
    config.suite = suite;
    config.sign = &pki().serverSign;
    config.enc = &pki().serverEnc;
    config.clientCa = clientAuth ? pki().ca.cert.get() : nullptr;

    for (auto _ : state) {
        state.PauseTiming();
        auto server = std::make_unique<TestServer>(config);
        state.ResumeTiming();

        // Timed: the TCP connect and the whole handshake, both sides' work.
        Socket socket(server->port());
        tlcp::Connection connection(context);
        if (!connection.setFd(socket.fd()) || connection.connect() != 1) {
            state.SkipWithError(tlcp::reasonText(connection.reason()));
            break;
        }

        state.PauseTiming();
        connection.shutdown();
        const ServerResult result = server->wait();
        if (!result.handshakeDone || result.clientCertificateVerified != clientAuth) {
            state.SkipWithError(("server: " + result.error).c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}

// The SM2 work of one handshake: the client verifies two certificate
// signatures and the key exchange signature and encrypts the pre-master; the
// server signs the key exchange and decrypts the pre-master. With client
// authentication the client also signs, and the server verifies the client's
// certificate and that signature.
void sm2Ceiling(benchmark::State &state, bool clientAuth) {
    const uint8_t message[64] = {1, 2, 3};
    tlcp::Bytes signature;
    if (!tlcp::sm2Sign(pki().ca.key.get(), message, sizeof message, signature)) {
        state.SkipWithError("sign");
        return;
    }
    const uint8_t preMaster[tlcp::kPreMasterLen] = {1, 1};
    const int verifies = clientAuth ? 5 : 3;
    const int signs = clientAuth ? 2 : 1;
    for (auto _ : state) {
        bool ok = true;
        for (int i = 0; i < verifies; ++i)
            ok &= tlcp::sm2Verify(pki().ca.key.get(), message, sizeof message, signature.data(),
                                  signature.size());
        tlcp::Bytes made;
        for (int i = 0; i < signs; ++i)
            ok &= tlcp::sm2Sign(pki().serverSign.key.get(), message, sizeof message, made);
        tlcp::Bytes encrypted;
        tlcp::SecretBytes decrypted;
        ok &= tlcp::sm2Encrypt(pki().serverEnc.key.get(), preMaster, sizeof preMaster, encrypted);
        ok &= tlcp::sm2Decrypt(pki().serverEnc.key.get(), encrypted.data(), encrypted.size(),
                               decrypted);
        if (!ok) {
            state.SkipWithError("SM2 operation failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

const char *authName(bool clientAuth) { return clientAuth ? "clientauth" : "serverauth"; }

void registerAll() {
    for (bool clientAuth : {false, true}) {
        for (uint16_t suite : {tlcp::kEccSm2Sm4CbcSm3, tlcp::kEccSm2Sm4GcmSm3}) {
            const std::string name = std::string("handshake/") +
                                     (suite == tlcp::kEccSm2Sm4CbcSm3 ? "cbc/" : "gcm/") +
                                     authName(clientAuth);
            benchmark::RegisterBenchmark(name.c_str(), handshake, suite, clientAuth)
                ->MeasureProcessCPUTime()
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark((std::string("sm2ceiling/") + authName(clientAuth)).c_str(),
                                     sm2Ceiling, clientAuth)
            ->MeasureProcessCPUTime()
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char **argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
