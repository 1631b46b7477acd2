// What the benchmark programs share: the crypto service fixture's simulated
// key and logged-in session, served by a real in-process server whose log
// records go to an audit file of their own (as the daemon's do when the
// kernel keeps no trail), and a run that reports calls per second of every
// benchmark and a comparison table.
//
// Benchmark names are "<side>/<operation>"; the table puts the sides of one
// operation (and of one caller count) beside each other, divided by the
// baseline side.
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>

#include "CryptoFixture.h"
#include "qelm.grpc.pb.h"
#include "server/RpcServer.h"

class BenchSession : public CryptoServiceTest {
  public:
    // Prepares the key and the module (once), opens the logged-in session.
    static BenchSession &get();
    // Ends the session and stops the server, if they were made.
    static void release();

    void TestBody() override {}

    using CryptoServiceTest::request;
    using CryptoServiceTest::unwrap;
    using CryptoServiceTest::wrap;
    const std::string &token() const { return token_; }
    const Bytes &sessionKeyBytes() const { return sessionKey_; }

    // The real server of this process (all services registered) runs from
    // the set-up on; a benchmark of another server in this process stops it,
    // so that its idle threads take no part in that benchmark.
    bool serve();
    void stopServing();

    // Stubs of the real server.
    CryptoService::Stub &crypto() { return *crypto_; }
    ManagerService::Stub &manager() { return *manager_; }
    // A stub on a connection of its own, as a second client program has.
    std::unique_ptr<CryptoService::Stub> connectCrypto() const;

  private:
    BenchSession() = default;
    void start();

    std::unique_ptr<RpcServer> server_;
    std::unique_ptr<CryptoService::Stub> crypto_;
    std::unique_ptr<ManagerService::Stub> manager_;
    std::string auditFolder_;
};

// Runs the registered benchmarks (standard output carries the daemon's log
// lines, so the results go to standard error) and then prints, per
// operation, the calls per second of each side and its ratio to baseline.
int runBenchmarks(int argc, char **argv, const std::string &baseline);
