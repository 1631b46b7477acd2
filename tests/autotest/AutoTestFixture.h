// The provisioned key of these tests: the key-primitive fixture's key (user
// container with both pairs), plus what provisioning adds for the self-test:
// the PIN archives and the certificate chain and integrity signature copied
// from the build tree's certificate folder.
#pragma once

#include <string>

#include "OsslSm2.h"
#include "SelfTestRetry.h"
#include "util/ResultCode.h"
#include "TokenFixture.h"

// The key, provisioned on first use; the security state is cleared afterwards.
TokenKey &provisionedKey();

// Replaces a file of the key application (administrator login made here).
void replaceKeyFile(const std::string &name, const Bytes &content);

// A file of the build tree's certificate folder, or the file at path.
Bytes certFolderFile(const std::string &relativePath);
Bytes fileBytes(const std::string &path);
void writeFileBytes(const std::string &path, const Bytes &content);

// The certificate-folder files copied into the application.
struct InstalledFile {
    const char *keyFile;
    const char *installed;
};
extern const InstalledFile INSTALLED_FILES[4];

// Runs the token tool; fails the test when it does not exit 0.
void token(const std::string &arguments);
