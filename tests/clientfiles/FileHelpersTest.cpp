// Raw and text files, path helpers and the hexadecimal decoder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ClientFiles.h"

using namespace ClientCommand;
namespace fs = std::filesystem;

namespace {

class TempDirTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char pattern[] = "/tmp/qelm-clientfiles-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string contentOf(const std::string &name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(TempDirTest, ByteFilesKeepEveryByteAndOnlyLowBytes) {
    ByteElements data = {0x1FF, 0x41, 0x00, 0x0A, 0x0D, 0x1A};
    ASSERT_EQ(writeByteFile(path("out.bin"), data), 0);
    EXPECT_EQ(contentOf("out.bin"), std::string("\xFF\x41\x00\x0A\x0D\x1A", 6));
    ByteElements back = {7};  // callers pass an empty vector; the helper appends
    ASSERT_EQ(readByteFile(path("out.bin"), back), 0);
    EXPECT_EQ(back, (ByteElements{7, 0xFF, 0x41, 0x00, 0x0A, 0x0D, 0x1A}));

    ASSERT_EQ(writeByteFile(path("empty.bin"), {}), 0);
    ByteElements none;
    ASSERT_EQ(readByteFile(path("empty.bin"), none), 0);
    EXPECT_TRUE(none.empty());
}

TEST_F(TempDirTest, StringFilesRoundTripBinary) {
    std::string content("line\r\n\0tail\n", 12);
    ASSERT_EQ(writeStringToFile(path("s.txt"), content), 0);
    std::string back = "old";
    ASSERT_EQ(readFileToString(path("s.txt"), back), 0);
    EXPECT_EQ(back, content);
}

// Reads that fail print their line, answer -1 and leave the output alone.
TEST_F(TempDirTest, FailedReadsLeaveOutputUntouched) {
    fs::create_directory(path("adir"));
    {
        std::ofstream big(path("big"), std::ios::binary);
    }
    fs::resize_file(path("big"), kMaxInputFileBytes + 1);  // sparse, costs no disk
    struct Case {
        std::string file;
        const char *byteLine;
        const char *stringLine;
    } cases[] = {
        {"missing", "Failed to open input file", "Failed to open file."},
        {"adir", "Failed to open input file", "Failed to open file."},
        {"big", "File is larger than", "File is larger than"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ByteElements bytes = {1};
        std::string text = "keep";
        testing::internal::CaptureStdout();
        EXPECT_EQ(readByteFile(path(c.file), bytes), -1);
        EXPECT_EQ(readFileToString(path(c.file), text), -1);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(c.byteLine), std::string::npos) << printed;
        EXPECT_NE(printed.find(c.stringLine), std::string::npos) << printed;
        EXPECT_EQ(bytes, ByteElements{1});
        EXPECT_EQ(text, "keep");
    }
}

// An output is written whole or its failure is reported, and nothing else
// stays in the folder. A new file gets the mode the umask gives, or the owner's only when it holds
// decrypted plaintext; an existing file keeps its mode. (Every kind of path,
// through the commands: clientcrypto's OutputPathsTest.)
TEST_F(TempDirTest, WritesAreAllOrNothing) {
    const mode_t saved = umask(027);
    ASSERT_EQ(writeStringToFile(path("out"), "first"), 0);
    ASSERT_EQ(writeStringToFile(path("out"), "second"), 0);
    EXPECT_EQ(contentOf("out"), "second");
    struct stat info {};
    ASSERT_EQ(stat(path("out").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    ASSERT_EQ(chmod(path("out").c_str(), 0604), 0);
    ASSERT_EQ(writeByteFile(path("out"), {'3'}, NewFileMode::OwnerOnly), 0);
    ASSERT_EQ(stat(path("out").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0604u);
    EXPECT_EQ(contentOf("out"), "3");
    ASSERT_EQ(writeByteFile(path("plain"), {'p'}, NewFileMode::OwnerOnly), 0);
    ASSERT_EQ(stat(path("plain").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    umask(saved);

    fs::create_directory(path("adir"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeStringToFile(path("nodir/out"), "x"), -1);
    EXPECT_EQ(writeStringToFile(path("adir"), "x"), -1);  // a directory is never replaced
    EXPECT_EQ(writeByteFile(path("nodir/out"), {1}), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(path("nodir/out") +
                           ": No such file or directory\n"
                           "Failed to open file: " +
                           path("nodir/out")),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find(path("adir") + ": Is a directory\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Failed to open output file"), std::string::npos);
    EXPECT_EQ(entries(), (std::vector<std::string>{"adir", "out", "plain"}));
    EXPECT_TRUE(fs::is_empty(path("adir")));
}

// A file reached through a link of /proc (as /dev/stdout reaches the file the
// shell opened for it) is written where it is, so its holder keeps seeing it;
// a loop of links is refused.
TEST_F(TempDirTest, OpenFileLinksAreWrittenInPlaceAndLoopsRefused) {
    const int held = open(path("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(held, 0);
    ASSERT_EQ(write(held, "earlier output", 14), 14);
    struct stat before {};
    ASSERT_EQ(fstat(held, &before), 0);
    ASSERT_EQ(writeStringToFile("/proc/self/fd/" + std::to_string(held), "new"), 0);
    struct stat after {};
    ASSERT_EQ(stat(path("log").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(contentOf("log"), "new");
    close(held);

    fs::create_symlink("b", path("a"));
    fs::create_symlink("a", path("b"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeStringToFile(path("a"), "x"), -1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(path("a") + ": " + std::strerror(ELOOP)), std::string::npos) << printed;
    EXPECT_EQ(entries(), (std::vector<std::string>{"a", "b", "log"}));
}

TEST(PathHelpers, BaseName) {
    struct Case {
        const char *path;
        const char *base;
    } cases[] = {{"/etc/ssl/cert.pem", "cert.pem"}, {"cert.pem", "cert.pem"},
                 {"C:\\certs\\ca.crt", "ca.crt"},   {"dir/", ""},
                 {"a\\b/c", "c"},                   {"", ""}};
    for (const auto &c : cases) EXPECT_EQ(getBaseName(c.path), c.base) << c.path;
}

TEST(PathHelpers, ParentDirectory) {
    struct Case {
        const char *path;
        int expected;
    } cases[] = {{"file.txt", 0},         {"/tmp/file.txt", 0}, {"/no/such/dir/f", -1},
                 {"/file-at-root", -1},   {"/tmp\\f", 0},      {"/tmp/", 0}};
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(checkParentDirectory(c.path), c.expected) << c.path;
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, c.expected == 0 ? "" : "FilePath does not exist: \n") << c.path;
    }
}

// One strict decoder for every hexadecimal option: two digits per byte, and
// any other text is refused whole with one line on standard error.
TEST(HexDecoder, Table) {
    const std::string refused =
        "Invalid hexadecimal text: two hexadecimal digits are needed for each byte.\n";
    struct Case {
        const char *text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"", true, {}},
        {"0a1B", true, {0x0A, 0x1B}},
        {"00ff10AB", true, {0x00, 0xFF, 0x10, 0xAB}},
        {"abc", false, {}},  // an odd last digit
        {"1z", false, {}},   // a digit then a non-digit
        {"zz00", false, {}},
        {"12zz34", false, {}},  // nothing of a bad text is kept
        {" 1", false, {}},      // white space
        {"-1", false, {}},      // a sign
        {"0x12", false, {}},    // a prefix
        {"12 ", false, {}},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        auto result = hexStringToBytes(c.text);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.first, c.ok) << c.text;
        EXPECT_EQ(result.second, c.bytes) << c.text;
        EXPECT_EQ(printed, c.ok ? "" : refused) << c.text;
    }
}

}  // namespace
