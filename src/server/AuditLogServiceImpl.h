// The administrator's view of the daemon's own audit records.
#pragma once

#include <string>
#include <vector>

#include "qelm.grpc.pb.h"

// Searches the audit log: pid -1 the daemon itself, > 0 that process, else no
// process filter; start/end texts "%Y-%m-%d %H:%M:%S" (empty: no bound).
// 0 and the lines, or the search's failure code.
using AuditLogSearch = uint32_t (*)(long pid, const std::string &start, const std::string &end,
                                    std::vector<std::string> *lines);
// The audit module installs its search here; null restores the default, which
// answers ERR_AUDIT_QUERY.
void setAuditLogSearch(AuditLogSearch search);

class AuditLogServiceImpl final : public AuditLogService::Service {
  public:
    ~AuditLogServiceImpl() override = default;
    grpc::Status AuditLog(grpc::ServerContext *context, const AuditLogReq *request,
                          AuditLogReply *reply) override;
};
