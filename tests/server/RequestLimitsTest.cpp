// What a request may cost before its handler sees it: the count of parsed
// elements that allocate (strings, messages, fields the schema does not
// know, also inside nested messages), and each method's size limit, applied
// by the server before parsing.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>

#include "LocalServer.h"
#include "RawCalls.h"
#include "qelm.pb.h"
#include "server/RequestLimits.h"

namespace {

using request_limits::MAX_ALLOCATING_FIELDS;

// The bytes go in unchanged as a single slice, so a test can send wire data that no message class
// would produce, such as unknown fields or a truncated string.
grpc::ByteBuffer bufferOf(const std::string &wire) {
    grpc::Slice slice(wire);
    return grpc::ByteBuffer(&slice, 1);
}

// count times the bytes of one field.
std::string repeated(const std::string &field, size_t count) {
    std::string wire;
    for (size_t i = 0; i < count; ++i) wire += field;
    return wire;
}

// Field 3 (pubKey) of an Sm3DigestReq holding inner.
std::string inPublicKey(const std::string &inner) {
    std::string length;
    // Writes the length as a varint, the lowest seven bits first, with the high bit set while more
    // follow: 300 becomes AC 02. The test for the end comes after the append, so an empty inner
    // still gets its one length byte, 00.
    for (size_t n = inner.size(); ; n >>= 7) {
        length += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80) break;
    }
    // 0x1a is field 3 with wire type 2 (3 << 3 | 2), the tag that announces a length and then that
    // many bytes.
    return "\x1a" + length + inner;
}

TEST(RequestLimits, ParseCostCountsEveryAllocatingElement) {
    // The size is passed because the second byte, a length of zero, would otherwise end the string
    // after its tag.
    const std::string emptyMiddleCert("\x12\x00", 2);  // VerifyCertChainReq.middleCerts
    const std::string unknownEmpty("\x7a\x00", 2);     // field 15, unknown everywhere here
    const std::string unknownNumber("\x78\x01", 2);
    Sm3DigestReq digest;
    for (int i = 0; i < 1024 * 1024; ++i) digest.add_origdata(static_cast<uint32_t>(i & 0xFF));
    struct Case {
        const char *what;
        std::string wire;
        const google::protobuf::Descriptor *type;
        bool within;
    } cases[] = {
        {"as many empty strings as allowed", repeated(emptyMiddleCert, MAX_ALLOCATING_FIELDS),
         VerifyCertChainReq::descriptor(), true},
        {"one empty string more", repeated(emptyMiddleCert, MAX_ALLOCATING_FIELDS + 1),
         VerifyCertChainReq::descriptor(), false},
        {"unknown fields count as well", repeated(unknownEmpty, MAX_ALLOCATING_FIELDS + 1),
         GeneralRequest::descriptor(), false},
        {"unknown numbers too", repeated(unknownNumber, MAX_ALLOCATING_FIELDS + 1),
         Empty::descriptor(), false},
        {"so do those inside a nested message",
         inPublicKey(repeated(unknownEmpty, MAX_ALLOCATING_FIELDS + 1)), Sm3DigestReq::descriptor(),
         false},
        {"a megabyte of packed data is one element", digest.SerializeAsString(),
         Sm3DigestReq::descriptor(), true},
        {"groups are no part of the schema", std::string("\x7b\x7c", 2), Empty::descriptor(), false},
    };
    for (const Case &c : cases) {
        // The descriptor tells which fields are messages. In the nested case the outer level holds
        // a single field, so the limit is only passed if the contents of pubKey are counted too.
        EXPECT_EQ(request_limits::parseCostWithinLimit(bufferOf(c.wire), c.type), c.within) << c.what;
    }
}

TEST(RequestLimits, EachMethodTakesWhatItsLargestRequestNeeds) {
    auto local = LocalServer::start();
    ASSERT_NE(local->server, nullptr);
    const std::string address = "127.0.0.1:" + std::to_string(local->server->port());
    // An otherwise valid request padded with a long token.
    GenRandomRequest random;
    // The token alone is as long as the small limit, so its tag and length bytes carry the
    // serialized request just past it.
    random.set_token(std::string(request_limits::SMALL_REQUEST_BYTES, 'x'));
    Sm3DigestReq digest;
    digest.set_token(std::string(request_limits::SMALL_REQUEST_BYTES, 'x'));
    // The status tells the two kinds of refusal apart: RESOURCE_EXHAUSTED for size or element
    // count, INTERNAL for a failed parse. The bytes 0a 05 announce five bytes for field 1 and then
    // end.
    struct Case {
        const char *what;
        const char *method;
        std::string wire;
        grpc::StatusCode status;
    } cases[] = {
        {"a small-request method refuses a large one", "/CryptoService/GenRandomNum",
         random.SerializeAsString(), grpc::RESOURCE_EXHAUSTED},
        {"a data method takes it to its handler", "/CryptoService/Sm3Digest",
         digest.SerializeAsString(), grpc::OK},
        {"too many elements are refused before parsing", "/ManagerService/GetState",
         repeated(std::string("\x7a\x00", 2), MAX_ALLOCATING_FIELDS + 1), grpc::RESOURCE_EXHAUSTED},
        {"a request that does not parse", "/ManagerService/GetState", std::string("\x0a\x05", 2),
         grpc::INTERNAL},
    };
    for (const Case &c : cases) {
        const grpc::Status status =
            sendRaw(separateChannel(address, 0), c.method, bufferOf(c.wire), std::chrono::seconds(20));
        // Only the gRPC status is compared. OK means that the request got past the limits and the
        // parser, whatever result the handler put in its reply.
        EXPECT_EQ(status.error_code(), c.status) << c.what << ": " << status.error_message();
    }
}

}  // namespace
