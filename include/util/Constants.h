// Names and limits shared by the daemon's source files. The names inside the
// key application are passed to the key library byte for byte (case matters).
// Installed paths are compiled-in defaults that one environment variable each
// overrides, so that several daemons and tests can run side by side.
#pragma once

#include <string>

// Installed paths (read once, before main; see Constants.cpp for the variables).
extern const std::string DAEMON_PATH;     // QELM_DAEMON_PATH, "/usr/sbin/qelm-daemon"
extern const std::string LOCK_FILE_PATH;  // QELM_LOCK_FILE, "/var/run/qelm-daemon.lock"
extern const std::string AUDIT_LOG_PATH;  // QELM_AUDIT_LOG, "/var/log/audit/audit.log"
extern const std::string CERT_DIR;        // QELM_CERT_DIR, "/usr/share/corvane-key-module"

// The value of the environment variable when it is set and not empty, else the default.
std::string pathSetting(const char *variable, const char *defaultValue);

constexpr const char *DAEMON_NAME = "qelm-daemon";

// Product identity: version banner, start-up record and GetInfo.
constexpr const char *PRODUCT_NAME = "科瓦恩服务器操作系统密码模块";
constexpr const char *PRODUCT_MODEL = "CorvaneOS-Server-V6";
constexpr const char *PRODUCT_VERSION = "V6";
constexpr const char *PRODUCT_REVISION = "1.0";

// The module's objects inside its USB key.
constexpr const char *APPLICATION_NAME = "QELMWorkspace";
constexpr const char *USER_CONTAINER = "UserCntr";
constexpr const char *PIN_CHARSET = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char *ADMIN_SHADOW_FILE = "QelmShadowAdmin";
constexpr const char *USER_SHADOW_FILE = "QelmShadowUser";
constexpr const char *ADMIN_PIN_ARCHIVE = "AdminPINCodeArchive";
constexpr const char *USER_PIN_ARCHIVE = "UserPINCodeArchive";
constexpr const char *ROOT_CERT_FILE = "root.pem";
constexpr const char *VENDOR_ROOT_CERT_FILE = "corvane-root.pem";
constexpr const char *TRUSTED_CA_FILE = "trusted_ca.pem";
constexpr const char *DEVICE_ROOT_FILE = "device_root.pem";
constexpr const char *CIVIL_ROOT_FILE = "civil_root.pem";
constexpr const char *DEVICE_CERT_FILE = "corvane-device.pem";
constexpr const char *SIGNATURE_DATA_FILE = "signature_data.txt";

// Certificate store files: FILE_PREFIX followed by a second name.
constexpr const char *FILE_PREFIX = "C-";
constexpr const char *CA_FILE_PREFIX = "C-CA-";
constexpr const char *CRL_FILE_PREFIX = "C-CRL-";
constexpr const char *WHITE_LIST_FILE = "C-whiteList";
constexpr const char *TRUSTED_LIST_FILE = "C-trustedList";

// Account passwords. Inside the bracket ")-_" is a range, so ':' and '\' match too;
// stored accounts were checked with exactly this rule, so it stays as it is.
constexpr const char *PASSWORD_PATTERN = R"(^[0-9a-zA-Z!@#$%^&*()-_=+\[\]|;'",./?<>~{}]*$)";

// RPC listening address.
constexpr const char *DEFAULT_HOST = "localhost";
constexpr int DEFAULT_PORT = 5555;  // the RPC port when -p gives none (or 0)

// Module defaults and limits.
constexpr int DEFAULT_SELF_TEST_INTERVAL = 3600;  // seconds between passed self-tests
constexpr unsigned SELF_TEST_RETRY_PAUSE = 10;    // seconds after a failed or skipped run
constexpr int SELF_TEST_MAX_FAILURES = 3;         // failures in a row before a long pause
constexpr unsigned DEVICE_EVENT_RETRY_PAUSE = 600;  // seconds after a failed event wait
constexpr unsigned DEVICE_SETTLE_PAUSE = 1;       // seconds after connecting the key
constexpr int SESSION_DEFAULT_TIMEOUT = 300;      // seconds of client-session idleness
constexpr int SESSION_SALT_LENGTH = 16;
constexpr int SESSION_MAX_COUNT = 1;
constexpr int INIT_PASSWORD_RETRIES = 5;
constexpr size_t DEVICE_AUTH_KEY_LENGTH = 16;
constexpr size_t DEVICE_NAME_BUFFER = 256;
constexpr size_t LOG_RECORD_BUFFER = 4096;  // a record holds at most 4095 bytes
