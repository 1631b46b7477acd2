// The check every session-bound handler runs first, and the guard every
// handler runs inside, so that no failure of a handler ends the daemon.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "Session/SessionManager.h"

enum class RoleRule { ADMIN_ONLY, USER_ONLY, ANY_LOGGED_IN };

// In order: module state above threshold and a session table (6), the session
// of sid (5), the token equal to the session's and the session logged in (15),
// the activity time refreshed, then the role rule (11). 0 when all pass; the
// session found is handed out so that it stays alive while the handler uses it.
uint32_t validateSession(uint32_t sid, const std::string &token, int threshold, RoleRule rule,
                         std::shared_ptr<Session> *found = nullptr);

// The text gRPC itself answers when a handler throws.
extern const char *const RPC_UNEXPECTED_ERROR;

void logHandlerFailure(const char *method, const char *what);

// Runs body (returning grpc::Status); an exception becomes status UNKNOWN and
// a log record, and the daemon keeps serving.
template <class Body>
grpc::Status guardedCall(const char *method, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::exception &e) {
        logHandlerFailure(method, e.what());
    } catch (...) {
        logHandlerFailure(method, "unknown exception");
    }
    return grpc::Status(grpc::StatusCode::UNKNOWN, RPC_UNEXPECTED_ERROR);
}
