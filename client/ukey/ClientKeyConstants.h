// Names and limits of the client's own USB key.
#pragma once

#include <cstddef>

#include "skf/skf.h"

namespace ClientCommand {

constexpr const char *kClientApplication = "corvane-client-application";
constexpr const char *kClientContainer = "corvane-client-container";
// A file that marks a key as prepared for the client.
constexpr const char *kClientFlagFile = "corvane-cert-req-generate";
constexpr ULONG kClientFlagFileSize = 32;
constexpr const char *kClientFlagContent = "Initialized";
constexpr ULONG kClientFlagContentLength = 11;
// The daemon's application, which a preparation of the key leaves alone.
constexpr const char *kDaemonApplication = "QELMWorkspace";

constexpr ULONG kClientPinTries = 5;
constexpr ULONG kClientCreateFileRights = SECURE_ADM_ACCOUNT;
constexpr ULONG kClientFlagReadRights = SECURE_USER_ACCOUNT;
constexpr ULONG kClientFlagWriteRights = SECURE_ADM_ACCOUNT;

// Payloads wrapped or unwrapped with the session key are at most this long.
constexpr std::size_t kMaxWrappedPayload = 4096;
// A wrapped session key never carries more than this many cipher bytes.
constexpr ULONG kMaxSessionKeyCipher = 256;
// Device authentication uses the first 16 bytes of the code, zero-padded.
constexpr std::size_t kDevAuthKeyLength = 16;
// Least room for an application name list.
constexpr std::size_t kMinNameListBuffer = 4096;
// Bytes of an ECCCIPHERBLOB before its Cipher.
constexpr std::size_t kCipherBlobHeaderBytes = 164;
// Work area for the wrapped key of an enveloped key pair.
constexpr std::size_t kEnvelopeCipherArea = 1024;

}  // namespace ClientCommand
