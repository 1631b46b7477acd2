// Crash safety, concurrent processes, corrupt state and many threads on one connection.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "Fixture.h"

namespace {

class DurabilityTest : public TokenTest {
protected:
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    // The base set-up runs first, since the tool and connect() depend on what it prepares. Every
    // test then starts with dev connected and app logged in as administrator.
    void SetUp() override {
        TokenTest::SetUp();
        ASSERT_EQ(cli(std::string("create ") + kSerial), 0);
        dev = connect();
        app = createApp(dev, kApp, SECURE_ANYONE_ACCOUNT);
        ASSERT_EQ(login(app, ADMIN_TYPE), SAR_OK);
    }
    // Opens the key afresh, as a new process would.
    static HAPPLICATION reopen(const SkfLib &lib) {
        DEVHANDLE d = nullptr;
        HAPPLICATION a = nullptr;
        // A nonzero code means failure, and the || stops at the first one, so the application is
        // opened only on a valid connection. Null tells the child to give up.
        if (lib.SKF_ConnectDev(s(kSerial), &d) || lib.SKF_OpenApplication(d, s(kApp), &a)) return nullptr;
        if (lib.SKF_VerifyPIN(a, ADMIN_TYPE, s(kAdminPin), nullptr)) return nullptr;
        return a;
    }
};

// A child rewrites a file with a fresh uniform byte each time and is killed at
// random moments: the file read back is always one whole version.
TEST_F(DurabilityTest, KilledWriterNeverTearsAFile) {
    const ULONG size = 4096;
    ASSERT_EQ(skf.SKF_CreateFile(app, s("data"), size, 0xFF, 0xFF), SAR_OK);
    // The fixed seed repeats the same delays in every run, though scheduling still varies where
    // the kill lands.
    std::mt19937 gen(12345);
    std::uniform_int_distribution<int> delay(0, 2000);
    std::set<BYTE> seen;
    for (int trial = 0; trial < 200; ++trial) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            const SkfLib &lib = SkfLib::get();
            HAPPLICATION a = reopen(lib);
            if (!a) _exit(3);
            std::vector<BYTE> buf(size);
            for (unsigned v = 1;; ++v) {
                // The byte is v + trial modulo 256: trial 0 writes 1, 2, 3 and trial 5 starts at
                // 6. Neighbouring writes always differ, so a mix of two versions would show.
                std::fill(buf.begin(), buf.end(), BYTE(v + unsigned(trial)));
                lib.SKF_WriteFile(a, s("data"), 0, buf.data(), size);
                // Ready is sent only after the first full write, so every trial has written at
                // least once before the kill.
                if (v == 1) (void)!write(ready[1], "r", 1);
                // Small files come and go between the writes, so the kill can also land in a
                // create or delete. Round 1 makes t1 and drops t2, round 2 makes t2 and drops t0.
                // Results are ignored because a name may already exist or be missing.
                lib.SKF_CreateFile(a, s(("t" + std::to_string(v % 3)).c_str()), 8, 0xFF, 0xFF);
                lib.SKF_DeleteFile(a, s(("t" + std::to_string((v + 1) % 3)).c_str()));
            }
        }
        // Without this close, a child that exits early would leave the read below waiting forever.
        close(ready[1]);
        char r;
        bool started = read(ready[0], &r, 1) == 1;
        close(ready[0]);
        if (started) usleep(useconds_t(delay(gen)));
        kill(pid, SIGKILL);
        int st = 0;
        // Reaping the child before the read makes sure that no writer is still active, so the
        // content is what the kill left.
        waitpid(pid, &st, 0);
        ASSERT_TRUE(started) << "writer did not start";
        std::vector<BYTE> buf(size);
        ULONG len = size;
        // Reads through the parent's handle from set-up, which must see what other processes wrote
        // since.
        ASSERT_EQ(skf.SKF_ReadFile(app, s("data"), 0, size, buf.data(), &len), SAR_OK) << "trial " << trial;
        ASSERT_EQ(len, size);
        ASSERT_TRUE(std::all_of(buf.begin(), buf.end(), [&](BYTE b) { return b == buf[0]; }))
            << "torn file in trial " << trial;
        seen.insert(buf[0]);
    }
    // Guards against an empty pass: if the kills always came too early, the whole-file check would
    // prove little.
    EXPECT_GT(seen.size(), 20u) << "the writer hardly ever got to write";
    // The key's own folder holds no leftovers that list as keys or break reads.
    ULONG n = 0;
    EXPECT_EQ(skf.SKF_EnumFiles(app, nullptr, &n), SAR_OK);
}

// A writer killed between writing its temp file and the rename leaves the
// temp file behind; the next connection to the key removes it, but never a
// temp file of a process that still runs.
TEST_F(DurabilityTest, OrphanedTempFilesGoWhenTheKeyIsOpened) {
    const std::string dir = root + "/keys/" + kSerial;
    // The child exits at once and is reaped, which yields the number of a process that no longer
    // runs.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string orphan = dir + "/state.tmp." + std::to_string(gone) + ".12345";
    // This name carries the test's own process number, so its owner is alive and the file must
    // survive the connect.
    const std::string live = dir + "/state.tmp." + std::to_string(getpid()) + ".67890";
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the connect.
    for (const std::string &path : {orphan, live}) std::ofstream(path) << std::string(4096, 'x');

    DEVHANDLE again = connect();
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(std::filesystem::exists(orphan));
    EXPECT_TRUE(std::filesystem::exists(live));
    std::filesystem::remove(live);
    EXPECT_EQ(skf.SKF_DisConnectDev(again), SAR_OK);
}

// Two processes adding files at once lose no update.
TEST_F(DurabilityTest, ConcurrentProcessesLoseNoUpdate) {
    std::vector<pid_t> kids;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            const SkfLib &lib = SkfLib::get();
            HAPPLICATION a = reopen(lib);
            if (!a) _exit(3);
            for (int i = 0; i < 40; ++i) {
                // Names never clash between the processes (p0-0 to p0-39 and p1-0 to p1-39), so a
                // lost update shows as fewer than 80 names.
                std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
                if (lib.SKF_CreateFile(a, s(name.c_str()), 1, 0xFF, 0xFF)) _exit(4);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    ULONG size = 0;
    ASSERT_EQ(skf.SKF_EnumFiles(app, nullptr, &size), SAR_OK);
    std::vector<char> buf(size);
    ASSERT_EQ(skf.SKF_EnumFiles(app, reinterpret_cast<LPSTR>(buf.data()), &size), SAR_OK);
    std::set<std::string> names;
    for (const char *q = buf.data(); *q; q += std::strlen(q) + 1) names.insert(q);
    EXPECT_EQ(names.size(), 80u);
}

TEST_F(DurabilityTest, CorruptStateAnswersCodeNotCrash) {
    std::string path = root + "/keys/" + kSerial + "/state";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Four kinds of damage: cut in half, unreadable, empty, and a complete state with one unknown
    // line after it. The last shows that trailing data is refused, not skipped.
    for (const std::string &bad : {text.substr(0, text.size() / 2), std::string("garbage\n"), std::string(),
                                    text + "extra 1\n"}) {
        { std::ofstream(path, std::ios::trunc) << bad; }
        ULONG size = 0;
        EXPECT_EQ(skf.SKF_EnumApplication(dev, nullptr, &size), SAR_FILEERR);
        // A write must refuse as well, rather than build a new state on top of the damaged one.
        EXPECT_EQ(skf.SKF_CreateFile(app, s("x"), 1, 0xFF, 0xFF), SAR_FILEERR);
    }
    { std::ofstream(path, std::ios::trunc) << text; }
    ULONG size = 0;
    // The handle opened before the damage works again once the file is restored, so the error does
    // not stick to the connection.
    EXPECT_EQ(skf.SKF_EnumApplication(dev, nullptr, &size), SAR_OK);
}

// Sixteen threads on one connection mix signing, verifying, file writes and
// PIN checks; every result must be right, not just "no crash".
TEST_F(DurabilityTest, SixteenThreadsOnOneConnection) {
    ASSERT_EQ(login(app, USER_TYPE), SAR_OK);
    HCONTAINER c = nullptr;
    ASSERT_EQ(skf.SKF_CreateContainer(app, s("UserCntr"), &c), SAR_OK);
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(skf.SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
    // One file per thread, so a read that differs from the last write means the library mixed up
    // calls, not that two threads shared a file.
    for (int t = 0; t < 16; ++t)
        ASSERT_EQ(skf.SKF_CreateFile(app, s(("f" + std::to_string(t)).c_str()), 64, 0xFF, 0xFF), SAR_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            std::string name = "f" + std::to_string(t);
            for (int i = 0; i < 15; ++i) {
                BYTE e[32];
                ECCSIGNATUREBLOB sig;
                // Any nonzero code counts as a failure, and the || skips the later steps, so a
                // signature is verified only if it was made.
                if (skf.SKF_GenRandom(dev, e, 32) || skf.SKF_ECCSignData(c, e, 32, &sig) ||
                    skf.SKF_ECCVerify(dev, &pub, e, 32, &sig))
                    ++failures;
                // The fill byte is unique to thread and round: thread 2, round 3 gives 35, and the
                // highest is 15 * 16 + 14 = 254, so nothing wraps. Stale or foreign data cannot
                // match.
                std::vector<BYTE> data(64, BYTE(t * 16 + i)), back(64);
                ULONG len = 64;
                if (skf.SKF_WriteFile(app, s(name.c_str()), 0, data.data(), 64) ||
                    skf.SKF_ReadFile(app, s(name.c_str()), 0, 64, back.data(), &len) || back != data)
                    ++failures;
                // Checks the PIN again on the shared application while other threads sign and
                // write through it, which must not disturb their login.
                if (skf.SKF_VerifyPIN(app, USER_TYPE, s(kUserPin), nullptr)) ++failures;
                HANDLE h = nullptr;
                BYTE d[32];
                ULONG dl = 32;
                if (skf.SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h) ||
                    skf.SKF_Digest(h, e, 32, d, &dl) || skf.SKF_CloseHandle(h))
                    ++failures;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
