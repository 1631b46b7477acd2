/*
 * Checks how the daemon's command line is turned into its global settings. A helper puts the
 * globals and getopt back to their starting state and parses a made-up argument list; the tests
 * then read the return code, the settings and the text echoed on standard output. The reset
 * matters because both the settings and getopt's position outlive a call.
 */
#include <getopt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/DaemonOptions.h"

namespace {
int parse(std::vector<std::string> args) {
    adminOption.clear();
    serialNumber.clear();
    daemonMode = false;
    selfTestInterval = 3600;
    rpcPort = 0;
    optind = 0;  // restart getopt
    args.insert(args.begin(), "qelm-daemon");
    // The pointers lead into the strings of args, so they are taken after the insertion, which may
    // move the strings. getopt also expects the closing null.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return parseArguments(static_cast<int>(args.size()), argv.data());
}
}  // namespace

TEST(DaemonOptions, ValuesAndTheirEchoes) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-A", "ADMIN0000000001", "--serial-number", "SERIAL0000000001", "-d",
                     "--interval", "60", "-p", "6000"}),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AutoTest Interval: 60s\nrpc port: 6000\n");
    EXPECT_EQ(adminOption, "ADMIN0000000001");
    EXPECT_EQ(serialNumber, "SERIAL0000000001");
    EXPECT_TRUE(daemonMode);
    EXPECT_EQ(selfTestInterval, 60);
    EXPECT_EQ(listeningPort(), 6000);
}

TEST(DaemonOptions, DefaultsAndNumbersThatAreNoNumbers) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"--admin", "A", "-t", "abc"}), 0);
    testing::internal::GetCapturedStdout();
    // Text that is no number replaces the default of 3600 with 0 and is not reported as an error.
    EXPECT_EQ(selfTestInterval, 0);
    EXPECT_EQ(rpcPort, 0);
    // An rpcPort of 0 means that none was given, and listeningPort then answers 5555.
    EXPECT_EQ(listeningPort(), 5555);
    EXPECT_FALSE(daemonMode);
}

TEST(DaemonOptions, MissingOrEmptyAdministratorFails) {
    EXPECT_EQ(parse({"-s", "SERIAL0000000001"}), -1);
    EXPECT_EQ(parse({"-A", ""}), -1);
}
