// The console's file helpers: commands read their inputs from files and write
// their results to files named on the command line. Each helper prints one
// line on failure and answers 0 on success, -1 on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ClientCommand {

// Wire form of a byte string: one byte per element, readers keep the low 8 bits.
using ByteElements = std::vector<uint32_t>;

// No input file may be larger than this: nothing larger fits a single request
// to the daemon, and a bound keeps a stray device or huge file from eating memory.
constexpr std::size_t kMaxInputFileBytes = 4 * 1024 * 1024;

// Appends one element per byte of the file.
int readByteFile(const std::string &path, ByteElements &out);
// Writes the low byte of each element.
int writeByteFile(const std::string &path, const ByteElements &data);
// Replaces `out` with the whole file, byte for byte.
int readFileToString(const std::string &path, std::string &out);
int writeStringToFile(const std::string &path, const std::string &content);

// The part after the last '/' or '\\'; empty when the path ends in one.
std::string getBaseName(const std::string &path);
// 0 when the directory part of the path exists (or there is none), else -1.
int checkParentDirectory(const std::string &path);

// Two hexadecimal characters per byte, an odd last character on its own.
// Answers (false, the bytes before the bad piece) when a piece holds no digit.
std::pair<bool, std::vector<uint8_t>> hexStringToBytes(const std::string &text);

// Low-level parts shared by the other file helpers; they print nothing.
enum class ReadStatus { Ok, CannotOpen, TooLarge, ReadError };
// Reads the whole file, refusing one longer than maxBytes (`out` left empty).
ReadStatus readWholeFile(const std::string &path, std::string &out, std::size_t maxBytes);
// Reads at most maxBytes from the start of the file.
ReadStatus readFilePrefix(const std::string &path, std::string &out, std::size_t maxBytes);
// Writes the bytes to a temporary file beside `path`, flushes it and renames it
// over `path`, so the file holds either its old content or all of the new one.
// The file is readable by its owner only: outputs may be decrypted secrets.
// On failure errno tells why and nothing is left behind.
bool writeFileAtomically(const std::string &path, const void *data, std::size_t length);

}  // namespace ClientCommand
