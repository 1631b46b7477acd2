// The console's management calls: module information and state, keys
// attached, accounts and passwords, the device authentication code, the
// session timeout and the audit trail. Each call's status is taken before its
// reply is read: the order in which arguments are evaluated is unspecified.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CallResult.h"
#include "Client.h"
#include "command/CryptoPayload.h"

namespace ClientCommand {

namespace {

constexpr const char *kWrapFailure = "Failed to operate sm4 encryption by client usb key";

// A request that carries the session's id and token.
template <class Request>
void identify(const Client &client, Request &request) {
    // Both values are read from the client at the moment of the call, so a request has to be
    // identified after login and just before it is sent.
    request.set_token(client.loginToken());
    request.set_sid(client.sessionId());
}

// The secret wrapped under the session key into field, one byte per element.
template <class Field>
bool wrapSecret(Client &client, const std::string &secret, Field *field) {
    // The copy in plain is a second clear text of the secret besides the caller's string. It is
    // wiped on success and on failure alike, before the result is looked at.
    std::vector<uint32_t> plain = CryptoPayload::elementsOf(secret);
    std::vector<uint32_t> wrapped;
    const bool done = CryptoPayload::wrap(client, plain, wrapped, kWrapFailure);
    CryptoPayload::wipeElements(plain);
    // Add appends, so the field must start empty, as it does in the freshly built requests here.
    // After a failed wrap it stays untouched and the caller gives up without sending.
    if (done) field->Add(wrapped.begin(), wrapped.end());
    return done;
}

std::string versionText(const ModuleInfo::VERSION &version) {
    // The parts are plain decimals without padding: major 1 and minor 10 give "1.10", which is a
    // later version than "1.9".
    return std::to_string(version.major()) + "." + std::to_string(version.minor());
}

const char *stateName(uint32_t state) {
    // The returned pointers are string literals, so callers may keep them. A state outside 0 to 3
    // is still printable, as "UNKNOWN".
    switch (state) {
        case 0:
            return "Error";
        case 1:
            return "Wait for initialization";
        case 2:
            return "In test";
        case 3:
            return "Working";
        default:
            return "UNKNOWN";
    }
}

// The pid the daemon is asked for: "-1" (its own) when none was typed,
// otherwise the number the text begins with, "0" when it begins with none.
std::string auditPidText(const std::string &typed) {
    if (typed.empty()) return "-1";
    errno = 0;
    // strtol skips leading blanks and stops at the first character that is no digit: "42abc" gives
    // "42" and "abc" gives "0". A number too large for long is held at the largest long.
    const long pid = std::strtol(typed.c_str(), nullptr, 10);
    return std::to_string(pid);
}

}  // namespace

int Client::getInfo() {
    // The request is Empty: unlike the account calls, this one carries neither token nor session
    // id.
    Empty request;
    GetInfoReply reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->GetInfo(&context, request, &reply);
    const int rv = checkCall(status, reply);
    if (rv != 0) return rv;
    // Both references point into reply, so it must outlive the printing. Fields the daemon left
    // unset read as protobuf defaults and print as empty text or 0.
    const ModuleInfo::QELM_VERSION &product = reply.info().version();
    const ModuleInfo::DEVINFO &dev = reply.info().dev();
    std::ostringstream text;
    text << "产品名称: " << product.name() << "\n"
         << "型号: " << product.model() << "\n"
         << "版本号: " << product.version() << "\n"
         << "修订号: " << product.buildid() << "\n"
         << "Manufacturer: " << dev.manufacturer() << "\n"
         << "Issuer: " << dev.issuer() << "\n"
         << "Label: " << dev.label() << "\n"
         << "SerialNumber: " << dev.serialnumber() << "\n"
         << "HWVersion: " << versionText(dev.hwversion()) << "\n"
         << "FirmwareVersion: " << versionText(dev.firmwareversion()) << "\n"
         << "AlgSymCap: " << dev.algsymcap() << "\n"
         << "AlgAsymCap: " << dev.algasymcap() << "\n"
         << "AlgHashCap: " << dev.alghashcap() << "\n"
         << "DevAuthAlgId: " << dev.devauthalgid() << "\n"
         << "TotalSpace: " << dev.totalspace() << "\n"
         << "FreeSpace: " << dev.freespace() << "\n"
         << "MaxECCBufferSize: " << dev.maxeccbuffersize() << "\n"
         << "MaxBufferSize: " << dev.maxbuffersize() << "\n";
    std::cout << text.str() << std::flush;
    return 0;
}

int Client::getState() {
    Empty request;
    GetStatReply reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->GetState(&context, request, &reply);
    const int rv = checkCall(status, reply);
    if (rv != 0) return rv;
    std::cout << "Module state: " << stateName(reply.stat()) << std::endl;
    return 0;
}

int Client::listDevice() {
    GeneralRequest request;
    // Listing the keys needs the session's identity, whereas getInfo and getState send none.
    identify(*this, request);
    ListDevReply reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->ListDevice(&context, request, &reply);
    const int rv = checkCall(status, reply);
    if (rv != 0) return rv;
    std::cout << "Device quantity: " << reply.device_size() << std::endl;
    // Devices are numbered from 0, so a quantity of 2 is followed by Device 0 and Device 1. With
    // none attached, only the quantity line appears.
    for (int i = 0; i < reply.device_size(); ++i) {
        std::cout << "Device " << i << " " << reply.device(i) << std::endl;
    }
    return 0;
}

int Client::addUser(const std::string &userName, const std::string &password) {
    AddUserReq request;
    identify(*this, request);
    request.set_newusername(userName);
    // The name travels as it is, the password only in wrapped form. If wrapping fails, -1 is
    // returned before the daemon is contacted, so no account is touched.
    if (!wrapSecret(*this, password, request.mutable_blob())) return -1;
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->AddUser(&context, request, &reply);
    return checkCall(status, reply);
}

int Client::deleteUser(const std::string &userName) {
    DeleteUserReq request;
    identify(*this, request);
    request.set_username(userName);
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->DeleteUser(&context, request, &reply);
    return checkCall(status, reply);
}

int Client::unlockUser(const std::string &userName, const std::string &newPassword) {
    UnlockUserReq request;
    identify(*this, request);
    request.set_username(userName);
    // The unlocked account gets this new password in the same request; a failed wrap therefore
    // leaves it as it was.
    if (!wrapSecret(*this, newPassword, request.mutable_blob())) return -1;
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->UnlockUser(&context, request, &reply);
    return checkCall(status, reply);
}

int Client::changePassword(const std::string &userName, const std::string &oldPassword,
                           const std::string &newPassword) {
    ChangePasswordReq request;
    identify(*this, request);
    // An empty name means the account named after the attached key. With no name and no key the
    // field stays unset and the request is still sent.
    if (!userName.empty()) {
        request.set_username(userName);
    } else if (key) {
        request.set_username(key->getDeviceName());
    }
    // Each password is wrapped by a separate call into its own field. The old one goes first, and
    // if it fails the new one is not wrapped at all.
    if (!wrapSecret(*this, oldPassword, request.mutable_oldpasswd()) ||
        !wrapSecret(*this, newPassword, request.mutable_newpasswd())) {
        return -1;
    }
    PinReply reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->ChangePassword(&context, request, &reply);
    return checkCall(status, reply);
}

int Client::changeDevAuthKey(const std::string &oldCode, const std::string &newCode) {
    ChangeDevAuthKeyReq request;
    identify(*this, request);
    request.set_oldauthkey(oldCode);
    request.set_newauthkey(newCode);
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->ChangeDevAuthKey(&context, request, &reply);
    const int rv = checkCall(status, reply);
    // The request held both codes in clear.
    request.mutable_oldauthkey()->assign(oldCode.size(), '\0');
    // Filling with as many zero bytes as the code had keeps the length, so the characters are
    // overwritten in the string's existing storage; clear() would only reset the length. It
    // happens after the call, which needs the codes, and whatever rv is.
    request.mutable_newauthkey()->assign(newCode.size(), '\0');
    return rv;
}

int Client::changeSessionTimeout(int seconds) {
    ChangeSessTimeoutReq request;
    identify(*this, request);
    // The cast expects a value that is not negative: -1 would become 4294967295. timeoutProcess
    // keeps to this by accepting positive numbers only.
    request.set_timeout(static_cast<uint32_t>(seconds));
    Ack reply;
    grpc::ClientContext context;
    const grpc::Status status = managerStub->ChangeSessionTimeout(&context, request, &reply);
    return checkCall(status, reply);
}

int Client::auditLog(const std::string &pid, const std::string &start, const std::string &end) {
    AuditLogReq request;
    identify(*this, request);
    request.set_pid(auditPidText(pid));
    // The bounds go out as typed, with no check of their form here; one that was not given is sent
    // as an empty string.
    request.set_start(start);
    request.set_end(end);
    AuditLogReply reply;
    grpc::ClientContext context;
    const grpc::Status status = auditLogStub->AuditLog(&context, request, &reply);
    // Only a failed transport goes through checkCall, with 0 in place of a daemon result. A ret
    // from the daemon is handled below, where it is printed in hexadecimal.
    if (!status.ok()) return checkCall(status, 0);
    if (reply.ret() != 0) {
        char hex[16];
        // Eight digits, a prefix added outside and the closing null fit easily in 16 bytes. A ret
        // of 10 prints as 0x0000000a, and -1 as 0xffffffff.
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(reply.ret()));
        std::cout << "Error occurred: return code = 0x" << hex << std::endl;
        return reply.ret();
    }
    // Lines end in "\n" and are flushed once at the end, which avoids a flush per entry in a long
    // trail.
    for (const std::string &line : reply.logs()) std::cout << line << "\n";
    std::cout << std::flush;
    return 0;
}

}  // namespace ClientCommand
