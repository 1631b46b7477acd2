/*
 * Both name checks share one test on length and on explicit ASCII ranges, so the locale has no say
 * in the answer.
 */
#include "FileManager/NameRules.h"

namespace {

bool isPortableName(const std::string &name, size_t maxLength) {
    // Size counts bytes: 64 pass, 65 fail.
    if (name.empty() || name.size() > maxLength) return false;
    for (char c : name) {
        if (!isPortableNameChar(c)) return false;
    }
    return true;
}

}  // namespace

bool isPortableNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

bool isValidModuleFileName(const std::string &name) {
    return isPortableName(name, MAX_MODULE_FILE_NAME);
}

bool isValidAccountName(const std::string &name) { return isPortableName(name, MAX_ACCOUNT_NAME); }
