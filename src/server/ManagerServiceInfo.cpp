// What the management service tells about the module: its information, its
// state, the PIN state and the keys attached.
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "KeyManager/DeviceManager.h"
#include "Logger/Logger.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/ManagerServiceImpl.h"
#include "server/ManagerServiceQueries.h"
#include "server/SessionCheck.h"

// Needs no session or token, unlike GetPinInfo and ListDevice. A failure of the key travels in the
// reply's ret while the gRPC status stays OK, so a client has to look at ret before it reads info.
grpc::Status ManagerServiceImpl::GetInfo(grpc::ServerContext *, const Empty *,
                                         GetInfoReply *reply) {
    return guardedCall("GetInfo", [&] {
        DEVINFO device{};
        ResultCode rv = getDevInfo(&device);
        if (rv != 0) {
            QLOG(INFO, "get module info failed: 0x%08x", rv);
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        // Building the strings and sub-messages can throw, for example when memory runs out, and
        // info may be half filled by then. Clearing it before ret is set means a failed reply
        // carries no partial information.
        try {
            fillModuleInfo(device, reply->mutable_info());
        } catch (const std::exception &e) {
            QLOG(INFO, "set reply module info failed: %s.", e.what());
            reply->clear_info();
            reply->set_ret(ERR_GENERIC);
            return grpc::Status::OK;
        }
        QLOG(INFO, "get module info success.");
        reply->set_ret(0);
        return grpc::Status::OK;
    });
}

// Answers without a login and with ret 0 in both cases: a missing manager shows up as STATE_FAULT
// in stat, not as an error code. The null test has to come first, as it decides whether Manager is
// asked at all.
grpc::Status ManagerServiceImpl::GetState(grpc::ServerContext *, const Empty *,
                                          GetStatReply *reply) {
    return guardedCall("GetState", [&] {
        const int state = managerInstance == nullptr ? STATE_FAULT : Manager::getState();
        QLOG(INFO, "get device state success");
        reply->set_ret(0);
        reply->set_stat(static_cast<uint32_t>(state));
        return grpc::Status::OK;
    });
}

grpc::Status ManagerServiceImpl::GetPinInfo(grpc::ServerContext *, const GetPinReq *request,
                                            GetPinReply *reply) {
    return guardedCall("GetPinInfo", [&] {
        std::shared_ptr<Session> session;
        // The session check comes before the key is asked, so a caller it turns down gets its code
        // and learns nothing about the PIN.
        ResultCode rv = validateSession(request->sid(), request->token(), STATE_SELF_TEST,
                                        RoleRule::ANY_LOGGED_IN, &session);
        if (rv != 0) {
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        // These reach the reply only after the query succeeded; on failure the client gets ret
        // alone and must not take the unset counters for zero tries left.
        ULONG maxRetries = 0;
        ULONG remaining = 0;
        BOOL defaultPin = FALSE;
        rv = queryPinInfo(request->pintype(), &maxRetries, &remaining, &defaultPin);
        if (rv != 0) {
            QLOG(PIN, "get PIN info failed: 0x%08x.", rv);
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        QLOG(PIN, "get PIN info success.");
        SessionManager *sessions = managerInstance->sessionManager;
        reply->set_ret(0);
        // A missing session manager gives a salt length of 0 and does not fail the call, since the
        // PIN counters are valid without it.
        reply->set_saltlen(sessions == nullptr ? 0 : sessions->saltLength.load());
        reply->set_maxnumretry(maxRetries);
        reply->set_remainnumretry(remaining);
        // BOOL is an integer type, so any nonzero value from the library becomes true.
        reply->set_isdefaultpin(defaultPin != FALSE);
        return grpc::Status::OK;
    });
}

// Takes the same session check as GetPinInfo, then passes the enumeration's own code through as
// ret.
grpc::Status ManagerServiceImpl::ListDevice(grpc::ServerContext *, const GeneralRequest *request,
                                            ListDevReply *reply) {
    return guardedCall("ListDevice", [&] {
        ResultCode rv = validateSession(request->sid(), request->token(), STATE_SELF_TEST,
                                        RoleRule::ANY_LOGGED_IN);
        if (rv != 0) {
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        std::vector<std::string> names;
        rv = listDeviceNames(names);
        // Names are added only on success. With ret 0 an empty list is a valid answer: no key is
        // attached.
        if (rv == 0) {
            for (const std::string &name : names) reply->add_device(name);
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}
