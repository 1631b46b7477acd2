// The management commands of the console: info, autotest, usermgr, passwd,
// devauth, timeout and auditlog. Each parses its own options, prompts for the
// values it was not given (secrets without echo) and wipes the secrets when it
// ends.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "Client.h"
#include "command/CommandSupport.h"
#include "command/Handlers.h"
#include "common/HiddenInput.h"
#include "console/LineReader.h"
#include "util/WipeGuard.h"

namespace ClientCommand {
namespace Command {

namespace {

// Longest name read at a prompt: far beyond any account name.
constexpr std::size_t kMaxPromptedName = 1024;

// A plain line typed at a prompt, read byte by byte so that the console's
// own input after it stays where it is; false when the input ended there.
bool promptLine(const std::string &prompt, std::string &line) {
    // The prompt has no newline, so it must be flushed to be visible before the read blocks.
    std::cout << prompt << std::flush;
    CppReadline::LineReader reader(STDIN_FILENO, true, kMaxPromptedName);
    line.clear();
    const auto status = reader.next(line);
    // End and Error are the two results that make the caller give up. The newline moves the
    // message off the prompt's line.
    if (status == CppReadline::LineReader::Status::End ||
        status == CppReadline::LineReader::Status::Error) {
        std::cout << std::endl << kInputEndedAtPrompt << std::endl;
        return false;
    }
    // Any status left over that is not a complete line, such as one for input past the limit,
    // yields an empty name with true, rather than a shortened name that could belong to another
    // account.
    if (status != CppReadline::LineReader::Status::Line) line.clear();
    // Input with Windows line ends leaves a carriage return behind: "bob\r" becomes "bob".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// The value of an option that was not given, asked for at a prompt; false
// when a secret typed there was refused or the input ended.
bool askIfMissing(const CLI::Option *option, std::string &value, const char *prompt, bool secret) {
    // The test is whether the option appeared, not whether its value is empty, so an empty value
    // given on purpose is kept and causes no prompt.
    if (option->count() != 0) return true;
    if (secret) return promptSecret(prompt, value);
    return promptLine(prompt, value);
}

}  // namespace

int infoProcess(int argc, const char *const *argv) {
    bool usbKey = false;
    bool module = false;
    bool listKey = false;
    CLI::App app{"Show the module state or USBKey infomation", commandName(argc, argv, "info")};
    app.add_flag("--usbkey", usbKey, "List USBKey infomation");
    app.add_flag("-m,--module", module, "Show the module state");
    app.add_flag("-l,--listkey", listKey, "List the usbkey device");
    // The parser's outcome comes before the session check here and in the other commands, so help
    // and option errors work with no session open.
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen(kUseOpenAndLoginFirst)) return 1;
    if (!usbKey && !module && !listKey) {
        std::cout << "Command option is required" << std::endl;
        return 1;
    }
    // The flags may be combined. They run in the fixed order usbkey, module, listkey, whatever
    // their order on the command line, and the first failure stops the rest; what was already
    // printed stays.
    if (usbKey && gClient->getInfo() != 0) {
        std::cout << "Failed to get infomation of the usbkey" << std::endl;
        return 1;
    }
    if (module && gClient->getState() != 0) {
        std::cout << "Failed to get state of the module" << std::endl;
        return 1;
    }
    if (listKey && gClient->listDevice() != 0) {
        std::cout << "Failed to list usbkey devices" << std::endl;
        return 1;
    }
    return 0;
}

int autotestProcess(int argc, const char *const *argv) {
    CLI::App app{"Module auto test", commandName(argc, argv, "autotest")};
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen(kUseOpenAndLoginFirst)) return 1;
    if (gClient->autoTest() != 0) {
        std::cout << "Failed to do the module Auto test process" << std::endl;
        return 1;
    }
    return 0;
}

int usermgrProcess(int argc, const char *const *argv) {
    // Each subcommand has its own values: only the first one given runs, with
    // what was given to it.
    std::string addName, addSecret, deleteName, unlockName, unlockSecret;
    // The guards are declared after the strings they refer to, so they are destroyed first, while
    // the strings still exist. Being locals, they cover every return below, including a parser
    // error after a password was read.
    WipeGuard addSecretGuard(addSecret);
    WipeGuard unlockSecretGuard(unlockSecret);
    CLI::App app{"[Admin command]User management", commandName(argc, argv, "usermgr")};
    app.set_help_all_flag("--help-all", "Expand all help");
    app.get_formatter()->column_width(60);
    // At least one subcommand is needed; a maximum of 0 means no upper limit in CLI11. The minimum
    // is what makes front() valid further down, since calling it on an empty vector is undefined.
    app.require_subcommand(1, 0);
    CLI::App *add = app.add_subcommand("add", "Add user into the module");
    CLI::Option *addUser = add->add_option("-u,--user", addName, "New user name");
    CLI::Option *addPassword = add->add_option("-p,--passwd", addSecret, "New user password");
    CLI::App *remove = app.add_subcommand("delete", "Delete user from the module");
    CLI::Option *removeUser =
        remove->add_option("-u,--user", deleteName, "User name to be deleted");
    CLI::App *unlock = app.add_subcommand("unlock", "Unlock the locked user");
    CLI::Option *unlockUser = unlock->add_option("-u,--user", unlockName, "User name to unlock");
    CLI::Option *unlockPassword =
        unlock->add_option("-n,--new", unlockSecret, "Unlocked user new password");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen(kUseOpenAndLoginFirst)) return 1;
    // CLI11 lists the parsed subcommands in the order given, so for "add ... delete ..." this is
    // add, and delete is parsed but not run.
    const CLI::App *chosen = app.get_subcommands().front();
    if (chosen == add) {
        // The name is asked for before the password, and a failed first prompt skips the second.
        // Prompts come only after the session check, so nobody types a secret for a command that
        // cannot run.
        if (!askIfMissing(addUser, addName, "Enter new user name: ", false) ||
            !askIfMissing(addPassword, addSecret, "Enter new user password: ", true)) {
            return 1;
        }
        if (gClient->addUser(addName, addSecret) != 0) {
            std::cout << "Failed to add user" << std::endl;
            return 1;
        }
    } else if (chosen == remove) {
        // The name is the only value needed: there is no password and no further confirmation
        // before the call.
        if (!askIfMissing(removeUser, deleteName, "Enter user name to be deleted: ", false)) {
            return 1;
        }
        if (gClient->deleteUser(deleteName) != 0) {
            std::cout << "Failed to delete user" << std::endl;
            return 1;
        }
    } else {
        // Reached for unlock alone, as the other two subcommands are ruled out above. The password
        // asked for is the one the account will have afterwards.
        if (!askIfMissing(unlockUser, unlockName, "Enter user name to be unlocked: ", false) ||
            !askIfMissing(unlockPassword, unlockSecret, "Enter unlocked user new password: ",
                          true)) {
            return 1;
        }
        if (gClient->unlockUser(unlockName, unlockSecret) != 0) {
            std::cout << "Failed to unlock user" << std::endl;
            return 1;
        }
    }
    return 0;
}

int passwdProcess(int argc, const char *const *argv) {
    std::string user;
    std::string oldPassword;
    std::string newPassword;
    WipeGuard oldGuard(oldPassword);
    WipeGuard newGuard(newPassword);
    CLI::App app{"[Admin command]Change the password of a user", commandName(argc, argv, "passwd")};
    // The result of add_option is not kept because a missing user is not prompted for: it stays
    // empty, and changePassword then uses the attached key's device name.
    app.add_option("-u,--user", user, "User name");
    CLI::Option *oldOption = app.add_option("-o,--old", oldPassword, "Current user password");
    CLI::Option *newOption = app.add_option("-n,--new", newPassword, "New user password");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen(kUseOpenAndLoginFirst)) return 1;
    // The options are independent: with -o given and -n left out, only the new password is asked
    // for.
    if (!askIfMissing(oldOption, oldPassword, "Enter current user password: ", true) ||
        !askIfMissing(newOption, newPassword, "Enter new user password: ", true)) {
        return 1;
    }
    if (gClient->changePassword(user, oldPassword, newPassword) != 0) {
        std::cout << "Failed to change the user password" << std::endl;
        return 1;
    }
    return 0;
}

int devauthProcess(int argc, const char *const *argv) {
    std::string oldCode;
    std::string newCode;
    // These guards cover the local copies of the codes; changeDevAuthKey overwrites the copies in
    // its own request.
    WipeGuard oldGuard(oldCode);
    WipeGuard newGuard(newCode);
    CLI::App app{"[Admin command]Change device authority code of the USBKey",
                 commandName(argc, argv, "devauth")};
    app.get_formatter()->column_width(60);
    CLI::Option *oldOption = app.add_option("-o,--old", oldCode, "Current device authority code");
    CLI::Option *newOption = app.add_option("-n,--new", newCode, "New device authority code");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen(kUseOpenAndLoginFirst)) return 1;
    // Both codes are read without echo. If the input ends at either prompt, the command returns 1
    // and the key's code is unchanged, as no request has been made.
    if (!askIfMissing(oldOption, oldCode, "Enter current device authority code: ", true) ||
        !askIfMissing(newOption, newCode, "Enter new device authority code: ", true)) {
        return 1;
    }
    if (gClient->changeDevAuthKey(oldCode, newCode) != 0) {
        std::cout << "Failed to change device authority code" << std::endl;
        return 1;
    }
    return 0;
}

int timeoutProcess(int argc, const char *const *argv) {
    int seconds = 0;
    CLI::App app{"[Admin command]Change session timeout", commandName(argc, argv, "timeout")};
    // The option has no prompt to fall back on, so it is required. PositiveNumber turns away 0 and
    // negative values during parsing, before the conversion to unsigned in changeSessionTimeout.
    app.add_option("-t,--timeout", seconds, "The timeout of session [second]")
        ->required()
        ->check(CLI::PositiveNumber);
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    if (!sessionOpen(kUseOpenAndLoginFirst)) return 1;
    if (gClient->changeSessionTimeout(seconds) != 0) {
        std::cout << "Failed to change session timeout" << std::endl;
        return 1;
    }
    return 0;
}

int auditlogProcess(int argc, const char *const *argv) {
    std::string pid;
    std::string start;
    std::string end;
    CLI::App app{"View audit logs generated by the qelm-daemon",
                 commandName(argc, argv, "auditlog")};
    // The pid is kept as text so that an omitted option can be told from a typed 0: empty is sent
    // as "-1", the current process, while "0" asks for all processes.
    app.add_option("-p,--pid", pid,
                   "Process ID, default is -1, means current process\n"
                   "Pass 0 to query all process\n"
                   "Pass positive integer to query specific process");
    app.add_option("-s,--start", start,
                   "The start of the time window\n"
                   "Form: YYYY-MM-DD HH:MM:SS, quoted (\"2024-01-31 08:00:00\")")
        ->type_name("start datetime");
    app.add_option("-e,--end", end,
                   "The end of the time window\n"
                   "Form: YYYY-MM-DD HH:MM:SS, quoted (\"2024-01-31 18:00:00\")")
        ->type_name("end datetime");
    if (const auto ended = endedByParser(app, argc, argv)) return *ended;
    // The hint differs from the other commands here: it speaks of opening a session, not of
    // opening and logging in.
    if (!sessionOpen(kUseOpenFirst)) return 1;
    // Any non-zero result becomes 1, so -1, which would end the console, cannot leak out. No
    // message is added for the failure here.
    return gClient->auditLog(pid, start, end) == 0 ? 0 : 1;
}

}  // namespace Command
}  // namespace ClientCommand
