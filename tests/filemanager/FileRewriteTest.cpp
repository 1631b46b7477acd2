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
        for (const std::string &file : {name, copy, crl, mark, side}) {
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
    std::string readCrl(ContentCheck whole = nullptr) {
        std::vector<uint8_t> content;
        ResultCode rv = readReplacedFile(crl, content, app, whole);
        if (rv == SAR_FILE_NOT_EXIST) return "absent";
        if (rv != RESULT_OK) return "rv=" + std::to_string(rv);
        return std::string(content.begin(), content.end());
    }
    ResultCode replace(const std::string &content, ReplaceOutcome *outcome = nullptr,
                       ContentCheck whole = nullptr) {
        return replaceModuleFile(crl, bytes(content), RIGHTS_ANYONE, RIGHTS_ADMIN, app, whole,
                                 nullptr, outcome);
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
    const std::string crl = "C-CRL-replaced";
    const std::string mark = replaceMarkName(crl);
    const std::string side = replaceCopyName(crl);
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

// A change of one byte of a whole file (a try counter) is written in place:
// it needs no room, so it goes through on a key with none left.
TEST_P(FileRewriteTest, AOneByteChangeIsWrittenInPlace) {
    ASSERT_EQ(rewrite(OLD), RESULT_OK);
    place(copy, OLDER);  // left beside the whole file by an earlier cut
    struct PaddingRemoved {
        ~PaddingRemoved() { dropRoomPadding(moduleKey().serial); }
    } cleanUp;
    ASSERT_TRUE(leaveFreeRoom(moduleKey().device, moduleKey().serial, 0));
    std::string changed = OLD;
    changed[changed.size() - 2] = '3';
    ASSERT_EQ(rewrite(changed), RESULT_OK);
    EXPECT_EQ(read(), changed);
    EXPECT_FALSE(exists(copy));
    ASSERT_EQ(rewrite(changed), RESULT_OK) << "nothing to write";
    std::string twoBytes = changed;
    twoBytes[twoBytes.size() - 2] = '5';
    twoBytes[0] = 'c';
    ChangeStep failed = ChangeStep::Inspect;
    EXPECT_EQ(rewrite(twoBytes, &failed), SAR_NO_ROOM) << "more than one byte needs a copy";
    EXPECT_EQ(read(), changed);
    EXPECT_FALSE(exists(copy));
}

// Replaced files. Each row is what a replacement of OLD by NEW (or a first
// import of NEW) leaves when it stops after one of its steps; "" is a file
// created but not written. Readers see the old or the new content; settling
// keeps what they see and leaves the file alone under its name; the next
// replacement starts from there.
TEST_P(FileRewriteTest, EveryInterruptedReplacementReadsAsOldOrNew) {
    struct Case {
        const char *step;
        const char *file;  // nullptr: no such file
        const char *mark;
        const char *copy;
        ContentCheck whole;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"copy created", OLD.c_str(), nullptr, "", nullptr, OLD},
        {"copy written", OLD.c_str(), nullptr, OLD.c_str(), nullptr, OLD},
        {"mark created", OLD.c_str(), "", OLD.c_str(), nullptr, OLD},
        {"old file deleted", nullptr, "", OLD.c_str(), nullptr, OLD},
        {"new file created", "", "", OLD.c_str(), nullptr, OLD},
        {"new file written", NEW.c_str(), "", OLD.c_str(), nullptr, OLD},
        {"mark deleted", NEW.c_str(), nullptr, OLD.c_str(), nullptr, NEW},
        {"first import: mark created", nullptr, "", nullptr, nullptr, "absent"},
        {"first import: file created", "", "", nullptr, nullptr, "absent"},
        {"first import: file created, judged", "", "", nullptr, isWholeAccountText, "absent"},
        // Without a judge of its content a file beside its mark alone may be cut short.
        {"first import: file written", NEW.c_str(), "", nullptr, nullptr, "absent"},
        {"first import: file written, judged", NEW.c_str(), "", nullptr, isWholeAccountText, NEW},
        {"a copy alone", nullptr, nullptr, OLD.c_str(), nullptr, "absent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        clear();
        if (c.file != nullptr) place(crl, c.file);
        if (c.mark != nullptr) place(mark, c.mark, 1);
        if (c.copy != nullptr) place(side, c.copy);
        EXPECT_EQ(readCrl(c.whole), c.expected);
        EXPECT_EQ(settleReplacedFile(crl, app, c.whole), RESULT_OK);
        EXPECT_EQ(readCrl(c.whole), c.expected);
        EXPECT_FALSE(exists(mark) || exists(side));

        ReplaceOutcome outcome = ReplaceOutcome::Unknown;
        ASSERT_EQ(replace(OLDER, &outcome, c.whole), RESULT_OK);
        EXPECT_EQ(outcome, ReplaceOutcome::Replaced);
        EXPECT_EQ(readCrl(c.whole), OLDER);
        EXPECT_FALSE(exists(mark) || exists(side));
    }
}

// A replacement whose step fails answers the key's code and leaves the old
// content, alone under its name.
TEST_P(FileRewriteTest, AFailedReplacementKeepsTheOldContent) {
    struct Case {
        const char *rule;
        ResultCode code;
    };
    const std::vector<Case> cases = {
        // Calls in order: create and write the copy, create the mark, delete
        // the old file, create and write the new one, delete mark and copy.
        {"SKF_CreateFile --skip 1 --count 1 --code 0x0A000008", SAR_WRITEFILEERR},
        {"SKF_DeleteFile --count 1 --code 0x0A00002D", SAR_USER_NOT_LOGGED_IN},
        {"SKF_WriteFile --skip 1 --count 1 --code 0x0A000008", SAR_WRITEFILEERR},
        {"SKF_DeleteFile --skip 1 --count 1 --code 0x0A000008", SAR_WRITEFILEERR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        clear();
        ASSERT_EQ(replace(OLD), RESULT_OK);
        fault(c.rule);
        ReplaceOutcome outcome = ReplaceOutcome::Unknown;
        EXPECT_EQ(replace(NEW, &outcome), c.code);
        clearFaults();
        EXPECT_EQ(outcome, ReplaceOutcome::Unchanged);
        EXPECT_EQ(readCrl(), OLD);
        EXPECT_FALSE(exists(mark) || exists(side));
    }
}

// A removal never lets the content readers do not see show again, also when
// one of its deletes fails.
TEST_P(FileRewriteTest, AnInterruptedRemovalNeverShowsTheUnseenContent) {
    for (uint32_t skip : {0u, 1u, 2u}) {
        SCOPED_TRACE(skip);
        clear();
        place(crl, NEW);
        place(mark, "", 1);
        place(side, OLD);
        fault("SKF_DeleteFile --code 0x0A000008 --skip " + std::to_string(skip) + " --count 1");
        ReplaceOutcome outcome = ReplaceOutcome::Unknown;
        EXPECT_EQ(removeReplacedFile(crl, app, nullptr, &outcome), SAR_WRITEFILEERR);
        clearFaults();
        const std::string seen = readCrl();
        EXPECT_TRUE(seen == OLD || seen == "absent") << seen;
        EXPECT_EQ(outcome, seen == OLD ? ReplaceOutcome::Unchanged : ReplaceOutcome::Removed);
        EXPECT_EQ(removeReplacedFile(crl, app, nullptr), seen == OLD ? RESULT_OK : SAR_FILE_NOT_EXIST);
        EXPECT_EQ(readCrl(), "absent");
        EXPECT_FALSE(exists(crl) || exists(mark) || exists(side));
    }
}

// The copy and the mark are no longer than the file's name: a name as long as
// the key allows is replaced too. A listing shows a replaced file under any of
// its three names.
TEST_P(FileRewriteTest, ReplacedFileNames) {
    const std::string longest = "C-CRL-" + std::string(58, 'n');
    EXPECT_EQ(replaceMarkName(longest).size(), longest.size());
    EXPECT_EQ(replaceCopyName(longest).size(), longest.size());
    const auto replaceLongest = [&](const char *content) {
        return replaceModuleFile(longest, bytes(content), RIGHTS_ANYONE, RIGHTS_ADMIN, app, nullptr);
    };
    ASSERT_EQ(replaceLongest("x"), RESULT_OK);
    ASSERT_EQ(replaceLongest("y"), RESULT_OK);
    EXPECT_EQ(removeReplacedFile(longest, app, nullptr), RESULT_OK);
    EXPECT_EQ(removeReplacedFile(longest, app, nullptr), SAR_FILE_NOT_EXIST);

    EXPECT_EQ(replacedFilesInListing("C-CRL-", {"C-CRL-a", "~-CRL-b", "+-CRL-a", "+-CRL-c",
                                                "C-CRL-", "~-CRL", "C-whiteList", "x-CRL-d"}),
              (std::vector<std::string>{"C-CRL-a", "C-CRL-b", "C-CRL-c"}));
}

INSTANTIATE_TEST_SUITE_P(Fill, FileRewriteTest, ::testing::Values("00", "ff"),
                         [](const ::testing::TestParamInfo<const char *> &fill) {
                             return std::string("fill_") + fill.param;
                         });

}  // namespace
