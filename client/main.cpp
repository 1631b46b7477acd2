#include "command/CommandTable.h"
#include "console/Console.h"

int main() {
    CppReadline::Console console("qelm-client> ");
    ClientCommand::installCommands(console);
    console.executeCommand("help");
    while (console.readLine() != -1) {
    }
    return 0;
}
