#include "CertTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "FileManager/ApplicationLookup.h"
#include "KeyManager/DeviceHandles.h"
#include "RoleManager/PinArchive.h"
#include "cert/CertParse.h"
#include "cert/CertStore.h"

namespace certtest {

namespace {

constexpr const char *ADMIN_PIN = "Adm1nPinCertStor";
constexpr const char *USER_PIN = "Us3rPinCertStore";
constexpr const char *DEVICE_AUTH_KEY = "1234567812345678";

void require(ULONG rv, const char *what) {
    if (rv != SAR_OK) {
        char message[128];
        std::snprintf(message, sizeof message, "%s failed, rv=0x%08x", what, rv);
        throw std::runtime_error(message);
    }
}

LPSTR text(const char *value) { return reinterpret_cast<LPSTR>(const_cast<char *>(value)); }

std::string shellQuote(const std::string &value) {
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs the token tool; its exit status.
int tokenTool(const std::string &arguments) {
    const char *tool = std::getenv("SKF_TOKEN_TOOL");
    if (tool == nullptr) throw std::runtime_error("SKF_TOKEN_TOOL is not set");
    std::string command = shellQuote(tool) + " " + arguments;
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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

TestKey makeKey() {
    TestKey key;
    char pattern[] = "/tmp/cert-store-key-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    key.root = pattern;
    setenv("SKF_TOKEN_ROOT", key.root.c_str(), 1);
    if (tokenTool("create " + key.serial + " >/dev/null 2>&1") != 0) {
        throw std::runtime_error("skf-token create failed");
    }
    require(SKF_ConnectDev(text(key.serial.c_str()), &key.device), "SKF_ConnectDev");
    authenticateDevice(key.device);
    require(SKF_CreateApplication(key.device, text("QELMWorkspace"), text(ADMIN_PIN), 5,
                                  text(USER_PIN), 5, SECURE_ADM_ACCOUNT, &key.application),
            "SKF_CreateApplication");
    require(SKF_VerifyPIN(key.application, ADMIN_TYPE, text(ADMIN_PIN), nullptr), "SKF_VerifyPIN");
    require(recordPinCode(ROLE_ADMIN, ADMIN_PIN, key.application), "recordPinCode admin");
    require(recordPinCode(ROLE_USER, USER_PIN, key.application), "recordPinCode user");
    require(SKF_ClearSecureState(key.application), "SKF_ClearSecureState");
    deviceHandles.hDev = key.device;
    deviceHandles.hApp = key.application;
    return key;
}

struct KeyHolder {
    TestKey key = makeKey();
    ~KeyHolder() {
        std::error_code ignored;
        std::filesystem::remove_all(key.root, ignored);
    }
};

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};

}  // namespace

std::string pkiText(const std::string &name) {
    Bytes bytes = pkiBytes(name);
    return std::string(bytes.begin(), bytes.end());
}

Bytes pkiBytes(const std::string &name) {
    std::ifstream in(std::string(CERT_PKI_DIR) + "/" + name, std::ios::binary);
    if (!in) ADD_FAILURE() << "missing test PKI file " << name;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long pkiAge(const std::string &name) {
    struct stat info {};
    if (stat((std::string(CERT_PKI_DIR) + "/" + name).c_str(), &info) != 0) return 0;
    return static_cast<long>(std::time(nullptr) - info.st_mtime);
}

Bytes pemToDer(const std::string &pem) {
    Bytes der;
    EXPECT_EQ(decodeFirstPemCert(pem, 1 << 16, der), PemDecode::Ok);
    return der;
}

std::string derToPem(const Bytes &der) {
    X509Ptr cert = parseCertDer(der);
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (cert) PEM_write_bio_X509(out.get(), cert.get());
    char *data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data == nullptr ? "" : data, length > 0 ? static_cast<size_t>(length) : 0);
}

std::string withBrokenSignature(const std::string &pem) {
    Bytes der = pemToDer(pem);
    // The signature's last octet ends the encoding; the DER stays well formed.
    der.back() ^= 0x01;
    return derToPem(der);
}

std::string subjectCn(const std::string &pem) {
    X509Ptr cert = parseCertDer(pemToDer(pem));
    std::string cn;
    if (cert) commonName(X509_get_subject_name(cert.get()), cn);
    return cn;
}

void clearStore() { clearCertStore(); }

TestKey &testKey() {
    static KeyHolder holder;
    return holder.key;
}

void putFile(const std::string &name, const Bytes &content, uint32_t readRights) {
    char path[] = "/tmp/cert-store-file-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    int status = tokenTool("file put " + testKey().serial + " QELMWorkspace " + shellQuote(name) +
                           " --read " + std::to_string(readRights) + " --write 1 < " + path +
                           " >/dev/null 2>&1");
    unlink(path);
    ASSERT_EQ(status, 0) << "skf-token file put " << name;
}

void putFile(const std::string &name, const std::string &content, uint32_t readRights) {
    putFile(name, Bytes(content.begin(), content.end()), readRights);
}

void removeFile(const std::string &name) {
    ASSERT_EQ(tokenTool("file rm " + testKey().serial + " QELMWorkspace " + shellQuote(name) +
                        " >/dev/null 2>&1"),
              0)
        << "skf-token file rm " << name;
}

bool getFile(const std::string &name, Bytes &content) {
    FILEATTRIBUTE info{};
    LPSTR fileName = text(name.c_str());
    if (SKF_GetFileInfo(testKey().application, fileName, &info) != SAR_OK) return false;
    content.assign(info.FileSize, 0);
    ULONG length = info.FileSize;
    if (info.FileSize == 0) return true;
    // Read rights of the store's files are "anyone".
    return SKF_ReadFile(testKey().application, fileName, 0, info.FileSize, content.data(),
                        &length) == SAR_OK;
}

std::vector<std::string> fileNames() {
    ULONG size = 0;
    if (SKF_EnumFiles(testKey().application, nullptr, &size) != SAR_OK || size == 0) return {};
    std::vector<char> list(size + 2, '\0');
    if (SKF_EnumFiles(testKey().application, reinterpret_cast<LPSTR>(list.data()), &size) != SAR_OK) {
        return {};
    }
    return enumStrSplit(list.data(), list.size());
}

}  // namespace certtest
