/*
 * Turns raw reads into lines: next takes bytes from buffer_ and calls fill when they are used up.
 * Bytes after a line end stay between begin_ and end_ for the next call, so with buffered reading
 * the same reader must be kept until the input is finished.
 */
#include "console/LineReader.h"

#include <unistd.h>

#include <cerrno>

namespace CppReadline {

LineReader::LineReader(int fd, bool unbuffered, std::size_t maxLength)
    : fd_(fd), unbuffered_(unbuffered), maxLength_(maxLength) {}

bool LineReader::fill() {
    // End of input and failure are both remembered, so no further read is tried after either.
    if (eof_ || failed_) return false;
    const std::size_t want = unbuffered_ ? 1 : sizeof(buffer_);
    for (;;) {
        ssize_t got = ::read(fd_, buffer_, want);
        if (got > 0) {
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) {
            eof_ = true;
            return false;
        }
        if (errno == EINTR) continue;
        failed_ = true;
        return false;
    }
}

LineReader::Status LineReader::next(std::string &line) {
    line.clear();
    bool sawAny = false;
    bool tooLong = false;
    for (;;) {
        if (begin_ == end_ && !fill()) {
            if (failed_) {
                line.clear();
                return Status::Error;
            }
            if (!sawAny) return Status::End;
            ++lines_;
            if (tooLong) return Status::TooLong;
            return Status::Line;
        }
        sawAny = true;
        while (begin_ < end_) {
            char c = buffer_[begin_++];
            if (c == '\n') {
                ++lines_;
                if (tooLong) return Status::TooLong;
                return Status::Line;
            }
            if (tooLong) continue;
            // With maxLength_ 4, "abcd" is accepted; in "abcdef" the 'e' finds four characters
            // stored, so the text is dropped and the rest is skipped up to the line end.
            if (line.size() >= maxLength_) {
                tooLong = true;
                line.clear();
                line.shrink_to_fit();
                continue;
            }
            line.push_back(c);
        }
    }
}

}  // namespace CppReadline
