// Who may call what: every call checks the session, its token and the role
// before it touches the key.
#include <functional>

#include "CryptoFixture.h"
#include "Session/RoleType.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "util/ResultCode.h"

namespace {

// The session id and token a call presents. They are kept apart from the fixture's own pair so
// that a case can falsify one and leave the other valid.
struct Target {
    uint32_t sid;
    std::string token;
};

// Reduces a call to its result code, so that calls with different request and reply types fit in
// one table. The name serves only to identify the call in a failure message.
struct CallCase {
    const char *name;
    std::function<uint32_t(const Target &)> run;
};

// Works for a message type that has both set_sid and set_token; the other fields keep their
// protobuf defaults.
template <class Request>
Request addressed(const Target &target) {
    Request r;
    r.set_sid(target.sid);
    r.set_token(target.token);
    return r;
}

// Each call with an otherwise empty request: whatever it answers past the
// session check, it is not one of the check's codes.
std::vector<CallCase> sessionBoundCalls() {
    using S = CryptoService::Stub;
    // The lambdas capture nothing and get the target when run, so the same table serves valid and
    // falsified targets alike.
    return {
        {"GenEccKeypair", [](const Target &t) {
             return call<GenEccKeypairReply>(&S::GenEccKeypair, addressed<GeneralRequest>(t)).ret();
         }},
        {"Sm2SignData", [](const Target &t) {
             return call<Sm2SignDataReply>(&S::Sm2SignData, addressed<Sm2SignDataReq>(t)).ret();
         }},
        {"Sm2VerifyData", [](const Target &t) {
             return call<Ack>(&S::Sm2VerifyData, addressed<Sm2VerifyDataReq>(t)).ret();
         }},
        {"Sm2EncryptData", [](const Target &t) {
             return call<Sm2EncryptDataReply>(&S::Sm2EncryptData, addressed<Sm2EncryptDataReq>(t))
                 .ret();
         }},
        {"Sm2DecryptData", [](const Target &t) {
             return call<DataReply>(&S::Sm2DecryptData, addressed<Sm2DecryptDataReq>(t)).ret();
         }},
        {"Sm2ExportPubkey", [](const Target &t) {
             return call<Sm2ExportPubkeyReply>(&S::Sm2ExportPubkey, addressed<Sm2ExportPubkeyReq>(t))
                 .ret();
         }},
        {"Sm3Digest", [](const Target &t) {
             return call<DataReply>(&S::Sm3Digest, addressed<Sm3DigestReq>(t)).ret();
         }},
        {"Sm2ImportKeyPair", [](const Target &t) {
             return call<Ack>(&S::Sm2ImportKeyPair, addressed<Sm2ImpKpRequest>(t)).ret();
         }},
        {"Sm4Mac", [](const Target &t) {
             return call<DataReply>(&S::Sm4Mac, addressed<Sm4MacReq>(t)).ret();
         }},
        {"Sm4Encrypt", [](const Target &t) {
             return call<DataReply>(&S::Sm4Encrypt, addressed<Sm4EncryptReq>(t)).ret();
         }},
        {"Sm4Decrypt", [](const Target &t) {
             return call<DataReply>(&S::Sm4Decrypt, addressed<Sm4DecryptReq>(t)).ret();
         }},
        {"ExportSessionKey", [](const Target &t) {
             return call<ExportSessKeyReply>(&S::ExportSessionKey, addressed<ExportSessKeyReq>(t))
                 .ret();
         }},
        {"ImportSessionKey", [](const Target &t) {
             return call<Ack>(&S::ImportSessionKey, addressed<ImportSessKeyReq>(t)).ret();
         }},
    };
}

// This request is given a token but no session id, which is why it has its own helper and is
// absent from the table above.
uint32_t genRandom(const std::string &token, uint32_t length) {
    GenRandomRequest request;
    request.set_token(token);
    request.set_randomlen(length);
    return call<GenRandomReply>(&CryptoService::Stub::GenRandomNum, request).ret();
}

}  // namespace

// Runs the 13 calls in each of 7 situations. A new call that is bound to a session belongs in
// sessionBoundCalls, otherwise this test does not cover it.
TEST_F(CryptoServiceTest, SessionBoundCallsFollowTheCheckOrderAndTheUserRule) {
    const Target good{sid_, token_};
    struct Situation {
        const char *what;
        uint32_t role;
        int state;
        Target target;
        uint32_t expected;  // 0: any code but the check's own
    };
    // The first row is the valid case and each later row departs from it in one respect, so the
    // expected code can be traced to that one condition. With ROLE_NONE even the right token must
    // give ERR_BAD_TOKEN and not ERR_WRONG_ROLE: a session without a login counts as having no
    // valid token.
    const Situation situations[] = {
        {"user", ROLE_USER, STATE_READY, good, 0},
        {"administrator", ROLE_ADMIN, STATE_READY, good, ERR_WRONG_ROLE},
        {"not logged in", ROLE_NONE, STATE_READY, good, ERR_BAD_TOKEN},
        {"wrong token", ROLE_USER, STATE_READY, {sid_, token_ + "x"}, ERR_BAD_TOKEN},
        {"empty token", ROLE_USER, STATE_READY, {sid_, ""}, ERR_BAD_TOKEN},
        {"unknown session", ROLE_USER, STATE_READY, {sid_ + 1000, token_}, ERR_SESSION_NOT_FOUND},
        {"self-test running", ROLE_USER, STATE_SELF_TEST, good, ERR_NOT_READY},
    };
    for (const Situation &situation : situations) {
        // Role and state are both set again for every row, so no row inherits them from the one
        // before.
        setRole(situation.role);
        Manager::setState(situation.state);
        for (const CallCase &c : sessionBoundCalls()) {
            uint32_t ret = c.run(situation.target);
            // Here 0 is a marker, not a demand for success. An empty request may well fail on its
            // parameters, as ExportSessionKey does with ERR_BAD_PARAM, and that still proves the
            // call got past the check. The 13 calls share one session, so what an earlier call
            // leaves behind may also change a later code without harming this test.
            if (situation.expected == 0) {
                EXPECT_NE(ret, ERR_WRONG_ROLE) << situation.what << " " << c.name;
                EXPECT_NE(ret, ERR_BAD_TOKEN) << situation.what << " " << c.name;
                EXPECT_NE(ret, ERR_SESSION_NOT_FOUND) << situation.what << " " << c.name;
                EXPECT_NE(ret, ERR_NOT_READY) << situation.what << " " << c.name;
            } else {
                EXPECT_EQ(ret, situation.expected) << situation.what << " " << c.name;
            }
        }
    }
}

// Unlike the session-bound calls, random numbers are open to the administrator too; only the token
// and the module state decide.
TEST_F(CryptoServiceTest, GenRandomNumNeedsALoggedInTokenOfAnyRole) {
    struct Case {
        const char *what;
        uint32_t role;
        std::string token;
        uint32_t expected;
    };
    // In this table 0 does mean success, since a length of 16 makes the request complete.
    const Case cases[] = {
        {"user", ROLE_USER, token_, 0},
        {"administrator", ROLE_ADMIN, token_, 0},
        {"not logged in", ROLE_NONE, token_, ERR_BAD_TOKEN},
        {"empty token", ROLE_USER, "", ERR_BAD_TOKEN},
        {"other token", ROLE_USER, "not-the-token", ERR_BAD_TOKEN},
    };
    for (const Case &c : cases) {
        setRole(c.role);
        EXPECT_EQ(genRandom(c.token, 16), c.expected) << c.what;
    }
    // Role and token are valid again here, whatever the last table row was, so the module state
    // alone can cause the refusal.
    setRole(ROLE_USER);
    Manager::setState(STATE_UNINITIALIZED);
    EXPECT_EQ(genRandom(token_, 16), ERR_NOT_READY);
}

TEST_F(CryptoServiceTest, GenRandomNumAnswersTheBytesInClearAndBoundsTheLength) {
    GenRandomRequest request;
    request.set_token(token_);
    request.set_randomlen(48);
    GenRandomReply a = call<GenRandomReply>(&CryptoService::Stub::GenRandomNum, request);
    GenRandomReply b = call<GenRandomReply>(&CryptoService::Stub::GenRandomNum, request);
    ASSERT_EQ(a.ret(), 0u);
    // One element per byte: 48 requested bytes must come back as 48 elements, which is also why
    // each element has to stay within 255.
    ASSERT_EQ(a.random_size(), 48);
    // Two independent 48-byte draws coincide with a probability of 2^-384, so equal replies would
    // mean a repeated output.
    EXPECT_NE(bytesOf(a.random()), bytesOf(b.random()));
    for (uint32_t element : a.random()) EXPECT_LE(element, 255u);

    // A length from the wire is refused before anything is allocated.
    EXPECT_EQ(genRandom(token_, 0xFFFFFFFFu), ERR_BAD_PARAM);
    // Zero is the key library's to refuse.
    EXPECT_NE(genRandom(token_, 0), 0u);
}
