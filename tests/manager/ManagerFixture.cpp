/*
 * Drives the management calls over a real gRPC stub and reduces most replies to the code a test
 * compares. SetUp starts the daemon, provisions it and leaves an administrator session in caller_,
 * which switchTo later replaces. The session-bound helpers begin with identified(), add the fields
 * of their call, put passwords through wrapped() and send the request with QELM_CALL. They work on
 * the Caller they are given and never read caller_ themselves, so a test can pass an altered or
 * ended one.
 */
#include "ManagerFixture.h"

const char *const USER_NAME = "USERKEY000000001";
const char *const USER_PASSWORD = "Ub4&kR8*wN3@";

void ManagerTest::SetUp() {
    DaemonFixture::SetUp();
    // A fatal assertion leaves only the function it is in, so without these two checks the next
    // stage would run on a daemon that failed to start or a module that was not provisioned.
    if (HasFatalFailure()) return;
    provision();
    if (HasFatalFailure()) return;
    caller_ = switchTo(ADMIN_NAME, ADMIN_PASSWORD);
}

// The result has to be assigned back to caller_. Ending the old session has emptied it, and a
// later endCaller() would find no token and leave the new session open.
Caller ManagerTest::switchTo(const std::string &name, const std::string &password) {
    endCaller();
    auto [session, result] = loggedIn(name, password);
    // Sixteen bytes are the SM4 key size that wrapped() relies on. ASSERT cannot be used in a
    // function that returns a value, so a mismatch is recorded and the test goes on.
    EXPECT_EQ(result.sessionKey.size(), 16u);
    return Caller{session, result.token, result.sessionKey};
}

void ManagerTest::endCaller() {
    // An empty token means nobody is logged in, so a second call does nothing. Tests depend on
    // this when they call endCaller() and later switchTo(), which calls it again.
    if (caller_.token.empty()) return;
    closeSession(caller_.session, caller_.token);
    caller_ = Caller{};
}

google::protobuf::RepeatedField<uint32_t> ManagerTest::wrapped(const Caller &c,
                                                               const std::string &secret) {
    // ECB takes no IV, hence the empty argument. The padding adds 1 to 16 bytes: the 12 bytes of
    // USER_PASSWORD become one block of 16, while a secret of 16 bytes would become two blocks.
    const Bytes cipher =
        sm4Reference(false, true, true, c.sessionKey, {}, Bytes(secret.begin(), secret.end()));
    google::protobuf::RepeatedField<uint32_t> field;
    // One cipher byte per 32-bit element, so a block fills 16 elements with values from 0 to 255.
    for (uint8_t byte : cipher) field.Add(byte);
    return field;
}

namespace {

// Fits any request type with sid and token. Both are copied unchecked, so a wrong token or an
// unknown session id reaches the service as it stands.
template <class Request>
Request identified(const Caller &c) {
    Request request;
    request.set_sid(c.session.sid);
    request.set_token(c.token);
    return request;
}

template <class Call, class Request, class Reply>
void call(Call method, const Request &request, Reply *reply) {
    // A ClientContext serves one call only, so each call makes its own.
    grpc::ClientContext context;
    grpc::Status status = method(&context, request, reply);
    // Only the RPC itself is judged here; a refusal by the service arrives with an OK status and a
    // nonzero ret.
    EXPECT_TRUE(status.ok()) << status.error_message();
}

}  // namespace

// The method name has to be pasted in as a token, which a function parameter cannot do. The
// generic lambda leaves call() to deduce the request and reply types from the arguments.
#define QELM_CALL(stub, Method, request, reply)                                                \
    call([&](grpc::ClientContext *ctx, const auto &rq, auto *rp) { return stub->Method(ctx, rq, rp); }, \
         request, reply)

uint32_t ManagerTest::addUser(const Caller &c, const std::string &name,
                              const std::string &password) {
    auto request = identified<AddUserReq>(c);
    request.set_newusername(name);
    *request.mutable_blob() = wrapped(c, password);
    Ack reply;
    QELM_CALL(manager_, AddUser, request, &reply);
    return reply.ret();
}

uint32_t ManagerTest::deleteUser(const Caller &c, const std::string &name) {
    auto request = identified<DeleteUserReq>(c);
    request.set_username(name);
    Ack reply;
    QELM_CALL(manager_, DeleteUser, request, &reply);
    return reply.ret();
}

uint32_t ManagerTest::unlockUser(const Caller &c, const std::string &name,
                                 const std::string &password) {
    auto request = identified<UnlockUserReq>(c);
    request.set_username(name);
    *request.mutable_blob() = wrapped(c, password);
    Ack reply;
    QELM_CALL(manager_, UnlockUser, request, &reply);
    return reply.ret();
}

uint32_t ManagerTest::changePassword(const Caller &c, const std::string &name,
                                     const std::string &oldPassword,
                                     const std::string &newPassword, uint32_t *retryCount) {
    auto request = identified<ChangePasswordReq>(c);
    request.set_username(name);
    *request.mutable_oldpasswd() = wrapped(c, oldPassword);
    *request.mutable_newpasswd() = wrapped(c, newPassword);
    PinReply reply;
    QELM_CALL(manager_, ChangePassword, request, &reply);
    // Written whatever ret says: after a first wrong old password the caller sees an error
    // together with 4 tries left.
    if (retryCount != nullptr) *retryCount = reply.retrycount();
    return reply.ret();
}

uint32_t ManagerTest::changeTimeout(const Caller &c, uint32_t seconds) {
    auto request = identified<ChangeSessTimeoutReq>(c);
    request.set_timeout(seconds);
    Ack reply;
    QELM_CALL(manager_, ChangeSessionTimeout, request, &reply);
    return reply.ret();
}

// The codes are set as given, without wrapped(), so this call uses the session id and token of c
// but not its session key.
uint32_t ManagerTest::changeDevAuthKey(const Caller &c, const std::string &oldCode,
                                       const std::string &newCode) {
    auto request = identified<ChangeDevAuthKeyReq>(c);
    request.set_oldauthkey(oldCode);
    request.set_newauthkey(newCode);
    Ack reply;
    QELM_CALL(manager_, ChangeDevAuthKey, request, &reply);
    return reply.ret();
}

uint32_t ManagerTest::autoTest(const Caller &c) {
    auto request = identified<GeneralRequest>(c);
    Ack reply;
    QELM_CALL(manager_, AutoTest, request, &reply);
    return reply.ret();
}

ListDevReply ManagerTest::listDevice(const Caller &c) {
    auto request = identified<GeneralRequest>(c);
    ListDevReply reply;
    QELM_CALL(manager_, ListDevice, request, &reply);
    return reply;
}

GetPinReply ManagerTest::pinInfo(const Caller &c, uint32_t pinType) {
    auto request = identified<GetPinReq>(c);
    request.set_pintype(pinType);
    GetPinReply reply;
    QELM_CALL(manager_, GetPinInfo, request, &reply);
    return reply;
}

// The request is empty and names no session, so this works after endCaller() as well.
GetInfoReply ManagerTest::getInfo() {
    Empty request;
    GetInfoReply reply;
    QELM_CALL(manager_, GetInfo, request, &reply);
    return reply;
}

GetStatReply ManagerTest::getState() {
    Empty request;
    GetStatReply reply;
    QELM_CALL(manager_, GetState, request, &reply);
    return reply;
}
