// Files in the module's key application: every account record, PIN archive,
// certificate, list and TLCP key the daemon keeps in its key is one of them.
// These operations move bytes; the formats belong to their writers.
//
// Every operation takes the application handle (deviceHandles.hApp) and
// answers ERR_NO_APPLICATION for a null one before any key call. Names go to
// the key as they are, and the key answers for them: which names outside
// callers may use is decided where their input enters. Only a name holding a
// zero byte is refused here (ERR_BAD_PARAM), as the key would see it cut
// there and act on another file. Access rights are enforced by the key: the
// caller holds the login the rights require.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skf/skf.h"
#include "util/ResultCode.h"

// Rights values the daemon gives its files.
constexpr uint32_t RIGHTS_ADMIN = SECURE_ADM_ACCOUNT;      // 0x01
constexpr uint32_t RIGHTS_USER = SECURE_USER_ACCOUNT;      // 0x10
constexpr uint32_t RIGHTS_ANYONE = SECURE_ANYONE_ACCOUNT;  // 0xFF

// The largest file the daemon reads from its key. A size beyond it can only
// come from a damaged key and is refused instead of allocated.
constexpr uint32_t MAX_MODULE_FILE_SIZE = 16u << 20;

// Creates the file with the content's size and writes the content. A file of
// that name must not exist (replace files with replaceModuleFile). Empty
// content creates a file of size 0 and writes nothing.
ResultCode writeModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                           uint32_t readRights, uint32_t writeRights, HAPPLICATION application);
// exists = 1 when the file is there; a missing file is no error (0, exists 0).
ResultCode moduleFileExists(const std::string &name, int &exists, HAPPLICATION application);
// The access rights the file was created with.
ResultCode moduleFileRights(const std::string &name, uint32_t &readRights, uint32_t &writeRights,
                            HAPPLICATION application);
ResultCode deleteModuleFile(const std::string &name, HAPPLICATION application);
// The whole file, all FileSize bytes of it (bytes never written read as zero).
// content is left as it was on failure.
ResultCode readModuleFile(const std::string &name, std::vector<uint8_t> &content,
                          HAPPLICATION application);

// Overwrites bytes of an existing file in place, from offset on; the file
// keeps its size. Records that the file was saved, as writeModuleFile does.
ResultCode overwriteModuleFile(const std::string &name, uint32_t offset,
                               const std::vector<uint8_t> &bytes, HAPPLICATION application);

// For the copies and marks that FileManager keeps beside a file while it
// changes: writeModuleFile without the record that a file was saved, and a
// bare create of a file of size bytes whose content is never written.
ResultCode writeModuleFileCopy(const std::string &name, const std::vector<uint8_t> &content,
                               uint32_t readRights, uint32_t writeRights, HAPPLICATION application);
// deleteModuleFile without the record that a file was deleted (failures are logged).
ResultCode deleteModuleFileCopy(const std::string &name, HAPPLICATION application);
ResultCode createModuleFile(const std::string &name, uint32_t size, uint32_t readRights,
                            uint32_t writeRights, HAPPLICATION application);

// The content of a local file, byte for byte: the installed signature is
// binary and may well end in 0x0A, and PEM text reads the same either way.
// 0x0A000001 when the file cannot be opened or is empty.
ResultCode readLocalFile(const std::string &path, std::string &content);
