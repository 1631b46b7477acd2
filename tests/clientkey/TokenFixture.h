// A token root of its own per test, keys made with the token tool, and helpers
// to run command-line tools and capture what the code under test prints.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "skf/skf.h"

namespace clienttest {

// Gives each test a private token directory and ways to act on it from outside the class under
// test. SetUp creates the directory and publishes it in SKF_TOKEN_ROOT, and tool() passes the same
// path as --root. A test calls createKey before anything that needs a key, and TearDown deletes
// the directory with all it holds.
inline const char *kSerial = "CLIENTKEY0000001";
inline const char *kDefaultAuth = "1234567812345678";

// Only casts away const and copies nothing, so the result is valid no longer than the string. A
// temporary made from kSerial lasts until the end of the call it is passed to.
inline LPSTR text(const std::string &s) { return reinterpret_cast<LPSTR>(const_cast<char *>(s.c_str())); }

inline std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Runs a shell command; answers its exit status, the standard output in `out`.
inline int run(const std::string &command, std::string *out = nullptr) {
    // The redirections come last, so a command may carry its own "< file" for input.
    std::string full = command + (out ? " 2>/dev/null" : " >/dev/null 2>&1");
    FILE *pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (out) out->append(buffer, n);
    }
    int status = pclose(pipe);
    // A command ended by a signal has no exit status and gives -1, as does a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string openssl() {
    const char *path = std::getenv("OPENSSL_BIN");
    return path ? path : "openssl";
}

class TokenRootTest : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/qelm-clientkey-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        setenv("SKF_TOKEN_ROOT", root.c_str(), 1);
        ASSERT_NE(std::getenv("SKF_TOKEN_CLI"), nullptr) << "the token tool is not given";
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string path(const std::string &name) const { return root + "/" + name; }

    int tool(const std::string &args, std::string *out = nullptr) const {
        return run(std::string(std::getenv("SKF_TOKEN_CLI")) + " --root " + root + " " + args, out);
    }

    void createKey(const std::string &options = "") {
        ASSERT_EQ(tool(std::string("create ") + kSerial + " " + options), 0);
    }

    // Names of the applications on the key, as the key library lists them.
    std::vector<std::string> applications() {
        std::vector<std::string> names;
        DEVHANDLE dev = nullptr;
        if (SKF_ConnectDev(text(kSerial), &dev) != SAR_OK) return names;
        char list[4096] = {0};
        ULONG size = sizeof list;
        if (SKF_EnumApplication(dev, reinterpret_cast<LPSTR>(list), &size) == SAR_OK) {
            // The names lie one after another, each ended by a zero byte, with an empty name
            // closing the list: "A\0BC\0\0" gives "A", a step of 2, then "BC", a step of 3, then
            // the end.
            for (const char *at = list; *at != '\0' && at < list + size; at += strlen(at) + 1) {
                names.emplace_back(at);
            }
        }
        SKF_DisConnectDev(dev);
        return names;
    }
};

}  // namespace clienttest
