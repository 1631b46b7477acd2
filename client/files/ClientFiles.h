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

// Who may read an output file the client creates: whoever the umask lets, as
// any program's new files; or the owner only, for decrypted plaintext. A file
// that exists already keeps its mode either way.
enum class NewFileMode { Umask, OwnerOnly };

// Appends one element per byte of the file.
int readByteFile(const std::string &path, ByteElements &out);
// Writes the low byte of each element (see writeOutputFile).
int writeByteFile(const std::string &path, const ByteElements &data,
                  NewFileMode mode = NewFileMode::Umask);
// Replaces `out` with the whole file, byte for byte.
int readFileToString(const std::string &path, std::string &out);
int writeStringToFile(const std::string &path, const std::string &content,
                      NewFileMode mode = NewFileMode::Umask);

// The part after the last '/' or '\\'; empty when the path ends in one.
std::string getBaseName(const std::string &path);
// 0 when the directory part of the path exists (or there is none), else -1.
int checkParentDirectory(const std::string &path);

// Hexadecimal text of the command line (keys, IVs, signer ids, device codes):
// exactly two hexadecimal digits per byte, either case, nothing else. Any other
// text answers (false, no bytes) after one line on standard error: a typing
// error must be refused, not read as some other key.
std::pair<bool, std::vector<uint8_t>> hexStringToBytes(const std::string &text);

// True when the bytes are UTF-8 text, as the schema's string fields require.
bool isUtf8Text(const std::string &bytes);

// Low-level parts shared by the other file helpers; they print nothing.
enum class ReadStatus { Ok, CannotOpen, TooLarge, ReadError };
// Reads the whole file, refusing one longer than maxBytes (`out` left empty).
ReadStatus readWholeFile(const std::string &path, std::string &out, std::size_t maxBytes);
// Reads at most maxBytes from the start of the file.
ReadStatus readFilePrefix(const std::string &path, std::string &out, std::size_t maxBytes);
// Writes an output file the way Unix tools do: the path is opened for
// writing, created when it names nothing, with the kernel following any
// symbolic links (and applying its own checks to them). What it names is
// written where it is: a device, FIFO or socket as it is; a regular file keeps
// its inode, and with it its other names, owner, group, mode, ACLs and
// extended attributes. Room for the new content is taken before the old
// content is touched. A new file gets `mode`. A directory is refused. On
// failure one line "<path>: <reason>" is printed, and a file this call created
// is removed again. Ctrl-C during the call ends the write (EINTR).
bool writeOutputFile(const std::string &path, const void *data, std::size_t length,
                     NewFileMode mode);

}  // namespace ClientCommand
