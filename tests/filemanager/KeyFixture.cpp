#include "KeyFixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "KeyManager/DeviceHandles.h"
#include "RoleManager/PinArchive.h"
#include "main/DaemonOptions.h"

namespace {

const char *DEVICE_AUTH_KEY = "1234567812345678";

void require(ULONG rv, const char *what) {
    if (rv != SAR_OK) {
        char message[128];
        std::snprintf(message, sizeof message, "%s failed, rv=0x%08x", what, rv);
        throw std::runtime_error(message);
    }
}

LPSTR text(const char *value) { return reinterpret_cast<LPSTR>(const_cast<char *>(value)); }

void authenticateDevice(DEVHANDLE device) {
    BYTE challenge[16] = {};
    require(SKF_GenRandom(device, challenge, sizeof challenge), "SKF_GenRandom");
    HANDLE key = nullptr;
    require(SKF_SetSymmKey(device, reinterpret_cast<BYTE *>(const_cast<char *>(DEVICE_AUTH_KEY)),
                           SGD_SM1_ECB, &key),
            "SKF_SetSymmKey");
    BLOCKCIPHERPARAM param{};
    param.PaddingType = 1;
    BYTE answer[32] = {};
    ULONG answerLength = sizeof answer;
    ULONG rv = SKF_EncryptInit(key, param);
    if (rv == SAR_OK) rv = SKF_Encrypt(key, challenge, sizeof challenge, answer, &answerLength);
    SKF_CloseHandle(key);
    require(rv, "SKF_Encrypt");
    require(SKF_DevAuth(device, answer, 16), "SKF_DevAuth");
}

ModuleKey makeKey() {
    ModuleKey key;
    // The key saves its state with fsync at every change; in memory the
    // crash tests' thousands of changes wait for no disk.
    std::string pattern =
        std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/accounts-key-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    key.root = pattern;
    setenv("SKF_TOKEN_ROOT", key.root.c_str(), 1);
    if (tokenTool("create " + key.serial) != 0) throw std::runtime_error("skf-token create failed");
    require(SKF_ConnectDev(text(key.serial.c_str()), &key.device), "SKF_ConnectDev");
    authenticateDevice(key.device);
    require(SKF_CreateApplication(key.device, text("QELMWorkspace"), text(TEST_ADMIN_PIN), 5,
                                  text(TEST_USER_PIN), 5, SECURE_ADM_ACCOUNT, &key.application),
            "SKF_CreateApplication");
    require(SKF_VerifyPIN(key.application, ADMIN_TYPE, text(TEST_ADMIN_PIN), nullptr),
            "SKF_VerifyPIN admin");
    require(recordPinCode(ROLE_ADMIN, TEST_ADMIN_PIN, key.application), "recordPinCode admin");
    require(recordPinCode(ROLE_USER, TEST_USER_PIN, key.application), "recordPinCode user");
    require(SKF_ClearSecureState(key.application), "SKF_ClearSecureState");
    deviceHandles.hDev = key.device;
    deviceHandles.hApp = key.application;
    adminAccountName = TEST_ADMIN_ACCOUNT;
    return key;
}

struct KeyHolder {
    ModuleKey key = makeKey();
    ~KeyHolder() {
        std::error_code ignored;
        std::filesystem::remove_all(key.root, ignored);
    }
};

}  // namespace

ModuleKey &moduleKey() {
    static KeyHolder holder;
    return holder.key;
}

int tokenTool(const std::string &arguments) {
    const char *tool = std::getenv("SKF_TOKEN_TOOL");
    if (tool == nullptr) return -1;
    std::string command = std::string("'") + tool + "' " + arguments + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ULONG rawVerify(ULONG role, const char *pin) {
    return SKF_VerifyPIN(moduleKey().application, role, text(pin), nullptr);
}

ULONG rawRead(const std::string &name, std::vector<uint8_t> &content) {
    FILEATTRIBUTE info{};
    LPSTR fileName = text(name.c_str());
    ULONG rv = SKF_GetFileInfo(moduleKey().application, fileName, &info);
    if (rv != SAR_OK) return rv;
    content.assign(info.FileSize, 0);
    ULONG length = info.FileSize;
    if (info.FileSize == 0) return SAR_OK;
    return SKF_ReadFile(moduleKey().application, fileName, 0, info.FileSize, content.data(),
                        &length);
}

std::vector<std::string> fileNames() {
    std::vector<std::string> names;
    ULONG size = 0;
    if (SKF_EnumFiles(moduleKey().application, nullptr, &size) != SAR_OK || size == 0) return names;
    std::vector<char> list(size + 1, '\0');
    if (SKF_EnumFiles(moduleKey().application, reinterpret_cast<LPSTR>(list.data()), &size) != SAR_OK) {
        return names;
    }
    for (size_t start = 0; start < size && list[start] != '\0';) {
        std::string name(&list[start]);
        start += name.size() + 1;
        names.push_back(name);
    }
    return names;
}

StdoutCapture::StdoutCapture() { testing::internal::CaptureStdout(); }

StdoutCapture::~StdoutCapture() {
    if (open_) testing::internal::GetCapturedStdout();
}

const std::string &StdoutCapture::text() {
    if (open_) {
        std::fflush(stdout);
        text_ = testing::internal::GetCapturedStdout();
        open_ = false;
    }
    return text_;
}
