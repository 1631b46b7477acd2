/*
 * Appends audit records as text lines to one file and numbers them in sequence. An append holds
 * the object's mutex and then the file's advisory lock while it finds the last serial, formats the
 * line and writes it, so no cooperating writer can take the same number in between. The last
 * serial comes from what was remembered after this sink's previous write if the file still
 * matches, otherwise from a backward search of the file's tail. The file must be opened first,
 * which also fixes the exe field and user id that the records carry.
 */
#include <fcntl.h>
#include <libaudit.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audit/AuditSink.h"

namespace audit_sink {
namespace {

constexpr size_t kTailBytes = 16384;  // more than one record of the largest size

// readlink adds no terminating zero, so the string is built from the returned length. A failed or
// empty read gives "?", and a path beyond 4095 bytes is cut.
std::string executablePath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "?";
    return std::string(path, static_cast<size_t>(n));
}

// exe="<path>", or the hex form libaudit uses for a path with blanks or quotes.
std::string exeField(const std::string &exe) {
    // The library returns memory from malloc, so the pointer releases it with free. A null result
    // falls through to the plain quoted form.
    std::unique_ptr<char, decltype(&free)> encoded(
        audit_encode_nv_string("exe", exe.c_str(), 0), &free);
    if (encoded) return encoded.get();
    return "exe=\"" + exe + "\"";
}

// Holds the exclusive lock for one scope, waiting until it is granted. flock belongs to the open
// file, so threads that share this descriptor are kept apart by the mutex, not by this lock.
struct FileLock {
    explicit FileLock(int fd) : fd_(fd) { locked_ = flock(fd_, LOCK_EX) == 0; }
    ~FileLock() {
        if (locked_) flock(fd_, LOCK_UN);
    }
    int fd_;
    bool locked_;
};

// The process id, asked of the kernel once per process: a child made by fork
// asks again.
std::atomic<long> knownPid{0};
std::once_flag forkHandler;

void forgetPid() { knownPid.store(0, std::memory_order_relaxed); }

long processId() {
    long pid = knownPid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    // Registered before the id is stored: a fork in between must not leave the child with its
    // parent's id and no handler to clear it.
    std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, &forgetPid); });
    pid = static_cast<long>(getpid());
    knownPid.store(pid, std::memory_order_relaxed);
    return pid;
}

// Carries on after a short write and repeats one interrupted by a signal. On another error the
// bytes already written stay in the file.
int writeAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string formatWithExeField(const RecordOrigin &origin, const std::string &text,
                               const std::string &exe) {
    std::string message = text;
    // A record must stay on one line, because lastSerial splits the file at line ends.
    for (char &c : message) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    char head[160];
    snprintf(head, sizeof(head),
             "type=TRUSTED_APP msg=audit(%llu.%03u:%llu): pid=%ld uid=%lu auid=4294967295 "
             "ses=4294967295 msg='",
             static_cast<unsigned long long>(origin.seconds), origin.milliseconds % 1000,
             static_cast<unsigned long long>(origin.serial), origin.pid, origin.uid);
    static const char kTrailer[] = " hostname=? addr=? terminal=? res=success'\n";
    std::string line;
    line.reserve(std::strlen(head) + message.size() + 1 + exe.size() + sizeof(kTrailer));
    line.append(head).append(message).append(1, ' ').append(exe).append(kTrailer);
    return line;
}

}  // namespace

std::string formatRecord(const RecordOrigin &origin, const std::string &text) {
    return formatWithExeField(origin, text, exeField(origin.exe));
}

namespace {
// The serial of one "type=T msg=audit(S.mmm:N): ..." line, 0 when it is none.
uint64_t lineSerial(const std::string &line) {
    // For "type=X msg=audit(5.007:42): ..." the space is at 6, the first colon after it at 22 and
    // the bracket at 25, which leaves the two digits "42".
    static const char kType[] = "type=";
    static const char kStamp[] = " msg=audit(";
    if (line.compare(0, sizeof(kType) - 1, kType) != 0) return 0;
    size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(space, sizeof(kStamp) - 1, kStamp) != 0) return 0;
    size_t colon = line.find(':', space);
    size_t close = line.find(')', space);
    if (colon == std::string::npos || close == std::string::npos || close <= colon + 1) return 0;
    std::string digits = line.substr(colon + 1, close - colon - 1);
    // strtoull would also accept blanks and a sign, so anything but digits is turned away first.
    if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::strtoull(digits.c_str(), nullptr, 10);
}
}  // namespace

// Walks the lines from the end and stops at the first one with a serial. With "A\nB\n" the first
// pass sees the empty piece after the last line end, the second sees "B".
uint64_t lastSerial(const std::string &tail) {
    size_t end = tail.size();
    while (end > 0) {
        size_t start = tail.rfind('\n', end - 1);
        start = (start == std::string::npos) ? 0 : start + 1;
        uint64_t serial = lineSerial(tail.substr(start, end - start));
        if (serial != 0) return serial;
        if (start == 0) break;
        end = start - 1;
    }
    return 0;
}

FileSink::~FileSink() { close(); }

int FileSink::open(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) return 0;
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    fd_ = fd;
    exeField_ = exeField(executablePath());
    uid_ = static_cast<unsigned long>(getuid());
    last_ = LastWrite();
    return 0;
}

void FileSink::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    last_ = LastWrite();
}

bool FileSink::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

// The file as this sink left it continues its own numbering; any other file
// is numbered from its tail.
uint64_t FileSink::lastSerialOfFile(const struct stat &st, int *error) const {
    *error = 0;
    if (last_.known && st.st_dev == last_.device && st.st_ino == last_.inode &&
        st.st_size == last_.size) {
        return last_.serial;
    }
    size_t tailLength = static_cast<size_t>(st.st_size) < kTailBytes
                            ? static_cast<size_t>(st.st_size)
                            : kTailBytes;
    std::string tail(tailLength, '\0');
    if (tailLength > 0) {
        // Reads the end of the file without moving its position: for 20000 bytes it starts at 3616
        // and asks for 16384.
        ssize_t n = pread(fd_, &tail[0], tailLength, st.st_size - static_cast<off_t>(tailLength));
        if (n < 0) {
            *error = -errno;
            return 0;
        }
        tail.resize(static_cast<size_t>(n));
    }
    return lastSerial(tail);
}

int FileSink::append(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return -EBADF;
    FileLock fileLock(fd_);
    if (!fileLock.locked_) return -errno;

    struct stat st {};
    if (fstat(fd_, &st) != 0) return -errno;
    int error = 0;
    const uint64_t previous = lastSerialOfFile(st, &error);
    if (error != 0) return error;

    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    RecordOrigin origin;
    origin.seconds = static_cast<uint64_t>(now.tv_sec);
    origin.milliseconds = static_cast<unsigned>(now.tv_nsec / 1000000);
    origin.serial = previous + 1;
    origin.pid = processId();
    origin.uid = uid_;
    const std::string line = formatWithExeField(origin, text, exeField_);
    // Cleared before writing, so that after a failed or partial write the next append reads the
    // tail again instead of relying on an outdated size and serial.
    last_.known = false;
    int rc = writeAll(fd_, line);
    if (rc != 0) return rc;
    // Under the file lock nobody else appends: the file ends with this record.
    last_.known = true;
    last_.device = st.st_dev;
    last_.inode = st.st_ino;
    last_.size = st.st_size + static_cast<off_t>(line.size());
    last_.serial = origin.serial;
    return 0;
}

}  // namespace audit_sink
