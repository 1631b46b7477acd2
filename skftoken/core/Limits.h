// Every limit and factory value of the software token in one place.
#pragma once
#include <cstddef>
#include <cstdint>

namespace skft {

inline constexpr const char *kDefaultRoot = "/var/lib/skf-token";
inline constexpr const char *kRootEnv = "SKF_TOKEN_ROOT";
// Turns on the output-length checks that callers of the real library may not rely on.
inline constexpr const char *kStrictEnv = "SKF_TOKEN_STRICT";

inline constexpr std::size_t kSerialLen = 16;
inline constexpr std::size_t kMaxAppName = 32;
// Longer than the 32 bytes of FILEATTRIBUTE: certificate-list names reach 34.
inline constexpr std::size_t kMaxFileName = 64;
inline constexpr std::size_t kMaxContainerName = 64;
inline constexpr std::size_t kMaxLabel = 32;
inline constexpr std::size_t kMaxApps = 16;
inline constexpr std::size_t kMaxContainers = 8;
inline constexpr std::size_t kMaxFiles = 256;
inline constexpr std::size_t kMaxIdLen = 8191;

inline constexpr uint32_t kDefaultSpace = 2u * 1024 * 1024;
inline constexpr uint32_t kMaxSpace = 64u * 1024 * 1024;
inline constexpr uint32_t kContainerCost = 256;
inline constexpr uint32_t kKeyPairCost = 128;
inline constexpr uint32_t kAppCost = 512;

inline constexpr uint32_t kDefaultPinMin = 6;
inline constexpr uint32_t kDefaultPinMax = 64;
inline constexpr uint32_t kMaxPinTries = 15;

inline constexpr uint32_t kMaxEccBuffer = 8192;
inline constexpr uint32_t kMaxBuffer = 1024u * 1024;
inline constexpr uint32_t kMaxRandom = kMaxBuffer;
// Bound on any file the token reads back from its own store.
inline constexpr std::size_t kMaxStateFile = 256u * 1024 * 1024;

inline constexpr const char *kDefaultAuthKey = "1234567812345678";
inline constexpr const char *kDefaultLabel = "SKF-SIM";
inline constexpr const char *kManufacturer = "Software SKF token";
inline constexpr const char *kIssuer = "Software SKF token";

inline constexpr uint32_t kAlgSymCap = 0x00000513;
inline constexpr uint32_t kAlgAsymCap = 0x00020100 | 0x00020200 | 0x00020400;
inline constexpr uint32_t kAlgHashCap = 0x00000001;
inline constexpr uint32_t kDevAuthAlg = 0x00000101;

inline constexpr std::size_t kMaxHandles = 1u << 20;
inline constexpr int kEventPollMs = 150;

}  // namespace skft
