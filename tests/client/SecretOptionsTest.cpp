#include <gtest/gtest.h>

#include "command/SecretOptions.h"

namespace {

struct HistoryCase {
    const char *line;
    bool kept;
};

TEST(SecretHistory, KeepsOnlyLinesWithoutSecrets) {
    const HistoryCase cases[] = {
        // No secret in sight.
        HistoryCase{"help", true}, HistoryCase{"   ", true},
        HistoryCase{"open -d DEV1 -p 5556", true}, HistoryCase{"login -i", true},
        HistoryCase{"passwd -u bob", true}, HistoryCase{"init -i 1 -x", true},
        HistoryCase{"usermgr add -u bob", true}, HistoryCase{"timeout -t 300", true},
        // -p is a secret for login but only a process id for auditlog.
        HistoryCase{"auditlog -p 1234", true}, HistoryCase{"client", true},
        HistoryCase{"run script.txt", true}, HistoryCase{"sm2decrypt", true},
        // Every form the option parser accepts.
        HistoryCase{"open -d DEV1 --pin 1234", false},
        HistoryCase{"open -d DEV1 --pin=1234", false}, HistoryCase{"login -p secret", false},
        HistoryCase{"login -psecret", false}, HistoryCase{"login -ip secret", false},
        HistoryCase{"login --passwd=secret", false},
        HistoryCase{"login \"--passwd\" secret", false},
        HistoryCase{"login --pa\"ss\"wd=secret", false},
        // A tab keeps the words together for the argument split, not for the parser.
        HistoryCase{"login\t-p\tsecret", false},
        HistoryCase{"init -i 0 -p old -n new -d code", false},
        HistoryCase{"init -i 1 -xd 3132", false}, HistoryCase{"init -i 0 --devAuth=x", false},
        HistoryCase{"passwd -u bob -o old", false}, HistoryCase{"passwd --new=n", false},
        HistoryCase{"usermgr add -u bob -p pw", false},
        HistoryCase{"usermgr unlock -u b -n pw", false}, HistoryCase{"devauth -o 1 -n 2", false},
        // Commands that take secrets as plain words keep out every line with arguments.
        HistoryCase{"client init -d DEV -k auth -p 123456", false},
        HistoryCase{"client reinit DEV", false}, HistoryCase{"sm4encrypt -i a -o b -k key", false},
        HistoryCase{"sm4mac a b key", false}, HistoryCase{"sm2decrypt -i a -o b --pass pw", false},
        // A mistyped command name still hides its password.
        HistoryCase{"lgoin -p secret", false}, HistoryCase{"opne -d X --pin 1", false},
        HistoryCase{"lgoin -i", true}};
    for (const HistoryCase &c : cases) {
        EXPECT_EQ(ClientCommand::keepInHistory(c.line), c.kept) << c.line;
    }
}

}  // namespace
