// One log record per message: a line on standard output and a user message
// in the audit trail (kernel, or the file sink when the kernel keeps none).
#pragma once

#include <string>

#include "Logger/LogText.h"

enum class LogCategory { INIT, TEST, CRYPTO, DEVICE, HARDWARE, STATE, INFO, SESSION, PIN, TLCP, CERT, AUTH };

// The category's upper-case word, e.g. "CRYPTO".
const char *logCategoryName(LogCategory category);

// Writes "[CATEGORY]:" followed by the expanded format, cut at 4095 bytes.
// The arguments are already encoded; writeLog is the way in.
int writeLogRecord(LogCategory category, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes one record; every string argument is written as encodeLogText gives
// it, so that no argument can read as a field of the audit record.
// Call sites use QLOG so that the format is always a literal and checked.
// QLOG checks the format against the arguments before they are encoded.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... Args>
int writeLog(LogCategory category, const char *format, Args &&...args) {
    return writeLogRecord(category, format,
                          log_text::pass(log_text::hold(std::forward<Args>(args)))...);
}
#pragma GCC diagnostic pop

// Never called: lets the compiler check a QLOG format against its arguments.
inline int checkLogFormat(const char *, ...) __attribute__((format(printf, 1, 2)));
inline int checkLogFormat(const char *, ...) { return 0; }

// One record that shows a secret on standard output only: the console line ends
// in secret, the audit message in mask instead. text is the literal message
// before the secret. Used through QLOG_SECRET.
int writeLogSecret(LogCategory category, const char *sourceFile, int line, const char *text,
                   const char *secret, const char *mask);

// " " + base name of sourcePath + ":" + line + ": " + format (format may be null).
std::string makeLogFormat(const char *sourcePath, const int *line, const char *format);

// The text after the last '/' of a path, the whole path when it has none.
constexpr const char *sourceBaseName(const char *path) {
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

// Opens the audit trail once; 0 on success, the negated errno otherwise.
int openAudit();
// Closes the audit trail if it is open.
void closeAudit();

// QLOG(CRYPTO, "Decrypt data with success.") gives "[CRYPTO]: file.cpp:42: Decrypt data with success."
#define QLOG(category, format, ...)                                                           \
    (false ? checkLogFormat(" %s:%d: " format, sourceBaseName(__FILE__), __LINE__,              \
                            ##__VA_ARGS__)                                                     \
           : writeLog(LogCategory::category, " %s:%d: " format, sourceBaseName(__FILE__), __LINE__, \
                      ##__VA_ARGS__))

// QLOG_SECRET(INIT, "The password is: ", pwd, "****") puts pwd on the console
// line and "****" into the audit trail.
#define QLOG_SECRET(category, text, secret, mask) \
    writeLogSecret(LogCategory::category, sourceBaseName(__FILE__), __LINE__, text, secret, mask)
