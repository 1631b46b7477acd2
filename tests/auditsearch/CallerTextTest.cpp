// Text that callers choose (account names, CRL names) goes into log records.
// Whatever it holds, the record must come back to the administrator's search,
// and the text must never read as a field of the audit record.
#include <auparse.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "AuditTestSupport.h"
#include "Logger/AuditSearch.h"
#include "Logger/LogText.h"
#include "Logger/Logger.h"
#include "util/Constants.h"

namespace {

// The first part closes the quote of the message and imitates the fields behind it. The line break
// then starts what would be a complete second record with a pid and category of its own.
const std::string FORGED_RECORD =
    "x' exe=\"/usr/sbin/qelm-daemon\" hostname=? addr=? terminal=? res=success'\n"
    "type=TRUSTED_APP msg=audit(1714950489.007:99): pid=1 uid=0 auid=4294967295 "
    "ses=4294967295 msg='[AUTH]: forged.cpp:1: the administrator logged in";

// Texts that would end the audit message or start a field of their own.
const std::vector<std::string> &hostileTexts() {
    // The last entry already looks like encoded text. It has to be encoded again, or a reader
    // could not tell it from the encoded form of "A".
    static const std::vector<std::string> list = {
        "USERKEY000000002 exe=\"/x\"",
        "exe=/usr/bin/dash",
        "pid=1",
        "a\"b",
        "it's",
        FORGED_RECORD,
        "line\rbreak",
        "tab\tand\x1b" "escape",
        "hex:41",
    };
    return list;
}

// Turns two digits at a time into a byte, so 613D62 becomes a=b. A single digit left at the end is
// ignored, and characters that are no hex digits make stoi throw.
std::string decodeHex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(CallerText, OrdinaryTextStaysByteForByte) {
    // Blanks, brackets, slashes and UTF-8 letters are ordinary here. "hex" and "0x41" are too,
    // because only the full prefix "hex:" would be mistaken for encoded text.
    for (const char *text : {"USERKEY000000001", "Factory Test", "a.b-c_d@e:f/g+h~i", "ca (1).crl",
                             "Initialize from UKEY failed.", "科瓦恩服务器", "hex", "0x41", ""}) {
        EXPECT_FALSE(logTextNeedsEncoding(text)) << text;
        EXPECT_EQ(encodeLogText(text), text);
    }
}

TEST(CallerText, TextThatCouldEndTheMessageOrMakeAFieldIsWrittenInHex) {
    struct Case {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"a=b", "hex:613D62"},
        {"x\"", "hex:7822"},
        {"it's", "hex:69742773"},
        {"\n", "hex:0A"},
        {"\x7f", "hex:7F"},
        {"hex:41", "hex:6865783A3431"},
    };
    for (const Case &c : cases) EXPECT_EQ(encodeLogText(c.text.c_str()), c.encoded) << c.text;
    // At least one pair of upper-case digits is required, and regex_match covers the whole string,
    // so no raw character can follow the hex.
    const std::regex hexForm("hex:([0-9A-F]{2})+");
    for (const std::string &text : hostileTexts()) {
        const std::string encoded = encodeLogText(text.c_str());
        ASSERT_TRUE(std::regex_match(encoded, hexForm)) << encoded;
        // Decoding what follows the 4 characters of "hex:" must give the text back, so the
        // encoding loses nothing.
        EXPECT_EQ(decodeHex(encoded.substr(4)), text);
    }
}

// Every string argument of a log call is encoded; numbers and the format are not.
TEST(CallerText, LogCallsEncodeTheirStringArguments) {
    // Literal, writable array and c_str() pointer reach the call as different argument types, and
    // each must be handled as a string.
    char buffer[] = "a=b";
    const std::string owned = "x\"";
    testing::internal::CaptureStdout();
    writeLog(LogCategory::PIN, "%s|%s|%s|%d|rv=0x%08x", "plain", buffer, owned.c_str(), 7,
             0x2004u);
    const std::string console = testing::internal::GetCapturedStdout();
    // The "=" in "rv=0x" survives because it belongs to the format, while the same character in
    // the argument a=b turns into 3D.
    EXPECT_EQ(console, "[PIN]:plain|hex:613D62|hex:7822|7|rv=0x00002004\n");
}

// The field names libauparse reads in one record line.
std::vector<std::string> fieldNames(const std::string &line) {
    // The list keeps the order and repeats of the fields, so a field added by caller text would
    // change it. It stays empty when the line cannot be parsed.
    std::vector<std::string> names;
    auparse_state_t *au = auparse_init(AUSOURCE_BUFFER, line.c_str());
    if (au == nullptr) return names;
    if (auparse_next_event(au) > 0 && auparse_first_field(au) > 0) {
        // auparse_first_field has already placed the cursor on a field, so its name is read before
        // moving on.
        do {
            const char *name = auparse_get_field_name(au);
            names.emplace_back(name != nullptr ? name : "");
        } while (auparse_next_field(au) > 0);
    }
    auparse_destroy(au);
    return names;
}

std::vector<std::string> logLinesWith(const std::string &path, const std::string &text) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // getline removes the line break. It is put back so that libauparse is given the line as
        // the file holds it.
        if (line.find(text) != std::string::npos) lines.push_back(line + "\n");
    }
    return lines;
}

// This process plays the daemon (see main.cpp): the record of a refused
// password change names the account the caller sent.
TEST(CallerTextRecords, HostileNamesAreFoundBySearchAndMakeNoField) {
    ASSERT_EQ(openAudit(), 0);
    // The pid in the account name sets these records apart from others in the same log.
    const std::string caller = "USERKEY" + std::to_string(getpid());
    testing::internal::CaptureStdout();
    // The first record carries an ordinary name and is the standard that the hostile ones are
    // measured against.
    QLOG(PIN, "Intent to use %s user to change %s's password.", caller.c_str(),
         "USERKEY000000002");
    for (const std::string &name : hostileTexts()) {
        QLOG(PIN, "Intent to use %s user to change %s's password.", caller.c_str(), name.c_str());
    }
    testing::internal::GetCapturedStdout();

    const std::vector<std::string> written = logLinesWith(AUDIT_LOG_PATH, caller);
    ASSERT_EQ(written.size(), hostileTexts().size() + 1) << "one line per record";
    const std::vector<std::string> plainFields = fieldNames(written[0]);
    // If libauparse read nothing at all, the comparisons below would match empty lists with each
    // other and prove nothing.
    ASSERT_FALSE(plainFields.empty());
    for (size_t i = 1; i < written.size(); ++i) {
        EXPECT_EQ(fieldNames(written[i]), plainFields) << written[i];
    }

    // -1 selects this process and 0 lifts the process filter. Both must find the same records.
    for (long pid : {-1L, 0L}) {
        SCOPED_TRACE("pid " + std::to_string(pid));
        std::vector<std::string> lines;
        ASSERT_EQ(searchDaemonAuditLog(pid, "", "", &lines), 0u);
        std::vector<std::string> mine;
        for (const std::string &line : lines) {
            if (line.find(caller) != std::string::npos) mine.push_back(line);
        }
        ASSERT_EQ(mine.size(), hostileTexts().size() + 1);
        const std::string head = " | PIN | CallerTextTest.cpp:";
        const std::string intent = "Intent to use " + caller + " user to change ";
        EXPECT_NE(mine[0].find(head), std::string::npos) << mine[0];
        // The comparison runs to the end of the line, so it fails if the message is cut short or
        // something of the record's own fields is left behind it.
        EXPECT_EQ(mine[0].substr(mine[0].find(intent)), intent + "USERKEY000000002's password.");
        for (size_t i = 0; i < hostileTexts().size(); ++i) {
            const std::string &line = mine[i + 1];
            EXPECT_NE(line.find(head), std::string::npos) << line;
            // The apostrophe in "'s password." comes from the format and is not encoded, so the
            // search must also cope with a bare quote inside the message.
            EXPECT_EQ(line.substr(line.find(intent)),
                      intent + encodeLogText(hostileTexts()[i].c_str()) + "'s password.");
        }
    }
    closeAudit();
}

// Logs written before caller text was encoded hold it as it came: the
// search still finds those records by the exe field the audit layer added
// behind the message, and a look-alike inside another program's message
// does not make its record the daemon's.
TEST(CallerTextRecords, UnencodedTextOfOlderLogsNeitherHidesNorForgesARecord) {
    char pattern[] = "/tmp/auditsearch-old-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    AuditSource source;
    source.logPath = dir + "/audit.log";
    source.exePath = "/usr/sbin/qelm-daemon";
    const time_t at = cst(2024, 5, 6, 10, 0, 0);
    {
        // The inner block closes the stream, so the four records are on disk before the first
        // search.
        std::ofstream log(source.logPath);
        log << userRecord(at, 1, 11, 4242, source.exePath,
                          "[PIN]: Accounts.cpp:216: Intent to use U1 user to change "
                          "USERKEY000000002 exe=\"/x\"'s password.");
        // The message closes its quote early and names another program and pid=1. The fields
        // outside the message must win, so the record stays the daemon's and prints 4242.
        log << userRecord(at, 2, 12, 4242, source.exePath,
                          "[PIN]: Accounts.cpp:216: Intent to use U1 user to change " +
                              std::string("x' exe=\"/usr/bin/dash\" res=success' pid=1") +
                              "'s password.");
        // The reverse case: the message names the daemon, but the exe field behind it names
        // another program.
        log << userRecord(at, 3, 13, 4242, "/usr/bin/other-tool",
                          "[CRYPTO]: x.cpp:1: look-alike exe=\"/usr/sbin/qelm-daemon\"");
        log << userRecord(at, 4, 14, 4242, source.exePath, "[CRYPTO]: crypto:55: plain");
    }
    for (int64_t pid : {int64_t{0}, int64_t{4242}}) {
        SCOPED_TRACE("pid " + std::to_string(pid));
        AuditLogQuery query;
        query.pid = pid;
        std::vector<std::string> lines;
        ASSERT_EQ(query.search(&lines, source), 0u);
        // The milliseconds 1 to 4 identify the records. The third must be missing under both pid
        // filters, although its pid is 4242 as well.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].find(".001 | 4242 | PIN | Accounts.cpp:216 | Intent to use U1"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[1].find(".002 | 4242 | PIN | Accounts.cpp:216 | Intent to use U1"),
                  std::string::npos)
            << lines[1];
        EXPECT_NE(lines[2].find(".004 | 4242 | CRYPTO | crypto:55 | plain"), std::string::npos)
            << lines[2];
    }
    std::remove(source.logPath.c_str());
    rmdir(dir.c_str());
}

}  // namespace
