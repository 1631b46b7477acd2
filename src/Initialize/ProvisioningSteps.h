// The steps of an initialisation, in the order baseDevInit runs them. Each
// step answers a ResultCode and leaves the handles it made in deviceHandles.
// Only Provisioning.cpp and the tests call them.
#pragma once

#include <string>

#include "util/ResultCode.h"

// The whole initialisation of a blank, authenticated key, with rollback.
ResultCode baseDevInit(const std::string &adminName, const std::string &newPassword);

ResultCode createApplication(const std::string &name, const std::string &adminPin,
                             const std::string &userPin);
ResultCode importRootCerts();
ResultCode createContainer();
ResultCode genSignKeyPair();
ResultCode genEncryptKeyPair();

// The installed files copied into the application: (name in the key, path
// below CERT_DIR), in copying order.
struct InstalledFileCopy {
    const char *keyFile;
    const char *installedPath;
};
extern const InstalledFileCopy INSTALLED_FILE_COPIES[7];
