// Hand-made audit logs of the audit-search tests. The tests run in a fixed
// zone without daylight saving (TZ=CST-8, set by main.cpp), so expected
// seconds are plain arithmetic.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "audit/AuditSink.h"

inline time_t cst(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t) - 8 * 3600;
}

// One user-message line of the audit log as the file sink writes it.
inline std::string userRecord(time_t seconds, unsigned millis, uint64_t serial, long pid,
                              const std::string &exe, const std::string &message) {
    audit_sink::RecordOrigin origin;
    origin.seconds = static_cast<uint64_t>(seconds);
    origin.milliseconds = millis;
    origin.serial = serial;
    origin.pid = pid;
    origin.exe = exe;
    return audit_sink::formatRecord(origin, message);
}
