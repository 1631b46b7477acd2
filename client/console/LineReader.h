// Reads text lines from a file descriptor with a hard bound on their length,
// so that a script or piped input of any shape cannot exhaust memory.
#pragma once

#include <cstddef>
#include <string>

namespace CppReadline {

// Longest line the console accepts from a script or from piped input.
constexpr std::size_t kMaxLineLength = 64 * 1024;

class LineReader {
  public:
    enum class Status { Line, End, TooLong, Error };

    // The descriptor is borrowed. An unbuffered reader takes one byte per read
    // so that it never consumes input beyond the line end: the standard input
    // is shared with commands that read secrets from it.
    LineReader(int fd, bool unbuffered, std::size_t maxLength = kMaxLineLength);
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // Line: `line` holds the text without its line end (a last line without
    // one counts too). TooLong: the rest of that line has been skipped and
    // `line` is empty. End: no more input. Error: the read failed; errno is set.
    Status next(std::string &line);

    // Lines returned or skipped so far.
    std::size_t lineCount() const { return lines_; }

  private:
    bool fill();

    int fd_;
    bool unbuffered_;
    std::size_t maxLength_;
    std::size_t lines_ = 0;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool failed_ = false;
};

}  // namespace CppReadline
