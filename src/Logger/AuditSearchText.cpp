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

time_t readAuditTime(const std::string &text, bool endOfDay) {
    struct tm broken {};
    // A failed or partial match leaves the rest of the fields at 0.
    (void)strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &broken);
    broken.tm_isdst = -1;
    struct tm asWritten = broken;
    const time_t seconds = mktime(&broken);
    if (seconds < 0) return 0;
    // An end at midnight names the whole of that day. Midnight is judged by
    // the text, not by the clock: on a day whose clocks jump forward at
    // midnight, 00:00:00 does not exist and mktime answers 01:00:00.
    if (!endOfDay || asWritten.tm_hour != 0 || asWritten.tm_min != 0 || asWritten.tm_sec != 0) {
        return seconds;
    }
    asWritten.tm_hour = 23;
    asWritten.tm_min = 59;
    asWritten.tm_sec = 59;
    asWritten.tm_isdst = -1;
    const time_t dayEnd = mktime(&asWritten);
    return dayEnd < 0 ? seconds : dayEnd;
}

int64_t readAuditPid(const std::string &text) {
    return static_cast<int64_t>(std::strtol(text.c_str(), nullptr, 10));
}

void AuditLogQuery::setStartTime(const std::string &text) { startTime = readAuditTime(text, false); }

void AuditLogQuery::setEndTime(const std::string &text) { endTime = readAuditTime(text, true); }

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
