/*
 * Looks up a method's position in the generated schema and builds the error statuses with which
 * queued calls are refused or fail.
 */
#include "server/QueuedCalls.h"

#include <google/protobuf/descriptor.h>

namespace queued_calls {

// The service name must be the full one, package included. An unknown service or method gives -1,
// which queueMethod turns into false; 0 is a valid index.
int methodIndex(const char *service, const char *method) {
    const google::protobuf::ServiceDescriptor *found =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
    const google::protobuf::MethodDescriptor *entry =
        found == nullptr ? nullptr : found->FindMethodByName(method);
    return entry == nullptr ? -1 : entry->index();
}

grpc::Status refusedTooLarge() {
    return grpc::Status(grpc::RESOURCE_EXHAUSTED, "request larger than this call takes");
}

grpc::Status refusedTooCostly() {
    return grpc::Status(grpc::RESOURCE_EXHAUSTED, "request has more elements than this call takes");
}

grpc::Status refusedBusy() {
    return grpc::Status(grpc::RESOURCE_EXHAUSTED,
                        "too many requests of this connection are waiting to be served");
}

// Carries fixed text, so the exception's own message does not reach the client.
grpc::Status handlerFailed() { return grpc::Status(grpc::INTERNAL, "the call could not be served"); }

}  // namespace queued_calls
