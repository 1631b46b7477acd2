// How an output file is opened and finished: through the kernel's own link
// handling (a link planted while the console works meets the kernel's checks),
// in place (owner, group, ACLs, extended attributes, bind mounts and long names
// all stay as they are), and a file the command created but could not finish
// is removed. The non-root cases run as user nobody in a child process, which
// needs root; without it they are skipped.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ClientFiles.h"
#include "OutputFileHooks.h"

using namespace ClientCommand;
namespace fs = std::filesystem;

namespace {

const std::string kOld = "old content of the file\n";
const std::string kNew = "the command's output\n";

std::string contentOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void makeFile(const std::string &path, const std::string &content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct stat statOf(const std::string &path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Runs `work` in a child process and answers its wait status.
int inChild(const std::function<int()> &work) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(work());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Becomes user nobody, a member of `group` besides its own group.
bool becomeNobody(gid_t group) {
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return false;
    const gid_t groups[] = {group};
    return ::setgroups(1, groups) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0;
}

class OutputFileTest : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        char pattern[] = "/tmp/qelm-outputfile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        savedUmask_ = ::umask(022);
    }
    void TearDown() override {
        gOutputFileHooks = {};
        ::umask(savedUmask_);
        fs::remove_all(dir);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::vector<std::string> entries(const std::string &folder) const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    bool write(const std::string &target, const std::string &content,
               NewFileMode mode = NewFileMode::Umask) {
        testing::internal::CaptureStdout();
        const bool ok = writeOutputFile(target, content.data(), content.size(), mode);
        printed = testing::internal::GetCapturedStdout();
        return ok;
    }
    std::string printed;

  private:
    mode_t savedUmask_ = 0;
};

// The link another user plants in a sticky world-writable folder between the
// console's look at the path and its open. The kernel follows it only where
// its protection of such links allows; either way the file it names is never
// replaced by a new one with another mode.
std::string gPlantedTarget;
void plantLinkAsNobody(const std::string &path) {
    const passwd *nobody = ::getpwnam("nobody");
    if (::symlink(gPlantedTarget.c_str(), path.c_str()) != 0 || nobody == nullptr ||
        ::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        std::abort();
    }
}

TEST_F(OutputFileTest, LinkPlantedBeforeTheOpenMeetsTheKernelsLinkChecks) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
    if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody on this system";
    const std::string sticky = path("shared");
    ASSERT_EQ(::mkdir(sticky.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const std::string secret = path("root-only");
    makeFile(secret, kOld, 0600);
    const struct stat before = statOf(secret);
    gPlantedTarget = secret;
    gOutputFileHooks.beforeOpen = &plantLinkAsNobody;

    const bool ok = write(sticky + "/out", kNew);

    const struct stat after = statOf(secret);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file behind the link was replaced";
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, 0u);
    std::ifstream protection("/proc/sys/fs/protected_symlinks");
    int protectedLinks = 0;
    protection >> protectedLinks;
    if (protectedLinks != 0) {
        EXPECT_FALSE(ok);
        EXPECT_NE(printed.find(std::strerror(EACCES)), std::string::npos) << printed;
        EXPECT_EQ(contentOf(secret), kOld);
    } else {
        // Without the protection the kernel follows the link, as for any program.
        EXPECT_TRUE(ok) << printed;
        EXPECT_EQ(contentOf(secret), kNew);
    }
    EXPECT_EQ(entries(sticky), std::vector<std::string>{"out"});
}

// A report of the group "users", readable by one more user through its ACL
// and labelled with an extended attribute, rewritten by nobody (a member of
// that group): the same file, with all of that unchanged.
TEST_F(OutputFileTest, NonRootWriterKeepsOwnerGroupAclAndAttributes) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as nobody needs root";
    const group *users = ::getgrnam("users");
    if (users == nullptr || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "no group users or user nobody on this system";
    }
    const gid_t usersGid = users->gr_gid;
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const std::string report = path("report");
    makeFile(report, kOld, 0660);
    ASSERT_EQ(::chown(report.c_str(), 0, usersGid), 0);
    const std::string label = "quarterly";
    const bool attributes =
        ::setxattr(report.c_str(), "user.label", label.data(), label.size(), 0) == 0;
    // The ACL in the kernel's form: version 2, then (tag, permissions, id) entries.
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    struct {
        uint32_t version = 2;
        Entry entries[5] = {{0x01, 6, UINT32_MAX},
                            {0x02, 4, 4321},
                            {0x04, 6, UINT32_MAX},
                            {0x10, 6, UINT32_MAX},
                            {0x20, 0, UINT32_MAX}};
    } acl;
    const bool acls =
        ::setxattr(report.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
    const struct stat before = statOf(report);

    const int status = inChild([&] {
        if (!becomeNobody(usersGid)) return 2;
        return writeOutputFile(report, kNew.data(), kNew.size(), NewFileMode::Umask) ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const struct stat after = statOf(report);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, usersGid);
    EXPECT_EQ(after.st_mode & 07777, 0660u);
    EXPECT_EQ(contentOf(report), kNew);
    if (attributes) {
        char value[64] = {};
        EXPECT_EQ(::getxattr(report.c_str(), "user.label", value, sizeof value),
                  static_cast<ssize_t>(label.size()));
        EXPECT_EQ(std::string(value), label);
    }
    if (acls) {
        decltype(acl) back{};
        EXPECT_EQ(::getxattr(report.c_str(), "system.posix_acl_access", &back, sizeof back),
                  static_cast<ssize_t>(sizeof acl));
        EXPECT_EQ(std::memcmp(&back, &acl, sizeof acl), 0);
    }
    if (!attributes || !acls) GTEST_SKIP() << "this file system keeps no ACLs or attributes";
    EXPECT_EQ(entries(dir), std::vector<std::string>{"report"});
}

TEST_F(OutputFileTest, BindMountedFileIsWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    const std::string source = path("source");
    const std::string mounted = path("out");
    makeFile(source, kOld, 0640);
    makeFile(mounted, "", 0640);
    if (::mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts are not allowed here: " << std::strerror(errno);
    }
    const bool ok = write(mounted, kNew);
    const std::string through = contentOf(mounted);
    ASSERT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(ok) << printed;
    EXPECT_EQ(through, kNew);
    EXPECT_EQ(contentOf(source), kNew);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"out", "source"}));
}

// Names up to the longest a folder allows, new and existing.
TEST_F(OutputFileTest, LongestNamesAreWritten) {
    for (std::size_t length : {247u, 250u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        ASSERT_TRUE(write(path(name), kOld)) << printed;
        ASSERT_TRUE(write(path(name), kNew)) << printed;
        EXPECT_EQ(contentOf(path(name)), kNew);
        EXPECT_EQ(entries(dir), std::vector<std::string>{name});
        fs::remove(path(name));
    }
}

void killNow(const std::string &) { ::raise(SIGKILL); }

// A write killed before it is finished leaves no other name in the folder.
TEST_F(OutputFileTest, KilledWriteLeavesNothingBeside) {
    makeFile(path("out"), kOld, 0640);
    gOutputFileHooks.afterWrite = &killNow;
    for (const char *name : {"out", "fresh"}) {
        SCOPED_TRACE(name);
        const int status = inChild([&] {
            return writeOutputFile(path(name), kNew.data(), kNew.size(), NewFileMode::Umask) ? 0
                                                                                             : 1;
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    for (const std::string &name : entries(dir)) {
        EXPECT_TRUE(name == "out" || name == "fresh") << name;
    }
    EXPECT_EQ(statOf(path("out")).st_mode & 07777, 0640u);
}

// A file that cannot be finished (here: larger than the process may write):
// one this command created is removed (where a link led to it, the link
// stays), an existing one stays.
TEST_F(OutputFileTest, UnfinishedFileThisCommandCreatedIsRemoved) {
    makeFile(path("existing"), kOld, 0640);
    ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
    const std::string big(64 * 1024, 'x');
    for (const char *name : {"new", "link", "existing"}) {
        SCOPED_TRACE(name);
        const int status = inChild([&] {
            const rlimit limit{16, 16};
            ::signal(SIGXFSZ, SIG_IGN);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
            return writeOutputFile(path(name), big.data(), big.size(), NewFileMode::Umask) ? 0
                                                                                           : 1;
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"existing", "link"}));
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(statOf(path("existing")).st_mode & 07777, 0640u);
}

}  // namespace
