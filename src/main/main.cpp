/*
 * Runs start-up, background threads and serving in order, then leaves through exitDaemon, which
 * does not return.
 */
#include "main/Daemon.h"
#include "main/DaemonOptions.h"

int main(int argc, char *argv[]) {
    if (initDaemon(argc, argv) != 0) return -1;
    startBackgroundThreads();
    exitDaemon(serveUntilStopped(listeningPort()));
}
