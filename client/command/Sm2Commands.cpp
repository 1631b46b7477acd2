// The console's SM2 commands: export the daemon's public keys, sign, verify,
// encrypt and decrypt files with the key pairs in the daemon's key.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "Client.h"
#include "command/CommandSupport.h"
#include "command/Handlers.h"
#include "util/WipeGuard.h"

namespace ClientCommand {
namespace Command {

namespace {

// Runs the client call and turns its result into the handler's.
template <class Call>
int finish(Call &&call, const char *failureLine) {
    // Client calls answer -1 or a daemon code, and both become 1 here. Handing on a -1 would
    // matter: it is the value quitProcess returns to end the console loop.
    if (call() != 0) {
        std::cout << failureLine << std::endl;
        return 1;
    }
    return 0;
}

// The in/out pair shared by sign, verify, encrypt and decrypt.
struct FilePair {
    // Only the first path is an input throughout. For sm2verify the second one is an input too: it
    // names the signature file to read.
    std::string in;
    std::string out;
};

}  // namespace

int sm2signkeyProcess(int argc, const char *const *argv) {
    std::string path;
    CLI::App app{"Generate or export SM2 sign key pair", commandName(argc, argv, "sm2signkey")};
    app.get_formatter()->column_width(kHelpColumnWidth);
    app.set_help_all_flag("--help-all", "Expand all help");
    // Exactly one subcommand must follow, so plain "sm2signkey" ends in a parser error and the
    // code below can count on path having been set by the required option.
    app.require_subcommand(1);
    CLI::App *exportCommand =
        app.add_subcommand("export", "Export the public sign key from module");
    // The last name has no dashes, which makes CLI11 accept the value as a plain word too: "export
    // key.pem" and "export -p key.pem" do the same.
    exportCommand->add_option("-p,--public,public", path, "The public key output file")->required();
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    // The session is checked after parsing, so --help and usage errors are answered even when no
    // session is open.
    if (!sessionOpen()) return 1;
    // Capturing by reference is fine because finish runs the call before it returns, while path is
    // still alive.
    return finish([&] { return gClient->exportSignPublicKey(path); },
                  "Failed to export public sign key");
}

int sm2enckeyProcess(int argc, const char *const *argv) {
    std::string path;
    // The default selects the signing key, so "export key.pem" writes that one and "export key.pem
    // 0" the encryption key.
    int flag = 1;
    CLI::App app{"Export SM2 algorithm signing public key or encryption public key.",
                 commandName(argc, argv, "sm2enckey")};
    app.get_formatter()->column_width(kHelpColumnWidth);
    app.set_help_all_flag("--help-all", "Expand all help");
    app.require_subcommand(1);
    CLI::App *exportCommand =
        app.add_subcommand("export", "Export the public encrypt key from module");
    exportCommand->add_option("--public,public", path, "The public key output file")->required();
    // Being registered after the path makes this the second positional word; swapping the two
    // registrations would change what existing command lines mean.
    exportCommand->add_option("--flag,flag", flag,
                              "The flag of key type:\n0-ENCRYPT, 1-SIGN; default is 1");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    // The unsigned cast rejects negative numbers along with those above 1. Without the test a 2
    // would quietly export the signing key, because the client treats any non-zero flag that way.
    if (static_cast<unsigned>(flag) > 1u) {
        std::cout << "Invalid flag" << std::endl;
        return 1;
    }
    if (!sessionOpen()) return 1;
    return finish([&] { return gClient->exportPublicKey(path, flag); },
                  "Failed to export SM2 public encrypt key");
}

int sm2signProcess(int argc, const char *const *argv) {
    FilePair files;
    CLI::App app{"Use the SM2 algorithm for signature generation",
                 commandName(argc, argv, "sm2sign")};
    app.get_formatter()->column_width(kHelpColumnWidth);
    // The existence check runs inside the parser, so a mistyped input path is reported before the
    // daemon is involved.
    app.add_option("-i,--in,in", files.in, "Source file need to sign")
        ->required()
        ->check(CLI::ExistingFile);
    // No existence check here, unlike in sm2verify: the signature file is this command's output
    // and may be new.
    app.add_option("-s,--sign,sign", files.out, "Dest signed file")->required();
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen()) return 1;
    return finish([&] { return gClient->sm2Sign(files.in, files.out); },
                  "Failed to generate signature by usbkey sign key");
}

int sm2verifyProcess(int argc, const char *const *argv) {
    FilePair files;
    CLI::App app{"Use the SM2 algorithm for signature verification",
                 commandName(argc, argv, "sm2verify")};
    app.get_formatter()->column_width(kHelpColumnWidth);
    app.add_option("-i,--in,in", files.in, "Source file need to sign")
        ->required()
        ->check(CLI::ExistingFile);
    // The signature is read, not written, so here it must exist already.
    app.add_option("-s,--sign,sign", files.out, "Dest signed file")
        ->required()
        ->check(CLI::ExistingFile);
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen()) return 1;
    // Success prints nothing extra at this level, as the client call itself reports a verified
    // signature.
    return finish([&] { return gClient->sm2Verify(files.in, files.out); },
                  "Failed to verify signature by usbkey sign key");
}

int sm2encryptProcess(int argc, const char *const *argv) {
    FilePair files;
    CLI::App app{"Use the SM2 algorithm to encrypt data", commandName(argc, argv, "sm2encrypt")};
    app.get_formatter()->column_width(kHelpColumnWidth);
    app.add_option("-i,--in,in", files.in, "Source file need to encrypt")
        ->required()
        ->check(CLI::ExistingFile);
    // The output path is only required, not checked; a path that cannot be written shows up after
    // the daemon has already answered.
    app.add_option("-o,--out,out", files.out, "Encrypt data file")->required();
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen()) return 1;
    return finish([&] { return gClient->sm2Encrypt(files.in, files.out); },
                  "Failed to encrypt data by SM2 algorithm");
}

int sm2decryptProcess(int argc, const char *const *argv) {
    FilePair files;
    // Accepted for compatibility with older scripts; the daemon's key needs no password.
    std::string password;
    // The value goes unused, but it may still be a real password, so it is wiped like the others.
    WipeGuard passwordGuard(password);
    CLI::App app{"Use the SM2 algorithm to decrypt data", commandName(argc, argv, "sm2decrypt")};
    app.get_formatter()->column_width(kHelpColumnWidth);
    app.add_option("-i,--in,in", files.in, "Source file need to decrypt")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("-o,--out,out", files.out, "Decrypted data file")->required();
    // The bare name lets the password be a third plain word after the two paths. That is why the
    // rules in SecretOptions keep any sm2decrypt line with arguments out of the history; a change
    // of these names has to be matched there.
    app.add_option("--pass,pass", password, "Private key SM4 password");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen()) return 1;
    // Only the two paths are handed on; the password stays in this function.
    return finish([&] { return gClient->sm2Decrypt(files.in, files.out); },
                  "Failed to decrypt data by SM2 algorithm");
}

}  // namespace Command
}  // namespace ClientCommand
