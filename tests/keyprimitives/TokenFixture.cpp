#include "TokenFixture.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "KeyManager/DeviceHandles.h"

namespace {

const char *ADMIN_PIN = "AdminPin00000001";
const char *USER_PIN = "UserPin000000001";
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

// The envelope that carries an encryption pair into a container: the scalar
// SM4-ECB encrypted under K (no padding, right-aligned), K SM2-encrypted to
// the container's signing key.
void importEncryptionPair(TokenKey &key) {
    Bytes wrappingKey = randomBytes(16);
    ECCPRIVATEKEYBLOB priv = privateBlobOf(key.encKey.get());
    Bytes scalar(priv.PrivateKey + 32, priv.PrivateKey + 64);
    Bytes encryptedScalar = sm4Reference(false, true, false, wrappingKey, {}, scalar);
    Pkey signKey = publicKeyFromBlob(key.signKey);
    Bytes wrapped = cipherImageFromDer(opensslEncrypt(signKey.get(), wrappingKey));

    Bytes area(1024, 0);
    auto *envelope = reinterpret_cast<ENVELOPEDKEYBLOB *>(area.data());
    envelope->Version = 1;
    envelope->ulSymmAlgID = SGD_SM1_ECB;
    envelope->ulBits = 256;
    std::memcpy(envelope->cbEncryptedPriKey + 32, encryptedScalar.data(), 32);
    envelope->PubKey = publicBlobOf(key.encKey.get());
    std::memcpy(&envelope->ECCCipherBlob, wrapped.data(), wrapped.size());
    require(SKF_ImportECCKeyPair(key.container, envelope), "SKF_ImportECCKeyPair");
}

TokenKey makeKey() {
    TokenKey key;
    char pattern[] = "/tmp/keyprimitives-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    key.root = pattern;
    setenv("SKF_TOKEN_ROOT", key.root.c_str(), 1);
    if (tokenTool("create " + key.serial) != 0) throw std::runtime_error("skf-token create failed");

    require(SKF_ConnectDev(text(key.serial.c_str()), &key.device), "SKF_ConnectDev");
    authenticateDevice(key.device);
    require(SKF_CreateApplication(key.device, text("QELMWorkspace"), text(ADMIN_PIN), 5,
                                  text(USER_PIN), 5, SECURE_ADM_ACCOUNT, &key.application),
            "SKF_CreateApplication");
    require(SKF_VerifyPIN(key.application, ADMIN_TYPE, text(ADMIN_PIN), nullptr),
            "SKF_VerifyPIN admin");
    require(SKF_VerifyPIN(key.application, USER_TYPE, text(USER_PIN), nullptr),
            "SKF_VerifyPIN user");
    require(SKF_CreateContainer(key.application, text("UserCntr"), &key.container),
            "SKF_CreateContainer");
    require(SKF_GenECCKeyPair(key.container, SGD_SM2_1, &key.signKey), "SKF_GenECCKeyPair");
    key.encKey = generateSm2Key();
    importEncryptionPair(key);

    deviceHandles.hDev = key.device;
    deviceHandles.hApp = key.application;
    deviceHandles.hUserCntr = key.container;
    return key;
}

// Removes the token folder when the test process ends.
struct KeyHolder {
    TokenKey key = makeKey();
    ~KeyHolder() {
        std::error_code ignored;
        std::filesystem::remove_all(key.root, ignored);
    }
};

}  // namespace

TokenKey &tokenKey() {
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

HandlesRestorer::HandlesRestorer()
    : device_(deviceHandles.hDev),
      application_(deviceHandles.hApp),
      adminContainer_(deviceHandles.hAdminCntr),
      userContainer_(deviceHandles.hUserCntr) {}

HandlesRestorer::~HandlesRestorer() {
    deviceHandles.hDev = device_;
    deviceHandles.hApp = application_;
    deviceHandles.hAdminCntr = adminContainer_;
    deviceHandles.hUserCntr = userContainer_;
}

LogCapture::LogCapture() { testing::internal::CaptureStdout(); }

LogCapture::~LogCapture() {
    if (open_) testing::internal::GetCapturedStdout();
}

const std::string &LogCapture::text() {
    if (open_) {
        std::fflush(stdout);
        text_ = testing::internal::GetCapturedStdout();
        open_ = false;
    }
    return text_;
}

bool LogCapture::has(const std::string &category, const std::string &message) {
    const std::string &all = text();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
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
