#include "LoadWorker.h"

#include <thread>

#include "CryptoFixture.h"
#include "Session/RoleType.h"
#include "Session/SessionManager.h"
#include "util/ResultCode.h"

namespace {

// Returned by the call helpers when the transport failed: no handler answers it.
constexpr uint32_t NO_REPLY = 0xFFFFFFFFu;
// Far above any id this run can hand out (ids are never reused).
constexpr uint32_t NEVER_OPENED_SID = 0x80000000u;
// Generous: a sanitizer build under a loaded machine is slow, a hang is not.
constexpr auto CALL_DEADLINE = std::chrono::seconds(60);
// Long enough for a few of the channel's reconnect attempts.
constexpr auto CONNECT_DEADLINE = std::chrono::seconds(30);
// How long an idle session may outlive its 1 s timeout before it counts as leaked
// (the sweep runs once a second; the margin absorbs a loaded machine).
constexpr auto SWEEP_GRACE = std::chrono::seconds(10);

using Field = google::protobuf::RepeatedField<uint32_t>;

Field wrapUnder(const Bytes &key, const Bytes &payload) {
    Field field;
    for (uint8_t byte : sm4Reference(false, true, true, key, {}, payload)) field.Add(byte);
    return field;
}

Field clearField(const Bytes &payload) {
    Field field;
    for (uint8_t byte : payload) field.Add(byte);
    return field;
}

Bytes unwrapUnder(const Bytes &key, const Field &field) {
    return sm4Reference(false, false, true, key, {}, Bytes(field.begin(), field.end()));
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LoadWorker::LoadWorker(LoadShared &shared, unsigned seed) : shared_(shared), rng_(seed) {
    // A connection of its own per thread, as separate client processes would have.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = grpc::CreateCustomChannel(shared.address, grpc::InsecureChannelCredentials(),
                                         arguments);
    sessionStub_ = SessionService::NewStub(channel_);
    cryptoStub_ = CryptoService::NewStub(channel_);
}

template <class Reply, class Stub, class Request, class Method>
bool LoadWorker::rpc(Stub &stub, Method method, const Request &request, Reply *reply,
                     const char *kind) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + CALL_DEADLINE);
    grpc::Status status = (stub.*method)(&context, request, reply);
    if (status.ok()) return true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - shared_.started);
    tally.violation(std::string(kind) + ": transport status " +
                    std::to_string(static_cast<int>(status.error_code())) + " " +
                    status.error_message() + " (" + std::to_string(elapsed.count()) +
                    " ms into the run)");
    return false;
}

void LoadWorker::run() {
    // The connection is made before the storm: a first connection attempt
    // that fails now and then (the client retries it after a pause) would
    // otherwise fail every call of the pause. A connection lost during the
    // storm still fails calls, and those count.
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + CONNECT_DEADLINE)) {
        tally.violation("no connection to the server within " +
                        std::to_string(CONNECT_DEADLINE.count()) + " s");
        return;
    }
    for (uint64_t round = 0; round < MAX_ROUNDS; ++round) {
        if (std::chrono::steady_clock::now() >= shared_.deadline) return;
        OpenSessionReply opened;
        if (!rpc(*sessionStub_, &SessionService::Stub::OpenSession, Empty(), &opened,
                 "OpenSession")) {
            continue;
        }
        tally.expect("OpenSession", opened.ret(), {0, ERR_SESSION_LIMIT});
        if (opened.ret() != 0) {
            intrude();
            continue;
        }
        if (opened.salt_size() != 16) tally.violation("OpenSession: salt not 16 bytes");
        const uint32_t sid = opened.sid();
        shared_.lastSid = sid;

        const int64_t now = nowNs();
        int64_t raceAt = shared_.nextExpiryRaceNs.load();
        if (now >= raceAt &&
            shared_.nextExpiryRaceNs.compare_exchange_strong(raceAt, now + 4000000000LL)) {
            raceExpiry(sid);
        } else if (rng_() % 2 == 0) {
            churn(sid);
        } else {
            work(sid);
        }
    }
}

// Calls of a thread that found the slot taken: none may pass, none may close
// or refresh the holder's session.
void LoadWorker::intrude() {
    const uint32_t target = shared_.lastSid.load();
    switch (rng_() % 5) {
        case 0:
            tally.expect("Sm3Digest", sm3Digest(target, strangerToken(), nullptr),
                         {ERR_SESSION_NOT_FOUND, ERR_BAD_TOKEN});
            break;
        case 1:
            tally.expect("Sm4Encrypt", sm4Encrypt(NEVER_OPENED_SID + rng_() % 1000, "x", nullptr),
                         {ERR_SESSION_NOT_FOUND});
            tally.expect("Sm4Encrypt", sm4Encrypt(0, "", nullptr), {ERR_SESSION_NOT_FOUND});
            break;
        case 2:
            tally.expect("GenRandomNum", genRandom(strangerToken(), false), {ERR_BAD_TOKEN});
            tally.expect("GenRandomNum", genRandom("", false), {ERR_BAD_TOKEN});
            break;
        case 3:
            tally.expect("CloseSession", closeSession(target, strangerToken()),
                         {0, ERR_BAD_TOKEN});
            break;
        default:
            tally.expect("Sm4Encrypt", sm4Encrypt(target, "", nullptr),
                         {ERR_SESSION_NOT_FOUND, ERR_BAD_TOKEN});
            break;
    }
}

// Open and close without login: the slot must come free at once.
void LoadWorker::churn(uint32_t sid) {
    tally.expect("Sm3Digest", sm3Digest(sid, "", nullptr), {ERR_BAD_TOKEN});
    tally.expect("CloseSession", closeSession(sid, ""), {0});
    tally.expect("CloseSession", closeSession(sid, ""), {0});
    tally.expect("Sm3Digest", sm3Digest(sid, "", nullptr), {ERR_SESSION_NOT_FOUND});
}

// A logged-in session under fire from the intruders: every call of its owner
// must pass and give OpenSSL's bytes.
void LoadWorker::work(uint32_t sid) {
    Login owner;
    if (!login(sid, &owner)) return;
    const int calls = 3 + static_cast<int>(rng_() % 6);
    for (int i = 0; i < calls; ++i) {
        switch (rng_() % 3) {
            case 0:
                tally.expect("Sm4Encrypt", sm4Encrypt(sid, owner.token, &owner), {0});
                break;
            case 1:
                tally.expect("Sm3Digest", sm3Digest(sid, owner.token, &owner), {0});
                break;
            default:
                // 32 bytes and more pass the generator's statistical test, which
                // by chance rejects a draw (twice in a row) now and then.
                tally.expect("GenRandomNum", genRandom(owner.token, true),
                             {0, ERR_SELFTEST_RANDOM});
                break;
        }
    }
    tally.expect("CloseSession", closeSession(sid, strangerToken()), {ERR_BAD_TOKEN});
    tally.expect("Sm3Digest", sm3Digest(sid, owner.token, &owner), {0});
    tally.expect("CloseSession", closeSession(sid, owner.token), {0});
    tally.expect("Sm3Digest", sm3Digest(sid, owner.token, &owner), {ERR_SESSION_NOT_FOUND});
    tally.expect("GenRandomNum", genRandom(owner.token, false), {ERR_BAD_TOKEN});
}

// Calls timed around a 1 s idle limit, racing the sweep: each either passes
// or finds the session gone; and the session must be gone soon after.
void LoadWorker::raceExpiry(uint32_t sid) {
    Login owner;
    if (!login(sid, &owner)) return;
    if (std::shared_ptr<Session> session = shared_.sessions->getSession(sid)) {
        std::lock_guard<std::mutex> lock(shared_.sessions->mutex);
        session->timeout = 1;
    }
    bool gone = false;
    for (int attempt = 0; attempt < 4 && !gone; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(900 + rng_() % 250));
        uint32_t code = rng_() % 2 == 0 ? sm3Digest(sid, owner.token, &owner)
                                        : sm4Encrypt(sid, owner.token, &owner);
        tally.expect("ExpiryRace", code, {0, ERR_SESSION_NOT_FOUND});
        gone = code == ERR_SESSION_NOT_FOUND;
    }
    const auto limit = std::chrono::steady_clock::now() + SWEEP_GRACE;
    while (!gone && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gone = shared_.sessions->getSession(sid) == nullptr;
    }
    if (!gone) {
        tally.violation("an idle session outlived its timeout by " +
                        std::to_string(SWEEP_GRACE.count()) + " s");
        closeSession(sid, owner.token);
        return;
    }
    ++shared_.sessionsSwept;
    tally.expect("GenRandomNum", genRandom(owner.token, false), {ERR_BAD_TOKEN});
    tally.expect("Sm4Encrypt", sm4Encrypt(sid, owner.token, &owner), {ERR_SESSION_NOT_FOUND});
    tally.expect("CloseSession", closeSession(sid, owner.token), {0});
}

// What a successful login leaves in the session: a token, the user role and
// a session key known to this thread.
bool LoadWorker::login(uint32_t sid, Login *out) {
    std::shared_ptr<Session> session = shared_.sessions->getSession(sid);
    if (session == nullptr) {
        tally.violation("a freshly opened session was not in the table");
        return false;
    }
    out->key = randomBytes(16);
    HANDLE key = nullptr;
    if (SKF_SetSymmKey(shared_.device, out->key.data(), SGD_SM4_ECB, &key) != SAR_OK) {
        tally.violation("SKF_SetSymmKey for a session key failed");
        closeSession(sid, "");
        return false;
    }
    session->replaceSessionKey(key);
    out->token = session->generateToken();
    {
        std::lock_guard<std::mutex> lock(session->fieldMutex);
        session->role = ROLE_USER;
    }
    endedKeys.push_back(key);  // checked after the run, when the session has ended
    ++shared_.sessionsLoggedIn;
    return true;
}

uint32_t LoadWorker::sm3Digest(uint32_t sid, const std::string &token, const Login *owner) {
    const Bytes data = someData(600);
    Sm3DigestReq request;
    request.set_sid(sid);
    request.set_token(token);
    *request.mutable_origdata() = owner ? wrapUnder(owner->key, data) : clearField(data);
    request.set_grouptype(rng_() % 2);
    request.set_groupnum(1 + rng_() % 4);
    DataReply reply;
    if (!rpc(*cryptoStub_, &CryptoService::Stub::Sm3Digest, request, &reply, "Sm3Digest")) {
        return NO_REPLY;
    }
    if (reply.ret() == 0 && owner != nullptr && unwrapUnder(owner->key, reply.replydata()) != sm3(data)) {
        tally.violation("Sm3Digest: digest differs from OpenSSL's");
    }
    if (reply.ret() != 0 && reply.replydata_size() != 0) {
        tally.violation("Sm3Digest: a failed call carried data");
    }
    return reply.ret();
}

uint32_t LoadWorker::sm4Encrypt(uint32_t sid, const std::string &token, const Login *owner) {
    const Bytes data = someData(512);
    const Bytes key = randomBytes(16);
    const Bytes iv = randomBytes(16);
    const Bytes param = sm4ParamImage(iv, 1);
    Sm4EncryptReq request;
    request.set_sid(sid);
    request.set_token(token);
    request.set_algid(1);
    if (owner != nullptr) {
        *request.mutable_encryptparam() = wrapUnder(owner->key, param);
        *request.mutable_origdata() = wrapUnder(owner->key, data);
        *request.mutable_encryptkey() = wrapUnder(owner->key, key);
    } else {
        *request.mutable_encryptparam() = clearField(param);
        *request.mutable_origdata() = clearField(data);
        *request.mutable_encryptkey() = clearField(key);
    }
    DataReply reply;
    if (!rpc(*cryptoStub_, &CryptoService::Stub::Sm4Encrypt, request, &reply, "Sm4Encrypt")) {
        return NO_REPLY;
    }
    if (reply.ret() == 0 && owner != nullptr &&
        unwrapUnder(owner->key, reply.replydata()) != sm4Reference(true, true, true, key, iv, data)) {
        tally.violation("Sm4Encrypt: ciphertext differs from OpenSSL's");
    }
    if (reply.ret() != 0 && reply.replydata_size() != 0) {
        tally.violation("Sm4Encrypt: a failed call carried data");
    }
    return reply.ret();
}

uint32_t LoadWorker::genRandom(const std::string &token, bool check) {
    GenRandomRequest request;
    request.set_token(token);
    request.set_randomlen(32);
    GenRandomReply reply;
    if (!rpc(*cryptoStub_, &CryptoService::Stub::GenRandomNum, request, &reply, "GenRandomNum")) {
        return NO_REPLY;
    }
    if (check && reply.ret() == 0 && reply.random_size() != 32) {
        tally.violation("GenRandomNum: not 32 bytes");
    }
    if (reply.ret() != 0 && reply.random_size() != 0) {
        tally.violation("GenRandomNum: a failed call carried bytes");
    }
    return reply.ret();
}

uint32_t LoadWorker::closeSession(uint32_t sid, const std::string &token) {
    GeneralRequest request;
    request.set_sid(sid);
    request.set_token(token);
    Ack reply;
    if (!rpc(*sessionStub_, &SessionService::Stub::CloseSession, request, &reply,
             "CloseSession")) {
        return NO_REPLY;
    }
    return reply.ret();
}

// Never a UUID text, so never a session's token.
std::string LoadWorker::strangerToken() { return "stranger-" + std::to_string(rng_()); }

Bytes LoadWorker::someData(size_t most) { return randomBytes(1 + rng_() % most); }
