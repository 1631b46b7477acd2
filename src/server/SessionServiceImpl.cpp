/*
 * Creates a session for a client and ends one on request. Opening hands back the id and salt the
 * session table produced; closing finds the session, compares tokens and removes it. Neither uses
 * validateSession, so module state and role are not checked here.
 */
#include "server/SessionServiceImpl.h"

#include "Logger/Logger.h"
#include "Payload/ByteArray.h"
#include "Session/SessionManager.h"
#include "manager/Manager.h"
#include "server/SessionCheck.h"
#include "util/ResultCode.h"

namespace {

// Null while there is no manager or it has no session table; both handlers test for that.
SessionManager *sessionTable() {
    Manager *manager = managerInstance;
    return manager == nullptr ? nullptr : manager->sessionManager;
}

}  // namespace

grpc::Status SessionServiceImpl::OpenSession(grpc::ServerContext *, const Empty *,
                                             OpenSessionReply *reply) {
    return guardedCall("OpenSession", [&] {
        SessionManager *sessions = sessionTable();
        if (sessions == nullptr) {
            reply->set_ret(ERR_NOT_READY);
            return grpc::Status::OK;
        }
        std::vector<uint8_t> salt;
        uint32_t id = 0;
        int rv = sessions->openSession(&salt, &id);
        if (rv != 0) {
            QLOG(SESSION, "open session %d failed.", 0);
            reply->set_ret(static_cast<uint32_t>(rv));
            return grpc::Status::OK;
        }
        // The id and salt are set after openSession succeeded, so a failed reply carries ret
        // alone.
        reply->set_sid(id);
        payload::writeByteArray(salt, reply->mutable_salt());
        QLOG(SESSION, "open session %d success.", static_cast<int>(id));
        reply->set_ret(0);
        return grpc::Status::OK;
    });
}

grpc::Status SessionServiceImpl::CloseSession(grpc::ServerContext *, const GeneralRequest *request,
                                              Ack *reply) {
    return guardedCall("CloseSession", [&] {
        // Success is set first: an unknown sid, as in a repeated close, also answers 0.
        reply->set_ret(0);
        SessionManager *sessions = sessionTable();
        if (sessions == nullptr) return grpc::Status::OK;
        std::shared_ptr<Session> session = sessions->getSession(request->sid());
        if (session == nullptr) return grpc::Status::OK;
        std::string token;
        session->credentials(&token, nullptr);
        if (token != request->token()) {
            reply->set_ret(ERR_BAD_TOKEN);
            return grpc::Status::OK;
        }
        // The local shared_ptr keeps the session alive during the removal, so the raw pointer
        // stays valid.
        sessions->removeSession(session.get());
        QLOG(SESSION, "close session %d and destroyed the session key.",
             static_cast<int>(request->sid()));
        return grpc::Status::OK;
    });
}
