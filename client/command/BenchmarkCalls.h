// Timed runs of identical cryptographic requests to the daemon. Each run
// prepares one request (random data from the daemon, payloads wrapped once),
// then sends it `count` times under a progress bar and prints the total time.
#pragma once

#include <string>

#include "Client.h"

namespace ClientCommand {

// Each answers 0 after a complete run, the gRPC status code or ret of the
// first failing call (after its result line), or -1 when a payload could not
// be wrapped or the daemon's reply cannot be used.
int sm2Benchmark(Client &client, bool genkey, bool encrypt, bool decrypt, bool sign, bool verify,
                 int count, int size);
int sm3Benchmark(Client &client, bool withId, int count, int size);
int sm4Benchmark(Client &client, bool mac, bool encrypt, bool decrypt, int type, int count,
                 int size);
int sessionKeyBenchmark(Client &client, int count);

// "\r[" and, when total is not 0, the bar of drawProgressBar.
void showProgress(int done, int total);
// 51 characters of "=" and spaces, "] ", the percentage and "%"; the line
// ends at 100 %.
void drawProgressBar(int done, int total);

// Stamps the start of the measured loop.
void startTiming(Client &client);
// "[name] count groups cost: N ms" and an empty line.
void printCost(const Client &client, const std::string &name, int count);
// "[name] count groups size Bytes long cost: N ms" and an empty line.
void printCostWithSize(const Client &client, const std::string &name, int count, int size);

}  // namespace ClientCommand
