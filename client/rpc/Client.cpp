/*
 * Holds the console's connection: one channel shared by a stub per service, plus the session
 * state. openSession opens the USB key first, then asks the daemon for a session and keeps its id
 * and salt. Later requests carry the token and that id, and closeSession lets go of the key once
 * the daemon has agreed.
 */
#include "Client.h"

#include <algorithm>
#include <iostream>

#include "CallResult.h"
#include "Payload/ByteArray.h"
#include "Payload/PayloadLimits.h"
#include "util/WipeGuard.h"

namespace ClientCommand {

std::unique_ptr<Client> gClient;

namespace {

std::shared_ptr<grpc::Channel> makeChannel(const std::string &target) {
    grpc::ChannelArguments arguments;
    // Wrapped payloads ride one byte per element: allow what the daemon allows.
    arguments.SetMaxReceiveMessageSize(payload::MAX_RPC_MESSAGE_BYTES);
    // The daemon receives no more than this; a larger request fails here, unsent.
    arguments.SetMaxSendMessageSize(payload::MAX_RPC_REQUEST_BYTES);
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
}

}  // namespace

Client::Client(const std::string &target) : Client(makeChannel(target)) {}

Client::Client(const std::shared_ptr<grpc::Channel> &channel)
    : managerStub(ManagerService::NewStub(channel)),
      sessionStub(SessionService::NewStub(channel)),
      cryptoStub(CryptoService::NewStub(channel)),
      tlcpStub(TlcpSessionService::NewStub(channel)),
      certStub(CertService::NewStub(channel)),
      auditLogStub(AuditLogService::NewStub(channel)),
      dataCollectorStub(DataCollectorService::NewStub(channel)) {}

Client::~Client() {
    dropUsbKey();
    // Zeroed before clear(), which alone would leave the values in memory.
    std::fill(salt.begin(), salt.end(), 0u);
    salt.clear();
    secureWipe(token);
}

void Client::dropUsbKey() {
    // Does nothing without a key, so it may be called repeatedly.
    if (key) key->close();
    key.reset();
}

// The outcome is ignored: openSession reports its own error and answers -1 either way.
void Client::abandonSession(uint32_t id) {
    GeneralRequest request;
    request.set_sid(id);
    Ack reply;
    grpc::ClientContext context;
    sessionStub->CloseSession(&context, request, &reply);
}

int Client::openSession(const std::string &device, const std::string &pin) {
    // Closes a key left from an earlier open before the new one is opened.
    dropUsbKey();
    key = std::make_unique<USBKey>();
    if (key->open(device, pin) != SAR_OK) {
        std::cout << "Failed to connect usb key device" << std::endl;
        dropUsbKey();
        return -1;
    }

    Empty request;
    OpenSessionReply reply;
    grpc::ClientContext context;
    const grpc::Status status = sessionStub->OpenSession(&context, request, &reply);
    const int rv = checkCall(status, reply);
    if (rv != 0) return rv;
    // The salt goes back to the daemon inside the login token, which has room
    // for exactly one salt: any other length cannot log in.
    if (static_cast<size_t>(reply.salt_size()) != payload::SESSION_SALT_LENGTH) {
        std::cout << "The daemon sent a session salt of " << reply.salt_size()
                  << " bytes, expected " << payload::SESSION_SALT_LENGTH << std::endl;
        abandonSession(reply.sid());
        return -1;
    }
    std::vector<uint8_t> bytes;
    payload::readByteArray(reply.salt(), &bytes, payload::SESSION_SALT_LENGTH);
    // Set only after the checks above, so a failed open leaves the previous id and salt in place.
    sid = reply.sid();
    // Widens each byte to one 32-bit element.
    salt.assign(bytes.begin(), bytes.end());
    return 0;
}

int Client::closeSession() {
    GeneralRequest request;
    request.set_token(token);
    request.set_sid(sid);
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = sessionStub->CloseSession(&context, request, &reply);
    const int rv = checkCall(status, reply);
    // After a failed or refused close the key stays open and usable.
    if (rv == 0) dropUsbKey();
    return rv;
}

int Client::autoTest() {
    GeneralRequest request;
    request.set_token(token);
    request.set_sid(sid);
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->AutoTest(&context, request, &reply);
    return checkCall(status, reply);
}

}  // namespace ClientCommand
