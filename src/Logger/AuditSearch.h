// Reading the daemon's own records back from the audit log: the events of the
// daemon's executable, optionally of one process and within a time window,
// each turned into one text line that the client prints unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "util/ResultCode.h"

// A search over a large log ends at one of these bounds with a last line that
// says so. A day of a busy daemon gives a few thousand records; the bounds sit
// far above that and keep a reply below the RPC message limit.
constexpr size_t AUDIT_MAX_LINES = 50000;
constexpr size_t AUDIT_MAX_BYTES = 16u * 1024u * 1024u;
// Longest a search may read before it stops; it runs on the calling RPC worker
// and holds no lock that other calls need.
constexpr std::chrono::seconds AUDIT_MAX_SEARCH_TIME{10};

// Where and how far a search reads; the defaults are the installed paths.
struct AuditSource {
    std::string logPath;
    std::string exePath;
    size_t maxLines = AUDIT_MAX_LINES;
    size_t maxBytes = AUDIT_MAX_BYTES;
    std::chrono::milliseconds timeLimit = AUDIT_MAX_SEARCH_TIME;

    // AUDIT_LOG_PATH and DAEMON_PATH.
    static AuditSource installed();
};

struct AuditLogQuery {
    // -1: the daemon's own process; > 0: that process; else no process filter.
    int64_t pid = -1;
    // Lower bound, inclusive; 0: none.
    time_t startTime = 0;
    // Upper bound, inclusive up to the last millisecond of that second; 0: none.
    time_t endTime = 0;

    // "%Y-%m-%d %H:%M:%S" in local time, read as readAuditTime reads it.
    void setStartTime(const std::string &text);
    // As setStartTime; an end at 00:00:00 means the end of that whole day.
    void setEndTime(const std::string &text);

    // Appends the lines found, in the order of the log; 0, or ERR_AUDIT_QUERY
    // when the log cannot be read or searched.
    ResultCode search(std::vector<std::string> *out) const;
    ResultCode search(std::vector<std::string> *out, const AuditSource &source) const;
};

// A local date-time text "%Y-%m-%d %H:%M:%S" as strptime and mktime read it:
// what the text leaves out, or what follows its first mismatch, is 0 (a date
// alone is midnight); an empty, unreadable or pre-1970 text gives 0, no bound.
// endOfDay moves a text at 00:00:00 (a date alone) to 23:59:59 of that day, also
// on a day whose clocks jump at midnight.
time_t readAuditTime(const std::string &text, bool endOfDay);

// The process filter text of a request as strtol reads it: text that is no
// number gives 0, no filter; -1 is the daemon itself.
int64_t readAuditPid(const std::string &text);

// "YYYY-MM-DD HH:MM:SS.mmm" in local time.
std::string formatAuditTime(time_t seconds, unsigned milliseconds);

// time + " | " [+ pid + " | "] + category | file:line | message, or the audit
// message, or the whole record text when it holds no message.
std::string formatAuditRecord(const std::string &timeText, const std::string &recordText,
                              int64_t pid);

// The audit-log service's search (installed with setAuditLogSearch): reads the
// window texts, then searches the installed log.
uint32_t searchDaemonAuditLog(long pid, const std::string &start, const std::string &end,
                              std::vector<std::string> *lines);
