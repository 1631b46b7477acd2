#include <signal.h>
#include <sys/prctl.h>

#include "Client.h"
#include "command/CommandTable.h"
#include "console/Console.h"

int main() {
    // Passwords and PINs pass through this process: no core, no attaching.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A reader that goes away (a FIFO, a pipe) is that command's write error
    // (EPIPE), not the end of the console and of its session.
    ::signal(SIGPIPE, SIG_IGN);
    CppReadline::Console console("qelm-client> ");
    ClientCommand::installCommands(console);
    console.executeCommand("help");
    while (console.readLine() != -1) {
    }
    // Release the key and the channel here, while the libraries behind them
    // are still whole; no call goes to the daemon.
    ClientCommand::gClient.reset();
    return 0;
}
