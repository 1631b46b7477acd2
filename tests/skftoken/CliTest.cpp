// The token tool: exit codes, raw file tampering, wipe and destroy as the
// library sees them.
#include "Fixture.h"

namespace {

// Adds nothing to TokenTest; the empty class groups these tests under a name of their own.
class CliTest : public TokenTest {};

// The cases show how failures are sorted: 1 for arguments that are malformed or incomplete, 2 for
// a key that does not exist, 3 for a well-formed request that the present state refuses.
TEST_F(CliTest, ExitCodes) {
    // The key has to exist first: the second create must meet a duplicate, and plain insert must
    // be refused while --force goes through.
    ASSERT_EQ(cli(std::string("create ") + kSerial), 0);
    struct Case {
        std::string args;
        int code;
    } cases[] = {
        {"bogus", 1},
        {"create short", 1},
        {std::string("create ") + kSerial, 3},
        {"create KEY2000000000002 --auth-key tooshort", 1},
        {"create KEY3000000000003 --pin-len 9:3", 1},
        {"show NOSUCHKEY0000001", 2},
        {"pull NOSUCHKEY0000001", 2},
        {std::string("insert ") + kSerial, 3},
        {std::string("insert ") + kSerial + " --force", 0},
        {std::string("pin ") + kSerial + " QELMWorkspace admin", 1},
        {std::string("pin ") + kSerial + " NoSuchApp admin --unlock", 3},
        {std::string("fault ") + kSerial + " add NotAFunction", 1},
        {std::string("rng ") + kSerial + " constant", 1},
        {std::string("auth-key ") + kSerial + " --set-hex 00", 1},
        {std::string("show ") + kSerial + " --json", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(cli(c.args), c.code) << c.args;
}

TEST_F(CliTest, RawFilesWipeAndDestroy) {
    // The handles in p stay open while the tool changes the same key, so the library calls below
    // must notice changes made behind their back.
    auto p = provision();
    ASSERT_EQ(cli(std::string("file put ") + kSerial + " " + kApp + " tampered --read 255 --write 1", "foreign\ncontent"), 0);
    BYTE buf[64];
    // len goes in as the buffer size and comes back as the bytes read: 64 are asked for, 15 are
    // returned.
    ULONG len = sizeof buf;
    ASSERT_EQ(skf.SKF_ReadFile(p.app, s("tampered"), 0, 64, buf, &len), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "foreign\ncontent");
    EXPECT_EQ(cliOut(std::string("file get ") + kSerial + " " + kApp + " tampered"), "foreign\ncontent");
    ASSERT_EQ(cli(std::string("file rm ") + kSerial + " " + kApp + " tampered"), 0);
    FILEATTRIBUTE fa;
    EXPECT_EQ(skf.SKF_GetFileInfo(p.app, s("tampered"), &fa), SAR_FILE_NOT_EXIST);
    std::string shown = cliOut(std::string("show ") + kSerial + " --json");
    EXPECT_NE(shown.find("\"remain\":5"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\"d\":"), std::string::npos) << "private keys only with --secrets";

    // Changing the key before the wipe gives the devAuth check below its meaning; with the factory
    // key still in place it would pass whatever wipe did.
    ASSERT_EQ(cli(std::string("auth-key ") + kSerial + " --set ABCDEFGHIJKLMNOP"), 0);
    ASSERT_EQ(cli(std::string("wipe ") + kSerial), 0);
    // Starts at a nonzero value, so the 0 checked below must have been written by the call.
    ULONG size = 9;
    ASSERT_EQ(skf.SKF_EnumApplication(p.dev, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(devAuth(p.dev), SAR_OK) << "wipe restores the factory authentication key";

    ASSERT_EQ(cli(std::string("destroy ") + kSerial), 0);
    EXPECT_EQ(skf.SKF_EnumApplication(p.dev, nullptr, &size), SAR_DEVICE_REMOVED);
    ASSERT_EQ(skf.SKF_EnumDev(FALSE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
    // A handle to a destroyed key can still be given back, although other calls on it report the
    // removal.
    EXPECT_EQ(skf.SKF_DisConnectDev(p.dev), SAR_OK);
}

}  // namespace
