// The daemon's writers killed after each call they make to the key: a child
// process runs one change (a PIN archive, account records, a certificate list)
// and the key's fault injection ends it with SIGKILL right after its first,
// second, ... call, until a run completes. After every kill the file must read
// as before or as after the change, on a key that fills new files with zero
// bytes and on one that fills them with 0xFF; the change made again from
// there must complete and leave no copy behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "Faults.h"
#include "FileManager/FileRewrite.h"
#include "FileManager/ModuleFile.h"
#include "KeyFixture.h"
#include "RoleManager/AccountFile.h"
#include "RoleManager/Accounts.h"
#include "RoleManager/AdminStatus.h"
#include "RoleManager/ApplicationLoginScope.h"
#include "RoleManager/PinArchive.h"
#include "Store.h"
#include "cert/CertStore.h"
#include "cert/CrlManagement.h"
#include "util/Constants.h"

namespace {

const char *const PASSWORD = "Us3r#Pwx";
const std::string ADMIN_RECORD = std::string(TEST_ADMIN_ACCOUNT) + ":Adm!n7Pw:5\n";
const std::string USER_RECORDS =
    std::string("USER1:") + PASSWORD + ":5\nUSER2:" + PASSWORD + ":5\n";
const std::string NEW_USER_PIN = "N3wUserPinXyzabc";
// A change runs to its end in far fewer key calls than this.
constexpr unsigned MAX_CALLS = 200;

LPSTR keyName(const std::string &name) {
    return reinterpret_cast<LPSTR>(const_cast<char *>(name.c_str()));
}

std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

// One change of one file: the file's content before it (empty: no file), the
// change itself, and what a reader sees of the file; a cut may also leave
// what absentAs names (a reader's view of no file) when the change allows it.
struct Change {
    const char *file;
    uint32_t readRights;
    std::string before;
    std::function<ResultCode()> run;
    std::function<std::string()> seen;
    const char *absentAs = nullptr;
};

class RewriteCrashTest : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        app = moduleKey().application;
        faults.fill = static_cast<uint8_t>(std::stoul(GetParam(), nullptr, 16));
        setFaults({});
        adminStatusBefore = getAdminStatus();
        setCurrentUserName(TEST_ADMIN_ACCOUNT);
        setAdminStatus(1);
        put(ADMIN_SHADOW_FILE, RIGHTS_ADMIN, ADMIN_RECORD);
    }
    void TearDown() override {
        faults.fill = 0;
        setFaults({});
        setAdminStatus(adminStatusBefore);
    }

    // The key's fault rules, written as the token tool writes them (a tool run
    // per trial would cost more than the trial).
    void setFaults(std::vector<skft::FaultRule> rules) {
        faults.rules = std::move(rules);
        const std::string dir = skft::keyDir(moduleKey().root, moduleKey().serial);
        ASSERT_TRUE(skft::atomicWrite(dir + "/faults", skft::formatFaults(faults)));
    }

    // Sets the file (and removes its copy and mark) with the key's own calls.
    void put(const std::string &file, uint32_t readRights, const std::string &content) {
        ApplicationLoginScope login;
        ASSERT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app,
                                              ApplicationLoginScope::OnEnd::ClearState, login),
                  RESULT_OK);
        for (const std::string &name : namesOf(file)) SKF_DeleteFile(app, keyName(name));
        if (content.empty()) return;
        ASSERT_EQ(
            writeModuleFile(file, {content.begin(), content.end()}, readRights, RIGHTS_ADMIN, app),
            RESULT_OK);
    }
    bool exists(const std::string &file) {
        FILEATTRIBUTE info{};
        return SKF_GetFileInfo(app, keyName(file), &info) == SAR_OK;
    }
    // The file's own name and those of the copies and marks kept beside it.
    static std::vector<std::string> namesOf(const std::string &file) {
        return {file, rewriteCopyName(file), replaceCopyName(file), replaceMarkName(file)};
    }
    bool leftBeside(const std::string &file) {
        const std::vector<std::string> names = namesOf(file);
        return std::any_of(names.begin() + 1, names.end(),
                           [this](const std::string &name) { return exists(name); });
    }

    // Runs change in a child that the key kills right after its (calls+1)-th
    // call; true when it was killed, false when it completed.
    bool runKilledAfter(unsigned calls, const std::function<ResultCode()> &change) {
        setFaults({{skft::kAnyFunction, skft::FaultAction::Kill, 0, calls, 1}});
        // No key call of this process may come between the rule and the fork:
        // it would count towards the rule in the child.
        const pid_t child = fork();
        if (child == 0) _exit(change() == RESULT_OK ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        setFaults({});
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            return true;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the change failed by itself after " << calls << " calls";
        return false;
    }

    // Every cut of the change leaves before or after, and the change completes
    // from there. Answers the number of cuts.
    unsigned checkEveryCut(const Change &change) {
        put(change.file, change.readRights, change.before);
        const std::string before = change.seen();
        EXPECT_EQ(change.run(), RESULT_OK);
        const std::string after = change.seen();
        EXPECT_NE(before, after);
        unsigned calls = 0;
        for (; calls < MAX_CALLS; ++calls) {
            put(change.file, change.readRights, change.before);
            const bool killed = runKilledAfter(calls, change.run);
            const std::string seen = change.seen();
            const bool allowedAbsent = change.absentAs != nullptr && seen == change.absentAs;
            EXPECT_TRUE(seen == before || seen == after || allowedAbsent)
                << "killed after call " << calls + 1 << ": " << seen;
            if (!killed) break;
            // Made again from where the cut left it, the change completes.
            if (seen != after) {
                EXPECT_EQ(change.run(), RESULT_OK) << "after call " << calls + 1;
                EXPECT_EQ(change.seen(), after) << "after call " << calls + 1;
                EXPECT_FALSE(leftBeside(change.file)) << "after call " << calls + 1;
            }
        }
        EXPECT_LT(calls, MAX_CALLS);
        return calls;
    }

    std::string users() {
        std::vector<UserInfo> list;
        ResultCode rv = getUserInfos(list, false, app);
        if (rv != RESULT_OK) return "error " + std::to_string(rv);
        std::vector<std::string> names;
        for (const UserInfo &info : list)
            names.push_back(info.name + "/" + std::to_string(info.tries));
        return joined(names);
    }
    std::string whiteList() {
        NameList list;
        ResultCode rv = readVectorFromApplication(WHITE_LIST_FILE, list, app);
        return rv == RESULT_OK ? joined(list) : "error " + std::to_string(rv);
    }

    // What the reload loads of a CRL: the file settled, then read. The view
    // before settling must be the same.
    std::string crl(const std::string &file) {
        ApplicationLoginScope login;
        EXPECT_EQ(ApplicationLoginScope::open(ROLE_ADMIN, app,
                                              ApplicationLoginScope::OnEnd::ClearState, login),
                  RESULT_OK);
        auto read = [&] {
            std::vector<uint8_t> content;
            ResultCode rv = readReplacedFile(file, content, app, nullptr);
            if (rv == SAR_FILE_NOT_EXIST) return std::string("absent");
            return rv == RESULT_OK ? std::string(content.begin(), content.end())
                                   : "error " + std::to_string(rv);
        };
        const std::string seen = read();
        EXPECT_EQ(settleReplacedFile(file, app, nullptr), RESULT_OK);
        EXPECT_EQ(read(), seen) << "settling changed what readers see";
        EXPECT_FALSE(leftBeside(file));
        return seen;
    }
    Change crlChange(const std::string &before, const std::string &after) {
        return {"C-CRL-swept", RIGHTS_ANYONE, before,
                [after] { return importCRL("swept", {after.begin(), after.end()}); },
                [this] { return crl("C-CRL-swept"); }};
    }

    Change userChange(const std::string &before, std::function<ResultCode()> run) {
        return {USER_SHADOW_FILE, RIGHTS_ADMIN, before, std::move(run), [this] { return users(); }};
    }
    Change listChange(const std::string &before, std::function<ResultCode()> run) {
        return {WHITE_LIST_FILE, RIGHTS_ANYONE, before,
                [before, run] {
                    certStore.whiteList = splitListFile({before.begin(), before.end()});
                    return run();
                },
                [this] { return whiteList(); }};
    }

    HAPPLICATION app = nullptr;
    skft::FaultFile faults;
    int adminStatusBefore = 1;
};

TEST_P(RewriteCrashTest, PinArchive) {
    const Change change{
        USER_PIN_ARCHIVE, RIGHTS_ANYONE,
        std::string(reinterpret_cast<const char *>(scramblePin(TEST_USER_PIN).data()), 16),
        [this] {
            ApplicationLoginScope login;
            ResultCode rv = ApplicationLoginScope::open(
                ROLE_ADMIN, app, ApplicationLoginScope::OnEnd::ClearState, login);
            return rv != RESULT_OK ? rv : recordPinCode(ROLE_USER, NEW_USER_PIN, app);
        },
        [this] {
            std::vector<uint8_t> pin;
            ResultCode rv = getPinCode(ROLE_USER, pin, app);
            return rv == RESULT_OK ? std::string(pin.begin(), pin.end())
                                   : "error " + std::to_string(rv);
        }};
    EXPECT_GT(checkEveryCut(change), 0u);
    put(USER_PIN_ARCHIVE, RIGHTS_ANYONE, change.before);
}

TEST_P(RewriteCrashTest, AccountRecords) {
    const std::string first = std::string("USER1:") + PASSWORD + ":5\n";
    checkEveryCut(userChange("", [this] { return addUser("USER1", PASSWORD, true, app); }));
    checkEveryCut(userChange(first, [this] { return addUser("USER2", PASSWORD, true, app); }));
    checkEveryCut(userChange(USER_RECORDS, [this] { return decreaseRetryCount("USER2", app); }));
    checkEveryCut(userChange(first, [this] { return deleteUser("USER1", app); }));
}

TEST_P(RewriteCrashTest, CertificateList) {
    checkEveryCut(listChange("", [] {
        return addCert("alpha", certStore.whiteList, certStore.whiteListMutex, WHITE_LIST_FILE);
    }));
    checkEveryCut(listChange("alpha\n", [] {
        return addCert("beta", certStore.whiteList, certStore.whiteListMutex, WHITE_LIST_FILE);
    }));
    checkEveryCut(listChange("alpha\n", [] {
        return delListElement("alpha", certStore.whiteList, certStore.whiteListMutex,
                              WHITE_LIST_FILE);
    }));
}

// CRL imports: a first one, and replacements by a larger and by a smaller CRL
// on a key with room for a copy: every cut leaves the old or the new CRL.
TEST_P(RewriteCrashTest, CrlReplacement) {
    const std::string small(300, 's'), large(500, 'L');
    checkEveryCut(crlChange("", small));
    checkEveryCut(crlChange(small, large));
    checkEveryCut(crlChange(large, small));
}

// On a key without room for a copy beside the new CRL, the old one is deleted
// first: a cut in between may leave none, never a torn one.
TEST_P(RewriteCrashTest, CrlReplacementWithoutRoomForACopy) {
    const std::string old(600, 'o'), replacement(500, 'n');
    put("C-CRL-swept", RIGHTS_ANYONE, old);
    struct PaddingRemoved {
        ~PaddingRemoved() { dropRoomPadding(moduleKey().serial); }
    } cleanUp;
    ASSERT_TRUE(leaveFreeRoom(moduleKey().device, moduleKey().serial, 300));
    Change change = crlChange(old, replacement);
    change.absentAs = "absent";
    EXPECT_GT(checkEveryCut(change), 0u);
}

// A delete cut short after its new records were written, before its copy of
// the old ones was removed, then the last delete cut short at every call:
// the records deleted by the first never show again.
TEST_P(RewriteCrashTest, AnEraseAfterACutRewriteBringsNothingBack) {
    const auto firstDelete = [this] { return deleteUser("USER2", app); };
    const auto lastDelete = [this] { return deleteUser("USER1", app); };
    unsigned cutsWithACopy = 0;
    for (unsigned first = 0; first < MAX_CALLS; ++first) {
        put(USER_SHADOW_FILE, RIGHTS_ADMIN, USER_RECORDS);
        if (!runKilledAfter(first, firstDelete)) break;
        // Looked at before the records are read: a read removes such a copy.
        if (!exists(rewriteCopyName(USER_SHADOW_FILE)) || users() != "USER1/5") continue;
        ++cutsWithACopy;
        for (unsigned last = 0; last < MAX_CALLS; ++last) {
            SCOPED_TRACE(testing::Message()
                         << "cuts after calls " << first + 1 << ", " << last + 1);
            put(USER_SHADOW_FILE, RIGHTS_ADMIN, USER_RECORDS);
            ASSERT_TRUE(runKilledAfter(first, firstDelete));
            const bool killed = runKilledAfter(last, lastDelete);
            const std::string seen = users();
            EXPECT_TRUE(seen == "USER1/5" || seen.empty()) << seen;
            if (!killed) break;
        }
    }
    EXPECT_GT(cutsWithACopy, 0u) << "no cut left the copy beside the new records";
}

INSTANTIATE_TEST_SUITE_P(Fill, RewriteCrashTest, ::testing::Values("00", "ff"),
                         [](const ::testing::TestParamInfo<const char *> &fill) {
                             return std::string("fill_") + fill.param;
                         });

}  // namespace
