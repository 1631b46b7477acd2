// The module's result codes and their texts, in one table. SKF codes of the key
// library pass through unchanged; the module's own codes lie in ranges of their own.
// Add a code by adding one row to QELM_RESULT_CODES.
#pragma once

#include <cstdint>

using ResultCode = uint32_t;

// X(name, value, text)
#define QELM_RESULT_CODES(X)                                                                  \
    X(RESULT_OK, 0x0, "success")                                                              \
    X(ERR_GENERIC, 1, "operation failed")                                                     \
    X(ERR_ADMIN_NAME_GIVEN, 4, "the administrator's own name was given")                      \
    X(ERR_SESSION_NOT_FOUND, 5, "session id not found")                                       \
    X(ERR_NOT_READY, 6, "module not ready")                                                   \
    X(ERR_WRONG_ROLE, 11, "role not allowed")                                                 \
    X(ERR_BAD_TOKEN, 15, "bad token or not logged in")                                        \
    X(ERR_ALLOC, 16, "output buffer could not be allocated")                                  \
    X(ERR_MAC_LENGTH, 17, "bad MAC data length")                                              \
    X(ERR_DEVINFO, 0x1000, "device information could not be read")                           \
    X(ERR_BAD_PARAM, 0x1001, "bad parameter")                                                 \
    X(ERR_TIME_PARAM, 0x1006, "bad time parameter")                                           \
    X(ERR_SALT_RANDOM, 0x1007, "session salt could not be drawn")                             \
    X(ERR_NO_DEVICE, 0x100A, "no device")                                                     \
    X(ERR_NO_APPLICATION, 0x100B, "no application")                                           \
    X(ERR_NO_CONTAINER, 0x100C, "no container")                                               \
    X(ERR_NO_SIGN_PUBKEY, 0x100D, "signing public key could not be exported")                 \
    X(ERR_NO_ENC_PUBKEY, 0x100E, "encryption public key could not be exported")               \
    X(ERR_SESSION_LIMIT, 0x100F, "too many sessions")                                         \
    X(ERR_USER_LOCKED, 0x2002, "account locked")                                              \
    X(ERR_NOT_ADMIN, 0x2003, "caller is not the administrator")                               \
    X(ERR_NOT_OWNER, 0x2004, "caller is neither the administrator nor the owner")             \
    X(ERR_AUTH_FAILED, 0x2006, "administrator locked or module not initialised")              \
    X(ERR_READ_ACCOUNTS, 0x2007, "account records could not be read")                         \
    X(ERR_DELETE_ADMIN, 0x2008, "the administrator's account cannot be deleted")              \
    X(ERR_USER_EXISTS, 0x2009, "account exists")                                              \
    X(ERR_NO_SUCH_USER, 0x200A, "no such account")                                            \
    X(ERR_USER_LIMIT, 0x200C, "too many accounts")                                            \
    X(ERR_INIT_PASSWORD_COMPLEXITY, 0x200D, "initial password too weak")                      \
    X(ERR_PASSWORD_COMPLEXITY, 0x200E, "password too weak")                                   \
    X(ERR_PASSWORD_UNCHANGED, 0x200F, "new password equals the old one")                      \
    X(ERR_WRITE_ACCOUNTS, 0x2010, "account records could not be written")                     \
    X(ERR_SELFTEST_RANDOM, 0x3000, "self-test failed: random numbers")                        \
    X(ERR_SELFTEST_SM2, 0x3001, "self-test failed: SM2")                                      \
    X(ERR_SELFTEST_SM3, 0x3002, "self-test failed: SM3")                                      \
    X(ERR_SELFTEST_SM4, 0x3003, "self-test failed: SM4")                                      \
    X(ERR_SELFTEST_INTEGRITY, 0x3004, "self-test failed: software integrity")                 \
    X(ERR_SIGN_KEYPAIR_CHECK, 0x3005, "signing key pair check failed")                        \
    X(ERR_ENC_KEYPAIR_CHECK, 0x3006, "encryption key pair check failed")                      \
    X(ERR_LIST_ELEMENT_EXISTS, 0x4000, "element exists")                                      \
    X(ERR_LIST_ELEMENT_NOT_FOUND, 0x4002, "element not found")                                \
    X(ERR_ROOT_CA_CHECK, 0x4004, "root CA could not be stored")                               \
    X(ERR_CA_CHECK, 0x4005, "CA certificate malformed")                                       \
    X(ERR_CA_EXTENSIONS, 0x4007, "extensions do not fit a CA")                                \
    X(ERR_CA_SELF_ISSUED, 0x4009, "intermediate CA is self-issued")                           \
    X(ERR_TRUSTED_CERT_NOT_FOUND, 0x400A, "trusted certificate not found")                    \
    X(ERR_CRL_WRITE, 0x400C, "CRL could not be stored")                                       \
    X(ERR_CRL_NOT_FOUND, 0x400D, "CRL not found")                                             \
    X(ERR_NOT_IN_WHITE_LIST, 0x400E, "subject not in the white list")                         \
    X(ERR_NOT_IN_TRUSTED_LIST, 0x400F, "issuer not in the trusted list")                      \
    X(ERR_CERT_VALIDITY, 0x4010, "certificate outside its validity period")                   \
    X(ERR_CERT_REVOKED, 0x4011, "certificate revoked")                                        \
    X(ERR_CHAIN_VERIFY, 0x4012, "certificate chain not verified")                             \
    X(ERR_WHITE_LIST_FULL, 0x4013, "white list full")                                         \
    X(ERR_TRUSTED_LIST_FULL, 0x4014, "trusted list full")                                     \
    X(ERR_CN_TOO_LONG, 0x4015, "common name too long")                                        \
    X(ERR_CA_COUNT, 0x4016, "too many trusted CA certificates")                               \
    X(ERR_CRL_COUNT, 0x4017, "too many CRLs")                                                 \
    X(ERR_FILE_NAME_TOO_LONG, 0x4018, "file name too long")                                   \
    X(ERR_CERT_UNREADABLE, 0x5000, "certificate unreadable")                                  \
    X(ERR_STORE_DELETE, 0x5002, "store file could not be deleted")                            \
    X(ERR_CRL_UNPARSABLE, 0x5003, "CRL unparsable")                                           \
    X(ERR_AUDIT_QUERY, 0x6000, "audit log query failed")

// Turns one table row into one typed constant: the row for 0x100A becomes constexpr ResultCode
// ERR_NO_DEVICE = 0x100A. The text argument is unused here but must stay in the parameter list,
// because the table hands three arguments to whatever macro it is given. Two rows with the same
// name fail to compile at this step.
#define QELM_RESULT_CODE_CONSTANT(name, value, text) constexpr ResultCode name = value;
// Expands at global scope, so every includer sees the bare names. Being constexpr at namespace
// scope, the constants have internal linkage and the header can be included from many source files
// without link clashes. The helper macro is dropped right after use, while the table macro stays
// defined because both functions below expand it again.
QELM_RESULT_CODES(QELM_RESULT_CODE_CONSTANT)
#undef QELM_RESULT_CODE_CONSTANT

// The table's text for a module code; "SKF result code" for a code in the key
// library's range (0x0A000000 and up); "unknown result code" otherwise.
inline const char *resultCodeText(ResultCode code) {
// Uses the row's value as the case label, so two rows sharing a value stop the build with a
// duplicate label even when their names differ. The returned text is a string literal: it lives as
// long as the program and the caller must not free it.
#define QELM_RESULT_CODE_CASE(name, value, text) \
    case value:                                  \
        return text;
    // The table is searched before the range test at the end, so a row always takes precedence
    // over the general wording. Code 0x100A leaves here with "no device", while 2, which has no
    // row, falls through to the test.
    switch (code) {
        // No semicolon follows because each expanded row already ends in its own return statement.
        // A new row in the table therefore reaches this function without an edit here.
        QELM_RESULT_CODES(QELM_RESULT_CODE_CASE)
        default:
            // Leaves the switch instead of returning, so that codes without a row still reach the
            // range test below.
            break;
    }
#undef QELM_RESULT_CODE_CASE
    // The bound is inclusive and has no upper end: 0x0A000000 and 0xFFFFFFFF both count as key
    // library codes, and 0x09FFFFFF does not. The result is never null, so it can go straight into
    // a log line.
    return code >= 0x0A000000u ? "SKF result code" : "unknown result code";
}

// The code's name ("ERR_NO_DEVICE"), or nullptr when the table has none.
inline const char *resultCodeName(ResultCode code) {
// The # operator turns the row's first argument into a string literal exactly as it is spelled in
// the table. This works because the codes are constants and not macros, so renaming a row renames
// its string too.
#define QELM_RESULT_CODE_NAME(name, value, text) \
    case value:                                  \
        return #name;
    // Success has a row like the failures, so code 0 yields "RESULT_OK" and not a null pointer.
    // Code 1 yields "ERR_GENERIC".
    switch (code) {
        // Expands the same table as the text lookup, which keeps names and texts in step: a code
        // has either both or neither.
        QELM_RESULT_CODES(QELM_RESULT_CODE_NAME)
        default:
            // Codes of the key library take this path as well, since the table lists only the
            // module's own codes.
            break;
    }
#undef QELM_RESULT_CODE_NAME
    // Callers must test for null before printing or building a std::string from the result. For
    // 0x0A000001 this function gives null, although resultCodeText still answers "SKF result
    // code", so the two can be combined to log a code that has no name.
    return nullptr;
}
