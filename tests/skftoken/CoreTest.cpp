// The store's text form and fault rules: what goes in comes back, and
// anything damaged is refused rather than half-read.
#include <gtest/gtest.h>

#include "Faults.h"
#include "KeyState.h"
#include "Store.h"

using namespace skft;

namespace {

// The values are picked to strain a text format: a label with a zero byte, a name with a space and
// 0xff, an empty file beside a filled one, and a container holding just one of its two key pairs.
KeyState sample() {
    KeyState k;
    k.serial = "ABCDEFGH12345678";
    k.label = {'L', 0, 'x'};
    k.authKey.assign(16, 0x31);
    k.space = 4096;
    k.pinMin = 6;
    k.pinMax = 16;
    App a;
    a.name = {'Q', ' ', 0xff};
    a.uid = 77;
    a.createRights = 1;
    a.admin = makePin("adminpin", 5);
    a.user = makePin("userpin1", 3);
    // Sets the remaining tries apart from the maximum of 3. The written line then ends in " 3 1
    // 1", the text DamagedTextIsRefused looks for.
    a.user.remain = 1;
    a.files.push_back(File{{'f'}, 0xFF, 0x01, {1, 2, 3}});
    a.files.push_back(File{{'e'}, 0x10, 0x01, {}});
    Container c;
    c.name = {'C'};
    c.uid = 9;
    auto kp = sm2::generate();
    c.sign = StoredKey{kp.d, kp.pub};
    a.containers.push_back(c);
    k.apps.push_back(a);
    return k;
}

// Comparing the two texts covers the written fields without an equality operator. The checks after
// it look into the parsed state itself, where a value lost on writing would show.
TEST(KeyStateFormat, RoundTripKeepsEverything) {
    KeyState k = sample();
    auto back = parse(serialize(k));
    ASSERT_TRUE(back);
    EXPECT_EQ(serialize(*back), serialize(k));
    EXPECT_TRUE(pinMatches(back->apps[0].admin, "adminpin"));
    EXPECT_FALSE(pinMatches(back->apps[0].admin, "adminpiN"));
    EXPECT_EQ(back->apps[0].user.remain, 1u);
    EXPECT_FALSE(back->apps[0].containers[0].enc);
}

TEST(KeyStateFormat, DamagedTextIsRefused) {
    const SecretText written = serialize(sample());
    const std::string good(written.begin(), written.end());
    struct Case {
        const char *what;
        std::string text;
    };
    // The 7 characters replaced include the line end, so the text keeps its length and shape and
    // just the count is wrong: 9 tries left of 3.
    std::string badRemain = good;
    badRemain.replace(badRemain.find(" 3 1 1\n"), 7, " 3 9 1\n");  // remain above max
    // Cutting the last 4 characters removes the closing "end" line, and putting a "g" after "label
    // " breaks the first hex digit.
    const Case cases[] = {
        {"empty", ""},
        {"truncated before end", good.substr(0, good.size() - 4)},
        {"cut mid-line", good.substr(0, good.size() / 2)},
        {"unknown record", good + "bogus 1\n"},
        {"after end", good + "label 00\n"},
        {"remain above max", badRemain},
        {"odd hex", std::string(good).replace(good.find("label ") + 6, 1, "g")},
    };
    for (const auto &c : cases) EXPECT_FALSE(parse(c.text)) << c.what;
}

// The last two numbers of a rule are the calls to skip and the calls to hit. With 1 and 2, five
// calls give pass, fail, fail, pass, pass. A hit count of 0 does not switch a rule off, as SKF_Y
// shows.
TEST(FaultRules, CountSkipAndCorrupt) {
    char tmpl[] = "/tmp/skftoken-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    FaultFile f;
    f.rules.push_back(FaultRule{"SKF_X", FaultAction::Fail, 0x0A000012, 1, 2});
    f.rules.push_back(FaultRule{"SKF_Y", FaultAction::Corrupt, 0, 0, 0});
    // checkFault is handed the directory and not f, so the rules reach it through this file.
    ASSERT_TRUE(atomicWrite(dir + "/faults", formatFaults(f)));
    std::vector<bool> fails;
    for (int i = 0; i < 5; ++i) fails.push_back(checkFault(dir, "SKF_X").fail);
    EXPECT_EQ(fails, (std::vector<bool>{false, true, true, false, false}));
    EXPECT_TRUE(checkFault(dir, "SKF_Y").corrupt);
    EXPECT_FALSE(checkFault(dir, "SKF_Z").fail);
    // An unknown action and a constant generator without its value are both refused.
    EXPECT_FALSE(parseFaults("rule SKF_X explode 0 0 0\n"));
    EXPECT_FALSE(parseFaults("rng constant -\n"));
    // The file goes first because rmdir removes empty directories only.
    std::remove((dir + "/faults").c_str());
    rmdir(dir.c_str());
}

// A kill rule on every call: the third counted call of any function asks the
// C boundary to end the process, once, and fails nothing itself.
TEST(FaultRules, KillAfterTheChosenCallOfAnyFunction) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/skftoken-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    FaultFile f;
    // Skip 2, hit 1: calls to SKF_A and SKF_B use up the skips together, and the next call, SKF_A
    // again, is the third.
    f.rules.push_back(FaultRule{kAnyFunction, FaultAction::Kill, 0, 2, 1});
    f.fill = 0xFF;
    ASSERT_TRUE(atomicWrite(dir + "/faults", formatFaults(f)));
    std::vector<bool> kills;
    for (const char *fn : {"SKF_A", "SKF_B", "SKF_A", "SKF_C"}) {
        EXPECT_FALSE(checkFault(dir, fn).fail) << fn;
        // Asked after each call, so the vector shows which call raised the request and that the
        // fourth does not see it again.
        kills.push_back(killRequested());
    }
    EXPECT_EQ(kills, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(createdFileFill(dir), 0xFF);

    auto back = parseFaults(formatFaults(f));
    ASSERT_TRUE(back);
    EXPECT_EQ(formatFaults(*back), formatFaults(f));
    // Three hex digits do not fit one byte, and a fill line without a value is no default.
    EXPECT_FALSE(parseFaults("fill fff\n"));
    EXPECT_FALSE(parseFaults("fill\n"));
    std::remove((dir + "/faults").c_str());
    EXPECT_EQ(createdFileFill(dir), 0) << "a key without faults zero-fills";
    rmdir(dir.c_str());
}

}  // namespace
