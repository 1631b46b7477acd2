/*
 * Checks the module's file calls against the simulated key, and readLocalFile against files on
 * disk. The key tests share one application and one open administrator login, taken in SetUp, and
 * pass file names through write, exists, read and delete. Outputs are preset to values a correct
 * call would not produce, so a stored result can be told from an untouched one. Results the key
 * gives are expected unchanged, while a null application or a name with a zero byte gets the
 * module's own code.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "FileManager/ModuleFile.h"
#include "KeyFixture.h"
#include "RoleManager/ApplicationLoginScope.h"

namespace {

// Every test writes under the administrator login, as the daemon's writers do.
class ModuleFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = moduleKey().application;
        // A fatal failure here makes the framework skip the test body, so no test runs without the
        // login.
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app,
                                              ApplicationLoginScope::OnEnd::ClearState, login),
                  RESULT_OK);
    }
    HAPPLICATION app = nullptr;
    // A member rather than a local of SetUp, so the login object lives until the fixture is
    // destroyed, after the test body.
    ApplicationLoginScope login;
};

TEST_F(ModuleFileTest, WriteExistsReadDeleteRoundTrip) {
    // The zero byte in the middle and the line feed at the end would expose code that treats
    // content as text: all 7 bytes must come back.
    const std::vector<uint8_t> content = {'c', 'e', 'r', 't', 0, 0xFF, '\n'};
    ASSERT_EQ(writeModuleFile("C-whiteList", content, RIGHTS_ANYONE, RIGHTS_ADMIN, app), RESULT_OK);
    int exists = 0;
    ASSERT_EQ(moduleFileExists("C-whiteList", exists, app), RESULT_OK);
    EXPECT_EQ(exists, 1);
    // Two stale bytes beforehand show that a read replaces the vector: appending would give 9
    // bytes instead of 7.
    std::vector<uint8_t> back = {9, 9};
    ASSERT_EQ(readModuleFile("C-whiteList", back, app), RESULT_OK);
    EXPECT_EQ(back, content);

    // Writing over an existing file is the key's refusal, passed on unchanged.
    EXPECT_EQ(writeModuleFile("C-whiteList", content, RIGHTS_ANYONE, RIGHTS_ADMIN, app),
              SAR_FILE_ALREADY_EXIST);

    ASSERT_EQ(deleteModuleFile("C-whiteList", app), RESULT_OK);
    ASSERT_EQ(moduleFileExists("C-whiteList", exists, app), RESULT_OK);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(deleteModuleFile("C-whiteList", app), SAR_FILE_NOT_EXIST);
    back = {9, 9};
    EXPECT_EQ(readModuleFile("C-whiteList", back, app), SAR_FILE_NOT_EXIST);
    EXPECT_EQ(back, (std::vector<uint8_t>{9, 9})) << "a failed read leaves the output alone";
}

TEST_F(ModuleFileTest, ReadAnswersTheWholeFileAsCreated) {
    LPSTR name = reinterpret_cast<LPSTR>(const_cast<char *>("partly-written"));
    // The file is created with 32 bytes and only 11 are written, so a read must answer 32, the
    // last 21 of them zero. A caller therefore can't take the size read as the length of what was
    // written.
    ASSERT_EQ(SKF_CreateFile(app, name, 32, RIGHTS_ANYONE, RIGHTS_ADMIN), SAR_OK);
    BYTE written[11] = {'I', 'n', 'i', 't', 'i', 'a', 'l', 'i', 'z', 'e', 'd'};
    ASSERT_EQ(SKF_WriteFile(app, name, 0, written, sizeof written), SAR_OK);

    std::vector<uint8_t> content;
    ASSERT_EQ(readModuleFile("partly-written", content, app), RESULT_OK);
    ASSERT_EQ(content.size(), 32u);
    EXPECT_TRUE(std::equal(written, written + 11, content.begin()));
    EXPECT_TRUE(std::all_of(content.begin() + 11, content.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(ModuleFileTest, ExistsIsQuietForAMissingFileAndLogsOtherFailures) {
    int exists = 7;
    {
        // The inner block ends this capture before the second one begins, so each check sees only
        // the output of its own call.
        StdoutCapture out;
        EXPECT_EQ(moduleFileExists("no-such-file", exists, app), RESULT_OK);
        EXPECT_EQ(exists, 0);
        EXPECT_EQ(out.text(), "");
    }
    exists = 7;
    // A made-up handle value makes the key fail with something other than a missing file. That
    // failure is returned and logged, and exists is still set to 0.
    HAPPLICATION stale = reinterpret_cast<HAPPLICATION>(0x5151);
    StdoutCapture out;
    EXPECT_EQ(moduleFileExists("no-such-file", exists, stale), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(exists, 0);
    EXPECT_NE(out.text().find("Get file no-such-file failed, rv=0x0a000005."), std::string::npos)
        << out.text();
}

TEST_F(ModuleFileTest, NullApplicationIsRefusedBeforeTheKey) {
    std::vector<uint8_t> content = {1, 2};
    int exists = 5;
    EXPECT_EQ(writeModuleFile("f", content, RIGHTS_ANYONE, RIGHTS_ADMIN, nullptr),
              ERR_NO_APPLICATION);
    EXPECT_EQ(moduleFileExists("f", exists, nullptr), ERR_NO_APPLICATION);
    // Unlike a failure that comes from the key, this refusal leaves the output as it was: 5 stays
    // 5.
    EXPECT_EQ(exists, 5);
    EXPECT_EQ(deleteModuleFile("f", nullptr), ERR_NO_APPLICATION);
    EXPECT_EQ(readModuleFile("f", content, nullptr), ERR_NO_APPLICATION);
    EXPECT_EQ(content, (std::vector<uint8_t>{1, 2}));
}

// Names reach the key as they are, and its answers come back unchanged: the
// rules for names that callers send are the services', not this layer's. Only
// a zero byte is refused here, as the key would see the name cut there.
TEST_F(ModuleFileTest, NamesGoToTheKeyAsGiven) {
    const std::vector<uint8_t> content = {'x'};
    // The last name is 64 characters long, the longest accepted: the same letter 65 times gives
    // SAR_NAMELENERR below.
    for (const std::string &name : {std::string("ca (1).crl"), std::string("a+b:c"),
                                    std::string("tilde~"), std::string(64, 'n')}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(writeModuleFile(name, content, RIGHTS_ANYONE, RIGHTS_ADMIN, app), RESULT_OK);
        std::vector<uint8_t> back;
        ASSERT_EQ(readModuleFile(name, back, app), RESULT_OK);
        EXPECT_EQ(back, content);
        EXPECT_EQ(deleteModuleFile(name, app), RESULT_OK);
    }
    EXPECT_EQ(writeModuleFile(std::string(65, 'n'), content, RIGHTS_ANYONE, RIGHTS_ADMIN, app),
              SAR_NAMELENERR);
    EXPECT_EQ(deleteModuleFile("", app), SAR_INVALIDPARAMERR);

    // Compared with the listing after the refused calls, to show that none of them created or
    // removed a file.
    const std::vector<std::string> before = fileNames();
    // The explicit length keeps what follows the zero byte: 19 letters, the zero and the x make
    // 21. Without it the string would end at the zero and be an ordinary name.
    const std::string cut("AdminPINCodeArchive\0x", 21);
    int exists = 3;
    std::vector<uint8_t> out = {7};
    EXPECT_EQ(writeModuleFile(cut, content, RIGHTS_ANYONE, RIGHTS_ADMIN, app), ERR_BAD_PARAM);
    EXPECT_EQ(moduleFileExists(cut, exists, app), ERR_BAD_PARAM);
    EXPECT_EQ(deleteModuleFile(cut, app), ERR_BAD_PARAM);
    EXPECT_EQ(readModuleFile(cut, out, app), ERR_BAD_PARAM);
    EXPECT_EQ(out, std::vector<uint8_t>{7});
    EXPECT_EQ(fileNames(), before);
}

TEST(ReadLocalFile, ReadsTheFileByteForByte) {
    struct Case {
        std::string content;
        ResultCode code;
        std::string expected;
    };
    // Trailing line feeds and zero bytes must survive. An empty file counts as a failure and
    // leaves the output alone, just as a missing file does below. Literals holding a zero byte
    // need their length given, or they would be cut there.
    const std::vector<Case> cases = {
        {"abc\n\n", RESULT_OK, "abc\n\n"},
        {"\n", RESULT_OK, "\n"},
        {std::string("\x30\x45\x02\x0a", 4), RESULT_OK, std::string("\x30\x45\x02\x0a", 4)},
        {"no line feed", RESULT_OK, "no line feed"},
        {std::string("bin\0\x0a\x0d", 6), RESULT_OK, std::string("bin\0\x0a\x0d", 6)},
        {"", SAR_FAIL, "untouched"},
    };
    // The process id keeps test processes running at the same time out of each other's folder.
    std::string dir = std::filesystem::temp_directory_path() / ("readlocal-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        std::string path = dir + "/f";
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before it is read. Opening it also empties the file left by the previous case.
        std::ofstream(path, std::ios::binary) << c.content;
        std::string out = "untouched";
        EXPECT_EQ(readLocalFile(path, out), c.code);
        EXPECT_EQ(out, c.expected);
    }
    std::string out = "untouched";
    EXPECT_EQ(readLocalFile(dir + "/missing", out), SAR_FAIL);
    EXPECT_EQ(out, "untouched");
    std::filesystem::remove_all(dir);
}

}  // namespace
