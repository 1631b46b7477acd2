// Device authentication encrypts the random value last drawn on the daemon's
// connection, so every draw on that connection waits for the device-random
// lock: the session salt as well as the key primitives' own draws.
#include <chrono>
#include <functional>
#include <future>
#include <vector>

#include "KeyManager/DeviceRandomLock.h"
#include "KeyManager/KeyPrimitives.h"
#include "Session/SessionManager.h"
#include "TokenFixture.h"

namespace {

using namespace std::chrono_literals;

TEST(DeviceRandomLock, SessionSaltWaitsWhileDeviceAuthenticationHoldsIt) {
    tokenKey();
    SessionManager *sessions = SessionManager::getInstance(300, 16, 1);
    ASSERT_NE(sessions, nullptr);
    sessions->removeAllSessions();
    setSaltSource(nullptr);  // the salt comes from the key

    struct Draw {
        const char *what;
        std::function<int()> run;
    } draws[] = {
        {"session salt",
         [sessions] {
             std::vector<uint8_t> salt;
             uint32_t id = 0;
             const int rv = sessions->openSession(&salt, &id);
             sessions->removeAllSessions();
             return rv == 0 && salt.size() == 16 ? 0 : (rv != 0 ? rv : -1);
         }},
        {"key primitive",
         [] {
             std::vector<uint8_t> out(16, 0);
             return static_cast<int>(genRandom(16, out.data()));
         }},
    };
    for (const Draw &d : draws) {
        auto held = lockDeviceRandom();
        std::future<int> drawn = std::async(std::launch::async, d.run);
        EXPECT_EQ(drawn.wait_for(300ms), std::future_status::timeout)
            << d.what << " drew while device authentication held the lock";
        held.unlock();
        ASSERT_EQ(drawn.wait_for(10s), std::future_status::ready) << d.what;
        EXPECT_EQ(drawn.get(), 0) << d.what;
    }
}

}  // namespace
