// Device listing, connection, presence (insert and pull), events and device
// authentication.
#include <thread>

#include "Fixture.h"

namespace {

// Walks the packed names until it meets an empty one, so "A\0B\0\0" gives A and B. A size of 0
// returns before p is read, because an empty listing has no final NUL to stop at. Otherwise size
// does not bound the walk, and the buffer must end in the extra NUL.
std::vector<std::string> splitList(const char *p, ULONG size) {
    std::vector<std::string> out;
    if (size == 0) return out;
    for (const char *q = p; *q; q += std::strlen(q) + 1) out.emplace_back(q);
    return out;
}

class DeviceTest : public TokenTest {};

// Every list call shares one format: names, each NUL-terminated, then a final NUL.
TEST_F(DeviceTest, NameListsQueryExactAndShortBuffers) {
    // The cases cover no key, one key and several, since an empty list reports size 0 rather than
    // 1 for a lone NUL.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"KEYA000000000001"}, {"KEYA000000000001", "KEYB000000000002", "KEYC000000000003"}};
    for (const auto &names : cases) {
        // Keys of the previous case would otherwise still be listed.
        std::filesystem::remove_all(root + "/keys");
        for (const auto &n : names) ASSERT_EQ(cli("create " + n), 0);
        // Starts at a nonzero value so that the 0 expected for an empty list proves the call wrote
        // it.
        ULONG size = 12345;
        ASSERT_EQ(skf.SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
        if (names.empty()) {
            EXPECT_EQ(size, 0u);
            continue;
        }
        // One byte for the final NUL, then 17 for each 16-character serial: 18 for one key, 52 for
        // three.
        ULONG expected = 1;
        for (const auto &n : names) expected += ULONG(n.size() + 1);
        EXPECT_EQ(size, expected);
        // Eight spare bytes marked 'x' lie past the reported size, so the check at the end of the
        // loop can notice an overrun.
        std::vector<char> buf(size + 8, 'x');
        // One byte too few must be refused, and the length must come back as the full size so that
        // a caller can allocate and retry.
        ULONG shortSize = size - 1;
        EXPECT_EQ(skf.SKF_EnumDev(TRUE, reinterpret_cast<LPSTR>(buf.data()), &shortSize),
                  SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(shortSize, size);
        ASSERT_EQ(skf.SKF_EnumDev(TRUE, reinterpret_cast<LPSTR>(buf.data()), &size), SAR_OK);
        EXPECT_EQ(splitList(buf.data(), size), names);
        EXPECT_EQ(buf[expected], 'x') << "wrote past the reported size";
    }
}

TEST_F(DeviceTest, EnumDevWithoutRootAndAbsentKeys) {
    // The root is switched within the running process, so this relies on the library following the
    // variable from one call to the next. A missing directory counts as an empty list, not an
    // error.
    setenv("SKF_TOKEN_ROOT", (root + "/does/not/exist").c_str(), 1);
    ULONG size = 7;
    EXPECT_EQ(skf.SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
    setenv("SKF_TOKEN_ROOT", root.c_str(), 1);
    ASSERT_EQ(cli("create KEYA000000000001 --absent"), 0);
    // TRUE lists present keys only, while FALSE includes the absent one: 16 characters, its NUL
    // and the final NUL make 18.
    EXPECT_EQ(skf.SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(skf.SKF_EnumDev(FALSE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 18u);
}

TEST_F(DeviceTest, ConnectNeedsExactPresentSerial) {
    ASSERT_EQ(cli(std::string("create ") + kSerial), 0);
    ASSERT_EQ(cli("create ABSENT0000000001 --absent"), 0);
    // The refused names are all 16 characters long, so a length check alone could not turn them
    // away. An absent key, an unknown one and a path all get the same code.
    struct Case {
        const char *name;
        ULONG expected;
    } cases[] = {{kSerial, SAR_OK},
                 {"testkey000000001", SAR_DEVICE_REMOVED},
                 {"ABSENT0000000001", SAR_DEVICE_REMOVED},
                 {"NOSUCHKEY0000001", SAR_DEVICE_REMOVED},
                 {"../../etc/passwd", SAR_DEVICE_REMOVED}};
    for (const auto &c : cases) {
        DEVHANDLE h = nullptr;
        EXPECT_EQ(skf.SKF_ConnectDev(s(c.name), &h), c.expected) << c.name;
    }
    EXPECT_EQ(skf.SKF_ConnectDev(nullptr, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(DeviceTest, DevInfoFieldsAndFullLengthLabel) {
    // The label is exactly 32 characters, the longest case, which leaves no room for a NUL.
    ASSERT_EQ(cli(std::string("create ") + kSerial + " --label ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), 0);
    DEVHANDLE dev = connect();
    DEVINFO info;
    // Filling with 0xAB first shows up any field the call leaves unset; the Reserved loop below
    // depends on this.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(skf.SKF_GetDevInfo(dev, &info), SAR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.SerialNumber)), kSerial);
    // Read by length, not up to a NUL, because a full label has no terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.Label), 32), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_EQ(ULONG(info.DevAuthAlgId), ULONG(SGD_SM1_ECB));
    EXPECT_EQ(ULONG(info.TotalSpace), 2u * 1024 * 1024);
    EXPECT_LE(ULONG(info.FreeSpace), ULONG(info.TotalSpace));
    for (BYTE b : info.Reserved) EXPECT_EQ(b, 0);
}

// Handles of five kinds (device, application, container, key and hash) are opened before the pull.
// Each must report the removal, and putting the key back must not revive them.
TEST_F(DeviceTest, PullMakesEveryHandleAnswerRemovedEvenAfterReinsert) {
    auto p = provision();
    HANDLE key = nullptr, hash = nullptr;
    BYTE k[16] = {};
    ASSERT_EQ(skf.SKF_SetSymmKey(p.dev, k, SGD_SM4_ECB, &key), SAR_OK);
    ASSERT_EQ(skf.SKF_DigestInit(p.dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    ASSERT_EQ(cli(std::string("pull ") + kSerial), 0);
    // Round 0 runs with the key out, round 1 with it back in; the insert at the end of round 0
    // separates them.
    for (int round = 0; round < 2; ++round) {
        BYTE r[8];
        ULONG size = 0;
        BLOCKCIPHERPARAM bp{};
        EXPECT_EQ(skf.SKF_GenRandom(p.dev, r, 8), SAR_DEVICE_REMOVED);
        // Size queries with a null buffer must notice the removal too, not just calls that move
        // data.
        EXPECT_EQ(skf.SKF_EnumApplication(p.dev, nullptr, &size), SAR_DEVICE_REMOVED);
        EXPECT_EQ(skf.SKF_EnumFiles(p.app, nullptr, &size), SAR_DEVICE_REMOVED);
        EXPECT_EQ(skf.SKF_ClearSecureState(p.app), SAR_DEVICE_REMOVED);
        EXPECT_EQ(skf.SKF_ExportPublicKey(p.cntr, TRUE, nullptr, &size), SAR_DEVICE_REMOVED);
        EXPECT_EQ(skf.SKF_EncryptInit(key, bp), SAR_DEVICE_REMOVED);
        EXPECT_EQ(skf.SKF_DigestUpdate(hash, r, 8), SAR_DEVICE_REMOVED);
        if (round == 0) { ASSERT_EQ(cli(std::string("insert ") + kSerial), 0); }
    }
    // Close calls free and succeed; a second close finds nothing.
    EXPECT_EQ(skf.SKF_CloseHandle(key), SAR_OK);
    EXPECT_EQ(skf.SKF_CloseHandle(hash), SAR_OK);
    EXPECT_EQ(skf.SKF_CloseContainer(p.cntr), SAR_OK);
    EXPECT_EQ(skf.SKF_CloseApplication(p.app), SAR_OK);
    EXPECT_EQ(skf.SKF_DisConnectDev(p.dev), SAR_OK);
    EXPECT_EQ(skf.SKF_CloseHandle(key), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_DisConnectDev(p.dev), SAR_INVALIDHANDLEERR);
    // Only the old handles stay dead: a new connection to the reinserted key works at once.
    DEVHANDLE fresh = connect();
    BYTE r[8];
    EXPECT_EQ(skf.SKF_GenRandom(fresh, r, 8), SAR_OK);
}

TEST_F(DeviceTest, GarbageAndWrongTypeHandlesAreRefused) {
    ASSERT_EQ(cli(std::string("create ") + kSerial), 0);
    DEVHANDLE dev = connect();
    BYTE r[4];
    ULONG size = 0;
    EXPECT_EQ(skf.SKF_GenRandom(nullptr, r, 4), SAR_INVALIDHANDLEERR);
    // An arbitrary nonzero value must be recognised as unknown and refused without being followed
    // as a pointer.
    EXPECT_EQ(skf.SKF_GenRandom(reinterpret_cast<DEVHANDLE>(0x1234567), r, 4), SAR_INVALIDHANDLEERR);
    // A live handle of the wrong kind is refused like a garbage one: here a device stands where an
    // application belongs.
    EXPECT_EQ(skf.SKF_EnumFiles(dev, nullptr, &size), SAR_INVALIDHANDLEERR);
    // Devices are closed with SKF_DisConnectDev, not this call. The refusal leaves dev open, as
    // the next two calls show by complaining of their parameters and not of the handle.
    EXPECT_EQ(skf.SKF_CloseHandle(dev), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf.SKF_GenRandom(dev, r, 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf.SKF_GenRandom(dev, nullptr, 4), SAR_INVALIDPARAMERR);
}

// Blocks until an event arrives or the wait is cancelled, and returns the library's code. The
// serial is set only on success. The length must count the NUL, 17 for a 16-character serial; any
// mismatch returns 0xFFFF so that callers comparing with SAR_OK fail.
ULONG waitOne(const SkfLib &skf, std::string *serial, ULONG *event) {
    char name[256];
    ULONG len = sizeof name;
    ULONG rv = skf.SKF_WaitForDevEvent(reinterpret_cast<LPSTR>(name), &len, event);
    if (rv == SAR_OK) {
        *serial = name;
        if (len != serial->size() + 1) return 0xFFFF;
    }
    return rv;
}

// Events reach every process, in order, each exactly once.
TEST_F(DeviceTest, EventsReachTwoProcessesInOrder) {
    // The key is created before either process takes its cursor, so the first event expected below
    // is the pull, not this creation.
    ASSERT_EQ(cli(std::string("create ") + kSerial), 0);
    ULONG size = 0;
    skf.SKF_EnumDev(TRUE, nullptr, &size);  // takes this process's cursor
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipeFd[0]);
        const SkfLib &lib = SkfLib::get();
        ULONG sz = 0;
        // The child must have its own cursor before it reports ready, or the parent's pull could
        // come too early for it to see.
        lib.SKF_EnumDev(TRUE, nullptr, &sz);
        char ready = 'r';
        (void)!write(pipeFd[1], &ready, 1);
        std::string got;
        // Exit codes 10, 11 and 12 tell which of the three waits failed; 1 means all arrived but
        // with the wrong numbers or order.
        for (int i = 0; i < 3; ++i) {
            std::string s;
            ULONG ev = 0;
            if (waitOne(lib, &s, &ev) != SAR_OK || s != kSerial) _exit(10 + i);
            // Each event adds one digit, so pull (2), insert (1) and the custom event (9) build
            // "219".
            got += char('0' + ev);
        }
        // Uses _exit so that the child does not run on into the rest of the test or the parent's
        // exit handlers.
        _exit(got == "219" ? 0 : 1);
    }
    ChildGuard guard{child};
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 instead of blocking forever.
    close(pipeFd[1]);
    char ready;
    ASSERT_EQ(read(pipeFd[0], &ready, 1), 1);
    ASSERT_EQ(cli(std::string("pull ") + kSerial), 0);
    ASSERT_EQ(cli(std::string("insert ") + kSerial), 0);
    ASSERT_EQ(cli(std::string("event ") + kSerial + " 9"), 0);
    // The parent reads the same three events after they were all raised, so they must queue, and
    // the child's reading must not use them up.
    for (ULONG expected : {2u, 1u, 9u}) {
        std::string serialGot;
        ULONG ev = 0;
        ASSERT_EQ(waitOne(skf, &serialGot, &ev), SAR_OK);
        EXPECT_EQ(serialGot, kSerial);
        EXPECT_EQ(ev, expected);
    }
    int st = guard.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
}

// The daemon starts waiting before any key or even the root exists; the wait
// must block quietly and still see the first key arrive.
TEST_F(DeviceTest, WaitBeforeRootExistsSeesFirstInsert) {
    std::string late = root + "/later";
    setenv("SKF_TOKEN_ROOT", late.c_str(), 1);
    std::string serialGot;
    ULONG ev = 0, rv = 0xFFFF;
    std::thread waiter([&] { rv = waitOne(skf, &serialGot, &ev); });
    // Gives the waiter time to be blocked before the root appears; creating the key sooner would
    // not exercise the wait.
    usleep(300 * 1000);
    ASSERT_EQ(std::system((std::string(skfTokenCli()) + " --root " + late + " create " + kSerial).c_str()), 0);
    // The join must come before the checks, since the waiter writes rv, serialGot and ev without a
    // lock.
    waiter.join();
    EXPECT_EQ(rv, SAR_OK);
    EXPECT_EQ(serialGot, kSerial);
    EXPECT_EQ(ev, 1u);
}

TEST_F(DeviceTest, WaitKeepsEventWhenBufferTooSmallAndCancelWakes) {
    ASSERT_EQ(cli(std::string("create ") + kSerial), 0);
    ULONG size = 0;
    skf.SKF_EnumDev(TRUE, nullptr, &size);
    ASSERT_EQ(cli(std::string("pull ") + kSerial), 0);
    char small[4];
    // Four bytes cannot hold the 17 needed, so the call fails but reports the length.
    ULONG len = sizeof small, ev = 0;
    EXPECT_EQ(skf.SKF_WaitForDevEvent(reinterpret_cast<LPSTR>(small), &len, &ev), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 17u);
    std::string serialGot;
    // The event refused above is handed out again: 2 is the pull, so the failed call did not move
    // the cursor.
    ASSERT_EQ(waitOne(skf, &serialGot, &ev), SAR_OK);
    EXPECT_EQ(ev, 2u);

    ULONG rv = 0;
    std::thread waiter([&] {
        std::string s2;
        ULONG e2 = 0;
        rv = waitOne(skf, &s2, &e2);
    });
    // Lets the thread enter its wait first, so that the cancel has a waiter to wake. No event is
    // pending by then, so only the cancel can end it.
    usleep(200 * 1000);
    EXPECT_EQ(skf.SKF_CancelWaitForDevEvent(), SAR_OK);
    waiter.join();
    EXPECT_EQ(rv, SAR_NOT_EVENTERR);
}

TEST_F(DeviceTest, DeviceAuthenticationCases) {
    ASSERT_EQ(cli(std::string("create ") + kSerial + " --auth-key ABCDEFGHIJKLMNOP"), 0);
    DEVHANDLE dev = connect();
    // A wrong key fails without spoiling the connection: the right key succeeds on the same handle
    // straight after.
    EXPECT_EQ(devAuth(dev, "1234567812345678"), SAR_FAIL);
    EXPECT_EQ(devAuth(dev, "ABCDEFGHIJKLMNOP"), SAR_OK);

    // No challenge drawn, and a challenge used twice.
    BYTE junk[16] = {};
    DEVHANDLE dev2 = connect();
    EXPECT_EQ(skf.SKF_DevAuth(dev2, junk, 16), SAR_FAIL);
    // The length is checked apart from the challenge: 8 bytes is a parameter error, while 16 wrong
    // bytes is a failed authentication.
    EXPECT_EQ(skf.SKF_DevAuth(dev2, junk, 8), SAR_INVALIDPARAMERR);

    // The standard procedure: 8 random bytes padded with zeros.
    BYTE r[8], block[16] = {}, out[16];
    // The 8 random bytes fill the first half of the block and the zeros the rest, giving the one
    // 16-byte block that ECB encrypts. Drawing them through dev2 makes them that connection's
    // challenge.
    ASSERT_EQ(skf.SKF_GenRandom(dev2, r, 8), SAR_OK);
    std::memcpy(block, r, 8);
    HANDLE k = nullptr;
    // The key is the one given to --auth-key, and the algorithm is the one the device reports in
    // DevAuthAlgId.
    ASSERT_EQ(skf.SKF_SetSymmKey(dev2, reinterpret_cast<BYTE *>(const_cast<char *>("ABCDEFGHIJKLMNOP")),
                                 SGD_SM1_ECB, &k), SAR_OK);
    BLOCKCIPHERPARAM bp{};
    ULONG len = 16;
    ASSERT_EQ(skf.SKF_EncryptInit(k, bp), SAR_OK);
    ASSERT_EQ(skf.SKF_Encrypt(k, block, 16, out, &len), SAR_OK);
    EXPECT_EQ(skf.SKF_DevAuth(dev2, out, 16), SAR_OK);
    EXPECT_EQ(skf.SKF_DevAuth(dev2, out, 16), SAR_FAIL) << "a challenge is used once";

    // A challenge drawn on another thread is not this thread's.
    DEVHANDLE dev3 = connect();
    std::thread([&] { skf.SKF_GenRandom(dev3, r, 8); }).join();
    EXPECT_EQ(skf.SKF_DevAuth(dev3, out, 16), SAR_FAIL);

    // ChangeDevAuthKey needs authentication on this connection and persists.
    EXPECT_EQ(skf.SKF_ChangeDevAuthKey(dev3, junk, 16), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(skf.SKF_ChangeDevAuthKey(dev, reinterpret_cast<BYTE *>(const_cast<char *>("NEWKEY0123456789")), 16),
              SAR_OK);
    // A new connection must accept the new key, which shows that the change reached more than the
    // handle that made it.
    EXPECT_EQ(devAuth(connect(), "NEWKEY0123456789"), SAR_OK);
    // The tool prints the stored key in hex: 4e 45 57 4b 45 59 is NEWKEY, and 30 to 39 are the
    // digits.
    EXPECT_EQ(cliOut(std::string("auth-key ") + kSerial + " --show"), "4e45574b455930313233343536373839\n");
}

TEST_F(DeviceTest, InjectedFaultsFailChosenCalls) {
    ASSERT_EQ(cli(std::string("create ") + kSerial), 0);
    DEVHANDLE dev = connect();
    // Decimal 167772178 is 0x0A000012, the value of SAR_GENRANDERR. With skip 1 and count 1 the
    // first call passes, the second fails and the third passes again.
    ASSERT_EQ(cli(std::string("fault ") + kSerial + " add SKF_GenRandom --code 167772178 --skip 1 --count 1"), 0);
    BYTE r[16];
    EXPECT_EQ(skf.SKF_GenRandom(dev, r, 16), SAR_OK);
    EXPECT_EQ(skf.SKF_GenRandom(dev, r, 16), SAR_GENRANDERR);
    EXPECT_EQ(skf.SKF_GenRandom(dev, r, 16), SAR_OK);
    ASSERT_EQ(cli(std::string("rng ") + kSerial + " constant 00ff"), 0);
    ASSERT_EQ(skf.SKF_GenRandom(dev, r, 4), SAR_OK);
    // The two-byte pattern repeats to fill the request, so 4 bytes give 00 ff 00 ff.
    EXPECT_EQ(ByteVec(r, r + 4), (ByteVec{0x00, 0xff, 0x00, 0xff}));
    // A rule and a generator setting of one file both apply to the same call.
    ASSERT_EQ(cli(std::string("fault ") + kSerial + " add SKF_GenRandom --code 167772178 --skip 1 --count 1"), 0);
    // The buffer already holds the expected pattern from the call before, so it is overwritten to
    // make sure the next call really fills it.
    std::memset(r, 0x5a, sizeof r);
    ASSERT_EQ(skf.SKF_GenRandom(dev, r, 4), SAR_OK);
    EXPECT_EQ(ByteVec(r, r + 4), (ByteVec{0x00, 0xff, 0x00, 0xff}));
    EXPECT_EQ(skf.SKF_GenRandom(dev, r, 4), SAR_GENRANDERR);
    ASSERT_EQ(cli(std::string("rng ") + kSerial + " fail"), 0);
    EXPECT_EQ(skf.SKF_GenRandom(dev, r, 4), SAR_GENRANDERR);
    // Without --code the rule answers SAR_FAIL. It is set on one key, yet it makes the whole
    // listing fail.
    ASSERT_EQ(cli(std::string("fault ") + kSerial + " add SKF_EnumDev"), 0);
    ULONG size = 0;
    EXPECT_EQ(skf.SKF_EnumDev(TRUE, nullptr, &size), SAR_FAIL);

    // A one-shot call counts once, and a corrupted output differs from the true one.
    ASSERT_EQ(cli(std::string("fault ") + kSerial + " clear"), 0);
    ASSERT_EQ(cli(std::string("fault ") + kSerial + " add SKF_Digest --code 0x0A000014 --skip 1 --count 1"), 0);
    ASSERT_EQ(cli(std::string("fault ") + kSerial + " add SKF_DigestFinal --corrupt"), 0);
    std::vector<ULONG> codes;
    BYTE d1[32], d2[32];
    // Each pass opens a new hash handle, so the rule must count calls across handles. The third
    // pass succeeds and leaves the true digest in d1.
    for (int i = 0; i < 3; ++i) {
        HANDLE h = nullptr;
        ULONG len = 32;
        skf.SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h);
        codes.push_back(skf.SKF_Digest(h, r, 4, d1, &len));
    }
    EXPECT_EQ(codes, (std::vector<ULONG>{SAR_OK, SAR_HASHERR, SAR_OK}));
    HANDLE h = nullptr;
    ULONG len = 32;
    // Hashes the same 4 bytes in steps. Only the corruption rule can make d2 differ from d1, and
    // the call still returns SAR_OK.
    skf.SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h);
    skf.SKF_DigestUpdate(h, r, 4);
    ASSERT_EQ(skf.SKF_DigestFinal(h, d2, &len), SAR_OK);
    EXPECT_NE(ByteVec(d1, d1 + 32), ByteVec(d2, d2 + 32));
}

}  // namespace
