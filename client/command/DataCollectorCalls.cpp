/*
 * Fetches groups of cryptographic sample data from the daemon and writes them as labelled
 * hexadecimal text. The three public collectors differ only in the service method they call and
 * the formatter they use; both go to the shared collect loop, which sends one request per group.
 * Each formatter checks the size of the reply fields it uses before it appends anything, because
 * the hex conversion relies on those sizes. Output happens once, after the last group, so a
 * failure on the way leaves no partial file.
 */
#include "command/DataCollectorCalls.h"

#include <cstdio>
#include <iostream>

#include "CallResult.h"
#include "ClientFiles.h"
#include "util/WipeGuard.h"

namespace ClientCommand {

namespace {

// The collection types the daemon knows (its DataCollectorType).
constexpr int kSm2KeyPair = 1;
// Also the upper bound of the encryption types: sm2GroupText treats types up to this one as
// encryption and those above it as signatures.
constexpr int kSm2Decrypt = 3;
constexpr int kSm2Sign = 4;
constexpr int kSm2Verify = 5;
constexpr int kSm3WithId = 11;
constexpr int kSm4Mac = 20;

// Sizes of what the daemon sends back.
constexpr int kBlobField = 64;    // XCoordinate, YCoordinate, PrivateKey
// Of the 64 elements in such a field only the last 32 are printed, so hex starts at this offset.
constexpr int kValueOffset = 32;  // a 256-bit value stands right-aligned in its field
constexpr int kSm2Point = 64;     // C1 as X then Y, without the point prefix
constexpr int kSm3Digest = 32;
constexpr int kSm2Signature = 64;  // r then s
constexpr int kSignerId = 16;
constexpr int kSm4Block = 16;

// Room for ten of the largest groups, so the text holding the keys is never
// moved (and an unwiped copy left behind) while it grows.
constexpr size_t kTextReserve = 16 * 1024;

// Checks one reply field's element count; prints which one is off.
bool expectSize(const char *field, int actual, int expected) {
    // The size must match exactly: a longer field is refused just like a shorter one.
    if (actual == expected) return true;
    std::cout << "The daemon sent a malformed reply: " << field << " holds " << actual
              << " bytes, expected " << expected << std::endl;
    return false;
}

// The elements from `first` on, two upper-case hexadecimal digits each; the
// daemon sends one byte per element, so only the low byte counts.
template <class Field>
std::string hex(const Field &field, int first = 0) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // first must not exceed the field's size, or the negative difference would become a huge
    // reserve. The key fields are therefore checked to hold 64 elements before they are read from
    // offset 32.
    out.reserve(static_cast<size_t>(field.size() - first) * 2);
    for (int i = first; i < field.size(); ++i) {
        const unsigned byte = field.Get(i) & 0xFFu;
        // The high half comes first: 0xA7 gives digits[10] and digits[7], the text "A7".
        out += digits[byte >> 4];
        out += digits[byte & 0x0Fu];
    }
    return out;
}

std::string lengthHex(uint32_t length) {
    char text[16];
    // Eight digits padded with zeros, so 48 prints as 00000030; with the terminator that needs 9
    // of the 16 characters.
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(length));
    return text;
}

// Has to succeed before appendKeyPair is called with the same blobs. The chain stops at the first
// wrong field, so only one line is printed.
bool keyPairFieldsValid(const EccPublicKeyBlob &pub, const EccPrivateKeyBlob &priv) {
    return expectSize("pubKey.XCoordinate", pub.xcoordinate_size(), kBlobField) &&
           expectSize("pubKey.YCoordinate", pub.ycoordinate_size(), kBlobField) &&
           expectSize("privKey.PrivateKey", priv.privatekey_size(), kBlobField);
}

void appendKeyPair(const EccPublicKeyBlob &pub, const EccPrivateKeyBlob &priv,
                   std::string &text) {
    // X and Y follow each other without a separator: 32 bytes each, 128 hexadecimal digits in all.
    // The text ends without a line break, so whatever comes next supplies its own.
    text += "公钥= " + hex(pub.xcoordinate(), kValueOffset) + hex(pub.ycoordinate(), kValueOffset);
    text += "\n私钥= " + hex(priv.privatekey(), kValueOffset);
}

// Sends the request of each group, appends the group texts separated by one
// empty line and writes them out once every group has arrived.
template <class Request, class Reply, class Call, class Format>
int collect(Client &client, int type, int count, const std::string &out, Call call,
            Format format) {
    std::string text;
    // Declared after text, so it is destroyed first and still finds the string alive on every
    // return path.
    WipeGuard textGuard(text);
    text.reserve(kTextReserve);
    // With a count of 0 or less no request is sent and the output is empty, with a result of 0.
    for (int i = 0; i < count; ++i) {
        Request request;
        request.set_token(client.loginToken());
        request.set_sid(client.sessionId());
        request.set_collecttype(static_cast<uint32_t>(type));
        // The length depends on the group's index, and the same value goes to the formatter, which
        // checks the reply against what was asked for.
        const uint32_t dataLen = collectDataLength(type, i);
        request.set_datalen(dataLen);
        Reply reply;
        grpc::ClientContext context;
        const grpc::Status status = call(&context, request, &reply);
        const int rv = checkCall(status, reply);
        // A failure in any group drops the groups already collected; nothing has been written yet.
        if (rv != 0) return rv;
        // The separator goes before each group but the first, so the text does not end in empty
        // lines.
        if (i > 0) text += "\n\n";
        // The formatter has already printed which field was wrong, so only the code is returned.
        if (!format(type, dataLen, reply, text)) return -1;
    }
    // An empty path or a failed write sends the text to the console instead, and the collection
    // still counts as successful.
    if (out.empty() || writeStringToFile(out, text) != 0) std::cout << text << std::endl;
    return 0;
}

}  // namespace

uint32_t collectDataLength(int type, int index) {
    // These types work on a fixed 32 bytes; for the two signature types that is the value e
    // printed by sm2GroupText.
    if (type == kSm2KeyPair || type == kSm2Sign || type == kSm2Verify) return 32;
    // The lengths cycle through 16, 32, 48, 64 and 80: index 4 gives 80 and index 5 starts again
    // at 16.
    return static_cast<uint32_t>(16 * ((index % 5) + 1));
}

bool sm2GroupText(int type, uint32_t dataLen, const Sm2DataCollectorReply &reply,
                  std::string &text) {
    // Every SM2 type prints the key pair, so this check comes before the types part ways.
    if (!keyPairFieldsValid(reply.pubkey(), reply.privkey())) return false;
    if (type == kSm2KeyPair) {
        appendKeyPair(reply.pubkey(), reply.privkey(), text);
        return true;
    }
    // The key pair type has returned above, so it cannot be mistaken for encryption here although
    // its number is below the bound.
    const bool encryption = type <= kSm2Decrypt;
    // Encryption returns the point, a digest and as many cipher bytes as plaintext: for 48 bytes,
    // 64 + 32 + 48 = 144. A signature is 64 bytes whatever the data length.
    const int cipherSize = encryption ? kSm2Point + kSm3Digest + static_cast<int>(dataLen)
                                      : kSm2Signature;
    if (!expectSize("plainData", reply.plaindata_size(), static_cast<int>(dataLen)) ||
        !expectSize("cipherData", reply.cipherdata_size(), cipherSize)) {
        return false;
    }
    // Appending starts only after all checks have passed, so a malformed reply adds nothing to
    // text.
    appendKeyPair(reply.pubkey(), reply.privkey(), text);
    if (encryption) {
        text += "\n明文长度= " + lengthHex(dataLen);
        text += "\n密文= " + hex(reply.cipherdata());
        text += "\n明文= " + hex(reply.plaindata());
    } else {
        text += "\n签名数据e= " + hex(reply.plaindata());
        text += "\n签名结果= " + hex(reply.cipherdata());
    }
    return true;
}

bool sm3GroupText(int type, uint32_t dataLen, const Sm3DataCollectorReply &reply,
                  std::string &text) {
    const bool withId = type == kSm3WithId;
    // Key pair and signer ID are required for this one type only; for the others these fields are
    // neither checked nor printed.
    if (withId && (!keyPairFieldsValid(reply.pubkey(), reply.privkey()) ||
                   !expectSize("pubID", reply.pubid_size(), kSignerId))) {
        return false;
    }
    if (!expectSize("message", reply.message_size(), static_cast<int>(dataLen)) ||
        !expectSize("digest", reply.digest_size(), kSm3Digest)) {
        return false;
    }
    if (withId) {
        appendKeyPair(reply.pubkey(), reply.privkey(), text);
        text += "\n签名者ID= " + hex(reply.pubid()) + "\n";
    }
    // This label has no leading line break because it can be the first line of a group; with an
    // ID, the line before it has already ended with one.
    text += "消息长度= " + lengthHex(dataLen);
    text += "\n消息= " + hex(reply.message());
    text += "\n杂凑值= " + hex(reply.digest());
    return true;
}

bool sm4GroupText(int type, uint32_t dataLen, const Sm4DataCollectorReply &reply,
                  std::string &text) {
    const bool mac = type == kSm4Mac;
    // Types whose last decimal digit is 1 use an IV. The MAC type, 20, uses one as well but ends
    // in 0, so it is named separately.
    const bool cbc = mac || type % 10 == 1;
    // Encryption pads to the next whole block, a full block for aligned data.
    const int cipherSize =
        mac ? kSm4Block : static_cast<int>((dataLen / kSm4Block + 1) * kSm4Block);
    if (!expectSize("key", reply.key_size(), kSm4Block) ||
        (cbc && !expectSize("iv", reply.iv_size(), kSm4Block)) ||
        !expectSize("plainData", reply.plaindata_size(), static_cast<int>(dataLen)) ||
        !expectSize("cipherData", reply.cipherdata_size(), cipherSize)) {
        return false;
    }
    text += "密钥= " + hex(reply.key());
    if (cbc) text += "\nIV= " + hex(reply.iv());
    text += "\n明文长度= " + lengthHex(dataLen);
    text += "\n明文= " + hex(reply.plaindata());
    // MAC and ciphertext arrive in the same reply field; only the label tells them apart in the
    // output.
    text += (mac ? "\nNAC值= " : "\n密文= ") + hex(reply.cipherdata());
    return true;
}

int sm2DataCollector(Client &client, int type, int count, const std::string &out) {
    // The lambda gives collect a uniform way to call the service. It may capture client by
    // reference because collect finishes before this function returns.
    auto call = [&client](grpc::ClientContext *context, const Sm2DataCollectorReq &request,
                          Sm2DataCollectorReply *reply) {
        return client.dataCollector().Sm2DataCollector(context, request, reply);
    };
    return collect<Sm2DataCollectorReq, Sm2DataCollectorReply>(client, type, count, out, call,
                                                               sm2GroupText);
}

int sm3DataCollector(Client &client, int type, int count, const std::string &out) {
    auto call = [&client](grpc::ClientContext *context, const Sm3DataCollectorReq &request,
                          Sm3DataCollectorReply *reply) {
        return client.dataCollector().Sm3DataCollector(context, request, reply);
    };
    // Request and Reply are named explicitly because collect creates both itself and they cannot
    // be deduced from its arguments.
    return collect<Sm3DataCollectorReq, Sm3DataCollectorReply>(client, type, count, out, call,
                                                               sm3GroupText);
}

int sm4DataCollector(Client &client, int type, int count, const std::string &out) {
    auto call = [&client](grpc::ClientContext *context, const Sm4DataCollectorReq &request,
                          Sm4DataCollectorReply *reply) {
        return client.dataCollector().Sm4DataCollector(context, request, reply);
    };
    return collect<Sm4DataCollectorReq, Sm4DataCollectorReply>(client, type, count, out, call,
                                                               sm4GroupText);
}

}  // namespace ClientCommand
