// The key library takes names and PINs as non-const character pointers but
// never writes through them; these helpers keep that cast in one place.
#pragma once

#include <string>

#include "skf/skf.h"

namespace ClientCommand {

inline LPSTR skfText(const char *text) {
    return reinterpret_cast<LPSTR>(const_cast<char *>(text));
}

inline LPSTR skfText(const std::string &text) { return skfText(text.c_str()); }

}  // namespace ClientCommand
