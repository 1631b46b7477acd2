// Stands in for the daemon's logger when the primitives are built without the
// daemon core: one "[CATEGORY]: ..." line per record on standard output.
#include <cstdarg>
#include <cstdio>

#include "Logger/Logger.h"

const char *logCategoryName(LogCategory category) {
    static const char *const names[] = {"INIT", "TEST",    "CRYPTO", "DEVICE", "HARDWARE", "STATE",
                                        "INFO", "SESSION", "PIN",    "TLCP",   "CERT",     "AUTH"};
    return names[static_cast<int>(category)];
}

int writeLog(LogCategory category, const char *format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("[%s]:%s\n", logCategoryName(category), text);
    std::fflush(stdout);
    return 0;
}
