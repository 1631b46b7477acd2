// The console command "client" that prepares, re-keys and clears the key.
#include <algorithm>

#include "ClientKeyCommand.h"
#include "common/HiddenInput.h"
#include "TokenFixture.h"

using namespace clienttest;

namespace {

// Runs the console's "client" command against a key in a token root of its own and checks the
// return code, the printed text, the prompts asked and whether the client application is left on
// the key. Each table row becomes one test: the key is created, prepared by a first init if the
// row asks for it, and then the row's words go to runClientKeyCommand as an argument array. A
// lambda stands in for the terminal, so PIN prompts are recorded and answered without input. The
// last test passes promptSecret instead and lets standard input end at the prompt.
struct CommandCase {
    const char *name;
    std::vector<std::string> args;  // after "client"; "@" stands for the serial
    // Handed to the command as its third argument; the row that sets it expects a refusal before
    // anything is written to the key.
    bool sessionOpen;
    // Runs a complete init with the default code and PIN 123456 before the command under test, for
    // rows that need a client application to re-key, clear or collide with.
    bool preparedFirst;
    // Compared exactly: 0 for success, 1 for a refused or failed operation, and 106 in the rows
    // that leave out the subcommand or --device.
    int expected;
    // Needs to occur somewhere in the output, so an empty string matches whatever is printed and
    // leaves the text unchecked.
    const char *printed;
    // Compared as a whole list, so the order and the number of prompts count; an empty list means
    // that the command must not ask for anything.
    std::vector<std::string> prompts;  // prompts the command must show
    // Checked after failures too: a failed reset must leave the application in place, and a
    // refused init must not have created one.
    bool clientAppAfter;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class ClientKeyCommandTest : public TokenRootTest,
                             public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ClientKeyCommandTest, Run) {
    const CommandCase &c = GetParam();
    // The key starts without applications, because no create options are passed; a client
    // application seen later comes from the preparation step or from the command itself.
    createKey();
    std::vector<std::string> words = {"client"};
    for (const auto &arg : c.args) words.push_back(arg == "@" ? kSerial : arg);
    // These pointers borrow the strings in words, so they are collected only after the last
    // push_back; a later one could reallocate the vector and leave them dangling.
    std::vector<const char *> argv;
    for (const auto &word : words) argv.push_back(word.c_str());
    std::vector<std::string> prompts;
    // Both the prompt list and the answers live here. The new-PIN prompt gets 654321 and any other
    // prompt gets 123456, which is the PIN set by the preparation, so a reinit sees a correct old
    // PIN and a different new one.
    auto reader = [&prompts](const std::string &prompt, std::string &secret) {
        prompts.push_back(prompt);
        secret = prompt == "Enter new pin code: " ? "654321" : "123456";
        return true;
    };
    // The PIN is given with -p, so this step adds nothing to prompts and the later comparison
    // covers the command under test alone. Its output is captured and dropped for the same reason.
    // The 8 is the number of elements in init and has to change with the array.
    if (c.preparedFirst) {
        const char *init[] = {"client", "init", "-d", kSerial, "-k", kDefaultAuth, "-p", "123456"};
        testing::internal::CaptureStdout();
        ASSERT_EQ(ClientCommand::runClientKeyCommand(8, init, false, reader), 0);
        testing::internal::GetCapturedStdout();
    }

    // Capturing starts only now, after the preparation has released its own capture of standard
    // output; two captures of one stream cannot overlap.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = ClientCommand::runClientKeyCommand(static_cast<int>(argv.size()), argv.data(),
                                                c.sessionOpen, reader);
    // Standard output comes first and standard error is appended, so the joined text does not show
    // how the two were interleaved. A row that expects two lines in a row needs them to be
    // adjacent in this joined form.
    std::string printed = testing::internal::GetCapturedStdout();
    printed += testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.expected) << printed;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_EQ(prompts, c.prompts);
    // The key itself is asked through the key library, so a success message without the matching
    // change on the key still fails the row.
    auto apps = applications();
    bool hasClientApp =
        std::find(apps.begin(), apps.end(), "corvane-client-application") != apps.end();
    EXPECT_EQ(hasClientApp, c.clientAppAfter);
}

// The hexadecimal code in InitHexCode spells the sixteen characters of kDefaultAuth: 31 is "1", 32
// is "2", up to 38 for "8", twice over. It therefore unlocks the same key as the plain text form.
// InitOddHexCode drops the final digit, leaving 31, so the last byte is incomplete and the code is
// refused. The lambda at the end turns each row's name into part of the test name, so names must
// be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientKeyCommandTest,
    ::testing::Values(CommandCase{"InitWithOptions",
                                  {"init", "-d", "@", "-k", kDefaultAuth, "-p", "123456"},
                                  false,
                                  false,
                                  0,
                                  "Successfully initialize client USB Key\n",
                                  {},
                                  true},
                      CommandCase{"InitPromptsForPin",
                                  {"init", "-d", "@", "-k", kDefaultAuth},
                                  false,
                                  false,
                                  0,
                                  "Successfully initialize client USB Key",
                                  {"Enter pin code: "},
                                  true},
                      CommandCase{"InitHexCode",
                                  {"init", "-d", "@", "-x", "-k",
                                   "31323334353637383132333435363738", "-p", "123456"},
                                  false,
                                  false,
                                  0,
                                  "Successfully initialize client USB Key",
                                  {},
                                  true},
                      CommandCase{"InitBadHexCode",
                                  {"init", "-d", "@", "-x", "-k", "zz", "-p", "123456"},
                                  false,
                                  false,
                                  1,
                                  "Invalid device authentication code.",
                                  {},
                                  false},
                      // Texts the old decoder read as other codes: an odd last digit, a digit
                      // then a non-digit, a sign, a prefix.
                      CommandCase{
                          "InitOddHexCode",
                          {"init", "-d", "@", "-x", "-k", "3132333435363738313233343536373", "-p",
                           "123456"},
                          false,
                          false,
                          1,
                          "Invalid hexadecimal text: two hexadecimal digits are needed for each "
                          "byte.\nInvalid device authentication code.",
                          {},
                          false},
                      CommandCase{"InitHexCodeWithLetter",
                                  {"init", "-d", "@", "-x", "-k",
                                   "31323334353637383132333435363z38", "-p", "123456"},
                                  false,
                                  false,
                                  1,
                                  "Invalid device authentication code.",
                                  {},
                                  false},
                      CommandCase{"ResetSignedHexCode",
                                  {"reset", "-d", "@", "-x", "--keyauth=-1"},
                                  false,
                                  true,
                                  1,
                                  "Invalid device authentication code.",
                                  {},
                                  true},
                      CommandCase{"ResetPrefixedHexCode",
                                  {"reset", "-d", "@", "-x", "-k", "0x31"},
                                  false,
                                  true,
                                  1,
                                  "Invalid device authentication code.",
                                  {},
                                  true},
                      CommandCase{"RefusedWhileSessionOpen",
                                  {"init", "-d", "@", "-k", kDefaultAuth, "-p", "123456"},
                                  true,
                                  false,
                                  1,
                                  "Invalid operation, CLOSE session First",
                                  {},
                                  false},
                      CommandCase{"InitTwiceFails",
                                  {"init", "-d", "@", "-k", kDefaultAuth, "-p", "123456"},
                                  false,
                                  true,
                                  1,
                                  "Failed to initialize client USB Key",
                                  {},
                                  true},
                      CommandCase{"ReinitPromptsForBothPins",
                                  {"reinit", "-d", "@"},
                                  false,
                                  true,
                                  0,
                                  "Successfully reinitialize client USB Key",
                                  {"Enter old pin code: ", "Enter new pin code: "},
                                  true},
                      CommandCase{"ResetClearsKey",
                                  {"reset", "-d", "@", "-k", kDefaultAuth},
                                  false,
                                  true,
                                  0,
                                  "Successfully reset client USB Key",
                                  {},
                                  false},
                      CommandCase{"ResetWrongCode",
                                  {"reset", "-d", "@", "-k", "wrong"},
                                  false,
                                  true,
                                  1,
                                  "Failed to reset client USB Key",
                                  {},
                                  true},
                      CommandCase{"SubcommandRequired", {}, false, false, 106, "", {}, false},
        // More than one subcommand: the first one given decides.
        // The first subcommand runs with its own options, whatever the later
        // ones are given.
        CommandCase{"FirstSubcommandDecides",
                    {"reset", "-d", "@", "-k", kDefaultAuth, "reinit", "-d", "OTHERKEY00000002"},
                    false, true, 0, "Successfully reset client USB Key", {}, false},
        CommandCase{"FirstSubcommandKeepsItsOwnOptions",
                    {"init", "-d", "@", "-k", kDefaultAuth, "-p", "123456", "reset", "-d",
                     "OTHERKEY00000002", "-k", "00000000"},
                    false, false, 0, "Successfully initialize client USB Key\n", {}, true},
                      CommandCase{"DeviceRequired",
                                  {"reset", "-k", kDefaultAuth},
                                  false,
                                  false,
                                  106,
                                  "--device is required",
                                  {},
                                  false}),
    [](const ::testing::TestParamInfo<CommandCase> &row) { return row.param.name; });

// The input ending at the PIN prompt cancels the command: the key is left
// as it was, nothing is initialised with an empty PIN.
TEST_F(TokenRootTest, EndOfInputAtThePinPromptCancels) {
    createKey();
    int fds[2];
    // A pipe whose write end is closed reports end of input on the first read, which imitates a
    // user ending the input without typing anything.
    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    // Standard input belongs to the whole test process, so a duplicate is kept to put it back for
    // the tests that follow.
    const int savedStdin = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    // Descriptor 0 now refers to the read end as well, so the extra one can go without closing the
    // pipe.
    close(fds[0]);
    const char *argv[] = {"client", "init", "-d", kSerial, "-k", kDefaultAuth};
    testing::internal::CaptureStdout();
    // The six words contain no -p, which forces the command to ask, and promptSecret reads the
    // real standard input instead of a canned answer.
    const int rc = ClientCommand::runClientKeyCommand(6, argv, false, ClientCommand::promptSecret);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Restored before the checks, so the process gets its input back whatever they find.
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    EXPECT_EQ(rc, 1);
    // The whole output is compared, not a part of it: the prompt, a line break, then the message
    // for ended input. A success line or a second prompt would fail here.
    EXPECT_EQ(printed, std::string("Enter pin code: \n") + ClientCommand::kInputEndedAtPrompt + "\n");
    // Shows that the command stopped before it created the application, and did not merely report
    // an error afterwards.
    const auto apps = applications();
    EXPECT_EQ(std::find(apps.begin(), apps.end(), "corvane-client-application"), apps.end());
}

}  // namespace
