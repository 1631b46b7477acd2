/*
 * Builds each log record in a stack buffer, prints it to standard output and then hands it to the
 * audit sink, whose result becomes the caller's. Ordinary records use one buffer for both outputs;
 * records with a secret use two, which differ only in their last part. Opening and closing the
 * sink are thin calls at the end.
 */
#include "Logger/Logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "audit/AuditSink.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

namespace {

// Standard output as one write per record, so that lines of threads do not
// mix. The line end stands in the terminator's place for the write (a record
// is shorter than its buffer), so no copy of the record is made.
void printRecord(char *record) {
    // At most 4095 characters fit before the terminator, so the line end still lands inside the
    // 4096-byte buffer.
    const size_t length = strlen(record);
    record[length] = '\n';
    fwrite(record, 1, length + 1, stdout);
    fflush(stdout);
    // The same buffer goes to the audit call next, which needs the terminator back.
    record[length] = '\0';
}

// The audit call's result when it is 0 or less, else 0.
int sendToAudit(const char *record) {
    int rc = audit_sink::send(record);
    return rc <= 0 ? rc : 0;
}

// "[CATEGORY]:" in a zeroed buffer; the length written.
size_t writePrefix(char *buffer, LogCategory category) {
    int n = snprintf(buffer, LOG_RECORD_BUFFER, "[%s]:", logCategoryName(category));
    // A negative result turned into size_t would be a huge offset, so it counts as nothing
    // written.
    return n < 0 ? 0 : static_cast<size_t>(n);
}

}  // namespace

const char *logCategoryName(LogCategory category) {
    switch (category) {
        case LogCategory::INIT: return "INIT";
        case LogCategory::TEST: return "TEST";
        case LogCategory::CRYPTO: return "CRYPTO";
        case LogCategory::DEVICE: return "DEVICE";
        case LogCategory::HARDWARE: return "HARDWARE";
        case LogCategory::STATE: return "STATE";
        case LogCategory::INFO: return "INFO";
        case LogCategory::SESSION: return "SESSION";
        case LogCategory::PIN: return "PIN";
        case LogCategory::TLCP: return "TLCP";
        case LogCategory::CERT: return "CERT";
        case LogCategory::AUTH: return "AUTH";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "INFO";
}

int writeLogRecord(LogCategory category, const char *format, ...) {
    char buffer[LOG_RECORD_BUFFER] = {};
    // Declared after the buffer, so the guard is destroyed first, once both outputs are done.
    WipeGuard wipe(buffer);
    size_t used = writePrefix(buffer, category);
    if (format != nullptr && used < sizeof(buffer)) {
        va_list args;
        va_start(args, format);
        // The size passed is what remains after the prefix: "[CRYPTO]:" takes 9 bytes, and a
        // longer text is cut there, still terminated.
        vsnprintf(buffer + used, sizeof(buffer) - used, format, args);
        va_end(args);
    }
    printRecord(buffer);
    return sendToAudit(buffer);
}

int writeLogSecret(LogCategory category, const char *sourceFile, int line, const char *text,
                   const char *secret, const char *mask) {
    char console[LOG_RECORD_BUFFER] = {};
    char audited[LOG_RECORD_BUFFER] = {};
    WipeGuard wipeConsole(console);
    WipeGuard wipeAudited(audited);
    size_t used = writePrefix(console, category);
    // Copies the prefix without its terminator; the zeroed buffer supplies one.
    memcpy(audited, console, used);
    if (used < sizeof(console)) {
        // The secret is written into the console buffer alone. It goes through %s, so a percent
        // sign in it is not read as a conversion.
        snprintf(console + used, sizeof(console) - used, " %s:%d: %s%s", sourceFile, line,
                 text != nullptr ? text : "", secret != nullptr ? secret : "");
        snprintf(audited + used, sizeof(audited) - used, " %s:%d: %s%s", sourceFile, line,
                 text != nullptr ? text : "", mask != nullptr ? mask : "");
    }
    printRecord(console);
    return sendToAudit(audited);
}

// Conversions in format are copied unexpanded. "/a/b.cpp", 42 and "x" give " b.cpp:42: x"; null
// for all three gives " :0: ".
std::string makeLogFormat(const char *sourcePath, const int *line, const char *format) {
    std::ostringstream text;
    text << " " << sourceBaseName(sourcePath != nullptr ? sourcePath : "") << ":"
         << (line != nullptr ? *line : 0) << ": ";
    if (format != nullptr) text << format;
    return text.str();
}

int openAudit() { return audit_sink::open(AUDIT_LOG_PATH, audit_sink::modeFromEnvironment()); }

void closeAudit() { audit_sink::close(); }
