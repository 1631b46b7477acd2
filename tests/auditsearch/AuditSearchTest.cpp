// Searches over audit logs in the kernel's line form: a hand-made log with
// records at chosen milliseconds, and the log this process writes through the
// daemon's own logger.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "AuditTestSupport.h"
#include "Logger/AuditSearch.h"
#include "Logger/Logger.h"
#include "util/Constants.h"

namespace {

// A record belongs to the daemon by this path, not by its pid: two records in the list share the
// daemon's pid but name another program, and no search may return them.
const std::string DAEMON = "/usr/sbin/qelm-daemon";
constexpr long DAEMON_PID = 4242;

// One event of the log, in one of two forms. When raw is empty, SetUp builds a user message from
// exe, pid and message. Otherwise it writes the raw lines and uses just the time, so pid and exe
// must be kept in step with the raw text by hand.
struct Record {
    time_t seconds;
    unsigned millis;
    long pid;
    std::string exe;
    std::string message;  // the daemon's log text
    // Kernel records of the event in place of a user message ("@" stands for
    // the event's stamp), empty for a user message.
    std::vector<std::string> raw = {};
};

// The record has no msg=' part, so a search returns it whole. Its pid and exe fields are what the
// filters have to go by.
const char *SYSCALL_RECORD =
    "type=SYSCALL msg=audit(@): arch=c000003e syscall=2 success=yes exit=3 items=1 ppid=1 "
    "pid=4242 auid=0 uid=0 comm=\"qelm-daemon\" exe=\"/usr/sbin/qelm-daemon\" key=(null)";
// The second record of the same event. It adds no line to a result: an event with both records
// comes back as one line holding the SYSCALL record.
const char *CWD_RECORD = "type=CWD msg=audit(@): cwd=\"/\"";
// The pid is the daemon's but the exe is not, so a search that went by pid alone would wrongly
// return this event.
const char *FOREIGN_SYSCALL_RECORD =
    "type=SYSCALL msg=audit(@): arch=c000003e syscall=2 success=yes exit=3 items=0 ppid=1 "
    "pid=4242 auid=0 uid=0 comm=\"sh\" exe=\"/usr/bin/dash\" key=(null)";

// The day around which the windows are drawn: 2024-05-06 in the test's zone.
const std::vector<Record> &records() {
    // The list is in time order, and the expected results below follow that order. Position also
    // sets the serial: the first entry gets 101 and the daemon's system call, the eighth, gets
    // 108, a number that a later test spells out. An entry added before it shifts that number.
    static const std::vector<Record> list = {
        {cst(2024, 5, 5, 23, 59, 59), 999, DAEMON_PID, DAEMON, "before the day"},
        {cst(2024, 5, 6, 0, 0, 0), 0, DAEMON_PID, DAEMON, "day start"},
        {cst(2024, 5, 6, 10, 30, 0), 0, DAEMON_PID, DAEMON, "half past ten"},
        {cst(2024, 5, 6, 10, 30, 0), 999, DAEMON_PID, DAEMON, "last ms of half past ten"},
        {cst(2024, 5, 6, 10, 30, 1), 0, DAEMON_PID, DAEMON, "second after"},
        {cst(2024, 5, 6, 12, 0, 0), 0, DAEMON_PID, "/usr/bin/other-tool", "other program"},
        {cst(2024, 5, 6, 12, 0, 0), 500, 5151, DAEMON, "other process"},
        // A system-call event of the daemon (two records, no msg field), and one of
        // another program under the daemon's pid.
        {cst(2024, 5, 6, 13, 0, 0), 0, DAEMON_PID, DAEMON, "", {SYSCALL_RECORD, CWD_RECORD}},
        {cst(2024, 5, 6, 13, 0, 1), 0, DAEMON_PID, "/usr/bin/dash", "", {FOREIGN_SYSCALL_RECORD}},
        {cst(2024, 5, 6, 23, 59, 59), 999, DAEMON_PID, DAEMON, "day end"},
        {cst(2024, 5, 7, 0, 0, 0), 0, DAEMON_PID, DAEMON, "next day"},
    };
    return list;
}

// The category and position are the same for each message, because search() finds the start of the
// message by the text "crypto:55 | ".
std::string logText(const std::string &message) { return "[CRYPTO]: crypto:55: " + message; }

class AuditSearchTest : public ::testing::Test {
  protected:
    // Each test gets a directory and log of its own, and source_ directs the search there instead
    // of to the installed log.
    void SetUp() override {
        ASSERT_STREQ(std::getenv("TZ"), "CST-8") << "expected local times assume this zone";
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/auditsearch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        source_.logPath = dir_ + "/audit.log";
        source_.exePath = DAEMON;
        // The stream is closed when SetUp returns, so the log is complete on disk before a test
        // searches it.
        std::ofstream log(source_.logPath);
        uint64_t serial = 100;
        for (const Record &r : records()) {
            // One serial per event, not per line: libauparse joins records into an event by their
            // common stamp.
            ++serial;
            if (r.raw.empty()) {
                log << userRecord(r.seconds, r.millis, serial, r.pid, r.exe, logText(r.message));
                continue;
            }
            char stamp[64];
            // Gives seconds, three-digit milliseconds and serial, so 7 milliseconds would read
            // .007. Without the padding they would read as a different fraction.
            snprintf(stamp, sizeof(stamp), "%lld.%03u:%llu", static_cast<long long>(r.seconds),
                     r.millis, static_cast<unsigned long long>(serial));
            // The line is copied, since the list is shared by the tests and its "@" must still be
            // there for the next SetUp.
            for (std::string line : r.raw) {
                // Each raw line must hold an "@": without one, find returns npos and replace
                // throws.
                line.replace(line.find('@'), 1, stamp);
                log << line << "\n";
            }
        }
    }
    void TearDown() override {
        // The log goes first because rmdir removes empty directories only.
        std::remove(source_.logPath.c_str());
        rmdir(dir_.c_str());
    }

    // The messages (or whole record texts) of the lines a search returns.
    std::vector<std::string> search(long pid, const std::string &start, const std::string &end) {
        AuditLogQuery query;
        query.pid = pid;
        query.setStartTime(start);
        query.setEndTime(end);
        std::vector<std::string> lines;
        // The ASSERT macros return without a value, which a function with a result does not allow,
        // so a failed search is reported here and the helper carries on.
        EXPECT_EQ(query.search(&lines, source_), 0u);
        std::vector<std::string> messages;
        for (const std::string &line : lines) {
            // The 12 characters of "crypto:55 | " are skipped to reach the message. A line without
            // them is a whole kernel record and is reported as "SYSCALL", whatever its text.
            const size_t cut = line.rfind("crypto:55 | ");
            messages.push_back(cut == std::string::npos ? "SYSCALL"
                                                        : line.substr(cut + 12));
        }
        return messages;
    }

    std::string dir_;
    AuditSource source_;
};

using Lines = std::vector<std::string>;

TEST_F(AuditSearchTest, WindowsKeepExactlyTheDaemonsRecordsToTheMillisecond) {
    // The window takes in the records at 00:00:00.000 and 23:59:59.999 and leaves out their
    // neighbours one millisecond away. The two events of other programs on that day are missing on
    // purpose.
    const Lines wholeDay = {"day start",     "half past ten", "last ms of half past ten",
                            "second after",  "other process", "SYSCALL",
                            "day end"};
    // Equal bounds drop the end, except at midnight: there the end is first moved to 23:59:59, so
    // the bounds differ and the window stays closed. An end second counts in full, which is why
    // the record at 12:00:00.500 is inside a window that ends at 12:00:00.
    struct Case {
        const char *what;
        long pid;
        const char *start;
        const char *end;
        Lines expected;
    } cases[] = {
        {"dates alone span the whole day", 0, "2024-05-06", "2024-05-06", wholeDay},
        {"end at 00:00:00 spans its whole day", 0, "2024-05-06 00:00:00", "2024-05-06 00:00:00",
         wholeDay},
        {"end date alone ends with 23:59:59.999", 0, "", "2024-05-06",
         {"before the day", "day start", "half past ten", "last ms of half past ten",
          "second after", "other process", "SYSCALL", "day end"}},
        {"end second includes its last millisecond", DAEMON_PID, "", "2024-05-05 23:59:59",
         {"before the day"}},
        {"window across midnight", DAEMON_PID, "2024-05-06 23:59:59",
         "2024-05-07 00:00:01", {"day end", "next day"}},
        {"both bounds inside one second apart", DAEMON_PID, "2024-05-06 10:30:00",
         "2024-05-06 10:30:01", {"half past ten", "last ms of half past ten", "second after"}},
        {"text without seconds", DAEMON_PID, "2024-05-06 10:30", "2024-05-06 10:30",
         {"half past ten", "last ms of half past ten", "second after", "SYSCALL", "day end",
          "next day"}},
        {"start equal to end keeps only the start bound", DAEMON_PID, "2024-05-06 23:00:00",
         "2024-05-06 23:00:00", {"day end", "next day"}},
        {"start after end keeps only the start bound", DAEMON_PID, "2024-05-07",
         "2024-05-06 01:00:00", {"next day"}},
        {"pid filter drops the other process", DAEMON_PID, "2024-05-06 10:30:01",
         "2024-05-06 12:00:00", {"second after"}},
        {"no pid filter keeps every process of the daemon", 0, "2024-05-06 10:30:01",
         "2024-05-06 12:00:00", {"second after", "other process"}},
        {"negative pid other than -1 is no filter", -7, "2024-05-06 12:00:00",
         "2024-05-06 12:00:00", {"other process", "SYSCALL", "day end", "next day"}},
        {"the other process alone", 5151, "", "", {"other process"}},
        {"no bounds", DAEMON_PID, "", "",
         {"before the day", "day start", "half past ten", "last ms of half past ten",
          "second after", "SYSCALL", "day end", "next day"}},
        {"window outside every record", 0, "2024-05-08", "", {}},
        {"window between records", 0, "2024-05-06 14:00:00", "2024-05-06 20:00:00", {}},
        {"own process has no record here", -1, "", "", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(search(c.pid, c.start, c.end), c.expected) << c.what;
    }
}

// Four events lie near this window. The other program at 12:00:00 and the foreign system call at
// 13:00:01 must not appear, which leaves two lines.
TEST_F(AuditSearchTest, LinesCarryTimePidAndTheRecordsParts) {
    AuditLogQuery query;
    query.pid = 0;
    query.setStartTime("2024-05-06 12:00:00");
    query.setEndTime("2024-05-06 13:00:00");
    std::vector<std::string> lines;
    ASSERT_EQ(query.search(&lines, source_), 0u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2024-05-06 12:00:00.500 | 5151 | CRYPTO | crypto:55 | other process");
    // A record without a msg field comes back whole.
    EXPECT_EQ(lines[1].substr(0, 33), "2024-05-06 13:00:00.000 | 4242 | ");
    // The first 33 characters are 23 of time, 4 of pid and two separators of 3 each. What follows
    // must be the record as written, with its stamp filled in and serial 108.
    EXPECT_EQ(lines[1].substr(33),
              "type=SYSCALL msg=audit(" + std::to_string(cst(2024, 5, 6, 13, 0, 0)) +
                  ".000:108): arch=c000003e syscall=2 success=yes exit=3 items=1 ppid=1 "
                  "pid=4242 auid=0 uid=0 comm=\"qelm-daemon\" exe=\"/usr/sbin/qelm-daemon\" "
                  "key=(null)");
}

// The byte case follows from the line lengths: the first two lines take 68 + 63 = 131 bytes, and
// the third, of 67, would pass 140. A time limit of zero ends the search before it yields a
// record.
TEST_F(AuditSearchTest, LargeResultsStopAtTheLimitWithANote) {
    struct Case {
        const char *what;
        size_t maxLines;
        size_t maxBytes;
        std::chrono::milliseconds time;
        size_t recordLines;
        const char *note;
    } cases[] = {
        {"line limit", 3, AUDIT_MAX_BYTES, AUDIT_MAX_SEARCH_TIME, 3, "after 3 records"},
        {"byte limit", AUDIT_MAX_LINES, 140, AUDIT_MAX_SEARCH_TIME, 2, "after 2 records"},
        {"time limit", AUDIT_MAX_LINES, AUDIT_MAX_BYTES, std::chrono::milliseconds(0), 0,
         "time limit"},
    };
    for (const Case &c : cases) {
        // A copy is changed, so the limits of one case do not carry over to the next.
        AuditSource limited = source_;
        limited.maxLines = c.maxLines;
        limited.maxBytes = c.maxBytes;
        limited.timeLimit = c.time;
        AuditLogQuery query;
        query.pid = 0;
        std::vector<std::string> lines;
        // Running into a limit is not an error: the search returns 0 and tells the caller by the
        // note alone.
        ASSERT_EQ(query.search(&lines, limited), 0u) << c.what;
        // The note is one line on top of the records, so a limit of 3 gives 4 lines.
        ASSERT_EQ(lines.size(), c.recordLines + 1) << c.what;
        // rfind with position 0 can match at the very start only, which makes this a prefix check.
        EXPECT_EQ(lines.back().rfind("... search stopped", 0), 0u) << c.what;
        EXPECT_NE(lines.back().find(c.note), std::string::npos) << lines.back();
    }
}

TEST_F(AuditSearchTest, UnreadableLogFailsWithTheQueryCodeAndARecord) {
    AuditSource missing = source_;
    missing.logPath = dir_ + "/no-such.log";
    AuditLogQuery query;
    // The entry put in beforehand shows that a failed search leaves the caller's list as it was.
    std::vector<std::string> lines = {"kept"};
    // The logger also prints to standard output, and the capture is ended right after the call so
    // that test messages are not swallowed.
    testing::internal::CaptureStdout();
    const ResultCode rv = query.search(&lines, missing);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rv, ERR_AUDIT_QUERY);
    EXPECT_EQ(lines, Lines{"kept"});
    EXPECT_NE(output.find("[INFO]: AuditSearch.cpp:"), std::string::npos) << output;
    // The record has to carry the system's reason for the failure, here the text for a file that
    // does not exist.
    EXPECT_NE(output.find(": auparse_init error - No such file or directory"), std::string::npos)
        << output;
}

// A bound that cannot be read is dropped by itself and the other one still applies: with an
// unreadable start, the end date 2024-05-05 keeps just the record of that day.
TEST_F(AuditSearchTest, TextsThatAreNoTimeLeaveTheWindowOpen) {
    struct Case {
        const char *what;
        const char *start;
        const char *end;
        Lines expected;
    } cases[] = {
        {"unreadable start", "not a date", "2024-05-05", {"before the day"}},
        {"end before the epoch", "2024-05-06 23:00:00", "1969-12-31", {"day end", "next day"}},
        {"date without leading zeros", "2024-5-7", "", {"next day"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(search(DAEMON_PID, c.start, c.end), c.expected) << c.what;
    }
}

// This process plays the daemon: its records go through the logger and the
// file sink into QELM_AUDIT_LOG, and the installed search finds exactly them.
TEST(AuditSearchOwnLog, TheDaemonsOwnRecordsComeBackThroughTheLogger) {
    // readlink adds no terminating zero, so the buffer starts zeroed and its last byte is held
    // back.
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    // The installed search picks records by DAEMON_PATH. If that named another program, this
    // process's records would not be found and the checks below would fail for the wrong reason.
    ASSERT_EQ(DAEMON_PATH, std::string(exe)) << "QELM_DAEMON_PATH must name this program";
    ASSERT_EQ(openAudit(), 0);
    // Pid and time make the marker particular to this run, so records left in the log by other
    // tests or runs are not counted.
    const std::string marker = "marker " + std::to_string(getpid()) + " " +
                               std::to_string(time(nullptr));
    // The two clock readings enclose both log calls, so the window built from them must contain
    // their records even if the second changes in between.
    const time_t before = time(nullptr);
    QLOG(CRYPTO, "first %s", marker.c_str());
    QLOG(SESSION, "second %s", marker.c_str());
    const time_t after = time(nullptr);

    char start[32];
    char end[32];
    struct tm local {};
    strftime(start, sizeof(start), "%Y-%m-%d %H:%M:%S", localtime_r(&before, &local));
    strftime(end, sizeof(end), "%Y-%m-%d %H:%M:%S", localtime_r(&after, &local));
    std::vector<std::string> lines;
    // An end equal to the start would leave the window open; one more second closes it.
    const time_t endSecond = after + 1;
    strftime(end, sizeof(end), "%Y-%m-%d %H:%M:%S", localtime_r(&endSecond, &local));
    ASSERT_EQ(searchDaemonAuditLog(-1, start, end, &lines), 0u);
    std::vector<std::string> mine;
    for (const std::string &line : lines) {
        if (line.find(marker) != std::string::npos) mine.push_back(line);
    }
    ASSERT_EQ(mine.size(), 2u) << "of " << lines.size() << " lines";
    const std::string pidPart = " | " + std::to_string(getpid()) + " | ";
    EXPECT_NE(mine[0].find(pidPart + "CRYPTO | AuditSearchTest.cpp:"), std::string::npos)
        << mine[0];
    // "first " has 6 characters. Comparing the end of the line shows that nothing of the record's
    // trailing fields is left behind the message.
    EXPECT_EQ(mine[0].substr(mine[0].size() - marker.size() - 6), "first " + marker);
    EXPECT_NE(mine[1].find(pidPart + "SESSION | AuditSearchTest.cpp:"), std::string::npos)
        << mine[1];

    // Another process id sees none of them.
    lines.clear();
    // The window is the same as before, so the pid filter alone must keep the marked records out.
    ASSERT_EQ(searchDaemonAuditLog(getpid() + 1, start, end, &lines), 0u);
    for (const std::string &line : lines) EXPECT_EQ(line.find(marker), std::string::npos);
    closeAudit();
}

}  // namespace
