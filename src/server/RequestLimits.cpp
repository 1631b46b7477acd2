/*
 * Reads the serialized bytes of a request field by field, without building a message, and refuses
 * it when parsing would make too many allocations. The entry function opens a coded stream over
 * the buffer and starts a recursive walk that follows the schema into known nested messages. One
 * budget is passed by reference through all levels, so it bounds the request as a whole.
 */
#include "server/RequestLimits.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>

namespace request_limits {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

bool allocates(const FieldDescriptor *field) {
    // The null test has to come first, since the other two tests dereference field.
    return field == nullptr || field->cpp_type() == FieldDescriptor::CPPTYPE_STRING ||
           field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
}

// Walks the fields up to the current limit of in; budget counts down.
bool scan(CodedInputStream &in, const Descriptor *type, size_t &budget, int depth) {
    for (;;) {
        const uint32_t tag = in.ReadTag();
        if (tag == 0) return true;  // end of this message (the parser judges the rest)
        const WireFormatLite::WireType wireType = WireFormatLite::GetTagWireType(tag);
        if (wireType == WireFormatLite::WIRETYPE_START_GROUP ||
            wireType == WireFormatLite::WIRETYPE_END_GROUP) {
            return false;
        }
        const FieldDescriptor *field = type->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
        if (allocates(field)) {
            // Starting from 262144, the 262144th allocating field brings the budget to 0 and still
            // passes; the next one is refused.
            if (budget == 0) return false;
            --budget;
        }
        if (field != nullptr && field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
            wireType == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            uint32_t length = 0;
            // The request itself is depth 0, so a message field met at depth 8 is refused before
            // its length is read.
            if (depth >= MAX_NESTING || !in.ReadVarint32(&length)) return false;
            // The pushed limit makes ReadTag return 0 at the end of the nested message, which ends
            // the inner walk.
            const CodedInputStream::Limit outer = in.PushLimit(static_cast<int>(length));
            if (!scan(in, field->message_type(), budget, depth + 1)) return false;
            in.PopLimit(outer);
        } else if (!WireFormatLite::SkipField(&in, tag)) {
            return true;  // cut short: the parser refuses it
        }
    }
}

}  // namespace

bool parseCostWithinLimit(const grpc::ByteBuffer &request, const Descriptor *type) {
    grpc::ByteBuffer copy(request);  // shares the slices
    grpc::ProtoBufferReader reader(&copy);
    CodedInputStream in(&reader);
    size_t budget = MAX_ALLOCATING_FIELDS;
    return scan(in, type, budget, 0);
}

}  // namespace request_limits
