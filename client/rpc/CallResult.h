// How the console reports the outcome of one daemon call.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <type_traits>

namespace ClientCommand {

// The host the console talks to; only the port can be chosen.
constexpr const char *kDaemonHost = "localhost";
constexpr uint16_t kDefaultDaemonPort = 5555;

// A failed call prints "error: <status code> : <message>" and answers the
// status code; a refusal prints "返回值: 0x<ret as 8 upper-case hex digits>"
// and answers ret; otherwise 0.
int checkCall(const grpc::Status &status, uint32_t ret);

// The same for a reply message. Pass the reply, not reply.ret(): function
// arguments are evaluated in no fixed order, so a ret read in the argument list
// may be read before the call in the other argument has filled the reply.
template <class Reply, class = std::enable_if_t<std::is_class_v<Reply>>>
int checkCall(const grpc::Status &status, const Reply &reply) {
    return checkCall(status, reply.ret());
}

// The refusal line alone.
void printReturnValue(uint32_t ret);

}  // namespace ClientCommand
