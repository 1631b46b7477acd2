// PIN counters, security state, access rights, applications, containers and files.
#include "Fixture.h"

namespace {

// Checks how the SKF library counts PIN tries, grants access by role, and handles applications,
// containers, files and stale handles. The fixture gives each test a fresh key holding one
// application, with a maximum of five tries for both PINs. Its connection is device-authenticated
// by createApp, but no PIN has been verified yet, so tests log in where they need a role. Calls go
// through the library, while the token tool is used to create the key and to set counters from
// outside.
class PinTest : public TokenTest {
protected:
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    // The base SetUp must come first: it creates the root directory that cli passes to the tool.
    void SetUp() override {
        TokenTest::SetUp();
        ASSERT_EQ(cli(std::string("create ") + kSerial), 0);
        dev = connect();
        app = createApp(dev);
    }
    ULONG verify(ULONG type, const char *pin, ULONG *tries) {
        return skf.SKF_VerifyPIN(app, type, s(pin), tries);
    }
};

TEST_F(PinTest, VerifySequencesGiveCodesAndRemainingTries) {
    // right picks the application's real PIN over a wrong one; code and tries are what the call
    // must then return and report.
    struct Step {
        bool right;
        ULONG code, tries;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    // A right PIN restores the full five tries. The fifth wrong PIN still answers "incorrect" with
    // 0 left; only the call after it answers "locked", even with the right PIN.
    const Case cases[] = {
        {"wrong wrong right",
         {{false, SAR_PIN_INCORRECT, 4}, {false, SAR_PIN_INCORRECT, 3}, {true, SAR_OK, 5}}},
        {"five wrong then right is locked",
         {{false, SAR_PIN_INCORRECT, 4}, {false, SAR_PIN_INCORRECT, 3}, {false, SAR_PIN_INCORRECT, 2},
          {false, SAR_PIN_INCORRECT, 1}, {false, SAR_PIN_INCORRECT, 0}, {true, SAR_PIN_LOCKED, 0},
          {false, SAR_PIN_LOCKED, 0}}},
    };
    // The conditionals on type below rely on ADMIN_TYPE being zero and USER_TYPE being non-zero.
    for (ULONG type : {ULONG(ADMIN_TYPE), ULONG(USER_TYPE)}) {
        for (const auto &c : cases) {
            // The expected counts start from five, so each case needs a full counter, whatever the
            // one before it used up.
            ASSERT_EQ(cli(std::string("pin ") + kSerial + " " + kApp + (type ? " user" : " admin") + " --unlock"), 0);
            for (size_t i = 0; i < c.steps.size(); ++i) {
                // No step expects 99, so a call that leaves tries unwritten fails the comparison
                // below.
                ULONG tries = 99;
                const char *pin = c.steps[i].right ? (type ? kUserPin : kAdminPin) : "WrongPin0000";
                EXPECT_EQ(verify(type, pin, &tries), c.steps[i].code) << c.name << " step " << i;
                EXPECT_EQ(tries, c.steps[i].tries) << c.name << " step " << i;
            }
        }
    }
    // Neither role has the value 7. A missing PIN is a parameter error, whereas the null tries
    // pointer is accepted throughout this file.
    EXPECT_EQ(verify(7, kUserPin, nullptr), SAR_USER_TYPE_INVALID);
    EXPECT_EQ(skf.SKF_VerifyPIN(app, USER_TYPE, nullptr, nullptr), SAR_INVALIDPARAMERR);
    // The last case left the user PIN locked; without this the right PIN below would be refused.
    ASSERT_EQ(cli(std::string("pin ") + kSerial + " " + kApp + " user --unlock"), 0);
    ULONG tries = 0;
    EXPECT_EQ(verify(USER_TYPE, "short", &tries), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(verify(USER_TYPE, kUserPin, &tries), SAR_OK);
}

// The counter lives on the key: another process sees every decrement, and
// both processes together cannot get more tries than the maximum.
TEST_F(PinTest, CountersPersistAcrossProcesses) {
    ULONG tries = 0;
    // Takes the counter from 5 to 4, which the child must then read.
    ASSERT_EQ(verify(USER_TYPE, "WrongPin0000", &tries), SAR_PIN_INCORRECT);
    // The child reports through its exit code, since a failed expectation inside it would not
    // reach the parent's results. 20, 21 and 22 tell which step failed.
    int rc = inChild([&] {
        const SkfLib &lib = SkfLib::get();
        DEVHANDLE d = nullptr;
        HAPPLICATION a = nullptr;
        // The child connects and opens the application anew instead of using the handles inherited
        // through fork.
        if (lib.SKF_ConnectDev(s(kSerial), &d) || lib.SKF_OpenApplication(d, s(kApp), &a)) return 20;
        ULONG max = 0, remain = 0;
        BOOL def = 0;
        // A remain of 4 shows the parent's wrong try. def must be set because the PIN is still the
        // one given at creation.
        if (lib.SKF_GetPINInfo(a, USER_TYPE, &max, &remain, &def) || max != 5 || remain != 4 || !def)
            return 21;
        ULONG t = 0;
        if (lib.SKF_VerifyPIN(a, USER_TYPE, s("WrongPin0000"), &t) != SAR_PIN_INCORRECT || t != 3) return 22;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // The parent's handle dates from before the child's try, yet must count on from the child's 3
    // down to 2.
    EXPECT_EQ(verify(USER_TYPE, "WrongPin0000", &tries), SAR_PIN_INCORRECT);
    EXPECT_EQ(tries, 2u);

    // Eight processes each try wrong PINs at once: exactly 2 decrements remain possible.
    std::vector<pid_t> kids;
    for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        // Every path of the child ends in _exit, so it never goes on to fork further children or
        // to run the parent's checks and teardown.
        if (pid == 0) {
            const SkfLib &lib = SkfLib::get();
            DEVHANDLE d = nullptr;
            HAPPLICATION a = nullptr;
            if (lib.SKF_ConnectDev(s(kSerial), &d) || lib.SKF_OpenApplication(d, s(kApp), &a)) _exit(1);
            ULONG t = 0;
            ULONG rv = lib.SKF_VerifyPIN(a, USER_TYPE, s("WrongPin0000"), &t);
            // 10 and 11 are tallied below. A failed connect (1) or another answer (12) is in
            // neither tally, so the totals come out short.
            _exit(rv == SAR_PIN_INCORRECT ? 10 : rv == SAR_PIN_LOCKED ? 11 : 12);
        }
        kids.push_back(pid);
    }
    int incorrect = 0, locked = 0;
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        incorrect += WEXITSTATUS(st) == 10;
        locked += WEXITSTATUS(st) == 11;
    }
    // Whatever the order, two of the eight calls use up the tries left and the other six find the
    // PIN locked. A decrement lost between processes would raise the first number.
    EXPECT_EQ(incorrect, 2);
    EXPECT_EQ(locked, 6);
    EXPECT_EQ(verify(USER_TYPE, kUserPin, &tries), SAR_PIN_LOCKED);
}

TEST_F(PinTest, ChangeAndUnblock) {
    ULONG tries = 0;
    // Changing a PIN checks the old one first, and a wrong old PIN costs a try just as a login
    // does.
    EXPECT_EQ(skf.SKF_ChangePIN(app, ADMIN_TYPE, s("WrongPin0000"), s("NewAdmin0001"), &tries), SAR_PIN_INCORRECT);
    EXPECT_EQ(tries, 4u);
    // The old PIN is right here; the three-character new one is what gets refused.
    EXPECT_EQ(skf.SKF_ChangePIN(app, ADMIN_TYPE, s(kAdminPin), s("abc"), &tries), SAR_PIN_LEN_RANGE);
    EXPECT_EQ(skf.SKF_ChangePIN(app, ADMIN_TYPE, s(kAdminPin), s("NewAdmin0001"), &tries), SAR_OK);
    ULONG max = 0, remain = 0;
    BOOL def = TRUE;
    ASSERT_EQ(skf.SKF_GetPINInfo(app, ADMIN_TYPE, &max, &remain, &def), SAR_OK);
    // The successful change restored the try lost above, and the PIN no longer counts as the
    // default.
    EXPECT_EQ(remain, 5u);
    EXPECT_EQ(def, FALSE);
    EXPECT_EQ(verify(ADMIN_TYPE, kAdminPin, nullptr), SAR_PIN_INCORRECT);
    EXPECT_EQ(verify(ADMIN_TYPE, "NewAdmin0001", nullptr), SAR_OK);

    // Locks the user PIN directly, without spending five wrong tries.
    ASSERT_EQ(cli(std::string("pin ") + kSerial + " " + kApp + " user --remaining 0"), 0);
    EXPECT_EQ(verify(USER_TYPE, kUserPin, nullptr), SAR_PIN_LOCKED);
    // Unblocking needs the current admin PIN, so the changed one. It replaces the user PIN and
    // restores its tries, as the login below shows.
    EXPECT_EQ(skf.SKF_UnblockPIN(app, s("NewAdmin0001"), s("Unblocked001"), &tries), SAR_OK);
    EXPECT_EQ(verify(USER_TYPE, "Unblocked001", &tries), SAR_OK);
    EXPECT_EQ(tries, 5u);
}

// Roles are independent; ClearSecureState drops both for every handle of the
// application on this connection.
TEST_F(PinTest, RightsMatrix) {
    struct Login {
        const char *name;
        bool admin, user, clear;
    };
    const Login logins[] = {{"none", false, false, false},  {"admin", true, false, false},
                            {"user", false, true, false},   {"both", true, true, false},
                            {"cleared", true, true, true}};
    // The masks as the test reads them: 0x01 admits the admin, 0x10 the user, 0x11 either one,
    // 0x00 nobody and 0xFF everybody, logged in or not.
    const ULONG rights[] = {0x00, 0x01, 0x10, 0x11, 0xFF};
    // Creating files in this application takes an admin login.
    ASSERT_EQ(login(app, ADMIN_TYPE), SAR_OK);
    for (ULONG r : rights) {
        // The number is printed in decimal, so 0x10 becomes "f16" and 0xFF "f255"; the delete
        // checks below use these names.
        std::string name = "f" + std::to_string(r);
        ASSERT_EQ(skf.SKF_CreateFile(app, s(name.c_str()), 4, r, r), SAR_OK);
    }
    HAPPLICATION other = nullptr;
    ASSERT_EQ(skf.SKF_OpenApplication(dev, s(kApp), &other), SAR_OK);
    for (const auto &l : logins) {
        // Logins outlast a round of the loop, so each round first returns to nobody logged in.
        skf.SKF_ClearSecureState(app);
        if (l.admin) { ASSERT_EQ(login(app, ADMIN_TYPE), SAR_OK); }
        // The user logs in through the second handle while the files are used through the first,
        // so the expected results hold only if both handles share their logins.
        if (l.user) { ASSERT_EQ(login(other, USER_TYPE), SAR_OK); }
        if (l.clear) { ASSERT_EQ(skf.SKF_ClearSecureState(other), SAR_OK); }
        bool admin = l.admin && !l.clear, user = l.user && !l.clear;
        for (ULONG r : rights) {
            std::string name = "f" + std::to_string(r);
            // With only the admin logged in, 0x11 passes because of its 0x01 bit, while 0x10 is
            // refused. 0xFF is tested by itself because it must pass without any login.
            bool ok = r == 0xFF || ((r & 0x01) && admin) || ((r & 0x10) && user);
            ULONG expected = ok ? SAR_OK : SAR_USER_NOT_LOGGED_IN;
            BYTE buf[4] = {1, 2, 3, 4};
            // Set anew for every read, because the call takes the buffer size in it and writes
            // back the number of bytes read.
            ULONG len = 4;
            EXPECT_EQ(skf.SKF_ReadFile(app, s(name.c_str()), 0, 4, buf, &len), expected) << l.name << " read " << r;
            EXPECT_EQ(skf.SKF_WriteFile(app, s(name.c_str()), 0, buf, 4), expected) << l.name << " write " << r;
        }
    }
    // Delete follows the write rights.
    skf.SKF_ClearSecureState(app);
    EXPECT_EQ(skf.SKF_DeleteFile(app, s("f1")), SAR_USER_NOT_LOGGED_IN);
    // "f255" has write rights for everybody, so it can be deleted with no login, unlike "f1",
    // which needs the admin.
    EXPECT_EQ(skf.SKF_DeleteFile(app, s("f255")), SAR_OK);
    EXPECT_EQ(skf.SKF_DeleteFile(app, s("f255")), SAR_FILE_NOT_EXIST);
    // Creation needs the application's create rights (admin here); containers also take a user.
    EXPECT_EQ(skf.SKF_CreateFile(app, s("new"), 1, 0xFF, 0x01), SAR_USER_NOT_LOGGED_IN);
    HCONTAINER c = nullptr;
    EXPECT_EQ(skf.SKF_CreateContainer(app, s("C1"), &c), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(app, ADMIN_TYPE), SAR_OK);
    EXPECT_EQ(skf.SKF_CreateContainer(app, s("C1"), &c), SAR_OK);
    skf.SKF_ClearSecureState(app);
    ASSERT_EQ(login(app, USER_TYPE), SAR_OK);
    // The same user login suffices for a container but not for the file below.
    EXPECT_EQ(skf.SKF_CreateContainer(app, s("C2"), &c), SAR_OK);
    EXPECT_EQ(skf.SKF_CreateFile(app, s("new"), 1, 0xFF, 0x01), SAR_USER_NOT_LOGGED_IN);
}

// Two connections to one key in the same process: the login belongs to the first alone.
TEST_F(PinTest, LoginsAreNotSharedAcrossConnections) {
    ASSERT_EQ(login(app, ADMIN_TYPE), SAR_OK);
    DEVHANDLE dev2 = connect();
    HAPPLICATION app2 = nullptr;
    ASSERT_EQ(skf.SKF_OpenApplication(dev2, s(kApp), &app2), SAR_OK);
    EXPECT_EQ(skf.SKF_CreateFile(app2, s("x"), 1, 0xFF, 0x01), SAR_USER_NOT_LOGGED_IN);
    // The same name succeeds here, so the refused call before it left no file behind.
    EXPECT_EQ(skf.SKF_CreateFile(app, s("x"), 1, 0xFF, 0x01), SAR_OK);
}

TEST_F(PinTest, FilesZeroFilledPartialReadsAndLengthRules) {
    ASSERT_EQ(login(app, ADMIN_TYPE), SAR_OK);
    // Read rights are for the user and write rights for the admin, so the test needs both logins:
    // admin to create and write, user to read.
    ASSERT_EQ(skf.SKF_CreateFile(app, s("corvane-cert-req-generate"), 32, 0x10, 0x01), SAR_OK);
    EXPECT_EQ(skf.SKF_CreateFile(app, s("corvane-cert-req-generate"), 32, 0x10, 0x01), SAR_FILE_ALREADY_EXIST);
    ASSERT_EQ(skf.SKF_WriteFile(app, s("corvane-cert-req-generate"), 0, reinterpret_cast<BYTE *>(const_cast<char *>("Initialized")), 11), SAR_OK);
    // 30 + 3 = 33 goes one byte past the 32-byte file; the write is refused, not shortened.
    EXPECT_EQ(skf.SKF_WriteFile(app, s("corvane-cert-req-generate"), 30, reinterpret_cast<BYTE *>(const_cast<char *>("abc")), 3), SAR_INDATALENERR);
    ASSERT_EQ(login(app, USER_TYPE), SAR_OK);
    BYTE buf[64];
    // The fourth argument of SKF_ReadFile is the count wanted; len carries the buffer's size in
    // and the count read out.
    ULONG len = 32;
    ASSERT_EQ(skf.SKF_ReadFile(app, s("corvane-cert-req-generate"), 0, 11, buf, &len), SAR_OK);
    EXPECT_EQ(len, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 11), "Initialized");
    len = 0;  // "caller did not say"
    ASSERT_EQ(skf.SKF_ReadFile(app, s("corvane-cert-req-generate"), 0, 32, buf, &len), SAR_OK);
    EXPECT_EQ(len, 32u);
    // Bytes 11 to 31 were never written. That 30 and 31 are zero also shows that the refused write
    // stored nothing.
    for (int i = 11; i < 32; ++i) EXPECT_EQ(buf[i], 0) << i;
    // A stated size of 5 for 32 bytes is an error, whereas the 0 above was let through.
    len = 5;
    EXPECT_EQ(skf.SKF_ReadFile(app, s("corvane-cert-req-generate"), 0, 32, buf, &len), SAR_BUFFER_TOO_SMALL);
    len = 64;
    // Offset 33 lies beyond the end of the 32-byte file.
    EXPECT_EQ(skf.SKF_ReadFile(app, s("corvane-cert-req-generate"), 33, 1, buf, &len), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_ReadFile(app, s("missing"), 0, 1, buf, &len), SAR_FILE_NOT_EXIST);
    FILEATTRIBUTE fa;
    EXPECT_EQ(skf.SKF_GetFileInfo(app, s("missing"), &fa), SAR_FILE_NOT_EXIST);
    // A 34-byte certificate-list name is accepted and cut to 32 in the attribute.
    const char *longName = "C-CRL-abcdefghijklmnopqrstuvwxyz01";
    ASSERT_EQ(skf.SKF_CreateFile(app, s(longName), 3, 0xFF, 0x01), SAR_OK);
    ASSERT_EQ(skf.SKF_GetFileInfo(app, s(longName), &fa), SAR_OK);
    // The cut name fills all 32 characters, so the string is built with an explicit length and
    // does not look for a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(fa.FileName), 32), std::string(longName, 32));
    EXPECT_EQ(ULONG(fa.FileSize), 3u);
    EXPECT_EQ(ULONG(fa.ReadRights), 0xFFu);
    // 65 characters are refused, while the 34 above were accepted.
    std::string tooLong(65, 'n');
    EXPECT_EQ(skf.SKF_CreateFile(app, s(tooLong.c_str()), 3, 0xFF, 0x01), SAR_NAMELENERR);
    EXPECT_EQ(skf.SKF_CreateFile(app, s("huge"), 3u * 1024 * 1024, 0xFF, 0x01), SAR_NO_ROOM);
}

TEST_F(PinTest, ApplicationsAndContainersLifecycle) {
    ULONG size = 0;
    // app is the output argument of a call that must fail, yet the rest of the test uses it, so
    // the failed call has to leave the handle as it was.
    EXPECT_EQ(skf.SKF_CreateApplication(dev, s(kApp), s(kAdminPin), 5, s(kUserPin), 5, 1, &app), SAR_APPLICATION_EXISTS);
    HAPPLICATION a2 = nullptr;
    // Application names are case-sensitive: the lower-case spelling finds nothing.
    EXPECT_EQ(skf.SKF_OpenApplication(dev, s("qelmworkspace"), &a2), SAR_APPLICATION_NOT_EXISTS);
    const char *client = "corvane-client-application";
    ASSERT_EQ(skf.SKF_CreateApplication(dev, s(client), s(kUserPin), 5, s(kUserPin), 5, 1, &a2), SAR_OK);
    ASSERT_EQ(skf.SKF_EnumApplication(dev, nullptr, &size), SAR_OK);
    // The list holds each name with a terminating zero and one more zero at the end: 13 + 1 + 26 +
    // 1 + 1 = 42 bytes.
    EXPECT_EQ(size, 13u + 1 + 26 + 1 + 1);
    EXPECT_EQ(skf.SKF_CreateApplication(dev, s(""), s(kUserPin), 5, s(kUserPin), 5, 1, &a2), SAR_APPLICATION_NAME_INVALID);
    EXPECT_EQ(skf.SKF_CreateApplication(dev, s("this-application-name-is-far-too-long"), s(kUserPin), 5, s(kUserPin), 5, 1, &a2), SAR_NAMELENERR);
    // A new connection without device authentication may not delete an application; dev may,
    // because createApp authenticated it.
    DEVHANDLE unauth = connect();
    EXPECT_EQ(skf.SKF_DeleteApplication(unauth, s(client)), SAR_USER_NOT_LOGGED_IN);

    // Containers: duplicate opens are harmless, delete makes handles stale.
    ASSERT_EQ(login(app, ADMIN_TYPE), SAR_OK);
    HCONTAINER c = nullptr, c2 = nullptr;
    ASSERT_EQ(skf.SKF_CreateContainer(app, s("UserCntr"), &c), SAR_OK);
    EXPECT_EQ(skf.SKF_CreateContainer(app, s("UserCntr"), &c2), SAR_FILE_ALREADY_EXIST);
    ASSERT_EQ(skf.SKF_OpenContainer(app, s("UserCntr"), &c2), SAR_OK);
    ASSERT_EQ(skf.SKF_OpenContainer(app, s("UserCntr"), &c2), SAR_OK);
    EXPECT_EQ(skf.SKF_OpenContainer(app, s("Missing"), &c2), SAR_FAIL);
    // Starts at 9 so that the 0 expected for a container without keys must come from the call.
    ULONG type = 9;
    EXPECT_EQ(skf.SKF_GetContainerType(c, &type), SAR_OK);
    EXPECT_EQ(type, 0u);
    // Seven more next to "UserCntr" make eight, the limit; the ninth is refused. The duplicate
    // create above must not have taken a place.
    for (int i = 1; i < 8; ++i)
        ASSERT_EQ(skf.SKF_CreateContainer(app, s(("C" + std::to_string(i)).c_str()), &c2), SAR_OK);
    EXPECT_EQ(skf.SKF_CreateContainer(app, s("C9"), &c2), SAR_REACH_MAX_CONTAINER_COUNT);
    ASSERT_EQ(skf.SKF_DeleteContainer(app, s("UserCntr")), SAR_OK);
    // c was opened before the delete and must not outlive its container.
    EXPECT_EQ(skf.SKF_GetContainerType(c, &type), SAR_INVALIDHANDLEERR);

    // Deleting the application with handles still open: they answer "invalid".
    ASSERT_EQ(skf.SKF_OpenContainer(app, s("C1"), &c2), SAR_OK);
    ASSERT_EQ(skf.SKF_DeleteApplication(dev, s(kApp)), SAR_OK);
    EXPECT_EQ(skf.SKF_EnumFiles(app, nullptr, &size), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_GetContainerType(c2, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_DeleteApplication(dev, s(kApp)), SAR_APPLICATION_NOT_EXISTS);
    ASSERT_EQ(skf.SKF_DeleteApplication(dev, s(client)), SAR_OK);
    ASSERT_EQ(skf.SKF_EnumApplication(dev, nullptr, &size), SAR_OK);
    // With no application left the size is 0, not 1 for a lone closing zero.
    EXPECT_EQ(size, 0u);
}

// The last handle of an application takes its logins with it; closing one of
// two handles keeps containers opened through the other.
TEST_F(PinTest, ClosingLastApplicationHandleDropsLogins) {
    ASSERT_EQ(login(app, ADMIN_TYPE), SAR_OK);
    HAPPLICATION second = nullptr;
    HCONTAINER viaFirst = nullptr, viaSecond = nullptr;
    ASSERT_EQ(skf.SKF_OpenApplication(dev, s(kApp), &second), SAR_OK);
    ASSERT_EQ(skf.SKF_CreateContainer(app, s("C"), &viaFirst), SAR_OK);
    ASSERT_EQ(skf.SKF_OpenContainer(second, s("C"), &viaSecond), SAR_OK);
    // Both container handles refer to "C"; only the one opened through the closed application
    // handle becomes invalid.
    ASSERT_EQ(skf.SKF_CloseApplication(second), SAR_OK);
    ULONG type = 0;
    EXPECT_EQ(skf.SKF_GetContainerType(viaSecond, &type), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_GetContainerType(viaFirst, &type), SAR_OK);
    EXPECT_EQ(skf.SKF_CreateFile(app, s("still"), 1, 0xFF, 0x01), SAR_OK) << "login kept while a handle is open";
    // This was the last open handle, so the admin login ends here.
    ASSERT_EQ(skf.SKF_CloseApplication(app), SAR_OK);
    ASSERT_EQ(skf.SKF_OpenApplication(dev, s(kApp), &app), SAR_OK);
    // The application is open again, but through a new handle that has to log in afresh.
    EXPECT_EQ(skf.SKF_CreateFile(app, s("x"), 1, 0xFF, 0x01), SAR_USER_NOT_LOGGED_IN);
}

}  // namespace
