// The cost of the daemon's RPC path beside bare gRPC on the same machine
// (side "bare", the baseline of the table): the real GetState (no session)
// beside a no-op GetState, and GenRandomNum through the real session check
// (16 bytes is a plain draw from the key, 32 bytes also passes the
// generator's statistical test) beside a no-op GenRandomNum that carries the
// same request and reply, login token and random elements included.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "BenchSupport.h"
#include "util/ResultCode.h"

namespace {

// GetState with nothing behind it: what gRPC itself costs per call.
class NoOpManager final : public ManagerService::Service {
    grpc::Status GetState(grpc::ServerContext *, const Empty *, GetStatReply *reply) override {
        reply->set_stat(3);
        return grpc::Status::OK;
    }
};

// GenRandomNum with nothing behind it: zero bytes of the asked length.
class NoOpCrypto final : public CryptoService::Service {
    grpc::Status GenRandomNum(grpc::ServerContext *, const GenRandomRequest *request,
                              GenRandomReply *reply) override {
        for (uint32_t i = 0; i < request->randomlen(); ++i) reply->add_random(0);
        reply->set_ret(0);
        return grpc::Status::OK;
    }
};

struct BareServer {
    NoOpManager service;
    NoOpCrypto crypto;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<ManagerService::Stub> stub;
    std::unique_ptr<CryptoService::Stub> cryptoStub;

    // Runs only while a bare benchmark runs; the module's server is stopped
    // meanwhile (and started again by the next benchmark of the module), so
    // each benchmark has one server in the process, as the daemon has.
    static std::unique_ptr<BareServer> &running() {
        static std::unique_ptr<BareServer> server;
        return server;
    }
    static BareServer &get() { return *running(); }
    static void start(const benchmark::State &) {
        BenchSession::get().stopServing();
        running() = std::make_unique<BareServer>();
    }
    static void stop(const benchmark::State &) { running().reset(); }

    BareServer() {
        int port = 0;
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        builder.RegisterService(&crypto);
        server = builder.BuildAndStart();
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials());
        stub = ManagerService::NewStub(channel);
        cryptoStub = CryptoService::NewStub(channel);
    }
    ~BareServer() { server->Shutdown(); }
};

void serveModule(const benchmark::State &) {
    if (!BenchSession::get().serve()) std::abort();
}

void oneAndEightCallers(benchmark::internal::Benchmark *b) {
    b->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
}
void bareCalls(benchmark::internal::Benchmark *b) {
    oneAndEightCallers(b);
    b->Setup(&BareServer::start)->Teardown(&BareServer::stop);
}
void moduleCalls(benchmark::internal::Benchmark *b) {
    oneAndEightCallers(b);
    b->Setup(&serveModule);
}

void getState(benchmark::State &state, ManagerService::Stub &stub) {
    for (auto _ : state) {
        grpc::ClientContext context;
        GetStatReply reply;
        if (!stub.GetState(&context, Empty(), &reply).ok()) {
            state.SkipWithError("GetState failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void bareNoOp(benchmark::State &state) { getState(state, *BareServer::get().stub); }
BENCHMARK(bareNoOp)->Name("bare/RoundTrip")->Apply(bareCalls);

void serviceGetState(benchmark::State &state) {
    getState(state, BenchSession::get().manager());
}
BENCHMARK(serviceGetState)->Name("GetState/RoundTrip")->Apply(moduleCalls);

void random(benchmark::State &state, CryptoService::Stub &stub, uint32_t length) {
    GenRandomRequest request;
    request.set_token(BenchSession::get().token());
    request.set_randomlen(length);
    for (auto _ : state) {
        grpc::ClientContext context;
        GenRandomReply reply;
        grpc::Status status = stub.GenRandomNum(&context, request, &reply);
        // The statistical test rejects a draw now and then by chance; that is
        // a completed round trip all the same.
        if (!status.ok() || (reply.ret() != 0 && reply.ret() != ERR_SELFTEST_RANDOM)) {
            state.SkipWithError("GenRandomNum failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}
template <uint32_t length>
void serviceRandom(benchmark::State &state) {
    random(state, BenchSession::get().crypto(), length);
}
template <uint32_t length>
void bareRandom(benchmark::State &state) {
    random(state, *BareServer::get().cryptoStub, length);
}
BENCHMARK(bareRandom<16>)->Name("bare/GenRandomNum16")->Apply(bareCalls);
BENCHMARK(serviceRandom<16>)->Name("service/GenRandomNum16")->Apply(moduleCalls);
BENCHMARK(bareRandom<32>)->Name("bare/GenRandomNum32")->Apply(bareCalls);
BENCHMARK(serviceRandom<32>)->Name("service/GenRandomNum32")->Apply(moduleCalls);

}  // namespace

int main(int argc, char **argv) { return runBenchmarks(argc, argv, "bare"); }
