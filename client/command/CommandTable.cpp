/*
 * Binds command names to their handler functions and hands them to the readline console. One
 * static table drives both registration and the help list, so a new command needs only an entry at
 * the place where the help should show it. installCommands walks the table once in order.
 */
#include "command/CommandTable.h"

#include "command/Handlers.h"
#include "command/SecretOptions.h"
#include "console/Console.h"

namespace ClientCommand {

const std::vector<CommandEntry> &commandTable() {
    using namespace Command;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The order is the order of the help list, and a null handler marks a separator.
    // "quit" and "exit" share one handler.
    static const std::vector<CommandEntry> table = {
        {"open", openProcess},
        {"login", loginProcess},
        {"close", closeProcess},
        {"quit", quitProcess},
        {"exit", quitProcess},
        {"phase1", nullptr},
        {"init", initProcess},
        {"passwd", passwdProcess},
        {"info", infoProcess},
        {"autotest", autotestProcess},
        {"usermgr", usermgrProcess},
        {"devauth", devauthProcess},
        {"timeout", timeoutProcess},
        {"phase2", nullptr},
        {"random", randomProcess},
        {"sm2signkey", sm2signkeyProcess},
        {"sm2sign", sm2signProcess},
        {"sm2verify", sm2verifyProcess},
        {"sm2enckey", sm2enckeyProcess},
        {"sm2encrypt", sm2encryptProcess},
        {"sm2decrypt", sm2decryptProcess},
        {"sm3digest", sm3digestProcess},
        {"sm4mac", sm4macProcess},
        {"sm4encrypt", sm4encryptProcess},
        {"sm4decrypt", sm4decryptProcess},
        {"tlcp", tlcpProcess},
        {"phase3", nullptr},
        {"whitelist", whitelistProcess},
        {"trustlist", trustlistProcess},
        {"crlmgr", crlmgrProcess},
        {"trustca", trustcaProcess},
        {"verifycert", verifycertProcess},
        {"phase4", nullptr},
        {"auditlog", auditlogProcess},
        {"phase5", nullptr},
        {"collector", collectorProcess},
        {"benchmark", benchmarkProcess},
        {"phase6", nullptr},
        {"client", clientProcess},
    };
    return table;
}

void installCommands(CppReadline::Console &console) {
    CppReadline::CommandList list;
    for (const CommandEntry &entry : commandTable()) {
        // Stays empty for a separator, which is then listed but never registered, so it cannot be
        // run as a command.
        CppReadline::CommandFunction function;
        if (entry.handler != nullptr) {
            function = entry.handler;
            console.registerCommand(entry.name, function);
        }
        // The move empties function, so registration has to come before it.
        list.emplace_back(entry.name, std::move(function));
    }
    console.setCommandList(std::move(list));
    console.setHistoryFilter(&keepInHistory);
}

}  // namespace ClientCommand
