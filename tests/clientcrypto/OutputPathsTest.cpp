// Where the commands write: every kind of output the console produces, sent to
// every kind of path a user may name. Regular files are written where they are
// (through a symbolic link, the link stays and the file behind it is written;
// through a hard link, the inode stays); devices and FIFOs are written into; a
// directory, or a new name in a read-only folder, is an error that changes
// nothing. New files get the mode the umask gives, decrypted plaintext the
// owner's only; an existing file keeps its mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "CryptoCommandsSupport.h"
#include "TokenFixture.h"

namespace clientcrypto {
namespace {

namespace fs = std::filesystem;

const std::string kKeyHex = "0123456789abcdeffedcba9876543210";
constexpr mode_t kUmask = 022;
constexpr mode_t kNewPublicMode = 0644;   // 0666 under the umask
constexpr mode_t kNewPrivateMode = 0600;  // decrypted plaintext
constexpr mode_t kExistingMode = 0640;
const std::string kOldContent = "old content\n";

// One kind of output: the command that writes it to OUT, whether it is
// decrypted plaintext, and how to tell that bytes are that output.
struct OutputKind {
    const char *name;     // also the start of its folders' names
    std::string command;  // "OUT" stands for the output path
    bool plaintext;
    std::function<bool(const Bytes &)> valid;
};

struct Stat {
    bool ok = false;
    struct stat info {};
};

Stat lstatOf(const std::string &path) {
    Stat s;
    s.ok = ::lstat(path.c_str(), &s.info) == 0;
    return s;
}

// Everything below the folder, as relative paths.
std::vector<std::string> entriesOf(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(entry.path().lexically_relative(folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void writeFile(const std::string &path, const std::string &content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Root passes every permission check; for the duration of one command this
// thread loses that power, so a read-only folder is read-only for it too.
class WithoutPermissionOverride {
  public:
    WithoutPermissionOverride() {
        if (::geteuid() != 0) return;
        if (::syscall(SYS_capget, &header_, data_) != 0) return;
        __user_cap_data_struct lowered[2] = {data_[0], data_[1]};
        lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        lowered[0].effective &= ~(1u << CAP_DAC_READ_SEARCH);
        lowered[0].effective &= ~(1u << CAP_FOWNER);
        dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutPermissionOverride() {
        if (dropped_) ::syscall(SYS_capset, &header_, data_);
    }
    // False when this thread still passes every permission check.
    bool effective() const { return ::geteuid() != 0 || dropped_; }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data_[2]{};
    bool dropped_ = false;
};

class OutputPathsTest : public CryptoCommandsTest {
  protected:
    void SetUp() override {
        CryptoCommandsTest::SetUp();
        savedUmask_ = ::umask(kUmask);
    }
    void TearDown() override {
        ::umask(savedUmask_);
        CryptoCommandsTest::TearDown();
    }

    std::vector<OutputKind> kinds() {
        const ECCPUBLICKEYBLOB signKey = tokenKey().signKey;
        const Bytes digest = randomBytes(32);
        const std::string digestFile = inputFile("digest", digest);
        const Bytes message = randomBytes(100);
        const std::string messageFile = inputFile("message", message);
        const std::string cipherFile =
            inputFile("cipher", sm4Reference(false, true, true, fromHex(kKeyHex), {}, message));
        return {
            {"pem-key", "sm2signkey export -p OUT", false,
             [signKey](const Bytes &bytes) {
                 BIO *bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
                 Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
                 BIO_free(bio);
                 if (!key) return false;
                 const ECCPUBLICKEYBLOB blob = publicBlobOf(key.get());
                 return std::memcmp(blob.XCoordinate, signKey.XCoordinate, 64) == 0 &&
                        std::memcmp(blob.YCoordinate, signKey.YCoordinate, 64) == 0;
             }},
            {"der-signature", "sm2sign -i " + digestFile + " -s OUT", false,
             [signKey, digest](const Bytes &bytes) {
                 Pkey key = publicKeyFromBlob(signKey);
                 return !bytes.empty() && opensslVerifyDigest(key.get(), digest, bytes);
             }},
            {"der-ciphertext", "sm2encrypt -i " + messageFile + " -o OUT", false,
             [message](const Bytes &bytes) {
                 return !bytes.empty() && opensslDecrypt(tokenKey().encKey.get(), bytes) == message;
             }},
            {"raw-digest", "sm3digest -i " + messageFile + " -o OUT", false,
             [message](const Bytes &bytes) { return bytes == sm3(message); }},
            {"raw-plaintext",
             "sm4decrypt -i " + cipherFile + " -o OUT -k " + kKeyHex + " --key-hex", true,
             [message](const Bytes &bytes) { return bytes == message; }},
        };
    }

    Printed runTo(const OutputKind &kind, const std::string &out) {
        std::string line = kind.command;
        line.replace(line.find("OUT"), 3, out);
        return run(line);
    }

  private:
    mode_t savedUmask_ = 0;
};

// A path that names a regular file, or names one through links, and what the
// folder holds once the command has written to "out".
struct FileRow {
    const char *name;
    std::function<void(const std::string &folder)> prepare;
    const char *linkTarget;  // "out" is a symbolic link to this, before and after
    const char *written;     // where the output lands
    bool existing;           // an existing file (its mode stays) or a new one
    std::vector<std::string> entries;
};

const std::vector<FileRow> &fileRows() {
    static const std::vector<FileRow> rows = {
        {"new", [](const std::string &) {}, nullptr, "out", false, {"out"}},
        {"existing",
         [](const std::string &f) { writeFile(f + "/out", kOldContent, kExistingMode); },
         nullptr,
         "out",
         true,
         {"out"}},
        {"symlink",
         [](const std::string &f) {
             writeFile(f + "/real", kOldContent, kExistingMode);
             fs::create_symlink("real", f + "/out");
         },
         "real",
         "real",
         true,
         {"out", "real"}},
        // A link to a file that does not exist yet: the file is made where it points.
        {"dangling",
         [](const std::string &f) {
             fs::create_directories(f + "/sub");
             fs::create_symlink("sub/real", f + "/out");
         },
         "sub/real",
         "sub/real",
         false,
         {"out", "sub", "sub/real"}},
        // A hard-linked file: the one inode changes, both names see it.
        {"hardlink",
         [](const std::string &f) {
             writeFile(f + "/out", kOldContent, kExistingMode);
             fs::create_hard_link(f + "/out", f + "/other");
         },
         nullptr,
         "other",
         true,
         {"other", "out"}},
    };
    return rows;
}

TEST_F(OutputPathsTest, RegularFilesAreWrittenAndKeepTheirLinksAndModes) {
    for (const OutputKind &kind : kinds()) {
        for (const FileRow &row : fileRows()) {
            SCOPED_TRACE(std::string(kind.name) + " to " + row.name);
            const std::string folder = outputPath(kind.name) + "-" + row.name;
            fs::create_directories(folder);
            row.prepare(folder);
            const Stat before = lstatOf(folder + "/out");
            const Printed printed = runTo(kind, folder + "/out");
            ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
            const Stat out = lstatOf(folder + "/out");
            if (row.linkTarget != nullptr) {
                ASSERT_TRUE(out.ok && S_ISLNK(out.info.st_mode));
                EXPECT_EQ(fs::read_symlink(folder + "/out"), row.linkTarget);
            }
            if (std::string(row.name) == "hardlink") {
                EXPECT_EQ(out.info.st_ino, before.info.st_ino);
                EXPECT_EQ(out.info.st_nlink, 2u);
            }
            const Stat written = lstatOf(folder + "/" + row.written);
            ASSERT_TRUE(written.ok && S_ISREG(written.info.st_mode));
            const mode_t newMode = kind.plaintext ? kNewPrivateMode : kNewPublicMode;
            EXPECT_EQ(written.info.st_mode & 07777, row.existing ? kExistingMode : newMode);
            EXPECT_TRUE(kind.valid(readFile(folder + "/" + row.written)));
            // Nothing else is left in the folder.
            EXPECT_EQ(entriesOf(folder), row.entries);
        }
    }
}

TEST_F(OutputPathsTest, DevicesAndFifosAreWrittenInto) {
    for (const OutputKind &kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string base = outputPath(kind.name);

        // A character device: as root a node of the null device in this
        // test's folder (a broken command must not replace the system's);
        // otherwise the system's own, which only root could replace.
        const std::string folder = base + "-device";
        fs::create_directories(folder);
        std::string device = "/dev/null";
        if (::geteuid() == 0) {
            device = folder + "/null";
            ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        }
        const Stat deviceBefore = lstatOf(device);
        Printed printed = runTo(kind, device);
        ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
        const Stat deviceAfter = lstatOf(device);
        ASSERT_TRUE(deviceAfter.ok && S_ISCHR(deviceAfter.info.st_mode));
        EXPECT_EQ(deviceAfter.info.st_ino, deviceBefore.info.st_ino);
        EXPECT_EQ(deviceAfter.info.st_rdev, makedev(1, 3));
        EXPECT_EQ(deviceAfter.info.st_mode & 07777, deviceBefore.info.st_mode & 07777);
        if (::geteuid() == 0) {
            EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"null"});
        }

        // A FIFO with a reader: the reader receives the output. Every output
        // fits the pipe's buffer, so the reader can collect it afterwards.
        const std::string fifo = folder + "/fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        printed = runTo(kind, fifo);
        Bytes received;
        unsigned char chunk[4096];
        ssize_t n;
        while ((n = ::read(reader, chunk, sizeof chunk)) > 0) {
            received.insert(received.end(), chunk, chunk + n);
        }
        ::close(reader);
        ASSERT_EQ(printed.result, 0) << printed.out << printed.err;
        const Stat fifoAfter = lstatOf(fifo);
        ASSERT_TRUE(fifoAfter.ok && S_ISFIFO(fifoAfter.info.st_mode));
        EXPECT_TRUE(kind.valid(received));
    }
}

TEST_F(OutputPathsTest, DirectoriesAndReadOnlyFolders) {
    for (const OutputKind &kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string base = outputPath(kind.name);

        std::string folder = base + "-directory";
        fs::create_directories(folder + "/out");
        Printed printed = runTo(kind, folder + "/out");
        EXPECT_EQ(printed.result, 1);
        EXPECT_NE(printed.out.find(std::strerror(EISDIR)), std::string::npos) << printed.out;
        EXPECT_TRUE(fs::is_directory(folder + "/out"));
        EXPECT_TRUE(fs::is_empty(folder + "/out"));
        EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"out"});

        folder = base + "-readonly";
        fs::create_directories(folder);
        writeFile(folder + "/out", kOldContent, kExistingMode);
        const Stat before = lstatOf(folder + "/out");
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        {
            WithoutPermissionOverride asUser;
            if (!asUser.effective()) {
                ::chmod(folder.c_str(), 0755);
                GTEST_SKIP() << "this root cannot give up its permission override";
            }
            printed = runTo(kind, folder + "/out");
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        // The file itself is writable: it is written where it is, as any
        // program writes it, although the folder is read-only.
        EXPECT_EQ(printed.result, 0) << printed.out;
        const Stat after = lstatOf(folder + "/out");
        EXPECT_EQ(after.info.st_ino, before.info.st_ino);
        EXPECT_EQ(after.info.st_mode & 07777, kExistingMode);
        EXPECT_TRUE(kind.valid(readFile(folder + "/out")));
        EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"out"});

        // A new file in a read-only folder cannot be made: nothing changes.
        ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        {
            WithoutPermissionOverride asUser;
            printed = runTo(kind, folder + "/new");
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        EXPECT_EQ(printed.result, 1);
        EXPECT_NE(printed.out.find(std::strerror(EACCES)), std::string::npos) << printed.out;
        EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"out"});
    }
}

}  // namespace
}  // namespace clientcrypto
