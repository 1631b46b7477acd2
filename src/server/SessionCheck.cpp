/*
 * Turns a session id and token into a live session, decides whether its role may go on, and logs
 * failures for the handler guard. The first check that fails decides the answer, so a caller with
 * several problems sees just one code.
 */
#include "server/SessionCheck.h"

#include "Logger/Logger.h"
#include "manager/Manager.h"
#include "util/ResultCode.h"

const char *const RPC_UNEXPECTED_ERROR = "Unexpected error in RPC handling";

void logHandlerFailure(const char *method, const char *what) {
    QLOG(SESSION, "rpc %s failed: %s", method, what);
}

uint32_t validateSession(uint32_t sid, const std::string &token, int threshold, RoleRule rule,
                         std::shared_ptr<Session> *found) {
    Manager *manager = managerInstance;
    if (manager == nullptr || Manager::getState() <= threshold) return ERR_NOT_READY;
    SessionManager *sessions = manager->sessionManager;
    if (sessions == nullptr) return ERR_NOT_READY;
    std::shared_ptr<Session> session = sessions->getSession(sid);
    if (session == nullptr) return ERR_SESSION_NOT_FOUND;
    std::string sessionToken;
    uint32_t role = ROLE_NONE;
    session->credentials(&sessionToken, &role);
    // An empty stored token is refused by itself; otherwise a request that sends no token would
    // match it.
    if (role == ROLE_NONE || sessionToken.empty() || sessionToken != token) return ERR_BAD_TOKEN;
    // Comes before the role rule, so a call answered with ERR_WRONG_ROLE still counts as activity.
    session->updateLastActiveTime();
    // Starts as false, so a rule value without a case is refused.
    bool allowed = false;
    switch (rule) {
        case RoleRule::ADMIN_ONLY:
            allowed = role == ROLE_ADMIN;
            break;
        case RoleRule::USER_ONLY:
            allowed = role == ROLE_USER;
            break;
        case RoleRule::ANY_LOGGED_IN:
            allowed = true;
            break;
    }
    if (!allowed) return ERR_WRONG_ROLE;
    if (found != nullptr) *found = std::move(session);
    return 0;
}
