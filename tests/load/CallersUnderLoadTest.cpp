// A logged-in user's signature calls, each caller on a connection of its own:
// more callers than the server has handler threads wait their turn and are
// all answered; and none of them is lost while another client floods the
// server with requests it refuses (large ones that need no session). Run
// under ThreadSanitizer too: the calls go through the typed stubs.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CryptoFixture.h"
#include "RawCalls.h"
#include "server/RpcServer.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t RECEIVE_LIMIT = 4u * 1024u * 1024u;  // gRPC's default

class CallersUnderLoadTest : public CryptoServiceTest {
  protected:
    // callers threads, each making calls Sm2SignData calls on a connection of
    // its own (made before the first call); the failures, as
    // "status/ret: message", at most one per caller.
    std::vector<std::string> signSideBySide(int callers, int calls) {
        const std::string address = "127.0.0.1:" + std::to_string(testServerPort());
        std::vector<std::string> failures(static_cast<size_t>(callers));
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                auto channel = separateChannel(address, c);
                channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
                auto stub = CryptoService::NewStub(channel);
                for (int i = 0; i < calls; ++i) {
                    auto r = request<Sm2SignDataReq>();
                    *r.mutable_origdata() = wrap(randomBytes(32));
                    grpc::ClientContext context;
                    Sm2SignDataReply reply;
                    const grpc::Status status = stub->Sm2SignData(&context, r, &reply);
                    if (!status.ok() || reply.ret() != 0) {
                        failures[static_cast<size_t>(c)] =
                            std::to_string(status.error_code()) + "/" + std::to_string(reply.ret()) +
                            ": " + status.error_message();
                        return;
                    }
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
        std::vector<std::string> found;
        for (std::string &failure : failures) {
            if (!failure.empty()) found.push_back(std::move(failure));
        }
        return found;
    }
};

TEST_F(CallersUnderLoadTest, CallersBeyondTheHandlerThreadsWaitAndAreAllAnswered) {
    const int threads = RpcLimits().handlerThreads;
    for (int callers : {threads, 4 * threads}) {
        for (const std::string &failure : signSideBySide(callers, 4)) {
            ADD_FAILURE() << callers << " callers: " << failure;
        }
    }
}

TEST_F(CallersUnderLoadTest, SignersLoseNoCallWhileAnotherClientFloods) {
    const std::string address = "127.0.0.1:" + std::to_string(testServerPort());
    // Chain checks (no session needed) as large as the transport takes, and
    // far larger ones: each is refused, none may cost the signers a call.
    VerifyCertChainReq largest;
    largest.set_cert(std::string(RECEIVE_LIMIT - 64, 'x'));
    VerifyCertChainReq oversized;
    oversized.set_cert(std::string(10 * RECEIVE_LIMIT, 'x'));
    std::atomic<bool> flooding{true};
    std::atomic<int> sent{0};
    std::atomic<int> notRefused{0};
    std::vector<std::thread> flooders;
    for (int f = 0; f < 16; ++f) {
        flooders.emplace_back([&, f] {
            auto stub = CertService::NewStub(separateChannel(address, 1000 + f));
            while (flooding) {
                grpc::ClientContext context;
                Ack reply;
                const grpc::Status status =
                    stub->VerifyCertificateChain(&context, f % 4 == 0 ? oversized : largest, &reply);
                ++sent;
                if (status.error_code() != grpc::RESOURCE_EXHAUSTED) ++notRefused;
            }
        });
    }
    std::this_thread::sleep_for(200ms);
    const std::vector<std::string> failures = signSideBySide(8, 16);
    flooding = false;
    for (std::thread &flooder : flooders) flooder.join();
    for (const std::string &failure : failures) ADD_FAILURE() << failure;
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(notRefused.load(), 0);
}

}  // namespace
