// The file sink must write what libauparse reads as the kernel's own records.
#include <auparse.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/AuditSink.h"

namespace {

// A fresh directory for one test, removed with its contents by the destructor. The tests declare
// it before their sinks, so it is destroyed after them.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/qelm-audit-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Path of the running test binary, which is the exe value the sink's records are searched for.
// readlink adds no terminating zero, so the string is built from the returned length; a failure
// gives an empty string.
std::string selfExe() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The record texts libauparse finds for the events of one executable.
std::vector<std::string> auparseTexts(const std::string &logPath, const std::string &exe) {
    std::vector<std::string> texts;
    auparse_state_t *au = auparse_init(AUSOURCE_FILE, logPath.c_str());
    if (au == nullptr) return texts;
    // The rule compares the interpreted value of the field, so the caller passes the plain path
    // whether the log holds it quoted or in hex. The search starts only if both the rule and the
    // stop position were accepted; otherwise the result is empty.
    if (ausearch_add_interpreted_item(au, "exe", "=", exe.c_str(), AUSEARCH_RULE_CLEAR) == 0 &&
        ausearch_set_stop(au, AUSEARCH_STOP_EVENT) == 0) {
        while (ausearch_next_event(au) > 0) {
            // The text belongs to the parser, so it is copied into a string before the search
            // moves on.
            const char *text = auparse_get_record_text(au);
            if (text != nullptr) texts.emplace_back(text);
        }
    }
    auparse_destroy(au);
    return texts;
}

}  // namespace

TEST(AuditRecordForm, MatchesTheKernelLineForm) {
    struct Case {
        const char *text;
        const char *exe;
        const char *expectedMessage;  // what stands between msg=' and the exe field
        // The whole field is given, quotes included, because the hex form has none: in the last
        // case the blank becomes 20, between 6D79 for "my" and 6461 for "da".
        const char *expectedExe;
    } cases[] = {
        {"[INIT]: main.cpp:12: started", "/usr/sbin/qelm-daemon", "[INIT]: main.cpp:12: started",
         "exe=\"/usr/sbin/qelm-daemon\""},
        // Line ends would split the record into two lines of the log.
        {"line one\nline two\r", "/usr/sbin/qelm-daemon", "line one line two ",
         "exe=\"/usr/sbin/qelm-daemon\""},
        // A path with a blank is written in hex, as the kernel does.
        {"x", "/opt/my daemon", "x", "exe=2F6F70742F6D79206461656D6F6E"},
    };
    for (const Case &c : cases) {
        // Fixed values in place of the clock and the process make the whole line predictable, so
        // it can be compared exactly. The 5 milliseconds show the padding: they must come out as
        // .005.
        audit_sink::RecordOrigin origin;
        origin.seconds = 1797478252;
        origin.milliseconds = 5;
        origin.serial = 11;
        origin.pid = 26423;
        origin.uid = 0;
        origin.exe = c.exe;
        std::string line = audit_sink::formatRecord(origin, c.text);
        std::string expected = std::string("type=TRUSTED_APP msg=audit(1797478252.005:11): pid=26423 "
                                           "uid=0 auid=4294967295 ses=4294967295 msg='") +
                               c.expectedMessage + " " + c.expectedExe +
                               " hostname=? addr=? terminal=? res=success'\n";
        EXPECT_EQ(line, expected) << c.text;
    }
}

// The position in the text decides, not the size of the number: in the torn case 12 is expected
// although 99 also appears. Without a record the answer is 0, which fits a numbering that starts
// at 1.
TEST(AuditRecordForm, LastSerialOfATail) {
    struct Case {
        std::string tail;
        uint64_t serial;
    } cases[] = {
        {"", 0},
        {"garbage without records\n", 0},
        {"type=TRUSTED_APP msg=audit(1.000:7): pid=1 msg='a'\n", 7},
        {"type=X msg=audit(1.000:7): a\ntype=X msg=audit(2.000:8): b\n", 8},
        // A torn first line of the tail does not hide the complete last record.
        {"it(1.000:99): a\ntype=X msg=audit(2.000:12): b\n", 12},
        // A message that mentions msg=audit( after the last record is not a record.
        {"type=X msg=audit(2.000:12): msg='see msg=audit(bogus' \n", 12},
    };
    for (const auto &c : cases) EXPECT_EQ(audit_sink::lastSerial(c.tail), c.serial) << c.tail;
}

TEST(AuditFileSink, CreatesOwnerOnlyFileAndNumbersRecords) {
    TempDir dir;
    std::string log = dir.file("audit.log");
    audit_sink::FileSink sink;
    ASSERT_EQ(sink.open(log), 0);
    ASSERT_EQ(sink.append("first"), 0);
    ASSERT_EQ(sink.append("second"), 0);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second writer continues the numbering of the first.
    audit_sink::FileSink other;
    // The first sink is still open here, so the new one has to learn the last serial, 2, from the
    // file in order to write 3.
    ASSERT_EQ(other.open(log), 0);
    ASSERT_EQ(other.append("third"), 0);

    std::vector<std::string> lines = readLines(log);
    ASSERT_EQ(lines.size(), 3u);
    std::regex serial(R"(msg=audit\(\d+\.\d{3}:(\d+)\))");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, serial)) << lines[i];
        EXPECT_EQ(std::stoul(m[1]), i + 1);
    }
}

// Each sink keeps its own numbering in memory; whatever changed the file
// behind its back (another writer, a hand-made record, a cut) must still be
// seen, so that serials follow the file's last record.
TEST(AuditFileSink, NumberingFollowsTheFileWhateverElseChangedIt) {
    TempDir dir;
    std::string log = dir.file("audit.log");
    audit_sink::FileSink a;
    audit_sink::FileSink b;
    ASSERT_EQ(a.open(log), 0);
    ASSERT_EQ(b.open(log), 0);
    // The order of the steps matters, since each starts from the file the previous one left. For
    // example, sink a has written 5 when the foreign record brings 40; its next record must be 41,
    // not 6. After a cut the count starts again at 1, although both sinks have written higher
    // serials.
    struct Step {
        const char *action;  // "a" / "b": that sink appends; "cut": the file emptied;
                             // "foreign": a record with serial 40 appended by another program
        uint64_t serial;     // the serial of the file's last record afterwards
    } steps[] = {
        {"a", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"a", 5}, {"foreign", 40},
        {"a", 41}, {"b", 42}, {"cut", 0}, {"a", 1}, {"a", 2}, {"cut", 0},
        {"foreign", 40}, {"b", 41}, {"a", 42},
    };
    std::regex serial(R"(msg=audit\(\d+\.\d{3}:(\d+)\))");
    for (const Step &step : steps) {
        const std::string action = step.action;
        if (action == "a") {
            ASSERT_EQ(a.append("from a"), 0);
        } else if (action == "b") {
            ASSERT_EQ(b.append("from b"), 0);
        } else if (action == "cut") {
            // Cutting by path leaves both sinks open, so they meet the shorter file without any
            // notice.
            ASSERT_EQ(truncate(log.c_str(), 0), 0);
        } else {
            // The temporary stream is closed at the end of the statement, so the record is in the
            // file before it is read back below.
            std::ofstream(log, std::ios::app)
                << "type=USER msg=audit(1.000:40): pid=1 msg='elsewhere'\n";
        }
        std::vector<std::string> lines = readLines(log);
        std::smatch m;
        // An empty file, or a last line without a serial, counts as 0, which is what the "cut"
        // steps expect.
        const uint64_t last = lines.empty() || !std::regex_search(lines.back(), m, serial)
                                  ? 0
                                  : std::stoull(m[1]);
        EXPECT_EQ(last, step.serial) << "after " << action << ", line " << lines.size();
    }
}

// Errors come back as negative errno values: a missing directory makes open fail with -ENOENT, and
// an append on the sink that did not open gives -EBADF.
TEST(AuditFileSink, UnwritablePlaceAnswersNegatedErrno) {
    audit_sink::FileSink sink;
    EXPECT_EQ(sink.open("/nonexistent-qelm-dir/audit.log"), -ENOENT);
    EXPECT_EQ(sink.append("x"), -EBADF);
}

TEST(AuditFileSink, ProcessesAppendingAtOnceGiveWholeLinesAndRisingSerials) {
    TempDir dir;
    std::string log = dir.file("audit.log");
    constexpr int kProcesses = 4;
    constexpr int kRecords = 200;
    // This process has written a record before it forks: each child's
    // records must carry the child's own process id all the same.
    audit_sink::FileSink parent;
    // The parent writes to a log of its own, so the shared log holds the children's records alone
    // and can be counted exactly.
    ASSERT_EQ(parent.open(dir.file("parent.log")), 0);
    ASSERT_EQ(parent.append("before the children"), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child opens its own sink after the fork, so the writers share the file but no
            // sink object or descriptor for it.
            audit_sink::FileSink sink;
            if (sink.open(log) != 0) _exit(1);
            std::string text = "writer " + std::to_string(p) + " " + std::string(300, 'x');
            for (int i = 0; i < kRecords; ++i) {
                if (sink.append(text) != 0) _exit(2);
            }
            // _exit skips the destructors and the rest of the test run. A normal return would let
            // the child's copy of dir delete the directory while the others still write. The codes
            // 1 and 2 tell a failed open from a failed append.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // All children must have ended before the log is read, or the line count would depend on
        // timing.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = readLines(log);
    // Four writers with 200 records each give 800 lines; a lost record or a split line changes the
    // count.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcesses * kRecords));
    // The expression has to match the line from end to end, with all 300 x in place, so two
    // records mixed into one line fail.
    std::regex whole(R"(^type=TRUSTED_APP msg=audit\(\d+\.\d{3}:(\d+)\): pid=(\d+) uid=\d+ )"
                     R"(auid=4294967295 ses=4294967295 msg='writer \d x{300} exe=.* )"
                     R"(hostname=\? addr=\? terminal=\? res=success'$)");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, whole)) << lines[i];
        // Serials must rise by one in file order, from 1 to 800. That holds only if reading the
        // last serial and writing the next record cannot be interrupted by another writer.
        EXPECT_EQ(std::stoul(m[1]), i + 1);
        const pid_t writer = static_cast<pid_t>(std::stol(m[2]));
        // An id cached before the fork would be the parent's, which is not in the list.
        EXPECT_NE(std::find(children.begin(), children.end(), writer), children.end()) << lines[i];
    }
}

TEST(AuditFileSink, LibauparseFindsTheRecordsByExecutable) {
    TempDir dir;
    std::string log = dir.file("audit.log");
    {
        audit_sink::FileSink sink;
        ASSERT_EQ(sink.open(log), 0);
        ASSERT_EQ(sink.append("[CRYPTO]: crypto:55: done"), 0);
        ASSERT_EQ(sink.append("[INIT]: main:147: Connect device failed, error:0x0a000001."), 0);
    }
    // The sink's scope has ended, so the log is read after its writer is gone.
    std::vector<std::string> found = auparseTexts(log, selfExe());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(found[0].find("msg='[CRYPTO]: crypto:55: done exe=\"/"), std::string::npos);
    EXPECT_NE(found[1].find("error:0x0a000001."), std::string::npos);
    // A different executable must find nothing, which shows that the two hits above came from the
    // exe rule and not from a search that returns everything.
    EXPECT_TRUE(auparseTexts(log, "/usr/sbin/some-other-program").empty());
}

// These free functions work on one sink shared by the whole process, so the order of the calls
// matters: open, send, close.
TEST(AuditProcessSink, FileModeSendsToTheFileAndClosesCleanly) {
    TempDir dir;
    std::string log = dir.file("audit.log");
    ASSERT_EQ(audit_sink::open(log, audit_sink::Mode::File), 0);
    // While the sink is open, a second open reports success but changes nothing; "one" still lands
    // in the first log.
    EXPECT_EQ(audit_sink::open(dir.file("other.log"), audit_sink::Mode::File), 0);  // no reopen
    EXPECT_EQ(audit_sink::send("one"), 0);
    audit_sink::close();
    // Closing again is allowed and has no effect.
    audit_sink::close();
    EXPECT_LT(audit_sink::send("after close"), 0);
    std::vector<std::string> lines = readLines(log);
    // One line means that the message sent after the close did not reach the file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("msg='one exe="), std::string::npos);
    // After the close, open tries the given path anew, so the missing directory is reported
    // instead of the success of an already open sink.
    EXPECT_NE(audit_sink::open("/nonexistent-qelm-dir/a.log", audit_sink::Mode::File), 0);
}
