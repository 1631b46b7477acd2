// The benchmark command against the daemon's services: every run completes,
// draws its progress and prints its cost line in the agreed form.
#include <regex>

#include "Client.h"
#include "CollectorFixture.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"

namespace clientcollector {
namespace {

// Steps on by one character from each hit, so overlapping matches count as well: "aa" occurs twice
// in "aaa".
size_t occurrences(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

class BenchmarkTest : public ConsoleTest {};

// All the cases run in one session, so what an earlier case leaves in the client or the daemon is
// what a later one starts from.
TEST_F(BenchmarkTest, EveryBenchmarkRunsAndPrintsItsCost) {
    struct Case {
        std::string arguments;
        int count;
        std::string costLine;  // up to the milliseconds
    };
    // sessionkey last: it leaves the client's session key behind the daemon's.
    const std::vector<Case> cases = {
        {"sm2 -g -c 2", 2, "[Gen Ecc keypair] 2 groups cost: "},
        {"sm2 -e -c 2 -l 32", 2, "[SM2 encrypt] 2 groups 32 Bytes long cost: "},
        {"sm2 -d 2 48", 2, "[SM2 decrypt] 2 groups 48 Bytes long cost: "},
        {"sm2 -s -c 3 -l 1000", 3, "[SM2 sign] 3 groups cost: "},
        {"sm2 -v -c 2", 2, "[SM2 verify] 2 groups cost: "},
        {"sm3 -c 3 -l 64", 3, "[SM3 digest] 3 groups 64 Bytes long cost: "},
        {"sm3 -i -c 2", 2, "[SM3 digest with pubID] 2 groups 128 Bytes long cost: "},
        {"sm4 -m -c 3", 3, "[SM4 Mac] 3 groups 128 Bytes long cost: "},
        {"sm4 -e -c 2 -l 100", 2, "[SM4 encrypt: ECB] 2 groups 100 Bytes long cost: "},
        {"sm4 -e -t 1 -c 2", 2, "[SM4 encrypt: CBC] 2 groups 128 Bytes long cost: "},
        {"sm4 -d -t 1 -c 2", 2, "[SM4 decrypt: CBC] 2 groups 128 Bytes long cost: "},
        {"sm4 -d -c 1 -l 20", 1, "[SM4 decrypt: ECB] 1 groups 20 Bytes long cost: "},
        {"sessionkey -c 2", 2, "[Gen session key] 2 groups cost: "},
    };
    // The ASSERTs inside openAndLogin() return from that helper only. Without this wrapper a
    // failed login would let the test go on and every case would fail for want of a session.
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        const Printed printed = run("benchmark " + c.arguments);
        ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
        // The last match is taken, which splits the output in two: the progress before it and the
        // elapsed time after it.
        const size_t cost = printed.out.rfind(c.costLine);
        ASSERT_NE(cost, std::string::npos) << printed.out;
        // regex_match must consume the whole rest, so this also checks that nothing follows the
        // two line feeds.
        EXPECT_TRUE(std::regex_match(printed.out.substr(cost + c.costLine.size()),
                                     std::regex("[0-9]+ ms\n\n")))
            << printed.out.substr(cost);
        const std::string progress = printed.out.substr(0, cost);
        // There is one bar more than there are calls, because an empty bar is drawn as well: a
        // count of 3 gives four "\r[" and four percent signs.
        EXPECT_EQ(occurrences(progress, "\r["), static_cast<size_t>(c.count) + 1);
        EXPECT_EQ(occurrences(progress, "%"), static_cast<size_t>(c.count) + 1);
        // "] 100%\n" is 7 characters long, so the difference is 7 only if the last match ends the
        // progress text. If there is no match, rfind gives npos and the unsigned subtraction wraps
        // to the size plus one, which is far from 7 for text that holds whole bars.
        EXPECT_EQ(progress.size() - progress.rfind("] 100%\n"), 7u) << progress;
    }
}

TEST_F(BenchmarkTest, OneGroupShowsAnEmptyThenAFullBar) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    // The count and the size are given by position here: 1 group of 16 bytes.
    const Printed printed = run("benchmark sm3 -i 1 16");
    ASSERT_EQ(printed.result, 0) << printed.out;
    // The two bars differ in width: at 0% there is one "=" and 49 spaces, 50 columns, while at
    // 100% there are 51 "=".
    const std::string bars = "\r[=" + std::string(49, ' ') + "] 0%" + "\r[" +
                             std::string(51, '=') + "] 100%\n";
    const std::string start = "pubkey bitlen = 256\n" + bars +
                              "[SM3 digest with pubID] 1 groups 16 Bytes long cost: ";
    // Comparing from position 0 pins the order as well: the key line, both bars, then the cost
    // line, with nothing in between. Output shorter than the expected start compares unequal and
    // fails too.
    ASSERT_EQ(printed.out.compare(0, start.size(), start), 0) << printed.out;
    EXPECT_TRUE(std::regex_match(printed.out.substr(start.size()), std::regex("[0-9]+ ms\n\n")))
        << printed.out;
}

TEST_F(BenchmarkTest, OptionChecksRefuseBeforeAnyCall) {
    struct Case {
        std::string line;
        std::string message;
    };
    // The cases with two bad values fix the order of the checks: "-t 2 -c 0" is answered with the
    // type, and "-c 0 -l 0" with the count before the size.
    const std::vector<Case> cases = {
        {"benchmark sm2", "You must choose one option to test"},
        {"benchmark sm2 -e -d", "You can only choose one option to test"},
        {"benchmark sm4 -m -e", "You can only choose one option to test"},
        {"benchmark sm4 -m -l 20", "size: Invalid size, size must be multiple of 16 when testing SM4 MAC."},
        {"benchmark sm4 -e -t 2 -c 0", "type: Invalid type, only 0(SM4_ECB) or 1(SM4_CBC) can be set to type."},
        {"benchmark sm4 -e --type=-1", "type: Invalid type"},
        {"benchmark sm2 -s -c 0", "count: Invalid count, count must be greater than 0."},
        {"benchmark sm3 --count=-5", "count: Invalid count, count must be greater than 0."},
        {"benchmark sm4 -d -c 0 -l 0", "count: Invalid count, count must be greater than 0."},
        {"benchmark sessionkey -c 0", "count: Invalid count, count must be greater than 0."},
        {"benchmark sm3 -l 0", "size: Invalid size, size must be greater than 0."},
    };
    // No session is open: a check that let the command through would print
    // the session message instead.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const Printed printed = run(c.line);
        // The exact code is left open for refused options; only the session check further down is
        // pinned to 1.
        EXPECT_NE(printed.result, 0);
        EXPECT_NE(printed.err.find(c.message), std::string::npos) << printed.out << printed.err;
        EXPECT_EQ(printed.out.find("Invalid operation"), std::string::npos);
    }
    // A command with acceptable options gets as far as the session check, which confirms that the
    // cases above really ran without a session.
    Printed noSession = run("benchmark sm3");
    EXPECT_EQ(noSession.result, 1);
    EXPECT_EQ(noSession.out, "Invalid operation, use OPEN and LOGIN first\n");
}

TEST_F(BenchmarkTest, FailuresEndTheRunWithoutACostLine) {
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
    // The session is open at this point, so the message can only come from the missing algorithm
    // name.
    Printed none = run("benchmark");
    EXPECT_EQ(none.result, 1);
    EXPECT_EQ(none.out, "Invalid operation, choose one of sm2, sm3, sm4 and sessionkey.\n");

    Manager::setState(STATE_UNINITIALIZED);
    Printed refused = run("benchmark sm4 -e -c 2");
    // The command returns the daemon's code itself, 6, and prints it as eight hexadecimal digits.
    // The exact comparison of the output also rules out a progress bar.
    EXPECT_EQ(refused.result, 6);
    EXPECT_EQ(refused.out, "返回值: 0x00000006\n");
    // The state belongs to the whole process and outlasts the command, so it must be ready again
    // before the session-key run below can succeed.
    Manager::setState(STATE_READY);

    // After the session-key benchmark the daemon holds a key the client does
    // not, so the next run fails on the daemon's side, inside the loop.
    ASSERT_EQ(run("benchmark sessionkey -c 1").result, 0);
    Printed stale = run("benchmark sm4 -e -c 3");
    EXPECT_NE(stale.result, 0);
    EXPECT_NE(stale.out.find("返回值: 0x"), std::string::npos) << stale.out;
    // Only the cost line is ruled out, since bars may already have been drawn when the loop fails.
    EXPECT_EQ(stale.out.find("cost:"), std::string::npos);
}

TEST_F(BenchmarkTest, PayloadThatCannotBeWrappedDoesNotEndTheConsole) {
    // The login below needs an extra option, so openAndLogin() does not fit. The serial and PIN
    // repeat the values with which the fixture creates the client key and have to change together
    // with them.
    Printed opened = run("open -d COLLECTCLIENT001 --pin 123456 -p " + std::to_string(serverPort()));
    ASSERT_EQ(opened.result, 0) << opened.out;
    // Without a session key in the client key nothing can be wrapped.
    ASSERT_EQ(run("login -i -p \"Any#Passw0rd\"").result, 0);
    Printed printed = run("benchmark sm2 -s -c 2");
    EXPECT_EQ(printed.result, 1) << "-1 would end the console";
    EXPECT_NE(printed.out.find("Failed to encrypt plain data\n"), std::string::npos) << printed.out;
    // No bar at all means that the command gave up before its measured loop began.
    EXPECT_EQ(printed.out.find("\r["), std::string::npos);
}

}  // namespace
}  // namespace clientcollector
