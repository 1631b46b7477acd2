// Feeds one input to the audit-log search: its first line is the request's
// window and process ("start|end|pid", the texts a caller sends), the rest is
// the audit log the search reads, whose message texts callers partly choose.
// Every line of the log also goes through the record formatting on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Logger/AuditSearch.h"
#include "MemoryFile.h"

namespace {

const char *const DAEMON_EXE = "/usr/sbin/qelm-daemon";

std::vector<std::string> fieldsOf(const std::string &line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar = line.find('|'); fields.size() < 2 && bar != std::string::npos;
         bar = line.find('|', start)) {
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    fields.push_back(line.substr(start));
    fields.resize(3);
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The search opens the log by its path, as it opens the installed log.
    static const MemoryFile log;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t firstEnd = input.find('\n');
    const std::string request = input.substr(0, firstEnd);
    const std::string logText = firstEnd == std::string::npos ? "" : input.substr(firstEnd + 1);
    const std::vector<std::string> fields = fieldsOf(request);

    AuditLogQuery query;
    query.setStartTime(fields[0]);
    query.setEndTime(fields[1]);
    query.pid = readAuditPid(fields[2]);
    const int64_t pid = query.pid;
    // The daemon's own process is the fuzzer's: ask for every process then.
    if (query.pid == -1) query.pid = 0;

    for (size_t start = 0; start < logText.size();) {
        size_t end = logText.find('\n', start);
        if (end == std::string::npos) end = logText.size();
        formatAuditRecord("2024-05-01 12:00:00.000", logText.substr(start, end - start), pid);
        start = end + 1;
    }

    if (!log.hold(logText.data(), logText.size())) std::abort();
    AuditSource source;
    source.logPath = log.path();
    source.exePath = DAEMON_EXE;
    source.timeLimit = std::chrono::milliseconds(2000);
    std::vector<std::string> lines;
    query.search(&lines, source);
    return 0;
}
