// The texts of a search: the lines made of records, and the request's time
// and pid texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "Logger/AuditSearch.h"

namespace {

// 2024-05-06 07:08:09 in the test's zone (UTC+8).
constexpr time_t MAY_6_070809 = 1714950489;

// The tail opens with a blank and exe="/ because that is what marks the end of the message. Its
// last character closes the quote that userRecord opens with msg='.
const std::string EXE = " exe=\"/usr/sbin/qelm-daemon\" hostname=? addr=? terminal=? res=success'";

// The stamp and pid=4242 in the record are fixed, so a test that passes another time or pid to
// formatAuditRecord shows which of the two reaches the line.
std::string userRecord(const std::string &message) {
    return "type=TRUSTED_APP msg=audit(1714950489.007:12): pid=4242 uid=0 auid=4294967295 "
           "ses=4294967295 msg='" +
           message + EXE;
}

// Time and pid of a line come from the arguments, not from the record: the CWD record is stamped
// 1.0 and still prints 2024-05-06, and the plain text case prints 7 although its record says
// pid=4242.
TEST(AuditLine, RecordsBecomeTimePidAndParts) {
    struct Case {
        const char *what;
        std::string record;
        int64_t pid;
        std::string expected;
    } cases[] = {
        {"daemon log record", userRecord("[CRYPTO]: crypto:55: done"), 4242,
         "2024-05-06 07:08:09.007 | 4242 | CRYPTO | crypto:55 | done"},
        {"pid 0 is left out", userRecord("[INIT]: main.cpp:147: Connect device failed"), 0,
         "2024-05-06 07:08:09.007 | INIT | main.cpp:147 | Connect device failed"},
        {"message that is no log record", userRecord("plain text"), 7,
         "2024-05-06 07:08:09.007 | 7 | plain text"},
        {"message that names exe itself keeps all but the record's own fields",
         userRecord("[TLCP]: t.cpp:9: peer said exe=\"/bin/x\" twice"), 1,
         "2024-05-06 07:08:09.007 | 1 | TLCP | t.cpp:9 | peer said exe=\"/bin/x\" twice"},
        {"record without a message comes back whole", "type=CWD msg=audit(1.0:1): cwd=\"/\"", 0,
         "2024-05-06 07:08:09.007 | type=CWD msg=audit(1.0:1): cwd=\"/\""},
        {"hex-encoded exe has no message form", "msg='[INFO]: a:1: x exe=2F746D70", 3,
         "2024-05-06 07:08:09.007 | 3 | msg='[INFO]: a:1: x exe=2F746D70"},
        {"lower-case category is no log record", userRecord("[info]: a:1: x"), 3,
         "2024-05-06 07:08:09.007 | 3 | [info]: a:1: x"},
        {"position without a line number", userRecord("[INFO]: main.cpp: x"), 3,
         "2024-05-06 07:08:09.007 | 3 | [INFO]: main.cpp: x"},
        {"empty log message", userRecord("[STATE]: s.cpp:3: "), 3,
         "2024-05-06 07:08:09.007 | 3 | STATE | s.cpp:3 | "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(formatAuditRecord(formatAuditTime(MAY_6_070809, 7), c.record, c.pid), c.expected)
            << c.what;
    }
}

// The line form is defined by two patterns; the parser must split every
// record exactly as they do.
TEST(AuditLine, SplitsAsThePatternsDo) {
    // The greedy group runs from the first msg=' to the last exe="/ that follows a blank, so
    // look-alikes in between stay in the message: msg='T exe="/a" exe="/b" yields T exe="/a".
    const std::regex messagePattern("msg='(.*) exe=\"/");
    // The pattern is not anchored, so the leftmost place that fits wins. In "[AB]: f.cpp:3:x y
    // [CD]: g.cpp:4: w" the first bracket fails, since no blank follows "3:", and the parts become
    // CD, g.cpp:4 and w.
    const std::regex recordPattern(R"(\[([A-Z]+)\]:\s+(\S+:\d+):\s+(.*))");
    // Several texts differ by one character at an edge of the pattern: "[A]: f:1: " ends in a
    // blank and gives an empty message, while "[A]: f:1:" does not match and comes back as plain
    // message text.
    const std::string texts[] = {
        "[CRYPTO]: crypto:55: done",
        "[CRYPTO]:   a:b:12:\t\tmany  blanks  ",
        "noise [X] [AB]: x:1:2: y [CD]: f.cpp:3: z",
        "[AB]: f.cpp:3:x y [CD]: g.cpp:4: w",
        "[AB]:f.cpp:3: tight",
        "[A]: :1: empty file",
        "[A]: f:1:",
        "[A]: f:1: ",
        "[A]: f:: x",
        "[A]: f:1a: x",
        "[[B]: f:1: nested",
        "",
        "[",
    };
    for (const std::string &text : texts) {
        // Each text is tried in a normal record, before two exe fields, behind two msg=' openings,
        // and bare. The bare form has no message, so even a text that looks like a log record must
        // come back whole.
        for (const std::string &record : {userRecord(text), "msg='" + text + " exe=\"/a\" exe=\"/b\"",
                                          "x msg='a msg='" + text + EXE, text}) {
            // "T" takes the place of the time text, and pid 0 adds no part of its own, so the line
            // goes straight on to the record.
            std::string expected = "T | ";
            std::smatch outer;
            if (!std::regex_search(record, outer, messagePattern)) {
                expected += record;
            } else {
                const std::string message = outer[1].str();
                std::smatch inner;
                // Only the extracted message is searched, so nothing before msg=' or in the
                // record's own fields can pass for a category.
                if (std::regex_search(message, inner, recordPattern)) {
                    expected += inner[1].str() + " | " + inner[2].str() + " | " + inner[3].str();
                } else {
                    expected += message;
                }
            }
            EXPECT_EQ(formatAuditRecord("T", record, 0), expected) << record;
        }
    }
}

TEST(AuditLine, EventTimeIsLocalWithThreeDigitMilliseconds) {
    EXPECT_EQ(formatAuditTime(MAY_6_070809, 0), "2024-05-06 07:08:09.000");
    EXPECT_EQ(formatAuditTime(MAY_6_070809, 999), "2024-05-06 07:08:09.999");
    // A value of four digits keeps its first three: 1234 prints .123, not .234, and nothing is
    // carried into the seconds.
    EXPECT_EQ(formatAuditTime(MAY_6_070809, 1234), "2024-05-06 07:08:09.123");
}

// The result 0 means no bound. An end text that reads as midnight is moved to the last second of
// its day, 86399 seconds on, while one second past midnight is taken as it stands.
TEST(AuditTimeText, ReadAsStrptimeAndMktimeReadThem) {
    const time_t may6 = 1714924800;  // 2024-05-06 00:00:00 at UTC+8
    struct Case {
        const char *text;
        bool end;
        time_t seconds;
    } cases[] = {
        {"", false, 0},
        {"", true, 0},
        {"2024-05-06", false, may6},
        {"2024-05-06", true, may6 + 86399},
        {"2024-05-06 00:00:00", true, may6 + 86399},
        {"2024-05-06 00:00:01", true, may6 + 1},
        {"2024-05-06 10:30", false, may6 + 37800},
        {"2024-05-06 10:30:59", false, may6 + 37859},
        {"2024-02-29", false, may6 - 67 * 86400},
        {"2000-02-29 00:00:00", false, 951753600},
        // What the text leaves out, or what follows the first mismatch, is 0.
        {"2024-5-6", false, may6},
        {"2024-5-6 7:8:9", false, may6 + 7 * 3600 + 8 * 60 + 9},
        {"2024-05-06 10", false, may6 + 36000},
        {"2024-05-06T10:00:00", false, may6},
        {"2024-05-06 24:00:00", false, may6},
        {"2024-05-06 10:30:00.5", false, may6 + 37800},
        // mktime carries an impossible day into the next month.
        {"2024-02-30", false, may6 - 66 * 86400},
        // Unreadable, or before the epoch in this zone: no bound.
        {"not a date", false, 0},
        {"not a date", true, 0},
        {"+024-05-06", false, 0},
        {"1970-01-01", false, 0},
        {"1969-12-31", true, 0},
        {"1970-01-01 07:00:00", true, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(readAuditTime(c.text, c.end), c.seconds) << c.text << (c.end ? " (end)" : "");
    }
    // Only what the format needs is read of a long text.
    EXPECT_EQ(readAuditTime("2024-05-06 10:30:00" + std::string(5000, 'x'), false), may6 + 37800);

    // The setters go through the same reading, so one date given as both start and end becomes a
    // window from 00:00:00 to 23:59:59.
    AuditLogQuery query;
    query.setStartTime("2024-05-06");
    query.setEndTime("2024-05-06");
    EXPECT_EQ(query.startTime, may6);
    EXPECT_EQ(query.endTime, may6 + 86399);
    // An unreadable text does not leave the earlier bound in place: startTime goes from may6 back
    // to 0.
    query.setStartTime("not a date");
    EXPECT_EQ(query.startTime, 0);
}

// Days whose clocks jump forward at midnight: 00:00:00 does not exist there,
// and a date alone still means the whole day, from its first second (01:00:00)
// to 23:59:59 on the clock.
TEST(AuditTimeText, DateAloneCoversADayWhoseClocksJumpAtMidnight) {
    struct Case {
        const char *zone;
        const char *date;
        int utcOffsetBefore;  // hours east of UTC before the jump
        int utcOffsetAfter;   // and after it
    } cases[] = {
        {"America/Santiago", "2024-09-08", -4, -3},
        {"America/Havana", "2024-03-10", -5, -4},
        {"Asia/Beirut", "2024-03-31", 2, 3},
    };
    // The value is copied because the setenv calls below may overwrite the storage that getenv
    // points to.
    const std::string previousZone = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zone);
        // The C library falls back to UTC without an error when a zone file is missing, which
        // would show up below only as wrong seconds.
        ASSERT_EQ(access(("/usr/share/zoneinfo/" + std::string(c.zone)).c_str(), R_OK), 0)
            << "the zone's data is needed (Debian package tzdata)";
        setenv("TZ", c.zone, 1);
        // localtime_r need not look at TZ again by itself, so the change is made to take effect
        // here.
        tzset();
        // strptime sets just the fields its format names, so the time of day must start out as
        // zero.
        struct tm day {};
        ASSERT_NE(strptime(c.date, "%Y-%m-%d", &day), nullptr);
        // timegm ignores the zone, which keeps the expected values independent of the conversion
        // under test.
        const time_t utcMidnight = timegm(&day);
        // The day's first second is 01:00:00 on the clock, still at the old offset's 00:00.
        const time_t firstSecond = utcMidnight - c.utcOffsetBefore * 3600;
        // The end of the day already runs on the new offset. That makes it 86399 - 3600 = 82799
        // seconds after firstSecond.
        const time_t lastSecond = utcMidnight + 86399 - c.utcOffsetAfter * 3600;
        EXPECT_EQ(readAuditTime(c.date, false), firstSecond);
        EXPECT_EQ(readAuditTime(c.date, true), lastSecond);
        EXPECT_EQ(readAuditTime(std::string(c.date) + " 00:00:00", true), lastSecond);
        // Noon lies after the jump, so the new offset applies, and a time other than midnight is
        // not stretched to the end of the day.
        EXPECT_EQ(readAuditTime(std::string(c.date) + " 12:00:00", true),
                  utcMidnight + 12 * 3600 - c.utcOffsetAfter * 3600);
        // The day lasts 23 hours on the clock, all of them inside the window.
        EXPECT_EQ(readAuditTime(c.date, true) - readAuditTime(c.date, false), 82799);
    }
    // The zone belongs to the whole process, so it is put back before other code converts times.
    setenv("TZ", previousZone.c_str(), 1);
    tzset();
}

// Digits count up to the first character that is none, and a text without a leading number gives
// 0, which a search takes as no process filter. 2147483648 does not fit 32 bits and must still
// come back unchanged.
TEST(AuditPidText, ReadAsStrtolReadsIt) {
    struct Case {
        const char *text;
        int64_t pid;
    } cases[] = {
        {"-1", -1}, {"0", 0}, {"4242", 4242}, {"", 0}, {"abc", 0}, {"12xyz", 12},
        {" 5", 5},  {"+5", 5}, {"-", 0},      {"--1", 0}, {"2147483648", 2147483648LL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(readAuditPid(c.text), c.pid) << c.text;
    }
}

}  // namespace
