// The console's random, SM3 and SM4 commands. Keys, IVs and signer ids are
// typed as text or, with their hexadecimal flag, as hexadecimal digits; every
// value is checked here before a file is read or anything is sent.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "Client.h"
#include "ClientFiles.h"
#include "command/CommandSupport.h"
#include "command/CryptoPayload.h"
#include "command/Handlers.h"
#include "util/WipeGuard.h"

namespace ClientCommand {
namespace Command {

namespace {

using CryptoPayload::kMaxIvBytes;
using CryptoPayload::kMaxKeyBytes;
using CryptoPayload::kSm4KeyBytes;

constexpr const char *kKeyLengthMessage = "key can not be empty, max length is 32 Bytes.";
constexpr const char *kShortKeyMessage =
    "key is too short for SM4: at least 16 Bytes are needed, max length is 32 Bytes.";
constexpr const char *kMacIvMessage = "IV is mandatory requirement, max length is 16 Bytes.";
constexpr const char *kCbcIvMessage =
    "IV is mandatory requirement for SM4_CBC, max length is 16 Bytes.";
constexpr const char *kGroupTypeHelp =
    "Group type, 0(single group) or 1(multiple group)\nare available, default is single group";
constexpr const char *kGroupCountHelp = "Group count, default is 1, must greater than 0";
constexpr const char *kKeyHelp =
    "Password used for symmetric encryption,\nno longer than 32 Bytes long";
constexpr const char *kIvHelp = "Algorithm initial vector,\nno longer than 16 Bytes long";

// Replaces text by the bytes its hexadecimal digits give; false after the
// decoder's line and failureLine on standard error.
bool decodeHex(std::string &text, const char *failureLine) {
    auto decoded = hexStringToBytes(text);
    WipeGuard decodedGuard(decoded.second);
    if (!decoded.first) {
        std::cerr << failureLine << std::endl;
        return false;
    }
    // The decoded text is half as long: it fits where the typed text was.
    secureWipe(text);
    text.assign(decoded.second.begin(), decoded.second.end());
    return true;
}

// The key rules shared by the SM4 commands (the key is already decoded).
bool keyLengthAccepted(const std::string &key) {
    if (key.empty() || key.size() > kMaxKeyBytes) {
        std::cout << kKeyLengthMessage << std::endl;
        return false;
    }
    // The module keys SM4 with the first 16 bytes; fewer cannot form a key.
    if (key.size() < kSm4KeyBytes) {
        std::cout << kShortKeyMessage << std::endl;
        return false;
    }
    return true;
}

// Options shared by sm4mac, sm4encrypt and sm4decrypt.
struct Sm4Options {
    std::string in;
    std::string out;
    std::string key;
    std::string iv;
    bool keyHex = false;
    bool ivHex = false;
    int algId = 0;
    int groupType = 0;
    int groupCount = 1;
};

void addSm4Options(CLI::App &app, Sm4Options &options, const char *inHelp, const char *outHelp,
                   bool macCommand) {
    app.get_formatter()->column_width(kHelpColumnWidth);
    app.add_option("-i,--in,in", options.in, inHelp)->required()->check(CLI::ExistingFile);
    app.add_option("-o,--out,out", options.out, outHelp)->required();
    app.add_option("-k,--key,key", options.key, kKeyHelp)->required();
    CLI::Option *iv = app.add_option("--iv,iv", options.iv, kIvHelp);
    if (macCommand) iv->required();
    app.add_flag("--key-hex", options.keyHex, "Use hexadecimal input for key");
    app.add_flag("--iv-hex", options.ivHex, "Use hexadecimal input for iv");
    if (!macCommand) {
        app.add_option("--algid,algid", options.algId,
                       "Algorithm ID, 0(SM4_ECB) or 1(SM4_CBC)\nare available, default is SM4_ECB");
    }
    app.add_option("-t,--groupType,groupType", options.groupType, kGroupTypeHelp);
    app.add_option("-c,--groupCount,groupCount", options.groupCount, kGroupCountHelp);
}

int sm4CipherCommand(int argc, const char *const *argv, bool encrypt) {
    Sm4Options options;
    WipeGuard keyGuard(options.key);
    CLI::App app{encrypt ? "Use session key to encrypt data by SM4 algorithm"
                         : "Use session key to decrypt data by SM4 algorithm",
                 commandName(argc, argv, encrypt ? "sm4encrypt" : "sm4decrypt")};
    addSm4Options(app, options,
                  encrypt ? "Source file need to encrypt" : "Source file need to decrypt",
                  encrypt ? "Output encrypted file" : "Output decrypted file", false);
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen()) return 1;
    if (options.key.empty()) {
        std::cout << kKeyLengthMessage << std::endl;
        return 1;
    }
    if (options.keyHex && !decodeHex(options.key, "Failed to convert key.")) return 1;
    if (!keyLengthAccepted(options.key)) return 1;
    if (static_cast<unsigned>(options.algId) > 1u) {
        std::cout << "Invalid algId, 0(SM4_ECB) or 1(SM4_CBC) are available." << std::endl;
        return 1;
    }
    if (options.algId == 1) {
        if (options.iv.empty()) {
            std::cout << kCbcIvMessage << std::endl;
            return 1;
        }
        if (options.ivHex && !decodeHex(options.iv, "Failed to convert iv.")) return 1;
        if (options.iv.empty() || options.iv.size() > kMaxIvBytes) {
            std::cout << kCbcIvMessage << std::endl;
            return 1;
        }
    } else {
        // ECB has no IV: whatever was typed is neither checked nor used.
        options.iv.clear();
    }
    if (static_cast<unsigned>(options.groupType) > 1u) {
        std::cout << "Invalid groupType, 0(single group) or 1(multiple group) are available."
                  << std::endl;
        return 1;
    }
    if (options.groupCount <= 0) {
        std::cout << "Invalid groupCount, must greater than 0." << std::endl;
        return 1;
    }
    const int rv =
        encrypt ? gClient->sm4EncryptFile(options.iv, options.key, options.algId, options.groupType,
                                          options.groupCount, options.in, options.out)
                : gClient->sm4DecryptFile(options.iv, options.key, options.algId, options.groupType,
                                          options.groupCount, options.in, options.out);
    if (rv != 0) {
        std::cout << (encrypt ? "Failed to encrypt data by SM4 algorithm"
                              : "Failed to decrypt data by SM4 algorithm")
                  << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int randomProcess(int argc, const char *const *argv) {
    int length = 0;
    std::string out;
    CLI::App app{"Generate random string of specific length", commandName(argc, argv, "random")};
    app.get_formatter()->column_width(kHelpColumnWidth);
    app.add_option("-l,--length,length", length, "The length of random [byte]")
        ->required()
        ->check(CLI::PositiveNumber);
    app.add_option("-o,--out,out", out, "The random string output file");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen()) return 1;
    std::vector<uint32_t> random;
    if (gClient->genRandomNum(length, random) != 0) return 1;
    if (!out.empty()) {
        if (writeStringToFile(out, CryptoPayload::bytesOf(random)) != 0) {
            std::cerr << "Failure to store random number" << std::endl;
            return 1;
        }
        return 0;
    }
    std::string line;
    line.reserve(random.size() * 2);
    char hex[3];
    for (uint32_t element : random) {
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(element & 0xFFu));
        line += hex;
    }
    std::cout << line << std::endl;
    return 0;
}

int sm3digestProcess(int argc, const char *const *argv) {
    std::string in;
    std::string out;
    std::string pubkey;
    std::string pubid;
    bool hex = false;
    int groupType = 0;
    int groupCount = 1;
    CLI::App app{"Digest data by SM3 algorithm", commandName(argc, argv, "sm3digest")};
    app.get_formatter()->column_width(kHelpColumnWidth);
    app.add_option("-i,--in,in", in, "Source file need to digest")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("-o,--out,out", out, "Digested data file")->required();
    app.add_option("-p,--pubkey,pubkey", pubkey, "Public key file")->check(CLI::ExistingFile);
    app.add_option("-d,--pubid,pubid", pubid, "Public key ID");
    app.add_flag("--hex", hex, "Use hexadecimal input for pubID");
    app.add_option("-t,--groupType,groupType", groupType, kGroupTypeHelp);
    app.add_option("-c,--groupCount,groupCount", groupCount, kGroupCountHelp);
    app.callback([&] {
        if (pubkey.empty() != pubid.empty()) {
            throw CLI::ValidationError("Both --pubkey and --pubid must be provided.");
        }
    });
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen()) return 1;
    if (!pubid.empty() && hex && !decodeHex(pubid, "Failed to convert pubID.")) return 1;
    if (gClient->sm3DigestFile(in, out, pubkey, pubid, groupType, groupCount) != 0) {
        std::cout << "Failed to digest data by SM3 algorithm" << std::endl;
        return 1;
    }
    return 0;
}

int sm4macProcess(int argc, const char *const *argv) {
    Sm4Options options;
    WipeGuard keyGuard(options.key);
    CLI::App app{"Generate message authentication code by SM3 algorithm",
                 commandName(argc, argv, "sm4mac")};
    addSm4Options(app, options, "Source file need to generate MAC", "Output MAC file", true);
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen()) return 1;
    if (options.keyHex && !decodeHex(options.key, "Failed to convert key.")) return 1;
    if (!keyLengthAccepted(options.key)) return 1;
    if (options.ivHex && !decodeHex(options.iv, "Failed to convert iv.")) return 1;
    if (options.iv.empty() || options.iv.size() > kMaxIvBytes) {
        std::cout << kMacIvMessage << std::endl;
        return 1;
    }
    if (gClient->sm4MacFile(options.in, options.out, options.iv, options.key, options.groupType,
                            options.groupCount) != 0) {
        std::cout << "Failed to generate data mac by SM3 algorithm" << std::endl;
        return 1;
    }
    return 0;
}

int sm4encryptProcess(int argc, const char *const *argv) {
    return sm4CipherCommand(argc, argv, true);
}

int sm4decryptProcess(int argc, const char *const *argv) {
    return sm4CipherCommand(argc, argv, false);
}

}  // namespace Command
}  // namespace ClientCommand
