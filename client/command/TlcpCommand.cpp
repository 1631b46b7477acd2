// The console's tlcp command: set up the identity the daemon's TLCP tunnels
// present, and open and close those tunnels.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "Client.h"
#include "command/CommandSupport.h"
#include "command/Handlers.h"
#include "command/TlcpCalls.h"

namespace ClientCommand {
namespace Command {

namespace {

constexpr const char *kCertTypeHelp = "Certificate type, 0-signature, 1-encrypt";

// 0 when the call succeeded; otherwise the failure line and 1.
int reported(int rv, const char *failure) {
    if (rv == 0) return 0;
    std::cout << failure << std::endl;
    return 1;
}

}  // namespace

int tlcpProcess(int argc, const char *const *argv) {
    CLI::App app{"Create and destroy TLCP connection", commandName(argc, argv, "tlcp")};
    setSubcommandHelp(app);
    // At least one subcommand; the first one given decides.
    app.require_subcommand();

    std::string caPath;
    CLI::App *importca = app.add_subcommand("importca", "Import TLCP client CA certificate");
    importca->add_option("--cacert,cacert", caPath, "CA certificate file")
        ->required()
        ->check(CLI::ExistingFile);

    std::string requestPath;
    TLCPCertSubject subject;
    CLI::App *generate = app.add_subcommand(
        "generate", "Generate TLCP client sign key pair and\noutput sign certificate request");
    generate->add_option("--request,request", requestPath, "Output sign certificate request")
        ->required();
    generate->add_option("-C,--country,country", subject.mCountry, "Country");
    generate->add_option("-S,--state,state", subject.mStateName, "State or province name");
    generate->add_option("-L,--locality,locality", subject.mLocality, "Locality");
    generate->add_option("-O,--organization,organization", subject.mOrganization, "Organization");
    generate->add_option("-U,--unit,unit", subject.mOrganizationUnit, "Organization unit");
    generate->add_option("-N,--name,name", subject.mCommonName, "Common name")->required();
    generate->add_option("-t,--type,type", subject.mCertType, kCertTypeHelp);

    std::string certPath;
    int certType = 0;
    CLI::App *importcert = app.add_subcommand(
        "importcert",
        "Import TLCP client sign certificate.\nThe certificate must be generated using the\n"
        "request file feedback from generate subcommand.");
    importcert->add_option("--cert,cert", certPath, "Client sign certificate file")
        ->required()
        ->check(CLI::ExistingFile);
    importcert->add_option("-t,--type,type", certType, kCertTypeHelp);

    std::string host;
    int port = 0;
    int cipher = 0;
    CLI::App *create = app.add_subcommand("create", "Create a TLCP connection");
    create->add_option("-H,--host,host", host, "Host IPv4 address")
        ->required()
        ->check(CLI::ValidIPV4);
    create->add_option("-P,--port,port", port, "Host server port")->required();
    create->add_option("-t,--cipher,cipher", cipher,
                       "Cipher suite: 0-ECC-SM2-SM4-CBC-SM3, 1-ECC-SM2-SM4-GCM-SM3");

    int tlcpId = 0;
    CLI::App *destroy = app.add_subcommand("destroy", "Destroy a TLCP connection");
    destroy->add_option("-n,--id,id", tlcpId, "TLCP session ID");

    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen()) return 1;
    const CLI::App *chosen = app.get_subcommands().front();
    if (chosen == create) {
        return reported(gClient->openTlcpSession(host, port, cipher),
                        "Failed to create TLCP session");
    }
    if (chosen == destroy) {
        return reported(gClient->closeTlcpSession(tlcpId), "Failed to destroy TLCP session");
    }
    if (chosen == importca) {
        return reported(gClient->importTlcpCACertificate(caPath),
                        "Failed to import TLCP CA certificate");
    }
    if (chosen == generate) {
        return reported(gClient->generateTlcpClientKeyPair(requestPath, subject),
                        "Failed to generate public key file");
    }
    if (chosen == importcert) {
        return reported(gClient->importTlcpClientCertificate(certPath, certType),
                        "Failed to import TLCP sign certificate");
    }
    return 0;
}

}  // namespace Command
}  // namespace ClientCommand
