/*
 * Answers audit log requests through a search function installed at run time, so the service does
 * not call the audit module directly. A call first has its session checked, then runs the
 * installed search and copies the lines into the reply.
 */
#include "server/AuditLogServiceImpl.h"

#include <atomic>

#include "Logger/AuditSearch.h"
#include "manager/ModuleState.h"
#include "server/SessionCheck.h"
#include "util/ResultCode.h"

namespace {

uint32_t noAuditSearch(long, const std::string &, const std::string &, std::vector<std::string> *) {
    return ERR_AUDIT_QUERY;
}

// Atomic because the search may be replaced while calls on other threads load it. It is never
// null, so AuditLog can call it without a check.
std::atomic<AuditLogSearch> auditLogSearch{&noAuditSearch};

}  // namespace

void setAuditLogSearch(AuditLogSearch search) {
    auditLogSearch = search != nullptr ? search : &noAuditSearch;
}

grpc::Status AuditLogServiceImpl::AuditLog(grpc::ServerContext *, const AuditLogReq *request,
                                           AuditLogReply *reply) {
    return guardedCall("AuditLog", [&] {
        uint32_t rv = validateSession(request->sid(), request->token(), STATE_SELF_TEST,
                                      RoleRule::ADMIN_ONLY);
        // A refused session is reported in ret while the gRPC status stays OK, and the search is
        // not run.
        if (rv != 0) {
            reply->set_ret(static_cast<int32_t>(rv));
            return grpc::Status::OK;
        }
        std::vector<std::string> lines;
        rv = auditLogSearch.load()(static_cast<long>(readAuditPid(request->pid())), request->start(),
                                   request->end(), &lines);
        reply->set_ret(static_cast<int32_t>(rv));
        // Lines are sent only with result 0; whatever a failed search left in the vector is
        // dropped.
        if (rv == 0) {
            for (auto &line : lines) reply->add_logs(std::move(line));
        }
        return grpc::Status::OK;
    });
}
