// The data collector's calls: the daemon makes SM2, SM3 or SM4 test data one
// group at a time, and the groups become labelled hexadecimal text that
// another implementation can check line by line.
#pragma once

#include <cstdint>
#include <string>

#include "Client.h"

namespace ClientCommand {

// Most groups one collector run asks for.
constexpr int kMaxCollectGroups = 10;

// Bytes of random input asked for in group `index` (from 0) of a collection
// of `type`: 16, 32, 48, 64, 80, 16, ...; SM2 key pairs and signatures 32.
uint32_t collectDataLength(int type, int index);

// The text of one group from its reply. False (text untouched, a line on
// standard output says which field) when a field does not have the size the
// type and the data length give it.
bool sm2GroupText(int type, uint32_t dataLen, const Sm2DataCollectorReply &reply,
                  std::string &text);
bool sm3GroupText(int type, uint32_t dataLen, const Sm3DataCollectorReply &reply,
                  std::string &text);
bool sm4GroupText(int type, uint32_t dataLen, const Sm4DataCollectorReply &reply,
                  std::string &text);

// Ask for `count` groups of `type` and write them to `out` (standard output
// when empty or not writable). 0, the gRPC status code or ret of the failing
// call, or -1 for a malformed reply; nothing is written after a failure.
int sm2DataCollector(Client &client, int type, int count, const std::string &out);
int sm3DataCollector(Client &client, int type, int count, const std::string &out);
int sm4DataCollector(Client &client, int type, int count, const std::string &out);

}  // namespace ClientCommand
