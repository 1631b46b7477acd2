#include "LoginFixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Initialize/ApplicationObjects.h"
#include "KeyManager/DeviceHandles.h"
#include "RoleManager/AdminLock.h"
#include "RoleManager/AdminStatus.h"
#include "Session/SessionManager.h"
#include "main/DaemonOptions.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "server/RpcServer.h"
#include "util/Constants.h"

namespace {

// The initialisation password of a blank module in these tests.
const char *const INIT_PASSWORD = "Init#Pass0rdX9!k";

std::unique_ptr<RpcServer> &server() {
    static std::unique_ptr<RpcServer> instance;
    return instance;
}

}  // namespace

std::string auditTrailText() {
    std::ifstream in(std::getenv("QELM_AUDIT_LOG"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void DaemonFixture::SetUp() {
    char pattern[] = "/tmp/qelm-login-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("SKF_TOKEN_ROOT", root_.c_str(), 1);
    serial_ = "DAEMONKEY0000001";
    tokenTool("create " + serial_);

    DEVHANDLE device = nullptr;
    ASSERT_EQ(SKF_ConnectDev(reinterpret_cast<LPSTR>(const_cast<char *>(serial_.c_str())), &device),
              SAR_OK);
    deviceHandles.clearAll();
    deviceHandles.hDev = device;

    if (managerInstance == nullptr) managerInstance = Manager::create();
    managerInstance->sessionManager->removeAllSessions();
    // What an earlier test of the program changed, as a starting daemon has it.
    managerInstance->sessionManager->defaultTimeout = SESSION_DEFAULT_TIMEOUT;
    adminAccountName = ADMIN_NAME;
    Manager::setAdminName(ADMIN_NAME);
    Manager::setInitPassword(INIT_PASSWORD);
    Manager::setInitPasswordRetries(INIT_PASSWORD_RETRIES);
    Manager::setDeviceConnected(1);
    Manager::setState(STATE_UNINITIALIZED);
    setAdminStatus(-1);
    setCurrentUserName("");
    // A fresh daemon knows no lock of the administrator's, and has its default lock time.
    forgetAdminLock();
    unsetenv("QELM_ADMIN_LOCK_SECONDS");

    if (server() == nullptr) server() = RpcServer::start("127.0.0.1:0");
    ASSERT_NE(server(), nullptr);
    connect(server()->port());
}

void DaemonFixture::TearDown() {
    if (managerInstance != nullptr) managerInstance->sessionManager->removeAllSessions();
    DEVHANDLE device = deviceHandles.hDev.load();
    deviceHandles.clearAll();
    if (device != nullptr) SKF_DisConnectDev(device);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void DaemonFixture::tokenTool(const std::string &arguments) {
    const char *tool = std::getenv("SKF_TOKEN_TOOL");
    ASSERT_NE(tool, nullptr) << "SKF_TOKEN_TOOL is not set";
    const std::string command = std::string("'") + tool + "' --root '" + root_ + "' " + arguments +
                                " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

bool DaemonFixture::keyHasApplication() {
    return objectExists(static_cast<int>(ObjectKind::APPLICATION), APPLICATION_NAME, deviceHandles);
}

void DaemonFixture::provision(const std::string &password) {
    // Provisioning starts with the generator's factory test, which rejects a
    // sound generator's draw about once in a hundred and then tries once more
    // (so a good key fails about once in 10,000 provisionings, as its users
    // would see too). The suite provisions often enough to meet that, so a
    // rejection is given one more try here; a generator that really fails
    // fails again.
    ResultCode rv = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto [session, result] = loggedIn(ADMIN_NAME, Manager::getInitPassword(), true);
        rv = initialize(session, result.token, 0, Manager::getInitPassword(), DEVICE_AUTH_CODE,
                        password);
        if (rv != SAR_GENRANDERR) break;
    }
    ASSERT_EQ(rv, 0u);
    ASSERT_EQ(Manager::getState(), STATE_READY);
}
