/*
 * Creates simulated keys in temporary folders and gives tests the means to inspect and fill them.
 * Two routes lead to the same key: SKF calls on open handles, and the command-line tool run
 * through the shell, which finds the key by SKF_TOKEN_ROOT in the inherited environment. Set-up
 * failures throw through requireSkf, while the query and padding helpers report failure by their
 * return value. The file also captures standard output so that tests can search the log lines.
 */
#include "SimulatedKey.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace {

// The device authentication key a blank simulated key is made with.
constexpr const char *DEVICE_AUTH_KEY = "1234567812345678";

// Proves knowledge of the device key by encrypting the device's own random challenge.
// SKF_CreateApplication comes after this in the set-up.
void authenticateDevice(DEVHANDLE device) {
    BYTE challenge[16] = {};
    requireSkf(SKF_GenRandom(device, challenge, sizeof challenge), "SKF_GenRandom");
    HANDLE key = nullptr;
    requireSkf(SKF_SetSymmKey(device, reinterpret_cast<BYTE *>(const_cast<char *>(DEVICE_AUTH_KEY)),
                              SGD_SM1_ECB, &key),
               "SKF_SetSymmKey");
    BLOCKCIPHERPARAM param{};
    param.PaddingType = 1;
    BYTE answer[32] = {};
    ULONG answerLength = sizeof answer;
    ULONG rv = SKF_EncryptInit(key, param);
    if (rv == SAR_OK) rv = SKF_Encrypt(key, challenge, sizeof challenge, answer, &answerLength);
    // Closed before the result is checked, so that a throw does not leave the key handle open.
    SKF_CloseHandle(key);
    requireSkf(rv, "SKF_Encrypt");
    // The buffer has room for a padding block, but only the first block, the encrypted challenge,
    // is the answer.
    requireSkf(SKF_DevAuth(device, answer, 16), "SKF_DevAuth");
}

}  // namespace

void requireSkf(ULONG rv, const char *what) {
    if (rv != SAR_OK) {
        char message[128];
        std::snprintf(message, sizeof message, "%s failed, rv=0x%08x", what, rv);
        throw std::runtime_error(message);
    }
}

// Within single quotes the shell treats only the quote itself as special, so each one closes the
// text, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string &value) {
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

LPSTR skfText(const char *value) { return reinterpret_cast<LPSTR>(const_cast<char *>(value)); }

// The arguments go to the shell as they are, so callers quote their values and may add a
// redirection. The result is the tool's exit code, or -1 when SKF_TOKEN_TOOL is unset or the tool
// did not exit normally.
int tokenTool(const std::string &arguments) {
    const char *tool = std::getenv("SKF_TOKEN_TOOL");
    if (tool == nullptr) return -1;
    std::string command = shellQuote(tool) + " " + arguments + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SimulatedKey makeKeyWithApplication(const char *folderPrefix, const std::string &serial,
                                    const char *adminPin, const char *userPin) {
    SimulatedKey key;
    key.serial = serial;
    // The key saves its state with fsync at every change; in memory the
    // crash tests' thousands of changes wait for no disk.
    const char *folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
    std::string pattern = std::string(folder) + folderPrefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    key.root = pattern;
    // Must precede both the tool and SKF_ConnectDev, which look for the key under this folder. The
    // variable is process-wide, so a later key redirects it.
    setenv("SKF_TOKEN_ROOT", key.root.c_str(), 1);
    if (tokenTool("create " + key.serial) != 0) throw std::runtime_error("skf-token create failed");

    requireSkf(SKF_ConnectDev(skfText(key.serial.c_str()), &key.device), "SKF_ConnectDev");
    authenticateDevice(key.device);
    requireSkf(SKF_CreateApplication(key.device, skfText("QELMWorkspace"), skfText(adminPin), 5,
                                     skfText(userPin), 5, SECURE_ADM_ACCOUNT, &key.application),
               "SKF_CreateApplication");
    // The caller receives the application with the administrator already verified.
    requireSkf(SKF_VerifyPIN(key.application, ADMIN_TYPE, skfText(adminPin), nullptr),
               "SKF_VerifyPIN admin");
    return key;
}

void removeKeyFolder(const std::string &root) {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// The size is asked first and the buffer made to fit. If the size query fails, content is
// untouched; if the read fails, it may hold zeros, so check the result before using it.
ULONG readKeyFile(HAPPLICATION application, const std::string &name, std::vector<uint8_t> &content) {
    FILEATTRIBUTE info{};
    LPSTR fileName = skfText(name.c_str());
    ULONG rv = SKF_GetFileInfo(application, fileName, &info);
    if (rv != SAR_OK) return rv;
    content.assign(info.FileSize, 0);
    ULONG length = info.FileSize;
    if (info.FileSize == 0) return SAR_OK;
    return SKF_ReadFile(application, fileName, 0, info.FileSize, content.data(), &length);
}

std::vector<std::string> keyFileNames(HAPPLICATION application) {
    std::vector<std::string> names;
    ULONG size = 0;
    // The first call, without a buffer, only asks for the size.
    if (SKF_EnumFiles(application, nullptr, &size) != SAR_OK || size == 0) return names;
    // Two spare zeros: the list ends in an empty name even when the key leaves it out.
    std::vector<char> list(size + 2, '\0');
    if (SKF_EnumFiles(application, reinterpret_cast<LPSTR>(list.data()), &size) != SAR_OK) {
        return names;
    }
    // Names are separated by single zeros: for "a", "bc" and the closing empty name, start goes 0,
    // 2, 5 and stops there.
    for (size_t start = 0; start < size && list[start] != '\0';) {
        names.emplace_back(&list[start]);
        start += names.back().size() + 1;
    }
    return names;
}

uint32_t freeRoom(DEVHANDLE device) {
    DEVINFO info{};
    // A failed query reads as 0, the same as a full key.
    return SKF_GetDevInfo(device, &info) == SAR_OK ? info.FreeSpace : 0;
}

namespace {

std::string paddingFile(const std::string &serial) {
    return shellQuote(serial) + " QELMWorkspace key-padding";
}

}  // namespace

bool dropRoomPadding(const std::string &serial) {
    return tokenTool("file rm " + paddingFile(serial)) == 0;
}

// Fills the key with one padding file until exactly freeBytes remain. With 5000 bytes free and
// 1000 wanted, the file gets 4000. The old padding goes first so that room counts the space it
// held.
bool leaveFreeRoom(DEVHANDLE device, const std::string &serial, uint32_t freeBytes) {
    const std::string target = paddingFile(serial);
    if (!dropRoomPadding(serial)) return false;
    const uint32_t room = freeRoom(device);
    if (room < freeBytes) return false;
    char path[] = "/tmp/qelm-padding-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    // ftruncate gives the file its length in zeros without writing them.
    const bool sized = ftruncate(fd, static_cast<off_t>(room - freeBytes)) == 0;
    close(fd);
    const bool put = sized && tokenTool("file put " + target + " --read 255 --write 1 < " +
                                        shellQuote(path)) == 0;
    unlink(path);
    // The room is measured again, so space the key uses beyond the file's content makes this
    // false.
    return put && freeRoom(device) == freeBytes;
}

StdoutCapture::StdoutCapture() { testing::internal::CaptureStdout(); }

// Ends a capture whose text was never asked for, so that later output is not swallowed and another
// capture can start.
StdoutCapture::~StdoutCapture() {
    if (open_) testing::internal::GetCapturedStdout();
}

const std::string &StdoutCapture::text() {
    // The first call ends the capture and keeps the text; later calls return the same text,
    // without anything printed since.
    if (open_) {
        std::fflush(stdout);
        text_ = testing::internal::GetCapturedStdout();
        open_ = false;
    }
    return text_;
}

// Both parts must stand on the same line; a category on one line and the message on the next do
// not match.
bool StdoutCapture::has(const std::string &category, const std::string &message) {
    const std::string &all = text();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        // The last line may lack a newline and is still searched.
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(start, end - start);
        if (line.find("[" + category + "]") != std::string::npos &&
            line.find(message) != std::string::npos) {
            return true;
        }
        start = end + 1;
    }
    return false;
}
