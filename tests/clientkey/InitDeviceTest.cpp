// Preparing, re-keying and clearing the client's key, against the software token.
#include <algorithm>

#include "TokenFixture.h"
#include "USBKey.h"

using ClientCommand::USBKey;
using namespace clienttest;

namespace {

// Exercises USBKey::initDevice directly, without the console command, for preparing, re-keying and
// clearing a key. Each table row creates a key, may prepare it and overwrite its marker, runs one
// step and compares the return value, the printed text and the list of applications. It then opens
// the key through a fresh USBKey, so the result is judged by what is stored on the key. The last
// test compares exported public keys to show that a REINIT replaces them.
const char *kPin = "123456";
const std::string kClientApp = "corvane-client-application";
// A marker for rows where only "not zero" matters, not a value that initDevice is expected to
// return. It differs from static_cast<ULONG>(-1), which the UnknownType row expects exactly.
constexpr ULONG kAnyFailure = 0xFFFFFFFE;

// Copies the characters without a terminating zero, so "1234567890" gives exactly 10 bytes and the
// short-code row really tests a short code.
std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

struct InitCase {
    const char *name;
    std::string createOptions;  // for the token tool's create
    bool preparedFirst;         // INIT with kPin before the step under test
    // Null leaves the marker alone, while an empty string would replace it with an empty one.
    const char *markerContent;  // replaces the marker file when set
    // An int instead of USBKey::INIT_TYPE, so that a row can hold 3 for the unknown-type case.
    int type;
    std::vector<uint8_t> auth;
    // The PIN to set. REINIT rows also fill oldPin with the one to be verified first, and RESET
    // rows leave both empty.
    std::string pin;
    std::string oldPin;
    ULONG expected;
    // The complete list after the step, in any order, so an application wrongly kept or wrongly
    // deleted fails the row.
    std::vector<std::string> appsAfter;
    std::string pinThatOpens;  // empty: the key must not open afterwards
    std::string printed;       // part of what is printed
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class InitDeviceTest : public TokenRootTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitDeviceTest, Step) {
    const InitCase &c = GetParam();
    createKey(c.createOptions);
    if (c.preparedFirst) {
        ASSERT_EQ(USBKey::initDevice(USBKey::INIT, kSerial, bytes(kDefaultAuth), kPin, ""), 0u);
    }
    // This has to follow the preparation, because the marker is stored inside the client
    // application that INIT creates. The content goes through a file and shell redirection, which
    // spares quoting it on the command line.
    if (c.markerContent != nullptr) {
        writeAll(path("marker"), c.markerContent);
        ASSERT_EQ(tool(std::string("file put ") + kSerial + " " + kClientApp +
                       " corvane-cert-req-generate < " + path("marker")),
                  0);
    }

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The cast lets the out-of-range value 3 reach initDevice, which has to refuse it at run time.
    ULONG rv = USBKey::initDevice(static_cast<USBKey::INIT_TYPE>(c.type), kSerial, c.auth, c.pin,
                                  c.oldPin);
    std::string printed = testing::internal::GetCapturedStdout();
    printed += testing::internal::GetCapturedStderr();

    if (c.expected == kAnyFailure) {
        EXPECT_NE(rv, 0u);
    } else {
        EXPECT_EQ(rv, c.expected) << printed;
    }
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    auto apps = applications();
    auto expectedApps = c.appsAfter;
    // Both lists are sorted because the order of enumeration is not part of what is tested; a
    // missing, extra or repeated name still shows.
    std::sort(apps.begin(), apps.end());
    std::sort(expectedApps.begin(), expectedApps.end());
    EXPECT_EQ(apps, expectedApps);

    USBKey key;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // When the key must not open, kPin is tried, since it is the PIN most likely to work. In
    // ReinitBadMarker it is even the correct one, and only the marker "Initialised" keeps the key
    // shut.
    ULONG opened = key.open(kSerial, c.pinThatOpens.empty() ? kPin : c.pinThatOpens);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    if (c.pinThatOpens.empty()) {
        EXPECT_NE(opened, 0u);
    } else {
        EXPECT_EQ(opened, 0u);
        // Opening alone could succeed without usable key pairs, so the encryption key is exported
        // too and its length checked.
        ECCPUBLICKEYBLOB encryptionKey{};
        EXPECT_EQ(key.exportEncryptPublicKey(&encryptionKey), 0u);
        EXPECT_EQ(encryptionKey.BitLen, 256u);
    }
}

const std::string kAuth = kDefaultAuth;

// Two rows pin down how the code is fitted to 16 bytes. "1234567812345678EXTRA" has 21 bytes and
// works because its first 16 equal the key's code. "1234567890" has 10 bytes and gets six zero
// bytes appended, which matches the key created with 31 to 39, 30 and then six times 00. In
// InitRefusesPreparedKey the refused call brings PIN 999999, yet kPin must still open the key, so
// the refusal changed nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitDeviceTest,
    ::testing::Values(
        InitCase{"InitBlankKey", "", false, nullptr, USBKey::INIT, bytes(kAuth), kPin, "", 0,
                 {kClientApp}, kPin, ""},
        InitCase{"InitKeepsDaemonAppDeletesOthers", "--app QELMWorkspace --app Other", false,
                 nullptr, USBKey::INIT, bytes(kAuth), kPin, "", 0,
                 {"QELMWorkspace", kClientApp}, kPin,
                 "[INIT] Will delete the application Other"},
        InitCase{"InitRefusesPreparedKey", "", true, nullptr, USBKey::INIT, bytes(kAuth),
                 "999999", "", SAR_APPLICATION_EXISTS, {kClientApp}, kPin,
                 "The target application already exists [0x0A00002C]"},
        InitCase{"InitWrongAuthCode", "--app Other", false, nullptr, USBKey::INIT,
                 bytes("8765432187654321"), kPin, "", kAnyFailure, {"Other"}, "",
                 "Failed to check usb key device authority"},
        InitCase{"InitEmptyAuthCode", "", false, nullptr, USBKey::INIT, {}, kPin, "", SAR_FAIL,
                 {}, "", "Invalid key auth code [0x0A000001]"},
        InitCase{"InitLongAuthCodeUsesFirst16", "", false, nullptr, USBKey::INIT,
                 bytes(kAuth + "EXTRA"), kPin, "", 0, {kClientApp}, kPin, ""},
        InitCase{"InitShortAuthCodeIsZeroPadded",
                 "--auth-key-hex 31323334353637383930000000000000", false, nullptr,
                 USBKey::INIT, bytes("1234567890"), kPin, "", 0, {kClientApp}, kPin, ""},
        InitCase{"ReinitChangesPin", "", true, nullptr, USBKey::REINIT, {}, "654321", kPin, 0,
                 {kClientApp}, "654321", ""},
        InitCase{"ReinitWrongOldPinChangesNothing", "", true, nullptr, USBKey::REINIT, {},
                 "654321", "000000", SAR_PIN_INCORRECT, {kClientApp}, kPin,
                 "Failed to verify old pin code [0x0A000024]"},
        InitCase{"ReinitBlankKey", "", false, nullptr, USBKey::REINIT, {}, "654321", kPin,
                 SAR_APPLICATION_NAME_INVALID, {}, "", "No actionable target container"},
        InitCase{"ReinitBadMarker", "", true, "Initialised", USBKey::REINIT, {}, "654321", kPin,
                 SAR_FAIL, {kClientApp}, "", "Failed to check USB Key flag file content"},
        InitCase{"ResetRemovesOnlyClientApp", "--app QELMWorkspace", true, nullptr,
                 USBKey::RESET, bytes(kAuth), "", "", 0, {"QELMWorkspace"}, "", ""},
        InitCase{"ResetWithoutClientApp", "--app Other", false, nullptr, USBKey::RESET,
                 bytes(kAuth), "", "", SAR_APPLICATION_NAME_INVALID, {"Other"}, "",
                 "The target application does not exist [0x0A00002B]"},
        InitCase{"ResetWrongAuthCode", "", true, nullptr, USBKey::RESET,
                 bytes("0000000000000000"), "", "", kAnyFailure, {kClientApp}, kPin,
                 "Failed to do dev auth"},
        InitCase{"UnknownType", "", false, nullptr, 3, bytes(kAuth), kPin, "",
                 static_cast<ULONG>(-1), {}, "", "Invalid init type."}),
    [](const ::testing::TestParamInfo<InitCase> &row) { return row.param.name; });

// A REINIT makes new key pairs; the old PIN no longer opens the key.
TEST_F(TokenRootTest, ReinitReplacesKeysAndOldPin) {
    createKey();
    ASSERT_EQ(USBKey::initDevice(USBKey::INIT, kSerial, bytes(kAuth), kPin, ""), 0u);
    // Both start out zeroed, so bytes that an export leaves untouched compare equal and cannot
    // produce a false difference below.
    ECCPUBLICKEYBLOB before{}, after{};
    {
        // The inner block destroys this object before the REINIT, so the new keys are read through
        // a different one.
        USBKey key;
        ASSERT_EQ(key.open(kSerial, kPin), 0u);
        ASSERT_EQ(key.exportEncryptPublicKey(&before), 0u);
    }
    ASSERT_EQ(USBKey::initDevice(USBKey::REINIT, kSerial, {}, "654321", kPin), 0u);
    USBKey key;
    testing::internal::CaptureStderr();
    // The same object is used again after this failure, which also checks that a refused open does
    // not prevent a later one with the right PIN.
    EXPECT_EQ(key.open(kSerial, kPin), static_cast<ULONG>(SAR_PIN_INCORRECT));
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(key.open(kSerial, "654321"), 0u);
    ASSERT_EQ(key.exportEncryptPublicKey(&after), 0u);
    EXPECT_NE(0, memcmp(&before, &after, sizeof before));
}

}  // namespace
