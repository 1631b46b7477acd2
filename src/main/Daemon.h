// Start-up, process control and clean-up of the daemon.
#pragma once

// The start-up sequence; 0 when the daemon may go on to serve, else the
// failing step's result (the process then ends with status 255).
int initDaemon(int argc, char *argv[]);
// Detaches into the background when -d was given; ends the process on failure.
void daemonize();
// The clean-up: key, lock file, sessions, audit trail. Runs once; later calls wait
// for the first to finish. No caller uses its result.
int cleanupDaemon();

// Blocks SIGINT and SIGTERM in this thread (and in every thread started later)
// and starts the thread that receives them. The first hands the stop to
// handleSignal: the main thread cleans up once the start-up and serving have
// returned (or, when serving does not return within 10 s, a thread of its
// own does); a stop that has not ended the process after 20 s, or a second
// signal, ends it at once with status 1.
void installSignalHandling();
// Asks the daemon to stop: the serving call returns and the clean-up runs.
void handleSignal(int signalNumber);
bool stopRequested();

// Starts the session-expiry and self-test threads.
void startBackgroundThreads();
// Serves RPC until a stop is asked for; 0 after a requested stop, else non-zero.
int serveUntilStopped(int port);
// Cleans up and ends the process: status 0 after a requested stop or a
// server that ended normally, 1 when serving failed.
[[noreturn]] void exitDaemon(int serveResult);
