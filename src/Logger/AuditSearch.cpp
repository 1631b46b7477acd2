// The search itself: libauparse over the audit log, reading through a stream
// of our own so that a search over a huge log ends after its time bound.
#include "Logger/AuditSearch.h"

#include <auparse.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "Logger/Logger.h"
#include "util/Constants.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string errorText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof(buffer));
}

// The log file behind libauparse: reads end (as at the end of the file) once
// the search's time is up.
struct BoundedReader {
    FILE *file = nullptr;
    Clock::time_point deadline;
    bool timedOut = false;
};

ssize_t boundedRead(void *cookie, char *buffer, size_t size) {
    auto *reader = static_cast<BoundedReader *>(cookie);
    if (Clock::now() >= reader->deadline) {
        reader->timedOut = true;
        return 0;
    }
    const size_t n = fread(buffer, 1, size, reader->file);
    if (n == 0 && ferror(reader->file)) return -1;
    return static_cast<ssize_t>(n);
}

int boundedClose(void *cookie) {
    auto *reader = static_cast<BoundedReader *>(cookie);
    const int rc = reader->file != nullptr ? fclose(reader->file) : 0;
    reader->file = nullptr;
    return rc;
}

struct ParserFree {
    void operator()(auparse_state_t *au) const { auparse_destroy(au); }
};
using Parser = std::unique_ptr<auparse_state_t, ParserFree>;

struct FileClose {
    void operator()(FILE *file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileClose>;

// The pid field of the record the search stopped at, 0 when it has none.
int64_t recordPid(auparse_state_t *au) {
    const unsigned record = auparse_get_record_num(au);
    if (auparse_first_field(au) <= 0 || auparse_find_field(au, "pid") == nullptr) return 0;
    // The field search may run on into the event's later records.
    if (auparse_get_record_num(au) != record) return 0;
    return auparse_get_field_int(au);
}

// Whether the record the search stopped at is one of the executable's. The
// audit layer appends the exe field behind the message, so the record's last
// exe field is its own; an earlier one lies in message text, and older logs
// may hold such text unencoded.
bool recordOfExecutable(auparse_state_t *au, const std::string &exePath) {
    if (auparse_first_field(au) <= 0) return false;
    bool found = false;
    std::string lastExe;
    do {
        const char *name = auparse_get_field_name(au);
        if (name == nullptr || std::strcmp(name, "exe") != 0) continue;
        const char *value = auparse_interpret_field(au);
        found = value != nullptr;
        lastExe = found ? value : "";
    } while (auparse_next_field(au) > 0);
    return found && lastExe == exePath;
}

}  // namespace

AuditSource AuditSource::installed() {
    AuditSource source;
    source.logPath = AUDIT_LOG_PATH;
    source.exePath = DAEMON_PATH;
    return source;
}

ResultCode AuditLogQuery::search(std::vector<std::string> *out) const {
    return search(out, AuditSource::installed());
}

ResultCode AuditLogQuery::search(std::vector<std::string> *out, const AuditSource &source) const {
    BoundedReader reader;
    reader.deadline = Clock::now() + source.timeLimit;
    File file(fopen(source.logPath.c_str(), "re"));
    if (file == nullptr) {
        QLOG(INFO, "auparse_init error - %s", errorText(errno).c_str());
        return ERR_AUDIT_QUERY;
    }
    reader.file = file.get();
    File stream(fopencookie(&reader, "r", {boundedRead, nullptr, nullptr, boundedClose}));
    if (stream == nullptr) {
        QLOG(INFO, "auparse_init error - %s", errorText(errno).c_str());
        return ERR_AUDIT_QUERY;
    }
    file.release();  // closed with the stream from here on
    Parser au(auparse_init(AUSOURCE_FILE_POINTER, stream.get()));
    if (au == nullptr) {
        QLOG(INFO, "auparse_init error - %s", errorText(errno).c_str());
        return ERR_AUDIT_QUERY;
    }
    stream.release();  // the parser closes it when destroyed

    const int64_t processId = pid == -1 ? static_cast<int64_t>(getpid()) : pid;
    if (processId > 0 &&
        ausearch_add_item(au.get(), "pid", "=", std::to_string(processId).c_str(),
                          AUSEARCH_RULE_AND) != 0) {
        QLOG(INFO, "ausearch_add_item error - %s", errorText(errno).c_str());
        return ERR_AUDIT_QUERY;
    }
    // Which exe field is the record's own is decided per record below.
    if (ausearch_add_item(au.get(), "exe", "exists", nullptr, AUSEARCH_RULE_AND) != 0) {
        QLOG(INFO, "ausearch_add_interpreted_item error - %s", errorText(errno).c_str());
        return ERR_AUDIT_QUERY;
    }
    if (startTime > 0 &&
        ausearch_add_timestamp_item(au.get(), ">=", startTime, 0, AUSEARCH_RULE_AND) != 0) {
        QLOG(INFO, "ausearch_add_timestamp_item - start - error - %s", errorText(errno).c_str());
        return ERR_AUDIT_QUERY;
    }
    // libauparse compares serial numbers too, so "<=" at end.999 would drop an
    // event stamped exactly end.999; "<" the next whole second keeps it.
    const bool endBound = endTime >= 1 && (startTime <= 0 || startTime < endTime) &&
                          endTime < std::numeric_limits<time_t>::max();
    if (endBound &&
        ausearch_add_timestamp_item(au.get(), "<", endTime + 1, 0, AUSEARCH_RULE_AND) != 0) {
        QLOG(INFO, "ausearch_add_timestamp_item - end - error - %s", errorText(errno).c_str());
        return ERR_AUDIT_QUERY;
    }
    if (ausearch_set_stop(au.get(), AUSEARCH_STOP_FIELD) != 0) {
        QLOG(INFO, "ausearch_set_stop error - %s", errorText(errno).c_str());
        return ERR_AUDIT_QUERY;
    }

    size_t lines = 0;
    size_t bytes = 0;
    while (ausearch_next_event(au.get()) > 0) {
        const au_event_t *stamp = auparse_get_timestamp(au.get());
        if (stamp == nullptr) {
            QLOG(INFO, "auparse_get_timestamp error - %s", errorText(errno).c_str());
            return ERR_AUDIT_QUERY;
        }
        if (!recordOfExecutable(au.get(), source.exePath)) continue;
        const char *text = auparse_get_record_text(au.get());
        const std::string record = text != nullptr ? text : "";
        const int64_t recordProcess = recordPid(au.get());
        std::string line =
            formatAuditRecord(formatAuditTime(stamp->sec, stamp->milli), record, recordProcess);
        if (lines >= source.maxLines || bytes + line.size() > source.maxBytes) {
            out->push_back("... search stopped after " + std::to_string(lines) +
                           " records (reply limit); narrow the time window or the process");
            return 0;
        }
        bytes += line.size();
        ++lines;
        out->push_back(std::move(line));
    }
    if (reader.timedOut) {
        const auto limit = source.timeLimit.count();
        const std::string spent = limit % 1000 == 0 ? std::to_string(limit / 1000) + " s"
                                                    : std::to_string(limit) + " ms";
        out->push_back("... search stopped after " + spent +
                       " (time limit); narrow the time window or the process");
    }
    return 0;
}

uint32_t searchDaemonAuditLog(long pid, const std::string &start, const std::string &end,
                              std::vector<std::string> *lines) {
    AuditLogQuery query;
    query.pid = pid;
    query.setStartTime(start);
    query.setEndTime(end);
    return query.search(lines);
}
