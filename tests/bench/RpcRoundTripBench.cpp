// The cost of the daemon's RPC path beside bare gRPC on the same machine
// (benchmark "bare/RoundTrip", the baseline of the table):
// a no-op handler of the same method shape, the real GetState (no session),
// and GenRandomNum through the real session check (16 bytes is a plain draw
// from the key, 32 bytes also passes the generator's statistical test).
#include <benchmark/benchmark.h>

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

struct BareServer {
    NoOpManager service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<ManagerService::Stub> stub;

    BareServer() {
        int port = 0;
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
        stub = ManagerService::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    }
    ~BareServer() { server->Shutdown(); }
};

void oneAndEightCallers(benchmark::internal::Benchmark *b) {
    b->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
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

void bareNoOp(benchmark::State &state) {
    static BareServer bare;
    getState(state, *bare.stub);
}
BENCHMARK(bareNoOp)->Name("bare/RoundTrip")->Apply(oneAndEightCallers);

void serviceGetState(benchmark::State &state) {
    getState(state, BenchSession::get().manager());
}
BENCHMARK(serviceGetState)->Name("GetState/RoundTrip")->Apply(oneAndEightCallers);

void serviceRandom(benchmark::State &state, uint32_t length) {
    BenchSession &session = BenchSession::get();
    GenRandomRequest request;
    request.set_token(session.token());
    request.set_randomlen(length);
    for (auto _ : state) {
        grpc::ClientContext context;
        GenRandomReply reply;
        grpc::Status status = session.crypto().GenRandomNum(&context, request, &reply);
        // The statistical test rejects a draw now and then by chance; that is
        // a completed round trip all the same.
        if (!status.ok() || (reply.ret() != 0 && reply.ret() != ERR_SELFTEST_RANDOM)) {
            state.SkipWithError("GenRandomNum failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}
void serviceRandom16(benchmark::State &state) { serviceRandom(state, 16); }
void serviceRandom32(benchmark::State &state) { serviceRandom(state, 32); }
BENCHMARK(serviceRandom16)->Name("GenRandomNum16/RoundTrip")->Apply(oneAndEightCallers);
BENCHMARK(serviceRandom32)->Name("GenRandomNum32/RoundTrip")->Apply(oneAndEightCallers);

}  // namespace

int main(int argc, char **argv) { return runBenchmarks(argc, argv, "bare"); }
