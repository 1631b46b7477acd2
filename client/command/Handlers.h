// The console's command handlers. Each takes the words of its command line
// (argv[0] the command's name), parses them with its own option parser and
// answers 0 on success, non-zero on failure, -1 to end the console.
#pragma once

namespace ClientCommand {
namespace Command {

// Session
int openProcess(int argc, const char *const *argv);
int loginProcess(int argc, const char *const *argv);
int closeProcess(int argc, const char *const *argv);
int quitProcess(int argc, const char *const *argv);  // also "exit"
int initProcess(int argc, const char *const *argv);
// Management
int passwdProcess(int argc, const char *const *argv);
int infoProcess(int argc, const char *const *argv);
int autotestProcess(int argc, const char *const *argv);
int usermgrProcess(int argc, const char *const *argv);
int devauthProcess(int argc, const char *const *argv);
int timeoutProcess(int argc, const char *const *argv);
int auditlogProcess(int argc, const char *const *argv);
// Cryptography
int randomProcess(int argc, const char *const *argv);
int sm2signkeyProcess(int argc, const char *const *argv);
int sm2signProcess(int argc, const char *const *argv);
int sm2verifyProcess(int argc, const char *const *argv);
int sm2enckeyProcess(int argc, const char *const *argv);
int sm2encryptProcess(int argc, const char *const *argv);
int sm2decryptProcess(int argc, const char *const *argv);
int sm3digestProcess(int argc, const char *const *argv);
int sm4macProcess(int argc, const char *const *argv);
int sm4encryptProcess(int argc, const char *const *argv);
int sm4decryptProcess(int argc, const char *const *argv);
int tlcpProcess(int argc, const char *const *argv);
// Certificate service
int whitelistProcess(int argc, const char *const *argv);
int trustlistProcess(int argc, const char *const *argv);
int crlmgrProcess(int argc, const char *const *argv);
int trustcaProcess(int argc, const char *const *argv);
int verifycertProcess(int argc, const char *const *argv);
// Measurements and the client's own key
int collectorProcess(int argc, const char *const *argv);
int benchmarkProcess(int argc, const char *const *argv);
int clientProcess(int argc, const char *const *argv);

}  // namespace Command
}  // namespace ClientCommand
