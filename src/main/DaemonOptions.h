// The daemon's command line and the process-wide values it sets. The values
// are written while the options are parsed, before any thread starts, and only
// read afterwards.
#pragma once

#include <string>

extern std::string adminOption;
extern std::string adminAccountName;
extern std::string serialNumber;
extern bool daemonMode;
extern int selfTestInterval;
extern int rpcPort;

// Exit statuses of the start-up.
constexpr int EXIT_HELP = 99;
constexpr int EXIT_NO_SERIAL = 1;
constexpr int EXIT_DAEMONIZE_FAILED = 1;
constexpr int EXIT_LOCK_FILE = 2;

// 0, or -1 when the administrator option is empty. Ends the process itself for
// -h (status 99), -v (status 0) and bad options (status 99).
int parseArguments(int argc, char *argv[]);
void printHelp();
void printVersion();
// The port the RPC server listens on: rpcPort, or 5555 when it is 0.
int listeningPort();
