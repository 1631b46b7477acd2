// Looking into the key: the SKF name-list splitter and the application list,
// with the records they leave.
#include <string>
#include <vector>

#include "FileManager/ApplicationLookup.h"
#include "KeyManager/DeviceHandles.h"
#include "LoginFixture.h"
#include "util/Constants.h"
#include "util/ResultCode.h"

namespace {

size_t occurrences(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(EnumStrSplit, WalksTheListUpToTwoZeroBytes) {
    struct Case {
        std::string list;
        std::vector<std::string> names;
    };
    using std::string_literals::operator""s;
    const Case cases[] = {
        {"ab\0cd\0\0ef\0"s, {"ab", "cd"}},
        {"ab\0cd"s, {"ab"}},              // a name without its zero byte is dropped
        {"\0ab\0cd\0\0"s, {"ab", "cd"}},  // a zero byte at the start ends nothing
        {"\0\0ab\0"s, {}},                // two at the start end the list
        {"ab\0\0"s, {"ab"}},
        {""s, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(enumStrSplit(c.list.data(), c.list.size()), c.names) << c.list.size();
    }
    EXPECT_TRUE(enumStrSplit(nullptr, 4).empty());
}

class LookupTest : public DaemonFixture {};

TEST_F(LookupTest, ListApplicationsAppendsOrSaysWhyNot) {
    const DEVHANDLE device = deviceHandles.hDev.load();
    std::vector<std::string> names = {"kept"};
    struct Case {
        const char *fault;  // none: the blank key as it is
        DEVHANDLE device;
        ResultCode ret;
        const char *record;
    };
    const Case cases[] = {
        {nullptr, device, SAR_FAIL, "No applications found."},
        {nullptr, nullptr, ERR_NO_DEVICE, "No device available."},
        {"SKF_EnumApplication --code 0x0A00001C", device, 0x0A00001C,
         "SKF_EnumApplication Error, rv=0x0a00001c."},
        {"SKF_EnumApplication --skip 1 --code 0x0A00001D", device, 0x0A00001D,
         "SKF_EnumApplication Error, rv=0x0a00001d."},
    };
    for (const Case &c : cases) {
        // The second call of the two fails on a key with an application.
        if (c.fault != nullptr && std::string(c.fault).find("--skip") != std::string::npos) {
            provision();
        }
        if (c.fault != nullptr) tokenTool("fault " + serial_ + " add " + c.fault);
        const size_t before = occurrences(auditTrailText(), c.record);
        EXPECT_EQ(listApplications(names, c.device), c.ret) << c.record;
        EXPECT_EQ(occurrences(auditTrailText(), c.record), before + 1) << c.record;
        EXPECT_EQ(names, std::vector<std::string>{"kept"}) << c.record;
        tokenTool("fault " + serial_ + " clear");
    }
    EXPECT_EQ(listApplications(names, device), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", APPLICATION_NAME}));
}

}  // namespace
