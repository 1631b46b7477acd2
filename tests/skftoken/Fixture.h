// A token root of its own per test, the token tool to shape it, and helpers
// for the SKF steps most tests start with.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "SkfLib.h"

using ByteVec = std::vector<uint8_t>;

inline const char *kSerial = "TESTKEY000000001";
inline const char *kAdminPin = "AdminPin0001";
inline const char *kUserPin = "UserPin00001";
inline const char *kApp = "QELMWorkspace";

class TokenTest : public ::testing::Test {
protected:
    const SkfLib &skf = SkfLib::get();
    std::string root;

    void SetUp() override {
        char tmpl[] = "/tmp/skftoken-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("SKF_TOKEN_ROOT", root.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Runs the token tool on this test's root; returns its exit code.
    int cli(const std::string &args, const std::string &input = "") const {
        const char *tool = skfTokenCli();
        std::string cmd = std::string(tool) + " --root " + root + " " + args;
        if (!input.empty()) {
            std::string in = root + "/.stdin";
            FILE *f = fopen(in.c_str(), "wb");
            fwrite(input.data(), 1, input.size(), f);
            fclose(f);
            cmd += " < " + in;
        }
        int st = std::system((cmd + " >/dev/null 2>&1").c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string cliOut(const std::string &args) const {
        std::string cmd = std::string(skfTokenCli()) + " --root " + root + " " + args;
        std::string out;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            pclose(p);
        }
        return out;
    }

    DEVHANDLE connect(const char *serial = kSerial) {
        DEVHANDLE h = nullptr;
        EXPECT_EQ(skf.SKF_ConnectDev(reinterpret_cast<LPSTR>(const_cast<char *>(serial)), &h), SAR_OK);
        return h;
    }

    // Device authentication the way callers do it: a 16-byte challenge encrypted
    // under "SM1"-ECB with padding, first block sent.
    ULONG devAuth(DEVHANDLE dev, const char *key = "1234567812345678") {
        BYTE r[16], out[32];
        if (ULONG rv = skf.SKF_GenRandom(dev, r, 16)) return rv;
        HANDLE k = nullptr;
        if (ULONG rv = skf.SKF_SetSymmKey(dev, reinterpret_cast<BYTE *>(const_cast<char *>(key)),
                                          SGD_SM1_ECB, &k))
            return rv;
        BLOCKCIPHERPARAM p{};
        p.PaddingType = 1;
        ULONG len = 16;
        skf.SKF_EncryptInit(k, p);
        ULONG rv = skf.SKF_Encrypt(k, r, 16, out, &len);
        skf.SKF_CloseHandle(k);
        if (rv) return rv;
        return skf.SKF_DevAuth(dev, out, 16);
    }

    HAPPLICATION createApp(DEVHANDLE dev, const char *name = kApp, ULONG rights = SECURE_ADM_ACCOUNT) {
        HAPPLICATION app = nullptr;
        EXPECT_EQ(devAuth(dev), SAR_OK);
        EXPECT_EQ(skf.SKF_CreateApplication(dev, s(name), s(kAdminPin), 5, s(kUserPin), 5, rights, &app),
                  SAR_OK);
        return app;
    }

    ULONG login(HAPPLICATION app, ULONG type) {
        return skf.SKF_VerifyPIN(app, type, s(type == ADMIN_TYPE ? kAdminPin : kUserPin), nullptr);
    }

    // A key with one application and a container holding a signing pair.
    struct Provisioned {
        DEVHANDLE dev;
        HAPPLICATION app;
        HCONTAINER cntr;
        ECCPUBLICKEYBLOB signPub;
    };
    Provisioned provision() {
        Provisioned p{};
        EXPECT_EQ(cli(std::string("create ") + kSerial), 0);
        p.dev = connect();
        p.app = createApp(p.dev);
        EXPECT_EQ(login(p.app, ADMIN_TYPE), SAR_OK);
        EXPECT_EQ(login(p.app, USER_TYPE), SAR_OK);
        EXPECT_EQ(skf.SKF_CreateContainer(p.app, s("UserCntr"), &p.cntr), SAR_OK);
        EXPECT_EQ(skf.SKF_GenECCKeyPair(p.cntr, SGD_SM2_1, &p.signPub), SAR_OK);
        return p;
    }

    static LPSTR s(const char *c) { return reinterpret_cast<LPSTR>(const_cast<char *>(c)); }
};

// Kills and reaps a forked child if the test leaves early.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    int wait() {
        int st = 0;
        waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }
};

// Runs `fn` in a forked child and returns its exit status (fn's return value).
template <class F>
int inChild(F fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
}
