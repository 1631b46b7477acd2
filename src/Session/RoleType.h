// The role a client session has: none until a login succeeds.
#pragma once

#include <cstdint>

enum ROLETYPE : uint32_t { ROLE_ADMIN = 0, ROLE_USER = 1, ROLE_NONE = 99 };
