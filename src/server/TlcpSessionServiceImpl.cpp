/*
 * Lets a logged-in user manage the TLCP certificates and keys and the connections made with them.
 * Each handler passes its work as a lambda to tlcpCall, which checks the session, finds the TLCP
 * manager and turns the lambda's result into ret. Work that needs the key's files first takes the
 * administrator login through keyChangeAdm. Connection ids are kept on the session that opened
 * them, guarded by the session table's mutex, and a connection can be closed here just by a
 * session that lists its id.
 */
#include "server/TlcpSessionServiceImpl.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "TLCPSession/TLCPSessionManager.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/SessionCheck.h"
#include "util/ResultCode.h"

namespace {

// Certificate kinds as requests carry them in certtype; the import handlers compare against these
// and pass the manager its own constants.
constexpr uint32_t WIRE_SIGN_CERT = 0;
constexpr uint32_t WIRE_ENC_CERT = 1;
constexpr uint32_t WIRE_CA_CERT = 2;
// The first value refused: cipher 1 passes the test in OpenSession, 2 does not.
constexpr uint32_t WIRE_CIPHER_LIMIT = 2;  // 0 CBC, 1 GCM

// The administrator PIN login on the key application. The login stays open
// afterwards; holding the scope keeps other operations from ending it while
// the identity files are read or written.
ResultCode keyChangeAdm(ApplicationLoginScope &login) {
    return ApplicationLoginScope::open(ROLE_ADMIN, deviceHandles.hApp.load(),
                                       ApplicationLoginScope::OnEnd::LeaveOpen, login);
}

// The pointer stays owned by the global manager. Null while there is no manager or it has no TLCP
// part, which tlcpCall answers with ERR_GENERIC.
TLCPSessionManager *tlcpManager() {
    return managerInstance != nullptr ? managerInstance->tlcpSessionManager.get() : nullptr;
}

// The session check (user only, module ready), then body with the caller's
// session and the TLCP manager; body answers ret.
template <class Request, class Reply, class Body>
grpc::Status tlcpCall(const char *method, const Request &request, Reply *reply, Body &&body) {
    return guardedCall(method, [&] {
        std::shared_ptr<Session> session;
        // The state must be above STATE_SELF_TEST, and the caller must have the user role. That
        // role is separate from the key login the bodies open: an administrator's session is
        // refused here although the files are reached under ROLE_ADMIN.
        uint32_t rv = validateSession(request.sid(), request.token(), STATE_SELF_TEST,
                                      RoleRule::USER_ONLY, &session);
        if (rv == 0) {
            TLCPSessionManager *manager = tlcpManager();
            rv = manager == nullptr ? static_cast<uint32_t>(ERR_GENERIC)
                                    : body(*manager, session);
        }
        // Drops whatever a body had put into the reply before it failed, so an error carries ret
        // alone. It has to come before set_ret, which it would otherwise wipe.
        if (rv != 0) reply->Clear();
        // The cast takes its type from the reply at hand, so the template does not depend on how a
        // message declares ret.
        reply->set_ret(static_cast<decltype(reply->ret())>(rv));
        return grpc::Status::OK;
    });
}

}  // namespace

grpc::Status TlcpServiceImpl::ImportClientCertificate(grpc::ServerContext *,
                                                      const ImportContentReq *request,
                                                      Ack *reply) {
    return tlcpCall("ImportClientCertificate", *request, reply,
                    [&](TLCPSessionManager &manager, const std::shared_ptr<Session> &) -> uint32_t {
        // Tested before the login, so an empty request never reaches the key.
        if (request->content().empty()) return ERR_BAD_PARAM;
        ApplicationLoginScope login;
        ResultCode rv = keyChangeAdm(login);
        if (rv != 0) return rv;
        int result;
        // The kind selects a matching key and certificate pair: 0 gives SIGN_KEY with SIGN_CERT, 1
        // gives ENC_KEY with ENC_CERT. A CA certificate, 2, is refused here because it has its own
        // handler.
        if (request->certtype() == WIRE_SIGN_CERT) {
            result = manager.importClientCertificate(request->content(), SIGN_KEY, SIGN_CERT);
        } else if (request->certtype() == WIRE_ENC_CERT) {
            result = manager.importClientCertificate(request->content(), ENC_KEY, ENC_CERT);
        } else {
            QLOG(TLCP, "invalid cert type: %d", static_cast<int>(request->certtype()));
            return ERR_BAD_PARAM;
        }
        if (result != 0) {
            writeLog(LogCategory::TLCP, "import sign certificate failed: 0x%08x.\n",
                     static_cast<unsigned>(result));
        } else {
            writeLog(LogCategory::TLCP, "import sign certificate success.\n");
        }
        return static_cast<uint32_t>(result);
    });
}

grpc::Status TlcpServiceImpl::GenerateClientKeyPair(grpc::ServerContext *,
                                                    const GenTlcpClientKeyReq *request,
                                                    GenTlcpClientKeyReply *reply) {
    return tlcpCall("GenerateClientKeyPair", *request, reply,
                    [&](TLCPSessionManager &manager, const std::shared_ptr<Session> &) -> uint32_t {
        ApplicationLoginScope login;
        ResultCode rv = keyChangeAdm(login);
        if (rv != 0) return rv;
        // Without this test sub() would return protobuf's default message, and a request lacking a
        // subject would go on with empty names.
        if (!request->has_sub()) return ERR_BAD_PARAM;
        const TLCPCERTSUBJECT &sub = request->sub();
        TLCPCertSubject subject;
        subject.mCountry = sub.mcountry();
        subject.mStateName = sub.mstatename();
        subject.mLocality = sub.mlocality();
        subject.mOrganization = sub.morganization();
        subject.mOrganizationUnit = sub.morganizationunit();
        subject.mCommonName = sub.mcommonname();
        // Zero selects SIGN_KEY and every other value ENC_KEY, so 1 and 7 have the same effect; no
        // value is refused.
        const int keyType = sub.mcerttype() != 0 ? ENC_KEY : SIGN_KEY;
        std::string csr;
        const int result = manager.generateClientKeyPair(subject, keyType, csr);
        if (result != 0) {
            writeLog(LogCategory::CRYPTO, "generate sign key pair failed: 0x%08x.\n",
                     static_cast<unsigned>(result));
        } else {
            writeLog(LogCategory::CRYPTO, "generate sign key pair success.\n");
            // The certificate request is handed out on success only.
            reply->set_signcertrequest(csr);
        }
        return static_cast<uint32_t>(result);
    });
}

grpc::Status TlcpServiceImpl::ImportCACertificate(grpc::ServerContext *,
                                                  const ImportContentReq *request, Ack *reply) {
    return tlcpCall("ImportCACertificate", *request, reply,
                    [&](TLCPSessionManager &manager, const std::shared_ptr<Session> &) -> uint32_t {
        if (request->content().empty()) return ERR_BAD_PARAM;
        ApplicationLoginScope login;
        ResultCode rv = keyChangeAdm(login);
        if (rv != 0) return rv;
        // This handler takes just the value 2; kinds 0 and 1 belong to ImportClientCertificate.
        if (request->certtype() != WIRE_CA_CERT) {
            QLOG(TLCP, "invalid cert type: %d", static_cast<int>(request->certtype()));
            return ERR_BAD_PARAM;
        }
        const int result = manager.importCACertificate(request->content());
        if (result != 0) {
            writeLog(LogCategory::TLCP, "import CA certificate failed: 0x%08x.\n",
                     static_cast<unsigned>(result));
        } else {
            writeLog(LogCategory::TLCP, "import CA certificate success.\n");
        }
        return static_cast<uint32_t>(result);
    });
}

grpc::Status TlcpServiceImpl::OpenSession(grpc::ServerContext *,
                                          const openTlcpSessionReq *request,
                                          openTlcpSessionReply *reply) {
    return tlcpCall("OpenSession", *request, reply,
                    [&](TLCPSessionManager &manager,
                        const std::shared_ptr<Session> &session) -> uint32_t {
        // Refused before the login and the connection, so a bad cipher costs neither.
        if (request->cipher() >= WIRE_CIPHER_LIMIT) {
            QLOG(TLCP, "invalid cipher type: %d", static_cast<int>(request->cipher()));
            return TLCP_FAILED;
        }
        // The connection reads the two key files, which need the administrator login.
        ApplicationLoginScope login;
        ResultCode rv = keyChangeAdm(login);
        if (rv != 0) return rv;
        TLCPSessionInfo info;
        const int result = manager.createSession(request->host(), request->port(),
                                                 static_cast<int>(request->cipher()), &info);
        // The key files are no longer needed once createSession has returned, so the login is let
        // go here, before the wait for the session table's mutex.
        login.release();
        if (result != 0) {
            writeLog(LogCategory::TLCP, "open TLCP session failed.\n");
            return static_cast<uint32_t>(result);
        }
        {
            SessionManager *sessions = managerInstance->sessionManager;
            // A default unique_lock owns no mutex, so without a session table the block runs
            // unlocked. The braces end the lock right after the id is added, before logging and
            // filling the reply.
            std::unique_lock<std::mutex> lock;
            if (sessions != nullptr) lock = std::unique_lock<std::mutex>(sessions->mutex);
            // A session ended meanwhile still closes the id when its last holder lets go.
            session->tlcpSessionIds.push_back(info.id);
        }
        QLOG(TLCP, "open TLCP session %d success.", static_cast<int>(info.id));
        // Filled after the id was put on the session's list, so CloseSession can find any id the
        // client receives.
        auto *out = reply->mutable_sessioninfo();
        out->set_mtlcpid(info.id);
        out->set_mreceivepipename(info.receivePipeName);
        out->set_msendpipename(info.sendPipeName);
        return 0;
    });
}

grpc::Status TlcpServiceImpl::CloseSession(grpc::ServerContext *,
                                           const closeTlcpSessionReq *request, Ack *reply) {
    return tlcpCall("CloseSession", *request, reply,
                    [&](TLCPSessionManager &manager,
                        const std::shared_ptr<Session> &session) -> uint32_t {
        // managerInstance needs no null test here: tlcpCall runs this body only after finding the
        // TLCP manager through it.
        SessionManager *sessions = managerInstance->sessionManager;
        // Reads the shared id list, so it must be called with the session table's mutex held.
        auto listed = [&] {
            const auto &ids = session->tlcpSessionIds;
            return std::find(ids.begin(), ids.end(), request->tlcpsid()) != ids.end();
        };
        {
            std::unique_lock<std::mutex> lock;
            if (sessions != nullptr) lock = std::unique_lock<std::mutex>(sessions->mutex);
            // An id that this session did not open, or has already closed, gets ERR_GENERIC and no
            // connection is touched. Returning from inside the block also releases the lock.
            if (!listed()) return ERR_GENERIC;
        }
        // The manager's lock is never taken while the session table is held.
        const int result = manager.closeSession(static_cast<int>(request->tlcpsid()));
        // On failure the id stays on the session's list, so the client can ask for the close
        // again.
        if (result != 0) {
            writeLog(LogCategory::TLCP, "close TLCP session failed.\n");
            return static_cast<uint32_t>(result);
        }
        writeLog(LogCategory::TLCP, "close TLCP session success.\n");
        std::unique_lock<std::mutex> lock;
        if (sessions != nullptr) lock = std::unique_lock<std::mutex>(sessions->mutex);
        auto &ids = session->tlcpSessionIds;
        // Searched again because the mutex was free during closeSession: another call on the same
        // session may have added or removed ids, which would make an earlier iterator invalid. If
        // the id is already gone, the close still answers 0.
        auto it = std::find(ids.begin(), ids.end(), request->tlcpsid());
        if (it != ids.end()) ids.erase(it);
        return 0;
    });
}
