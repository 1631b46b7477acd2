// Start-up removal of tunnel sockets that a killed daemon left behind: only
// files that are provably the daemon's own dead sockets go; everything else
// at those names stays. Runs in a private folder so that no other process's
// files are judged.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "TLCPSession/StaleSockets.h"
#include "TlcpFixture.h"

namespace {

enum class Leftover {
    kDeadSocket,       // bound, then closed: what a killed daemon leaves
    kListeningSocket,  // a tunnel still waiting for its program
    kRegularFile,
    kSymlinkToDeadSocket,
    kDeadSocketOfAnotherUser,
    kDeadSocketWithSecondLink,
};

// One entry to place in the folder, and whether the clean-up should take it. Helper entries are
// named after it, target-of- or link-of- followed by the name, so two cases cannot clash as long
// as their names differ.
struct Case {
    const char *what;
    const char *name;
    Leftover leftover;
    bool aged;  // made long enough ago
    bool removed;
};

// Gives each test a new folder and takes it away afterwards. Descriptors of listening sockets are
// kept in listeners_ until TearDown, because closing one earlier would turn it into a dead socket
// and change the case under test.
class StaleSockets : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and dir_ can be set only after the call.
        char pattern[] = "/tmp/stale-sockets-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (int fd : listeners_) close(fd);
        // A test may have left the folder at mode 01777; this returns it to owner-only before it
        // is emptied.
        chmod(dir_.c_str(), 0700);
        if (DIR *d = opendir(dir_.c_str())) {
            // The tests make no subfolders, so unlink is enough here. On a symbolic link it
            // removes the link and not its target.
            while (const dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    unlink(path(e->d_name).c_str());
            }
            closedir(d);
        }
        // rmdir succeeds only on an empty folder, hence the loop above.
        rmdir(dir_.c_str());
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // A socket bound at path; listening or closed at once.
    void makeSocket(const std::string &where, bool listening) {
        if (!listening) return tlcpfixture::leaveDeadSocket(where);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // Recorded before bind, so that TearDown closes the descriptor even when an assertion
        // below leaves this function early.
        listeners_.push_back(fd);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The extra byte copies the terminator. The folder path has 25 characters, the slash one
        // and qelm-listenin-send.sock 23, so 50 bytes are copied into the 108 that sun_path has on
        // Linux.
        std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << where;
        ASSERT_EQ(listen(fd, 1), 0);
    }

    // Twice the minimum age puts the entry clearly past the limit, so the outcome does not depend
    // on how long the test takes.
    static void age(const std::string &where) {
        tlcpfixture::backdate(where, 2 * STALE_SOCKET_MIN_AGE.count());
    }

    void make(const Case &c) {
        const std::string where = path(c.name);
        switch (c.leftover) {
        case Leftover::kDeadSocket: makeSocket(where, false); break;
        case Leftover::kListeningSocket: makeSocket(where, true); break;
        case Leftover::kRegularFile: std::ofstream(where) << "someone's file"; break;
        // The target is itself a dead socket and old enough, so a clean-up that looked through the
        // link would find nothing there to stop it. Only judging the link as a link keeps both
        // entries.
        case Leftover::kSymlinkToDeadSocket: {
            const std::string target = path(std::string("target-of-") + c.name);
            makeSocket(target, false);
            age(target);
            ASSERT_EQ(symlink(target.c_str(), where.c_str()), 0);
            break;
        }
        case Leftover::kDeadSocketOfAnotherUser:
            makeSocket(where, false);
            ASSERT_EQ(lchown(where.c_str(), 65534, 65534), 0);
            break;
        // The second name is a hard link to the same socket, which raises its link count to 2. Its
        // link-of- prefix keeps that name from looking like a tunnel socket.
        case Leftover::kDeadSocketWithSecondLink:
            makeSocket(where, false);
            ASSERT_EQ(link(where.c_str(), path(std::string("link-of-") + c.name).c_str()), 0);
            break;
        }
        // Done last, once the entry exists. For a symbolic link this ages the link itself, since
        // backdate does not follow links; the target was aged on its own above.
        if (c.aged) age(where);
    }

    // lstat looks at the entry itself, so a link counts as present even if its target has gone.
    bool exists(const std::string &name) const {
        struct stat st {};
        return lstat(path(name).c_str(), &st) == 0;
    }

    std::string dir_;
    std::vector<int> listeners_;
};

// The first two cases meet every condition for removal. Each of the others misses one: age, nobody
// listening, file type, link count, name length, alphabet, suffix, prefix or owner. A case that
// fails therefore points at the condition that was not applied.
TEST_F(StaleSockets, OnlyOwnOldDeadSocketsOfTunnelNamesGo) {
    std::vector<Case> cases = {
        {"dead send socket", "qelm-Ab3dE6gH-send.sock", Leftover::kDeadSocket, true, true},
        {"dead receive socket", "qelm-Ab3dE6gH-recive.sock", Leftover::kDeadSocket, true, true},
        {"dead socket made a moment ago", "qelm-youngone-send.sock", Leftover::kDeadSocket, false,
         false},
        {"socket someone listens on", "qelm-listenin-send.sock", Leftover::kListeningSocket, true,
         false},
        {"regular file", "qelm-regularf-send.sock", Leftover::kRegularFile, true, false},
        {"link to a dead socket", "qelm-symlinks-send.sock", Leftover::kSymlinkToDeadSocket, true,
         false},
        {"dead socket with a second link", "qelm-twolinks-recive.sock",
         Leftover::kDeadSocketWithSecondLink, true, false},
        {"seven characters", "qelm-sevench-send.sock", Leftover::kDeadSocket, true, false},
        {"a character outside the alphabet", "qelm-abc_efgh-send.sock", Leftover::kDeadSocket,
         true, false},
        {"another suffix", "qelm-abcdefgh-receive.sock", Leftover::kDeadSocket, true, false},
        {"another prefix", "qelmx-abcdefgh-send.sock", Leftover::kDeadSocket, true, false},
    };
    // Only the superuser can give a file to another user.
    if (geteuid() == 0) {
        cases.push_back({"dead socket of another user", "qelm-otheruse-send.sock",
                         Leftover::kDeadSocketOfAnotherUser, true, false});
    }
    // Comes to 2 with or without the superuser's extra case, because that case is one that must
    // stay.
    size_t expected = 0;
    for (const Case &c : cases) {
        make(c);
        expected += c.removed ? 1 : 0;
    }
    EXPECT_EQ(removeStaleTunnelSocketsIn(dir_), expected);
    for (const Case &c : cases) EXPECT_EQ(exists(c.name), !c.removed) << c.what;
    EXPECT_TRUE(exists("target-of-qelm-symlinks-send.sock")) << "followed the link";
    EXPECT_TRUE(exists("link-of-qelm-twolinks-recive.sock"));

    // The listening socket was only probed: it still takes a connection.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string live = path("qelm-listenin-send.sock");
    std::memcpy(address.sun_path, live.c_str(), live.size() + 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(fd);

    // A second start-up finds nothing more to remove.
    EXPECT_EQ(removeStaleTunnelSocketsIn(dir_), 0u);
}

// Runs the clean-up twice on the same old dead socket, changing only the folder's mode in between,
// so the difference in result comes from the sticky bit alone.
TEST_F(StaleSockets, FolderOthersMayWriteToWithoutStickyBitIsLeftAlone) {
    const Case dead{"dead send socket", "qelm-Ab3dE6gH-send.sock", Leftover::kDeadSocket, true,
                    true};
    make(dead);
    // An explicit chmod is not narrowed by the process's umask, so the folder really gets 0777.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    EXPECT_EQ(removeStaleTunnelSocketsIn(dir_), 0u);
    EXPECT_TRUE(exists(dead.name));
    // With the sticky bit, as /tmp has it, only the owner can replace the file.
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    EXPECT_EQ(removeStaleTunnelSocketsIn(dir_), 1u);
    EXPECT_FALSE(exists(dead.name));
}

// A folder that cannot be found is reported as nothing removed, not as an exception.
TEST_F(StaleSockets, MissingFolderRemovesNothing) {
    EXPECT_EQ(removeStaleTunnelSocketsIn(dir_ + "/missing"), 0u);
}

}  // namespace
