// What one request may cost the daemon before its handler looks at it: its
// size on the wire, by method, and the allocations its parsing makes.
#pragma once

#include <cstddef>

#include "Payload/PayloadLimits.h"
#include "cert/CertLimits.h"

namespace grpc {
class ByteBuffer;
}
namespace google::protobuf {
class Descriptor;
}

namespace request_limits {

// Requests without a data payload: names, tokens, key blobs, PIN and
// password elements, a login token. The largest of them is a few KiB; the
// bound leaves the services room to refuse oversized fields themselves.
constexpr size_t SMALL_REQUEST_BYTES = 256u * 1024u;
// Requests that carry a certificate text (trusted certificates, TLCP files).
constexpr size_t CERT_REQUEST_BYTES = MAX_CERT_PEM_TEXT + 4096u;
// A chain check: the certificate and its intermediates, each a PEM text.
constexpr size_t CHAIN_REQUEST_BYTES = (MAX_INTERMEDIATE_CERTS + 1) * MAX_CERT_PEM_TEXT + 4096u;
// Calls with data (the cryptographic service, CRL import): gRPC's default
// receive limit, which the client's input files are measured against.
constexpr size_t DATA_REQUEST_BYTES = payload::MAX_RPC_REQUEST_BYTES;

// Parsing makes an allocation of its own for each string, byte string and
// message element, and for each field the schema does not know (up to some
// 64 bytes for two bytes on the wire); a legitimate request has a few dozen of
// them. This many cost at most 16 MiB. Numbers (also packed ones) are stored
// as compactly as they travel.
constexpr size_t MAX_ALLOCATING_FIELDS = 256u * 1024u;
// Nesting of messages inside a request (the schema's deepest is 2).
constexpr int MAX_NESTING = 8;

// Whether parsing request as a message of type allocates for no more than
// MAX_ALLOCATING_FIELDS fields (counted through known nested messages);
// false also for a wire form that uses groups or nests too deep.
bool parseCostWithinLimit(const grpc::ByteBuffer &request, const google::protobuf::Descriptor *type);

}  // namespace request_limits
