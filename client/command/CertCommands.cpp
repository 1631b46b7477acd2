// The console's certificate commands: whitelist, trustlist, crlmgr, trustca
// and verifycert. Every command that changes what the daemon trusts prints a
// failure line and answers non-zero when the daemon refused, so that a script
// stops at the first refusal.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "ClientFiles.h"
#include "PrintError.h"
#include "command/CertCalls.h"
#include "command/CommandSupport.h"
#include "command/Handlers.h"

namespace ClientCommand {
namespace Command {

namespace {

constexpr const char *kInvalidSubCommand = "Invalid sub command";
constexpr const char *kSlotHelp = "Cert type: 0-ROOT_CA 1-DEVICE_ROOT 2-CIVIL_ROOT";

// The shape shared by the commands with subcommands: at least one is needed,
// and the first one given decides.
void withSubcommands(CLI::App &app) {
    setSubcommandHelp(app);
    app.require_subcommand();
}

// CLI11 returns the subcommands in the order they were typed, so "list add --cn x" yields "list".
// The empty string for none matches no subcommand name and ends in the handlers' "Invalid sub
// command" branch.
std::string chosen(CLI::App &app) {
    const std::vector<CLI::App *> given = app.get_subcommands();
    return given.empty() ? std::string() : given.front()->get_name();
}

// 0 when the call succeeded; otherwise the failure line and 1.
int reported(int rv, const char *failure) {
    // The exact code is dropped here: a refusal by the daemon and a local -1 both become 1. This
    // also keeps a -1 from reaching the console, which would end on it.
    if (rv == 0) return 0;
    std::cout << failure << std::endl;
    return 1;
}

// Everything in which whitelist and trustlist differ: their texts and the three calls. The tables
// below fill it by position, and add and del have the same type, so swapping those two would
// compile and silently reverse the commands.
struct ListCommand {
    const char *description;
    const char *addHelp, *deleteHelp, *listHelp;
    int (*add)(Client &, const std::string &);
    int (*del)(Client &, const std::string &);
    int (*list)(Client &);
    const char *addFailed, *deleteFailed, *listFailed;
};

// Runs a name-list command in a fixed order: declare the options, parse, check the session, then
// dispatch on the first subcommand. Both list commands share it, so a change here affects the two
// alike.
int listCommand(int argc, const char *const *argv, const char *name, const ListCommand &command) {
    CLI::App app{command.description, commandName(argc, argv, name)};
    withSubcommands(app);
    // Each subcommand has its own options: only the first one given runs,
    // with the values given to it.
    std::string addName, deleteName;
    CLI::App *add = app.add_subcommand("add", command.addHelp);
    // The "--cn,cn" form accepts the value as an option or as a bare word, so "add --cn x" and
    // "add x" mean the same. Being required applies only when this subcommand is the one used.
    add->add_option("--cn,cn", addName, "Comman name")->required();
    CLI::App *del = app.add_subcommand("delete", command.deleteHelp);
    del->add_option("--cn,cn", deleteName, "Comman name")->required();
    app.add_subcommand("list", command.listHelp);
    // Parsing comes before the session check so that help and syntax errors are answered even when
    // no session is open.
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    // gClient may be null until this check has passed; the dereferences below rely on it.
    if (!sessionOpen(kUseOpenAndLoginFirst)) return 1;
    const std::string sub = chosen(app);
    if (sub == "add") return reported(command.add(*gClient, addName), command.addFailed);
    if (sub == "delete") return reported(command.del(*gClient, deleteName), command.deleteFailed);
    if (sub == "list") return reported(command.list(*gClient), command.listFailed);
    std::cout << kInvalidSubCommand << std::endl;
    return 1;
}

}  // namespace

int whitelistProcess(int argc, const char *const *argv) {
    // Static because the contents are constant: the table is built on the first use and shared by
    // later runs of the command.
    static const ListCommand command{
        "[OCSP Service]Management white list",  "Add item into white list",
        "Delete item from white list",          "List items in white list",
        addWhiteList,                           delWhiteList,
        listWhiteList,                          "Failed to add item into white list",
        "Failed to delete item from white list", "Failed to list items in white list"};
    return listCommand(argc, argv, "whitelist", command);
}

int trustlistProcess(int argc, const char *const *argv) {
    static const ListCommand command{
        "[OCSP Service]Management trust list",  "Add item into trust list",
        "Delete item from trust list",          "List items in trust list",
        addTrustList,                           delTrustList,
        listTrustList,                          "Failed to add item into trust list",
        "Failed to delete item from trust list", "Failed to list items in trust list"};
    return listCommand(argc, argv, "trustlist", command);
}

int crlmgrProcess(int argc, const char *const *argv) {
    CLI::App app{"[OCSP Service]Management CRL", commandName(argc, argv, "crlmgr")};
    withSubcommands(app);
    // One variable for each subcommand, so that a value typed for a second subcommand cannot
    // replace the one meant for the first.
    std::string in, deleteName, out, infoName;
    CLI::App *import = app.add_subcommand("import", "Import CRL");
    import->add_option("-i,--in,in", in, "Import CRL filename")->required()->check(CLI::ExistingFile);
    // Unlike import, this takes a name stored by the daemon and not a local path, so there is no
    // check that a file exists.
    CLI::App *del = app.add_subcommand("delete", "Delete CRL");
    del->add_option("-f,--filename,filename", deleteName, "Delete CRL filename")->required();
    CLI::App *exp = app.add_subcommand("export", "Export CRL");
    exp->add_option("-o,--out,out", out, "Export CRL filename")->required();
    CLI::App *info = app.add_subcommand("info", "Info CRL");
    info->add_option("-f,--filename,filename", infoName, "Info CRL filename")->required();
    app.add_subcommand("list", "List CRL");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen(kUseOpenAndLoginFirst)) return 1;
    const std::string sub = chosen(app);
    if (sub == "import") return reported(importCRL(*gClient, in), "Failed to import CRL");
    if (sub == "delete") return reported(delCRL(*gClient, deleteName), "Failed to delete CRL");
    // The three remaining subcommands report through printErrorCode, which is given the code as
    // well as the text; rv and failure are therefore carried to the common end instead of being
    // reduced by reported().
    int rv = 0;
    const char *failure = nullptr;
    if (sub == "export") {
        // The target directory is checked before the daemon is asked, so an unusable path costs no
        // call. Its non-zero result takes the same failure route as a failed export.
        rv = checkParentDirectory(out);
        if (rv == 0) rv = exportCRL(*gClient, out);
        failure = "Failed to export CRL";
    } else if (sub == "info") {
        rv = infoCRL(*gClient, infoName);
        failure = "Failed to info CRL";
    } else if (sub == "list") {
        rv = listCRL(*gClient);
        failure = "Failed to List CRL";
    } else {
        std::cout << kInvalidSubCommand << std::endl;
        return 1;
    }
    if (rv == 0) return 0;
    // The cast makes a local failure of -1 appear as 4294967295 (0xFFFFFFFF); codes from gRPC or
    // the daemon keep their value.
    printErrorCode(failure, static_cast<uint32_t>(rv));
    return 1;
}

int trustcaProcess(int argc, const char *const *argv) {
    CLI::App app{"[OCSP Service]Management trusted ca cert", commandName(argc, argv, "trustca")};
    withSubcommands(app);
    // The parser guarantees a value only for the subcommand that was typed; the slots of the
    // others stay 0, which is itself a valid slot, so the right variable has to be picked after
    // parsing.
    int importSlot = 0, exportSlot = 0, deleteSlot = 0;
    std::string certPath, out;
    CLI::App *import = app.add_subcommand("import", "Import trusted ca cert");
    import->add_option("-t,--certtype,certtype", importSlot, kSlotHelp)->required();
    import->add_option("-c,--cert,cert", certPath, "Trusted CA certificate file (PEM)")
        ->required()
        ->check(CLI::ExistingFile);
    CLI::App *exp = app.add_subcommand("export", "Export trusted ca cert");
    exp->add_option("-t,--certtype,certtype", exportSlot, kSlotHelp)->required();
    exp->add_option("-o,--output,output", out, "Output certificate file")->required();
    CLI::App *del = app.add_subcommand("delete", "Delete trusted ca cert");
    del->add_option("-t,--certtype,certtype", deleteSlot, kSlotHelp)->required();
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen(kUseOpenAndLoginFirst)) return 1;
    const std::string sub = chosen(app);
    // For "export 2 ca.pem" this picks exportSlot, which is 2. Anything that is neither import nor
    // export falls to deleteSlot, and a name that is not delete either is refused at the end.
    const int slot = sub == "import" ? importSlot : sub == "export" ? exportSlot : deleteSlot;
    // A handler's -1 would end the console; a bad slot only fails the command.
    if (slot < 0 || slot > 2) {
        std::cout << "Invalid trusted cert type" << std::endl;
        return 1;
    }
    if (sub == "import") {
        return reported(importTrustedCert(*gClient, slot, certPath),
                        "Failed to import trusted ca cert");
    }
    if (sub == "export") {
        return reported(exportTrustedCert(*gClient, slot, out), "Failed to export trusted ca cert");
    }
    if (sub == "delete") {
        return reported(delTrustedCert(*gClient, slot), "Failed to delete trusted ca cert");
    }
    std::cout << kInvalidSubCommand << std::endl;
    return 1;
}

int verifycertProcess(int argc, const char *const *argv) {
    CLI::App app{"[OCSP Service]Verify certificate", commandName(argc, argv, "verifycert")};
    std::string certPath;
    std::vector<std::string> middle;
    app.add_option("-c,--cert,cert", certPath, "Certificate file name need verify")
        ->required()
        ->check(CLI::ExistingFile);
    // Optional, and it takes several values, as in "--middle a.pem b.pem". The paths are not
    // checked by the parser; an unreadable one is found when verifyCertificateChain reads it,
    // before anything is sent.
    app.add_option("--middle", middle, "Middle CA certificates, seprate by space");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    // The session test is the same as in the other commands; only the message differs, since it
    // does not ask for a login.
    if (!sessionOpen(kUseOpenFirst)) return 1;
    // The verdict is printed; a rejected certificate is an answer, not a failure.
    verifyCertificateChain(*gClient, certPath, middle);
    return 0;
}

}  // namespace Command
}  // namespace ClientCommand
