// The file operations of ModuleFile.h without the file-name rule, for names
// the daemon makes itself (backups of rewritten files). Only FileManager uses
// them; every name from elsewhere goes through ModuleFile.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skf/skf.h"
#include "util/ResultCode.h"

namespace moduleFileRaw {

ResultCode writeModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                           uint32_t readRights, uint32_t writeRights, HAPPLICATION application);
ResultCode moduleFileExists(const std::string &name, int &exists, HAPPLICATION application);
ResultCode deleteModuleFile(const std::string &name, HAPPLICATION application);
ResultCode readModuleFile(const std::string &name, std::vector<uint8_t> &content,
                          HAPPLICATION application);

}  // namespace moduleFileRaw
