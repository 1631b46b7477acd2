/*
 * Turns the outcome of a daemon call into a console line and a return code, testing the transport
 * status first because ret carries no answer when the call failed.
 */
#include "CallResult.h"

#include <cstdio>
#include <iostream>

namespace ClientCommand {

void printReturnValue(uint32_t ret) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(ret));
    std::cout << "返回值: 0x" << hex << std::endl;
}

int checkCall(const grpc::Status &status, uint32_t ret) {
    if (!status.ok()) {
        std::cout << "error: " << static_cast<int>(status.error_code()) << " : "
                  << status.error_message() << std::endl;
        return static_cast<int>(status.error_code());
    }
    if (ret != 0) {
        printReturnValue(ret);
        // Values from 0x80000000 up come back negative.
        return static_cast<int>(ret);
    }
    return 0;
}

}  // namespace ClientCommand
