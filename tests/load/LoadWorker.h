// One load thread: its own channel to the server, and a loop that contends
// for the single session slot until the deadline. Whoever wins the slot uses
// it (churn, crypto work or an idle-expiry race) and closes it; the others
// meanwhile send calls with ids and tokens that must be refused.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "LoadTally.h"
#include "OsslSm2.h"
#include "qelm.grpc.pb.h"
#include "skf/skf.h"

class SessionManager;

struct LoadShared {
    std::string address;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point deadline;
    SessionManager *sessions = nullptr;
    DEVHANDLE device = nullptr;
    // The id most recently opened by any thread: the target of the intruders.
    std::atomic<uint32_t> lastSid{0};
    // One idle-expiry race at a time, a few seconds apart, so the slot mostly churns.
    std::atomic<int64_t> nextExpiryRaceNs{0};
    std::atomic<uint64_t> sessionsSwept{0};
    std::atomic<uint64_t> sessionsLoggedIn{0};
};

class LoadWorker {
  public:
    static constexpr uint64_t MAX_ROUNDS = 2000000;

    LoadWorker(LoadShared &shared, unsigned seed);
    void run();

    LoadTally tally;
    // Key objects of sessions that have ended: the session's end must have closed each.
    std::vector<HANDLE> endedKeys;

  private:
    struct Login {
        std::string token;
        Bytes key;
    };

    void intrude();
    void churn(uint32_t sid);
    void work(uint32_t sid);
    void raceExpiry(uint32_t sid);
    bool login(uint32_t sid, Login *out);

    // Each returns the reply's ret (or a value no handler answers when the
    // transport failed, which is recorded as a violation). With a login, a
    // successful result is checked against OpenSSL.
    uint32_t sm3Digest(uint32_t sid, const std::string &token, const Login *login);
    uint32_t sm4Encrypt(uint32_t sid, const std::string &token, const Login *login);
    uint32_t genRandom(const std::string &token, bool check);
    uint32_t closeSession(uint32_t sid, const std::string &token);

    template <class Reply, class Stub, class Request, class Method>
    bool rpc(Stub &stub, Method method, const Request &request, Reply *reply, const char *kind);

    std::string strangerToken();
    Bytes someData(size_t most);

    LoadShared &shared_;
    std::mt19937 rng_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<SessionService::Stub> sessionStub_;
    std::unique_ptr<CryptoService::Stub> cryptoStub_;
};
