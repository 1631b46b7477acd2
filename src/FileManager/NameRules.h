// Which names may become part of a file name in the key application or the key
// of an account record. Names reach the daemon from clients; a name with a
// separator, a line end or a zero byte in it would change what it addresses
// (a zero byte cuts the name the key sees, ':' and '\n' split an account
// record), so such names are refused before anything is read or written.
#pragma once

#include <cstddef>
#include <string>

// The longest file name the daemon hands to the key library.
constexpr size_t MAX_MODULE_FILE_NAME = 64;
// The longest account name (client-key serial numbers have 16 characters).
constexpr size_t MAX_ACCOUNT_NAME = 64;

// True for the portable file-name characters: letters, digits, '.', '_' and '-'.
bool isPortableNameChar(char c);
// 1 to MAX_MODULE_FILE_NAME portable characters.
bool isValidModuleFileName(const std::string &name);
// 1 to MAX_ACCOUNT_NAME portable characters.
bool isValidAccountName(const std::string &name);
