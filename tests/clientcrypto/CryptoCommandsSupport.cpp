/*
 * Prepares a logged-in console for the crypto command tests and gives them independent means of
 * checking results. Input files and PEM keys are written to paths from outputPath, and the openssl
 * command line can then work on the same files. The daemon's signing pair comes from running the
 * token tool and picking the key out of its JSON. Helpers that cannot produce a key throw, while
 * openssl reports failure through its return value.
 */
#include "CryptoCommandsSupport.h"

#include <openssl/pem.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include "TokenFixture.h"

namespace clientcrypto {

// GoogleTest calls this for each suite using the fixture, so the static flag limits the shared
// set-up to one success. After a fatal failure the flag stays false and the next suite tries
// again.
void CryptoCommandsTest::SetUpTestSuite() {
    static bool prepared = false;
    if (prepared) return;
    ConsoleTest::SetUpTestSuite();
    prepared = !::testing::Test::HasFatalFailure();
}

void CryptoCommandsTest::SetUp() {
    ConsoleTest::SetUp();
    // A failed ASSERT only returns from the function it is in; this wrapper makes SetUp stop too.
    ASSERT_NO_FATAL_FAILURE(openAndLogin());
}

std::string CryptoCommandsTest::inputFile(const std::string &name, const Bytes &content) const {
    const std::string path = outputPath(name);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(content.data()),
               static_cast<std::streamsize>(content.size()));
    return path;
}

// A file that cannot be opened yields empty Bytes, the same as an empty file; use exists to tell
// them apart.
Bytes CryptoCommandsTest::readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool CryptoCommandsTest::exists(const std::string &path) {
    std::ifstream file(path);
    return file.good();
}

// The shell splits the arguments, so callers must quote paths that need it. A command that did not
// exit normally gives -1.
int CryptoCommandsTest::openssl(const std::string &arguments) {
    const char *tool = std::getenv("OPENSSL_CLI");
    const std::string command = std::string("'") + (tool != nullptr ? tool : "openssl") + "' " +
                                arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string CryptoCommandsTest::privateKeyPem(const std::string &name, EVP_PKEY *key) const {
    const std::string path = outputPath(name);
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    // The null cipher and passphrase arguments leave the key unencrypted, so openssl can read it
    // without a prompt.
    const int ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    if (ok != 1) throw std::runtime_error("PEM_write_PrivateKey failed");
    return path;
}

Pkey daemonSigningPair() {
    const char *tool = std::getenv("SKF_TOKEN_TOOL");
    if (tool == nullptr) throw std::runtime_error("SKF_TOKEN_TOOL is not set");
    const TokenKey &key = tokenKey();
    const std::string command = std::string("'") + tool + "' --root '" + key.root + "' show " +
                                key.serial + " --json --secrets";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run the token tool");
    std::string json;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) json.append(chunk, n);
    pclose(pipe);
    // Matches compact JSON only: no spaces, and sign directly after the name, with x, y and d in
    // that order.
    const std::regex signKey(
        "\"name\":\"UserCntr\",\"sign\":\\{\"x\":\"([0-9A-Fa-f]+)\",\"y\":\"([0-9A-Fa-f]+)\","
        "\"d\":\"([0-9A-Fa-f]+)\"");
    std::smatch match;
    if (!std::regex_search(json, match, signKey)) {
        throw std::runtime_error("signing key not found in: " + json);
    }
    return clientcollector::sm2KeyPair(fromHex(match[1]), fromHex(match[2]), fromHex(match[3]));
}

std::string hexOf(const Bytes &bytes) { return toHex(bytes); }

}  // namespace clientcrypto
