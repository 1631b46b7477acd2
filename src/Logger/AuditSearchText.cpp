// The texts of an audit search: the window and pid a request names, and the
// line made of each event found.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Logger/AuditSearch.h"

namespace {

bool isDigits(const std::string &text, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

int number(const std::string &text, size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return (month == 2 && leap) ? 29 : days[month - 1];
}

// Whitespace, digits and line ends as the log-record pattern's \s, \d and '.'
// see them in the C locale.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// The audit message of a record: what lies between the first msg=' and the
// last ` exe="/` after it on the same line (the record's own fields follow
// the daemon's text there). False when the record has none.
bool auditMessage(const std::string &record, std::string *message) {
    static const std::string open = "msg='";
    static const std::string close = " exe=\"/";
    for (size_t start = record.find(open); start != std::string::npos;
         start = record.find(open, start + 1)) {
        const size_t from = start + open.size();
        size_t lineEnd = from;
        while (lineEnd < record.size() && !isLineEnd(record[lineEnd])) ++lineEnd;
        if (lineEnd - from < close.size()) continue;
        const size_t end = record.rfind(close, lineEnd - close.size());
        if (end == std::string::npos || end < from) continue;
        *message = record.substr(from, end - from);
        return true;
    }
    return false;
}

// Splits a daemon log record "[CATEGORY]: file:line: message" (leading text
// allowed) into its three parts. False when the text is no such record.
bool logRecordParts(const std::string &text, std::string *category, std::string *position,
                    std::string *message) {
    for (size_t open = text.find('['); open != std::string::npos; open = text.find('[', open + 1)) {
        size_t i = open + 1;
        while (i < text.size() && text[i] >= 'A' && text[i] <= 'Z') ++i;
        if (i == open + 1 || text.compare(i, 2, "]:") != 0) continue;
        const size_t categoryEnd = i;
        i += 2;
        const size_t blanksFrom = i;
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i == blanksFrom) continue;
        // The position and its colon are one run without blanks, followed by a blank.
        const size_t runFrom = i;
        while (i < text.size() && !isBlank(text[i])) ++i;
        const size_t runEnd = i;
        if (runEnd == text.size() || runEnd - runFrom < 4 || text[runEnd - 1] != ':') continue;
        const size_t colon = text.rfind(':', runEnd - 2);
        if (colon == std::string::npos || colon <= runFrom || colon + 1 >= runEnd - 1 ||
            !isDigits(text, colon + 1, runEnd - 1 - (colon + 1))) {
            continue;
        }
        while (i < text.size() && isBlank(text[i])) ++i;
        size_t messageEnd = i;
        while (messageEnd < text.size() && !isLineEnd(text[messageEnd])) ++messageEnd;
        *category = text.substr(open + 1, categoryEnd - open - 1);
        *position = text.substr(runFrom, runEnd - 1 - runFrom);
        *message = text.substr(i, messageEnd - i);
        return true;
    }
    return false;
}

}  // namespace

ResultCode parseAuditTime(const std::string &text, bool endOfDay, time_t *seconds) {
    if (text.empty()) {
        *seconds = 0;
        return 0;
    }
    // YYYY-MM-DD, then optionally " HH:MM", then optionally ":SS".
    const size_t length = text.size();
    if (length != 10 && length != 16 && length != AUDIT_TIME_TEXT_MAX) return ERR_TIME_PARAM;
    if (!isDigits(text, 0, 4) || text[4] != '-' || !isDigits(text, 5, 2) || text[7] != '-' ||
        !isDigits(text, 8, 2)) {
        return ERR_TIME_PARAM;
    }
    if (length >= 16 && (text[10] != ' ' || !isDigits(text, 11, 2) || text[13] != ':' ||
                         !isDigits(text, 14, 2))) {
        return ERR_TIME_PARAM;
    }
    if (length == AUDIT_TIME_TEXT_MAX && (text[16] != ':' || !isDigits(text, 17, 2))) {
        return ERR_TIME_PARAM;
    }
    const int year = number(text, 0, 4);
    const int month = number(text, 5, 2);
    const int day = number(text, 8, 2);
    const int hour = length >= 16 ? number(text, 11, 2) : 0;
    const int minute = length >= 16 ? number(text, 14, 2) : 0;
    const int second = length == AUDIT_TIME_TEXT_MAX ? number(text, 17, 2) : 0;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        return ERR_TIME_PARAM;
    }
    struct tm broken {};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    // An end date at midnight names the whole of that day.
    if (endOfDay && hour == 0 && minute == 0 && second == 0) {
        broken.tm_hour = 23;
        broken.tm_min = 59;
        broken.tm_sec = 59;
    }
    broken.tm_isdst = -1;
    const time_t result = mktime(&broken);
    if (result < 0) {
        // Before the epoch in this zone: as a start that is no bound at all; as an
        // end it would match nothing, which is no window a caller means.
        if (endOfDay) return ERR_TIME_PARAM;
        *seconds = 0;
        return 0;
    }
    *seconds = result;
    return 0;
}

ResultCode parseAuditPid(const std::string &text, int64_t *pid) {
    if (text.empty()) {
        *pid = 0;
        return 0;
    }
    const size_t digitsFrom = text[0] == '-' ? 1 : 0;
    const size_t digits = text.size() - digitsFrom;
    if (digits == 0 || digits > 10 || !isDigits(text, digitsFrom, digits)) return ERR_BAD_PARAM;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX || value < INT32_MIN) return ERR_BAD_PARAM;
    *pid = value;
    return 0;
}

ResultCode AuditLogQuery::setStartTime(const std::string &text) {
    time_t value = 0;
    const ResultCode rv = parseAuditTime(text, false, &value);
    if (rv == 0) startTime = value;
    return rv;
}

ResultCode AuditLogQuery::setEndTime(const std::string &text) {
    time_t value = 0;
    const ResultCode rv = parseAuditTime(text, true, &value);
    if (rv == 0) endTime = value;
    return rv;
}

std::string formatAuditTime(time_t seconds, unsigned milliseconds) {
    struct tm local {};
    char date[20] = {};
    if (localtime_r(&seconds, &local) == nullptr ||
        strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local) == 0) {
        date[0] = '\0';
    }
    char millis[16];
    snprintf(millis, sizeof(millis), "%03u", milliseconds);
    return std::string(date) + "." + std::string(millis, 3);
}

std::string formatAuditRecord(const std::string &timeText, const std::string &recordText,
                              int64_t pid) {
    std::string line = timeText + " | ";
    if (pid != 0) line += std::to_string(pid) + " | ";
    std::string message;
    if (!auditMessage(recordText, &message)) return line + recordText;
    std::string category;
    std::string position;
    std::string text;
    if (!logRecordParts(message, &category, &position, &text)) return line + message;
    return line + category + " | " + position + " | " + text;
}
