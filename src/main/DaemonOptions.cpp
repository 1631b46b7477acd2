/*
 * Turns the command line into process-wide values that the rest of the daemon reads.
 * parseArguments copies each option into its global and insists on an administrator value;
 * initDaemon then copies that one into adminAccountName, which parsing leaves alone. The help and
 * version options print their text and end the process from inside the parser. The port stays 0
 * until one is given, and listeningPort puts the default in its place.
 */
#include "main/DaemonOptions.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "util/Constants.h"

std::string adminOption;
std::string adminAccountName;
std::string serialNumber;
bool daemonMode = false;
int selfTestInterval = DEFAULT_SELF_TEST_INTERVAL;
int rpcPort = 0;

void printHelp() {
    printf("Help information:\n");
    printf("  -A, --admin           Specify the serial number of the device used by the key manager.\n");
    printf("  -s, --serial-number   Specify the serial number of the device.\n");
    printf("  -d, --daemon          Start as daemon.\n");
    printf("  -t, --interval        Self-test interval.\n");
    printf("  -p, --port            Specify the port for RPC binding.\n");
    printf("  -v, --version         Show version number.\n");
    printf("  -h, --help            Show help information.\n");
    fflush(stdout);
}

void printVersion() {
    printf("产品名称: %s\n型号: %s\n版本号: %s\n修订号: %s\n", PRODUCT_NAME, PRODUCT_MODEL,
           PRODUCT_VERSION, PRODUCT_REVISION);
    fflush(stdout);
}

int parseArguments(int argc, char *argv[]) {
    // Each long name maps to its short letter, so one switch handles both spellings. The zero row
    // ends the table for getopt_long.
    static const struct option longOptions[] = {
        {"admin", required_argument, nullptr, 'A'},
        {"serial-number", required_argument, nullptr, 's'},
        {"daemon", no_argument, nullptr, 'd'},
        {"interval", required_argument, nullptr, 't'},
        {"port", required_argument, nullptr, 'p'},
        {"version", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    // A colon after a letter means that the option takes a value: -A, -s, -t and -p do, -d, -v and
    // -h do not.
    while ((option = getopt_long(argc, argv, "A:s:dt:p:vh", longOptions, nullptr)) != -1) {
        switch (option) {
            case 'A':
                adminOption = optarg;
                break;
            case 's':
                serialNumber = optarg;
                break;
            case 'd':
                daemonMode = true;
                break;
            case 't':
                selfTestInterval = static_cast<int>(strtol(optarg, nullptr, 10));
                printf("AutoTest Interval: %us\n", static_cast<unsigned>(selfTestInterval));
                break;
            case 'p':
                // Text without leading digits converts to 0, and listeningPort treats 0 as no port
                // given: "-p 0" prints port 0, yet the default port is used.
                rpcPort = static_cast<int>(strtol(optarg, nullptr, 10));
                printf("rpc port: %u\n", static_cast<unsigned>(rpcPort));
                break;
            case 'v':
                printVersion();
                // Options are handled in the order given, so -v ends the process before anything
                // after it is looked at.
                exit(0);
            case 'h':
            // getopt_long answers '?' for an unknown option or a missing value, which lands here
            // too.
            default:
                printHelp();
                exit(EXIT_HELP);
        }
    }
    // Done before daemonize forks: text still in the buffer would be copied into the child and
    // could be written twice.
    fflush(stdout);
    // An option given with an empty value (-A "") is refused like a missing one.
    return adminOption.empty() ? -1 : 0;
}

int listeningPort() { return rpcPort != 0 ? rpcPort : DEFAULT_PORT; }
