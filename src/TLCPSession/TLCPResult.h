// Results of the TLCP tunnel's operations; they reach the client unchanged.
#pragma once

enum TLCPResult : int {
    TLCP_OK = 0,
    TLCP_NOT_FOUND = 1,       // no connection with that id
    TLCP_UNINITIALIZED = 2,   // the manager has not been initialised
    TLCP_FAILED = 3,          // a connection, file, key or certificate step failed
    TLCP_LIMIT_REACHED = 4,   // TLCP_MAX_SESSIONS connections exist
    TLCP_CERTS_MISSING = 5,   // the identity files are incomplete
};

constexpr int TLCP_MAX_SESSIONS = 5;
