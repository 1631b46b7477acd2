// Log records: the console line and the audit message carry the same record,
// except for the one record whose secret stays off the audit trail.
#include <gtest/gtest.h>

#include <string>

#include "Logger/Logger.h"
#include "TestSupport.h"

// The prefix is built from the text after the last slash of the path, the line number and the
// format. "src/server/crypto" and 55 give " crypto:55: ", a path ending in a slash leaves the name
// empty, and a null format adds nothing after the prefix. Conversions such as %08x stay unexpanded
// at this stage.
TEST(LogFormat, MakeLogFormatBuildsThePositionPrefix) {
    struct Case {
        const char *path;
        int line;
        const char *format;
        const char *expected;
    } cases[] = {
        {"src/server/crypto", 55, "done", " crypto:55: done"},
        {"main", 147, "Connect device failed, error:0x%08x.", " main:147: Connect device failed, error:0x%08x."},
        {"/a/b/", 3, "x", " :3: x"},
        {"src/x.cpp", 9, nullptr, " x.cpp:9: "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(makeLogFormat(c.path, &c.line, c.format), c.expected) << c.path;
    }
}

TEST(LogRecord, QlogWritesTheSameRecordToConsoleAndAudit) {
    AuditCapture audit;
    testing::internal::CaptureStdout();
    // QLOG must stay on the line directly below this one, since the expected record holds its line
    // number.
    const int line = __LINE__ + 1;
    QLOG(CRYPTO, "done rv=0x%08x", 0x0A000001u);
    std::string console = testing::internal::GetCapturedStdout();
    std::string expected = "[CRYPTO]: LoggerTest.cpp:" + std::to_string(line) + ": done rv=0x0a000001";
    // The line end belongs to the console output; the audit message is compared without it.
    EXPECT_EQ(console, expected + "\n");
    ASSERT_EQ(audit.messages().size(), 1u);
    EXPECT_EQ(audit.messages()[0], expected);
}

TEST(LogRecord, EveryCategoryHasItsWord) {
    const char *words[] = {"INIT", "TEST", "CRYPTO", "DEVICE", "HARDWARE", "STATE",
                           "INFO", "SESSION", "PIN", "TLCP", "CERT", "AUTH"};
    // The cast ties the numeric values 0 to 11 of LogCategory to the order of the words, so
    // reordering the enum fails here.
    for (int i = 0; i < 12; ++i) {
        EXPECT_STREQ(logCategoryName(static_cast<LogCategory>(i)), words[i]);
    }
}

TEST(LogRecord, LongMessageIsCutAt4095Bytes) {
    AuditCapture audit;
    std::string longText(5000, 'm');
    testing::internal::CaptureStdout();
    // Called without QLOG, the record has no position prefix, so the text follows "[INFO]:"
    // directly. Those 7 bytes leave room for 4088 of the 5000 letters within the 4095-byte limit.
    writeLog(LogCategory::INFO, "%s", longText.c_str());
    std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(console.size(), 4096u);  // the record and its line end
    EXPECT_EQ(console.substr(0, 8), "[INFO]:m");
    ASSERT_EQ(audit.messages().size(), 1u);
    EXPECT_EQ(audit.messages()[0].size(), 4095u);
}

TEST(LogRecord, SecretGoesToConsoleOnlyAndTheAuditKeepsTheMask) {
    AuditCapture audit;
    testing::internal::CaptureStdout();
    QLOG_SECRET(INIT, "The password is: ", "Q7!x", "****************");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("[INIT]: LoggerTest.cpp:"), std::string::npos);
    EXPECT_NE(console.find(": The password is: Q7!x\n"), std::string::npos);
    ASSERT_EQ(audit.messages().size(), 1u);
    EXPECT_NE(audit.messages()[0].find(": The password is: ****************"), std::string::npos);
    // The mask being present would not prove the secret absent, so the secret itself is searched
    // for too.
    EXPECT_EQ(audit.messages()[0].find("Q7!x"), std::string::npos);
}

TEST(LogRecord, ClosedAuditTrailLeavesTheConsoleLine) {
    closeAudit();
    testing::internal::CaptureStdout();
    int rc = QLOG(INFO, "still printed");
    std::string console = testing::internal::GetCapturedStdout();
    // A negative result reports the closed audit trail, although the line has still been printed.
    EXPECT_LT(rc, 0);
    EXPECT_NE(console.find("still printed"), std::string::npos);
}

TEST(LogRecord, OpenAuditTwiceOpensOnceAndCloseTwiceIsHarmless) {
    AuditCapture audit;  // opens the sink on its own file
    // The sink is already open here, so this call must succeed without redirecting it: the next
    // record still has to arrive in the capture's file.
    EXPECT_EQ(openAudit(), 0);
    QLOG(INFO, "kept");
    EXPECT_EQ(audit.messages().size(), 1u);
    closeAudit();
    closeAudit();
    EXPECT_LT(QLOG(INFO, "not kept"), 0);
    // messages() reads the file rather than the sink, so it still works after the close and shows
    // that nothing was added.
    EXPECT_EQ(audit.messages().size(), 1u);
}
