#include <gtest/gtest.h>

#include "FileManager/FileRewrite.h"
#include "FileManager/ModuleFile.h"
#include "FileManager/ModuleFileRaw.h"
#include "KeyFixture.h"
#include "RoleManager/ApplicationLoginScope.h"

namespace {

std::vector<uint8_t> bytes(const std::string &text) { return {text.begin(), text.end()}; }

class FileRewriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = moduleKey().application;
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app,
                                              ApplicationLoginScope::OnEnd::ClearState, login),
                  RESULT_OK);
        // Each test starts without the file, whatever the one before left.
        ASSERT_EQ(eraseModuleFile(name, app), RESULT_OK);
    }
    std::string read() {
        std::vector<uint8_t> content;
        ResultCode rv = readRewrittenFile(name, content, app);
        if (rv != RESULT_OK) return "rv=" + std::to_string(rv);
        return std::string(content.begin(), content.end());
    }
    // Places a file as an interrupted rewrite would have left it.
    void place(const std::string &file, const std::vector<uint8_t> &content, bool written = true) {
        LPSTR fileName = reinterpret_cast<LPSTR>(const_cast<char *>(file.c_str()));
        ASSERT_EQ(SKF_CreateFile(app, fileName, static_cast<ULONG>(content.size()), RIGHTS_ADMIN,
                                 RIGHTS_ADMIN),
                  SAR_OK);
        if (written) {
            ASSERT_EQ(SKF_WriteFile(app, fileName, 0, const_cast<BYTE *>(content.data()),
                                    static_cast<ULONG>(content.size())),
                      SAR_OK);
        }
    }
    const std::string name = "QelmShadowUser";
    HAPPLICATION app = nullptr;
    ApplicationLoginScope login;
};

TEST_F(FileRewriteTest, RewriteReplacesAndLeavesNoBackup) {
    EXPECT_EQ(read(), "rv=" + std::to_string(SAR_FILE_NOT_EXIST));
    ASSERT_EQ(rewriteModuleFile(name, bytes("one\n"), RIGHTS_ADMIN, RIGHTS_ADMIN, app), RESULT_OK);
    ASSERT_EQ(rewriteModuleFile(name, bytes("second\n"), RIGHTS_ADMIN, RIGHTS_ADMIN, app),
              RESULT_OK);
    EXPECT_EQ(read(), "second\n");
    int exists = 1;
    ASSERT_EQ(moduleFileRaw::moduleFileExists(backupFileName(name), exists, app), RESULT_OK);
    EXPECT_EQ(exists, 0);

    ASSERT_EQ(eraseModuleFile(name, app), RESULT_OK);
    ASSERT_EQ(rewrittenFileExists(name, exists, app), RESULT_OK);
    EXPECT_EQ(exists, 0);
}

// Each row is the state a crash at one step of a rewrite from "old" to "new"
// leaves behind; readers must see one of the two contents, never nothing.
TEST_F(FileRewriteTest, EveryInterruptedStateReadsAsOldOrNew) {
    struct Case {
        const char *step;
        bool original, originalWritten, backup;
        const char *originalText, *expected;
    };
    const std::vector<Case> cases = {
        {"backup created, not yet written", true, true, true, "old\n", "old\n"},
        {"original deleted", false, false, true, "", "old\n"},
        {"new original created, not yet written", true, false, true, "new\n", "old\n"},
        {"new original written, backup not yet removed", true, true, true, "new\n", "new\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        eraseModuleFile(name, app);
        place(backupFileName(name), bytes("old\n"), std::string(c.step) != cases[0].step);
        if (c.original) place(name, bytes(c.originalText), c.originalWritten);
        EXPECT_EQ(read(), c.expected);

        // The next rewrite starts from there and cleans up.
        ASSERT_EQ(rewriteModuleFile(name, bytes("next\n"), RIGHTS_ADMIN, RIGHTS_ADMIN, app),
                  RESULT_OK);
        EXPECT_EQ(read(), "next\n");
        int exists = 1;
        ASSERT_EQ(moduleFileRaw::moduleFileExists(backupFileName(name), exists, app), RESULT_OK);
        EXPECT_EQ(exists, 0);
    }
}

TEST_F(FileRewriteTest, AFailedWriteKeepsTheOldContent) {
    ASSERT_EQ(rewriteModuleFile(name, bytes("old\n"), RIGHTS_ADMIN, RIGHTS_ADMIN, app), RESULT_OK);
    // The first write is the backup, the second the new content.
    ASSERT_EQ(tokenTool("fault " + moduleKey().serial +
                        " add SKF_WriteFile --skip 1 --count 1 --code 0x0A000008"),
              0);
    EXPECT_EQ(rewriteModuleFile(name, bytes("new\n"), RIGHTS_ADMIN, RIGHTS_ADMIN, app),
              SAR_WRITEFILEERR);
    ASSERT_EQ(tokenTool("fault " + moduleKey().serial + " clear"), 0);
    EXPECT_EQ(read(), "old\n");
}

TEST_F(FileRewriteTest, RefusesContentThatWouldReadAsUnwritten) {
    EXPECT_EQ(rewriteModuleFile(name, {}, RIGHTS_ADMIN, RIGHTS_ADMIN, app), ERR_BAD_PARAM);
    EXPECT_EQ(rewriteModuleFile(name, {0, 0}, RIGHTS_ADMIN, RIGHTS_ADMIN, app), ERR_BAD_PARAM);
    EXPECT_EQ(rewriteModuleFile(std::string(64, 'n'), bytes("x"), RIGHTS_ADMIN, RIGHTS_ADMIN, app),
              ERR_BAD_PARAM)
        << "no room for the backup's name";
}

}  // namespace
