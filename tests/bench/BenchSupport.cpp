/*
 * Runs a program's registered benchmarks against one shared session and turns their repetitions
 * into comparison tables. runBenchmarks first makes the session with its audit file, server and
 * stubs, then silences standard output and runs everything through a reporter that stores calls
 * per second under each benchmark name. printTable splits those names into side and operation and
 * compares the sides repetition by repetition. The session is one heap object behind a file-wide
 * pointer: get() makes it on first use and release() takes it down, so references to it end there.
 */
#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "RawCalls.h"
#include "Session/SessionManager.h"
#include "audit/AuditSink.h"
#include "manager/Manager.h"

namespace {

// Null before the first get() and again after release(). No lock guards it, so the first get() has
// to come before benchmark threads start, which runBenchmarks sees to.
BenchSession *instance = nullptr;

// Keeps the calls per second of every repetition of every run, besides
// printing the runs.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    // Tabular without the colour option, so no colour codes end up in redirected results.
    CollectingReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // Aggregate rows such as mean and median would otherwise count as further repetitions
            // and shift the pairing in ratioSpread.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // The adjusted time is per iteration in the run's own unit, and the multiplier is
            // units per second: 250 microseconds / 1e6 = 0.00025 s, stored as 4000 calls per
            // second.
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (seconds > 0) callsPerSecond[run.benchmark_name()].push_back(1.0 / seconds);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // name -> calls per second of each repetition, in the order run
    std::map<std::string, std::vector<double>> callsPerSecond;
};

struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

// Takes a copy because it sorts: the caller's list has to keep the order of the repetitions for
// ratioSpread. An empty list gives zeros.
Spread spreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    // An even count has no middle value, so the two around the middle are averaged: 1, 2, 3, 10
    // gives median 2.5, low 1 and high 10.
    const size_t middle = values.size() / 2;
    spread.median = values.size() % 2 != 0 ? values[middle]
                                            : (values[middle - 1] + values[middle]) / 2;
    spread.low = values.front();
    spread.high = values.back();
    return spread;
}

// The k-th repetition of one run divided by the k-th of another: with random
// interleaving the two ran in the same round, under the same machine load.
Spread ratioSpread(const std::vector<double> &numerator, const std::vector<double> &denominator) {
    std::vector<double> ratios;
    // Stops at the shorter list, since a repetition without a partner has no ratio: {200, 300}
    // over {100, 100, 50} gives 2 and 3, hence a median of 2.5.
    for (size_t i = 0; i < numerator.size() && i < denominator.size(); ++i) {
        if (denominator[i] > 0) ratios.push_back(numerator[i] / denominator[i]);
    }
    return spreadOf(ratios);
}

// "median (low..high)", or the median alone after a single repetition.
std::string spreadText(const Spread &spread, int decimals) {
    char text[96];
    // Equal ends also occur when several repetitions agree exactly, or for an empty list, which
    // prints as zero. Otherwise 2.5 between 2 and 3 with one decimal reads "2.5 (2.0..3.0)".
    if (spread.low == spread.high) {
        std::snprintf(text, sizeof text, "%.*f", decimals, spread.median);
    } else {
        std::snprintf(text, sizeof text, "%.*f (%.*f..%.*f)", decimals, spread.median, decimals,
                      spread.low, decimals, spread.high);
    }
    return text;
}

using Runs = std::vector<double>;

// "<side>/<operation>[/real_time][/threads:N]" as side and operation; the
// operation keeps its caller count. False for a name without a side.
bool splitName(const std::string &name, std::string *side, std::string *operation) {
    // Splits at the first slash, so a side cannot contain one while an operation can:
    // "bare/RoundTrip/real_time/threads:8" becomes "bare" and "RoundTrip/threads:8".
    const size_t slash = name.find('/');
    if (slash == std::string::npos) return false;
    *side = name.substr(0, slash);
    *operation = name.substr(slash + 1);
    const std::string realTime = "/real_time";
    const size_t marker = operation->find(realTime);
    if (marker != std::string::npos) operation->erase(marker, realTime.size());
    return true;
}

// Per operation the median calls per second of each side with the range over
// the repetitions, and its ratio to the baseline side; then, for operations
// run with several caller counts, each count against one caller.
void printTable(const std::map<std::string, Runs> &results, const std::string &baseline) {
    std::map<std::string, std::map<std::string, Runs>> table;  // operation -> side -> runs
    for (const auto &entry : results) {
        std::string side;
        std::string operation;
        if (splitName(entry.first, &side, &operation)) table[operation][side] = entry.second;
    }
    std::fprintf(stderr, "\n%-28s %-16s %-28s %s\n", "operation", "side", "calls/s",
                 ("x " + baseline).c_str());
    for (const auto &operation : table) {
        // The baseline may be absent, for instance when a filter left it out. The ratio column
        // then stays empty but the speeds are still printed.
        auto base = operation.second.find(baseline);
        for (const auto &side : operation.second) {
            std::string ratio;
            if (base != operation.second.end() && side.first != baseline) {
                ratio = spreadText(ratioSpread(side.second, base->second), 3);
            }
            std::fprintf(stderr, "%-28s %-16s %-28s %s\n", operation.first.c_str(),
                         side.first.c_str(), spreadText(spreadOf(side.second), 0).c_str(),
                         ratio.c_str());
        }
    }
    const std::string oneCaller = "/threads:1";
    bool headed = false;
    for (const auto &operation : table) {
        const size_t marker = operation.first.find("/threads:");
        // Passes over operations without a caller count and the one-caller rows themselves, which
        // are the divisor here.
        if (marker == std::string::npos || operation.first.compare(marker, std::string::npos,
                                                                   oneCaller) == 0) {
            continue;
        }
        // Swaps the caller count in the name: "RoundTrip/threads:8" looks up
        // "RoundTrip/threads:1".
        auto single = table.find(operation.first.substr(0, marker) + oneCaller);
        if (single == table.end()) continue;
        // The heading waits for the first row, so a program without several caller counts prints
        // no empty second table.
        if (!headed) {
            std::fprintf(stderr, "\n%-28s %-16s %s\n", "operation", "side", "x one caller");
            headed = true;
        }
        for (const auto &side : operation.second) {
            auto alone = single->second.find(side.first);
            if (alone == single->second.end()) continue;
            std::fprintf(stderr, "%-28s %-16s %s\n", operation.first.c_str(), side.first.c_str(),
                         spreadText(ratioSpread(side.second, alone->second), 2).c_str());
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
    // No test runner drives this object, so the fixture's set-up steps are called by hand, and
    // HasFailure() below collects what their assertions reported.
    SetUpTestSuite();
    SetUp();
    // The daemon's log records reach an audit trail; here a file of the run's own.
    char folder[] = "/tmp/qelm-bench-XXXXXX";
    // mkdtemp writes the final name into the array, which is why it is not a string literal. On
    // failure the folder stays empty and the check below ends the program.
    if (mkdtemp(folder) != nullptr) auditFolder_ = folder;
    const bool audited = !auditFolder_.empty() &&
                         audit_sink::open(auditFolder_ + "/audit.log", audit_sink::Mode::File) == 0;
    if (HasFailure() || !audited || session() == nullptr || !serve()) {
        std::fprintf(stderr, "benchmark set-up failed\n");
        std::exit(1);
    }
}

bool BenchSession::serve() {
    if (server_ != nullptr) return true;
    // Port 0 lets the system pick a free port, so the channel has to ask the server for it. A
    // restart may get another port, hence new stubs each time.
    server_ = RpcServer::start("127.0.0.1:0");
    if (server_ == nullptr) return false;
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                       grpc::InsecureChannelCredentials());
    crypto_ = CryptoService::NewStub(channel);
    manager_ = ManagerService::NewStub(channel);
    return true;
}

void BenchSession::stopServing() {
    // The clients go before the server they talk to. The null server left at the end makes the
    // next serve() start a new one, and a second stop does nothing.
    crypto_.reset();
    manager_.reset();
    if (server_ != nullptr) server_->shutdown();
    server_.reset();
}

std::unique_ptr<CryptoService::Stub> BenchSession::connectCrypto() const {
    // gRPC may let channels with equal target and arguments share a connection, so each call
    // passes a new number. The counter is atomic because benchmark threads may connect at the same
    // time. The server has to be running.
    static std::atomic<int> connections{0};
    return CryptoService::NewStub(
        separateChannel("127.0.0.1:" + std::to_string(server_->port()), ++connections));
}

void BenchSession::release() {
    if (instance == nullptr) return;
    instance->TearDown();
    instance->stopServing();
    // Closed after the server has stopped, so its last calls still find the trail open. The file
    // is removed before the folder, as rmdir takes just an empty one.
    audit_sink::close();
    if (!instance->auditFolder_.empty()) {
        unlink((instance->auditFolder_ + "/audit.log").c_str());
        rmdir(instance->auditFolder_.c_str());
    }
    delete instance;
    instance = nullptr;
}

int runBenchmarks(int argc, char **argv, const std::string &baseline) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    BenchSession::get();  // set-up failures still show on standard output

    // Text still in the buffer would otherwise be written after the switch and vanish into
    // /dev/null.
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
