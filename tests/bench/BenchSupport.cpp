#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Session/SessionManager.h"
#include "manager/Manager.h"

namespace {

BenchSession *instance = nullptr;

// Keeps the adjusted real time of every run, besides printing it.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    CollectingReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (seconds > 0) callsPerSecond[run.benchmark_name()] = 1.0 / seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> callsPerSecond;
};

void printTable(const std::map<std::string, double> &results, const std::string &baseline) {
    // operation -> side -> calls per second
    std::map<std::string, std::map<std::string, double>> table;
    for (const auto &entry : results) {
        const size_t slash = entry.first.find('/');
        if (slash == std::string::npos) continue;
        std::string operation = entry.first.substr(slash + 1);
        const std::string suffix = "/real_time";
        if (operation.size() > suffix.size() &&
            operation.compare(operation.size() - suffix.size(), suffix.size(), suffix) == 0) {
            operation.resize(operation.size() - suffix.size());
        }
        table[operation][entry.first.substr(0, slash)] = entry.second;
    }
    std::fprintf(stderr, "\n%-16s %-16s %14s %14s\n", "operation", "side", "calls/s",
                 ("x " + baseline).c_str());
    for (const auto &operation : table) {
        auto base = operation.second.find(baseline);
        for (const auto &side : operation.second) {
            if (base != operation.second.end() && side.first != baseline) {
                std::fprintf(stderr, "%-16s %-16s %14.0f %14.4f\n", operation.first.c_str(),
                             side.first.c_str(), side.second, side.second / base->second);
            } else {
                std::fprintf(stderr, "%-16s %-16s %14.0f %14s\n", operation.first.c_str(),
                             side.first.c_str(), side.second, "");
            }
        }
    }
}

}  // namespace

BenchSession &BenchSession::get() {
    if (instance == nullptr) {
        instance = new BenchSession();
        instance->start();
    }
    return *instance;
}

void BenchSession::start() {
    SetUpTestSuite();
    SetUp();
    server_ = RpcServer::start("127.0.0.1:0");
    if (HasFailure() || server_ == nullptr || session() == nullptr) {
        std::fprintf(stderr, "benchmark set-up failed\n");
        std::exit(1);
    }
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                       grpc::InsecureChannelCredentials());
    crypto_ = CryptoService::NewStub(channel);
    manager_ = ManagerService::NewStub(channel);
}

void BenchSession::release() {
    if (instance == nullptr) return;
    instance->TearDown();
    if (instance->server_ != nullptr) instance->server_->shutdown();
    delete instance;
    instance = nullptr;
}

int runBenchmarks(int argc, char **argv, const std::string &baseline) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    BenchSession::get();  // set-up failures still show on standard output

    std::fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    CollectingReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable(reporter.callsPerSecond, baseline);
    benchmark::Shutdown();
    BenchSession::release();
    return 0;
}
