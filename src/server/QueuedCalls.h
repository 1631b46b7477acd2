// Serves the unary methods of the daemon's services through the call queue:
// gRPC hands over each request as received, unparsed (its callback form, so
// no thread waits for a request that is still arriving); a request above its
// method's size or parse-cost limit is refused at once, any other waits in the
// queue for a handler thread, which parses it, runs the service's own handler
// and sends its reply.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/server_callback.h>

#include <cstddef>
#include <exception>

#include "server/CallQueue.h"
#include "server/RequestLimits.h"

namespace queued_calls {

// The generated classes leave switching a method to the callback form to
// classes derived from them, and the service classes are final: the switch is
// reached through a member pointer formed here.
struct ServiceAccess : grpc::Service {
    static void markRawCallback(grpc::Service &service, int index,
                                grpc::internal::MethodHandler *handler) {
        (service.*(&ServiceAccess::MarkMethodRawCallback))(index, handler);
    }
};

// The method's index in its service; -1 when the schema has no such method.
int methodIndex(const char *service, const char *method);

grpc::Status refusedTooLarge();
grpc::Status refusedTooCostly();
// The call gave way to those of connections holding less (see CallQueue.h).
grpc::Status refusedBusy();
grpc::Status handlerFailed();

template <class Service, class Request, class Reply>
grpc::Status runHandler(Service &service,
                        grpc::Status (Service::*handler)(grpc::ServerContext *, const Request *,
                                                         Reply *),
                        const grpc::ByteBuffer &received, grpc::ByteBuffer *response) {
    try {
        if (!request_limits::parseCostWithinLimit(received, Request::descriptor())) {
            return refusedTooCostly();
        }
        grpc::ByteBuffer wire(received);
        Request request;
        grpc::Status parsed = grpc::SerializationTraits<Request>::Deserialize(&wire, &request);
        if (!parsed.ok()) return parsed;
        Reply reply;
        // The daemon's handlers take no information from their context.
        grpc::Status status = (service.*handler)(nullptr, &request, &reply);
        if (!status.ok()) return status;
        bool ownBuffer = false;
        return grpc::SerializationTraits<Reply>::Serialize(reply, response, &ownBuffer);
    } catch (const std::exception &) {
        return handlerFailed();
    }
}

// How long a method's handler may take: QUICK ones may run on the gRPC thread
// that received the call (see CallQueue); one that may wait long (for the
// self-test, a peer on the network, a search through the audit trail) always
// goes to a handler thread.
enum class Handling { QUICK, MAY_WAIT };

// Serves one method of service through queue. False when the schema has no
// method of that name in the service.
template <class Service, class Request, class Reply>
bool queueMethod(Service &service, const char *serviceName, const char *methodName,
                 grpc::Status (Service::*handler)(grpc::ServerContext *, const Request *, Reply *),
                 size_t sizeLimit, Handling handling, CallQueue &queue) {
    const int index = methodIndex(serviceName, methodName);
    if (index < 0) return false;
    auto *raw = new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
        [&service, &queue, handler, sizeLimit, handling](grpc::CallbackServerContext *context,
                                               const grpc::ByteBuffer *request,
                                               grpc::ByteBuffer *response) {
            grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
            if (request->Length() > sizeLimit) {
                reactor->Finish(refusedTooLarge());
                return reactor;
            }
            // The request and the reply area stay with the call until it is finished.
            queue.push(context->peer(), request->Length(),
                       {[&service, handler, request, response, reactor] {
                            reactor->Finish(runHandler(service, handler, *request, response));
                        },
                        [reactor] { reactor->Finish(refusedBusy()); }},
                       handling == Handling::QUICK);
            return reactor;
        });
    ServiceAccess::markRawCallback(service, index, raw);
    return true;
}

}  // namespace queued_calls

// One method of a generated service, e.g. QUEUE_METHOD(crypto, CryptoService,
// Sm2SignData, limit, queue): true when it is served through queue. A method
// that may wait long is given with QUEUE_SLOW_METHOD.
#define QUEUE_METHOD(object, ServiceName, Method, limit, queue)                           \
    queued_calls::queueMethod<ServiceName::Service>(object, ServiceName::service_full_name(), \
                                                    #Method, &ServiceName::Service::Method,   \
                                                    limit, queued_calls::Handling::QUICK, queue)
#define QUEUE_SLOW_METHOD(object, ServiceName, Method, limit, queue)                      \
    queued_calls::queueMethod<ServiceName::Service>(object, ServiceName::service_full_name(), \
                                                    #Method, &ServiceName::Service::Method,   \
                                                    limit, queued_calls::Handling::MAY_WAIT, queue)
