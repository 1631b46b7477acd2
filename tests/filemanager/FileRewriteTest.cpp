// Rewritten and replaced files: what readers see in every state a change can
// leave behind, on a key that fills new files with zero bytes and on one that
// fills them with 0xFF.
#include <gtest/gtest.h>

#include "FileManager/FileRewrite.h"
#include "FileManager/ModuleFile.h"
#include "KeyFixture.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "util/Constants.h"

namespace {

std::vector<uint8_t> bytes(const std::string &text) { return {text.begin(), text.end()}; }

LPSTR keyName(const std::string &name) {
    return reinterpret_cast<LPSTR>(const_cast<char *>(name.c_str()));
}

// Account records serve as the format: the file layer only asks whether bytes
// are whole, and these say so from their own structure.
const std::string OLDER = "a:Passw0rd!:5\n";
const std::string OLD = "a:Passw0rd!:5\nb:Passw0rd!:4\n";
const std::string NEW = "b:Passw0rd!:4\n";

class FileRewriteTest : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        app = moduleKey().application;
        ASSERT_EQ(tokenTool("fault " + moduleKey().serial + " fill " + GetParam()), 0);
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app,
                                              ApplicationLoginScope::OnEnd::ClearState, login),
                  RESULT_OK);
        clear();
    }
    void TearDown() override { tokenTool("fault " + moduleKey().serial + " clear"); }

    void clear() {
        for (const std::string &file : {name, copy, replaceMarkName(name)}) {
            SKF_DeleteFile(app, keyName(file));
        }
    }
    std::string read() {
        std::vector<uint8_t> content;
        ResultCode rv = readRewrittenFile(name, content, app, isWholeAccountText);
        if (rv == SAR_FILE_NOT_EXIST) return "absent";
        if (rv != RESULT_OK) return "rv=" + std::to_string(rv);
        return std::string(content.begin(), content.end());
    }
    bool exists(const std::string &file) {
        FILEATTRIBUTE info{};
        return SKF_GetFileInfo(app, keyName(file), &info) == SAR_OK;
    }
    // Places a file as a change cut short leaves it: "" created and never
    // written (the key's filler), anything else written.
    void place(const std::string &file, const std::string &content, size_t unwrittenSize = 16) {
        const ULONG size = static_cast<ULONG>(content.empty() ? unwrittenSize : content.size());
        ASSERT_EQ(SKF_CreateFile(app, keyName(file), size, RIGHTS_ADMIN, RIGHTS_ADMIN), SAR_OK);
        if (content.empty()) return;
        ASSERT_EQ(SKF_WriteFile(app, keyName(file), 0, bytes(content).data(), size), SAR_OK);
    }
    ResultCode rewrite(const std::string &content, ChangeStep *failed = nullptr) {
        return rewriteModuleFile(name, bytes(content), RIGHTS_ADMIN, RIGHTS_ADMIN, app,
                                 isWholeAccountText, failed);
    }
    void fault(const std::string &rule) {
        ASSERT_EQ(tokenTool("fault " + moduleKey().serial + " add " + rule), 0);
    }
    void clearFaults() { ASSERT_EQ(tokenTool("fault " + moduleKey().serial + " clear"), 0); }

    const std::string name = USER_SHADOW_FILE;
    const std::string copy = rewriteCopyName(USER_SHADOW_FILE);
    HAPPLICATION app = nullptr;
    ApplicationLoginScope login;
};

TEST_P(FileRewriteTest, RewriteReplacesAndLeavesNoCopy) {
    EXPECT_EQ(read(), "absent");
    ASSERT_EQ(rewrite(OLD), RESULT_OK);
    EXPECT_EQ(read(), OLD);
    ASSERT_EQ(rewrite(NEW), RESULT_OK);
    EXPECT_EQ(read(), NEW);
    EXPECT_FALSE(exists(copy));

    ASSERT_EQ(eraseModuleFile(name, app, isWholeAccountText), RESULT_OK);
    EXPECT_EQ(read(), "absent");
    EXPECT_FALSE(exists(name));
    EXPECT_EQ(eraseModuleFile(name, app, isWholeAccountText), RESULT_OK) << "nothing to erase";
}

// Each row is what a change from OLD to NEW (or a first write of NEW) leaves
// when it stops after one of its steps; "" is a file created but not written.
// Readers see one of the two contents, and the next rewrite starts from there.
TEST_P(FileRewriteTest, EveryInterruptedStateReadsAsOldOrNew) {
    struct Case {
        const char *step;
        const char *file;  // nullptr: no such file
        const char *copy;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"copy of the old content created", OLD.c_str(), "", OLD},
        {"copy written", OLD.c_str(), OLD.c_str(), OLD},
        {"file deleted", nullptr, OLD.c_str(), OLD},
        {"file created again", "", OLD.c_str(), OLD},
        {"file written, copy still there", NEW.c_str(), OLD.c_str(), NEW},
        {"first write: copy of the new content created", nullptr, "", "absent"},
        {"first write: copy written", nullptr, NEW.c_str(), NEW},
        {"first write: file created", "", NEW.c_str(), NEW},
        {"a file in another form, no copy", "a:b\n\n", nullptr, "a:b\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        clear();
        if (c.file != nullptr) place(name, c.file);
        if (c.copy != nullptr) place(copy, c.copy);
        EXPECT_EQ(read(), c.expected);

        ASSERT_EQ(rewrite(OLDER), RESULT_OK);
        EXPECT_EQ(read(), OLDER);
        EXPECT_FALSE(exists(copy));
    }
}

// A failed step returns the key's code and leaves what readers saw; a second
// attempt after the failure goes through.
TEST_P(FileRewriteTest, FailedStepsKeepTheOldContent) {
    struct Case {
        const char *rule;
        ChangeStep step;
        ResultCode code;
    };
    const std::vector<Case> cases = {
        {"SKF_CreateFile --code 0x0A000030", ChangeStep::Write, SAR_NO_ROOM},
        {"SKF_WriteFile --code 0x0A000008", ChangeStep::Write, SAR_WRITEFILEERR},
        {"SKF_DeleteFile --code 0x0A00002D", ChangeStep::DeleteOld, SAR_USER_NOT_LOGGED_IN},
        {"SKF_CreateFile --skip 1 --count 1 --code 0x0A000030", ChangeStep::Write, SAR_NO_ROOM},
        {"SKF_WriteFile --skip 1 --count 1 --code 0x0A000008", ChangeStep::Write, SAR_WRITEFILEERR},
        {"SKF_ReadFile --code 0x0A000007", ChangeStep::Inspect, SAR_READFILEERR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        clear();
        ASSERT_EQ(rewrite(OLD), RESULT_OK);
        fault(c.rule);
        ChangeStep failed = ChangeStep::Inspect;
        EXPECT_EQ(rewrite(NEW, &failed), c.code);
        EXPECT_EQ(failed, c.step);
        clearFaults();
        EXPECT_EQ(read(), OLD);
        ASSERT_EQ(rewrite(NEW), RESULT_OK);
        EXPECT_EQ(read(), NEW);
        EXPECT_FALSE(exists(copy));
    }
}

// A copy of OLDER beside a whole NEW is what a rewrite leaves when it stops
// before removing its copy. An erase that stops or fails after any of its
// deletes must never let OLDER show again.
TEST_P(FileRewriteTest, AnInterruptedEraseNeverBringsOlderContentBack) {
    for (uint32_t skip : {0u, 1u}) {
        SCOPED_TRACE(skip);
        clear();
        place(name, NEW);
        place(copy, OLDER);
        fault("SKF_DeleteFile --code 0x0A000008 --skip " + std::to_string(skip) + " --count 1");
        EXPECT_EQ(eraseModuleFile(name, app, isWholeAccountText), SAR_WRITEFILEERR);
        clearFaults();
        EXPECT_EQ(read(), NEW);
        ASSERT_EQ(eraseModuleFile(name, app, isWholeAccountText), RESULT_OK);
        EXPECT_EQ(read(), "absent");
    }
    // The copy is what readers see while the file is not whole: it goes last.
    clear();
    place(name, "");
    place(copy, OLD);
    fault("SKF_DeleteFile --code 0x0A000008 --skip 1 --count 1");
    EXPECT_EQ(eraseModuleFile(name, app, isWholeAccountText), SAR_WRITEFILEERR);
    clearFaults();
    EXPECT_EQ(read(), OLD);
}

TEST_P(FileRewriteTest, RefusesContentNotInItsFormat) {
    ASSERT_EQ(rewrite(OLD), RESULT_OK);
    for (const std::string &content :
         {std::string(), std::string(16, '\0'), std::string(16, '\xFF'), std::string("a:b:5")}) {
        EXPECT_EQ(rewrite(content), ERR_BAD_PARAM);
    }
    EXPECT_EQ(read(), OLD);
    EXPECT_FALSE(exists(copy));
}

// Replaced files: delete, then write under a mark. While the mark is there the
// file reads as absent, also in a listing; a failed write leaves it absent.
TEST_P(FileRewriteTest, ReplacedFileIsAbsentUntilWholeAndNeedsNoCopy) {
    const std::string crl = "C-CRL-replaced";
    auto readCrl = [&] {
        std::vector<uint8_t> content;
        ResultCode rv = readReplacedFile(crl, content, app);
        return rv == RESULT_OK ? std::string(content.begin(), content.end())
                               : "rv=" + std::to_string(rv);
    };
    const std::string absent = "rv=" + std::to_string(SAR_FILE_NOT_EXIST);
    ASSERT_EQ(replaceModuleFile(crl, bytes("first"), RIGHTS_ANYONE, RIGHTS_ADMIN, app), RESULT_OK);
    EXPECT_EQ(readCrl(), "first");
    ASSERT_EQ(replaceModuleFile(crl, bytes("second"), RIGHTS_ANYONE, RIGHTS_ADMIN, app), RESULT_OK);
    EXPECT_EQ(readCrl(), "second");
    EXPECT_FALSE(exists(replaceMarkName(crl)));
    EXPECT_FALSE(exists(crl + "~"));

    fault("SKF_WriteFile --code 0x0A000008");
    ChangeStep failed = ChangeStep::Inspect;
    EXPECT_EQ(replaceModuleFile(crl, bytes("third"), RIGHTS_ANYONE, RIGHTS_ADMIN, app, &failed),
              SAR_WRITEFILEERR);
    EXPECT_EQ(failed, ChangeStep::Write);
    clearFaults();
    EXPECT_EQ(readCrl(), absent);

    // A write that stopped before its mark went: the file is there, whole or not.
    place(replaceMarkName(crl), "");
    place(crl, "");
    EXPECT_EQ(readCrl(), absent);
    EXPECT_TRUE(markedInListing(crl, fileNames()));
    EXPECT_FALSE(markedInListing("C-CRL-other", fileNames()));
    ASSERT_EQ(replaceModuleFile(crl, bytes("fourth"), RIGHTS_ANYONE, RIGHTS_ADMIN, app), RESULT_OK);
    EXPECT_EQ(readCrl(), "fourth");
    EXPECT_FALSE(markedInListing(crl, fileNames()));

    EXPECT_EQ(removeReplacedFile(crl, app), RESULT_OK);
    EXPECT_EQ(readCrl(), absent);
    EXPECT_EQ(removeReplacedFile(crl, app), SAR_FILE_NOT_EXIST);

    // The mark is no longer than the file's name: a name as long as the key
    // allows is replaced too.
    const std::string longest = "C-CRL-" + std::string(58, 'n');
    EXPECT_EQ(replaceMarkName(longest).size(), longest.size());
    ASSERT_EQ(replaceModuleFile(longest, bytes("x"), RIGHTS_ANYONE, RIGHTS_ADMIN, app), RESULT_OK);
    ASSERT_EQ(replaceModuleFile(longest, bytes("y"), RIGHTS_ANYONE, RIGHTS_ADMIN, app), RESULT_OK);
    EXPECT_EQ(removeReplacedFile(longest, app), RESULT_OK);
}

INSTANTIATE_TEST_SUITE_P(Fill, FileRewriteTest, ::testing::Values("00", "ff"),
                         [](const ::testing::TestParamInfo<const char *> &fill) {
                             return std::string("fill_") + fill.param;
                         });

}  // namespace
