/*
 * The four paths are fixed once, during static initialisation, from the environment or a default;
 * changing the environment later has no effect on them.
 */
#include "util/Constants.h"

#include <cstdlib>

std::string pathSetting(const char *variable, const char *defaultValue) {
    const char *value = std::getenv(variable);
    // A variable set to an empty text counts as unset.
    return (value != nullptr && value[0] != '\0') ? std::string(value) : std::string(defaultValue);
}

const std::string DAEMON_PATH = pathSetting("QELM_DAEMON_PATH", "/usr/sbin/qelm-daemon");
const std::string LOCK_FILE_PATH = pathSetting("QELM_LOCK_FILE", "/var/run/qelm-daemon.lock");
const std::string AUDIT_LOG_PATH = pathSetting("QELM_AUDIT_LOG", "/var/log/audit/audit.log");
const std::string CERT_DIR = pathSetting("QELM_CERT_DIR", "/usr/share/corvane-key-module");
