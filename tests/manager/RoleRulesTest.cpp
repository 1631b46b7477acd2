// Who may call what: the session check's codes and the role rule of every
// session-bound management call, as one table run for each kind of caller.
#include <functional>
#include <string>
#include <vector>

#include "ManagerFixture.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "util/ResultCode.h"

namespace {

// Declared ahead because CallCase names the class in its function type, while the class in turn
// returns a list of CallCase.
class RoleRulesTest;

// One row of the table: run makes the call with fixed arguments for whichever Caller it is handed
// and answers ret, and adminOnly is the rule expected of it.
struct CallCase {
    const char *name;
    bool adminOnly;
    std::function<uint32_t(RoleRulesTest *, const Caller &)> run;
};

class RoleRulesTest : public ManagerTest {
  protected:
    // Every session-bound call but ChangeDevAuthKey, which ends the session
    // (its own tests cover it).
    static std::vector<CallCase> calls() {
        // The lambdas stand inside a member function because the helpers they call are protected
        // in ManagerTest. Most rows name an account that does not exist, so even a caller who
        // passes the role rule changes little. None of the rows ends the session, so one caller
        // can run through the whole table.
        return {
            {"AddUser", true,
             [](RoleRulesTest *t, const Caller &c) {
                 // The name differs from USER_NAME, so a later delete can tell whether this row
                 // made an account.
                 return t->addUser(c, "NEWUSER000000001", USER_PASSWORD);
             }},
            {"DeleteUser", true,
             [](RoleRulesTest *t, const Caller &c) { return t->deleteUser(c, "NOSUCHUSER000001"); }},
            {"UnlockUser", true,
             [](RoleRulesTest *t, const Caller &c) {
                 return t->unlockUser(c, "NOSUCHUSER000001", USER_PASSWORD);
             }},
            {"ChangeSessionTimeout", true,
             [](RoleRulesTest *t, const Caller &c) { return t->changeTimeout(c, 600); }},
            {"ChangePassword", false,
             [](RoleRulesTest *t, const Caller &c) {
                 return t->changePassword(c, "NOSUCHUSER000001", "a", "b");
             }},
            {"GetPinInfo", false,
             [](RoleRulesTest *t, const Caller &c) { return t->pinInfo(c, 1).ret(); }},
            {"ListDevice", false,
             [](RoleRulesTest *t, const Caller &c) { return t->listDevice(c).ret(); }},
            {"AutoTest", false, [](RoleRulesTest *t, const Caller &c) { return t->autoTest(c); }},
        };
    }
};

TEST_F(RoleRulesTest, UserIsRefusedAdminCallsAndServedTheOthers) {
    ASSERT_EQ(addUser(caller_, USER_NAME, USER_PASSWORD), 0u);
    caller_ = switchTo(USER_NAME, USER_PASSWORD);
    for (const CallCase &c : calls()) {
        const uint32_t ret = c.run(this, caller_);
        // A refused call must answer exactly the role code. The others may fail for reasons of
        // their own, such as the unknown name given to ChangePassword, so only the role and token
        // codes are ruled out.
        if (c.adminOnly) {
            EXPECT_EQ(ret, ERR_WRONG_ROLE) << c.name;
        } else {
            EXPECT_NE(ret, ERR_WRONG_ROLE) << c.name;
            EXPECT_NE(ret, ERR_BAD_TOKEN) << c.name;
        }
    }
    // What the user was refused left no trace.
    caller_ = switchTo(ADMIN_NAME, ADMIN_PASSWORD);
    // Had AddUser gone through, this delete would answer 0.
    EXPECT_EQ(deleteUser(caller_, "NEWUSER000000001"), ERR_NO_SUCH_USER);
    // The table asks for 600 seconds; a default still at 300 shows that the refused call did not
    // set it.
    EXPECT_EQ(managerInstance->sessionManager->defaultTimeout.load(), 300u);
}

// AddUser and ChangeSessionTimeout get valid arguments here, so unlike in the user's run they can
// take effect.
TEST_F(RoleRulesTest, AdministratorPassesEveryRoleRule) {
    for (const CallCase &c : calls()) {
        const uint32_t ret = c.run(this, caller_);
        EXPECT_NE(ret, ERR_WRONG_ROLE) << c.name;
        EXPECT_NE(ret, ERR_BAD_TOKEN) << c.name;
    }
}

TEST_F(RoleRulesTest, SessionCheckCodesComeBeforeTheRole) {
    // One reason for refusal: change spoils a copy of the caller, state is what the module is set
    // to, and every call must then answer the same expected code.
    struct Gate {
        const char *what;
        std::function<void(Caller &)> change;
        int state;
        uint32_t expected;
    };
    // The wrong token differs in a single bit and keeps its length; the empty one covers the
    // missing token. Adding 1000 to the session id points at a session that was not opened.
    const std::vector<Gate> gates = {
        {"wrong token", [](Caller &c) { c.token[0] ^= 1; }, STATE_READY, ERR_BAD_TOKEN},
        {"empty token", [](Caller &c) { c.token.clear(); }, STATE_READY, ERR_BAD_TOKEN},
        {"unknown session", [](Caller &c) { c.session.sid += 1000; }, STATE_READY,
         ERR_SESSION_NOT_FOUND},
        {"module in self-test", [](Caller &) {}, STATE_SELF_TEST, ERR_NOT_READY},
        {"module uninitialised", [](Caller &) {}, STATE_UNINITIALIZED, ERR_NOT_READY},
        {"module fault", [](Caller &) {}, STATE_FAULT, ERR_NOT_READY},
    };
    for (const Gate &gate : gates) {
        // Each gate spoils its own copy, so caller_ stays valid for the next gate and for
        // endCaller().
        Caller c = caller_;
        gate.change(c);
        Manager::setState(gate.state);
        for (const CallCase &call : calls()) {
            EXPECT_EQ(call.run(this, c), gate.expected) << gate.what << ": " << call.name;
        }
        // Reset before the next gate, or a token case placed after a state case would answer
        // ERR_NOT_READY. The loop above uses EXPECT, so a failure does not skip this line.
        Manager::setState(STATE_READY);
    }
    // A session opened but never logged in.
    endCaller();
    // The session id is real and only the token is missing. The 16 key bytes are arbitrary;
    // wrapped() needs a key of that size to build the password fields. Admin-only calls must
    // answer with the token code here, not with the role code.
    Caller anonymous{openSession(), "", Bytes(16, 0x11)};
    for (const CallCase &call : calls()) {
        EXPECT_EQ(call.run(this, anonymous), ERR_BAD_TOKEN) << call.name;
    }
}

TEST_F(RoleRulesTest, ModuleQueriesNeedNoSessionInAnyState) {
    endCaller();
    // Ready comes last, so the module is left in that state when the loop ends.
    for (int state : {STATE_FAULT, STATE_UNINITIALIZED, STATE_SELF_TEST, STATE_READY}) {
        Manager::setState(state);
        GetStatReply stat = getState();
        EXPECT_EQ(stat.ret(), 0u);
        EXPECT_EQ(stat.stat(), static_cast<uint32_t>(state));
        EXPECT_EQ(getInfo().ret(), 0u) << state;
    }
}

}  // namespace
