// The audit trail behind the daemon's log: the kernel's audit trail through
// libaudit where the kernel keeps records, otherwise (and whenever the kernel
// refuses a record) a file in the kernel's audit.log line form, which
// libauparse reads exactly like the real log.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace audit_sink {

enum class Mode {
    Automatic,  // the kernel when it keeps records, else the file
    Kernel,     // the kernel; refused records still go to the file
    File,       // the file only
};

// QELM_AUDIT_SINK: "kernel", "file", anything else or unset: automatic.
Mode modeFromEnvironment();

// Fields the kernel adds to a user message, as the file sink writes them.
struct RecordOrigin {
    uint64_t seconds = 0;
    unsigned milliseconds = 0;
    uint64_t serial = 0;
    long pid = 0;
    unsigned long uid = 0;
    std::string exe;  // executable path
};

// One audit.log line (with its line end) for a trusted-application user message:
// type=TRUSTED_APP msg=audit(S.mmm:N): pid=.. uid=.. auid=4294967295 ses=4294967295
// msg='<text> exe="<path>" hostname=? addr=? terminal=? res=success'
// Line ends inside the text become blanks.
std::string formatRecord(const RecordOrigin &origin, const std::string &text);

// The serial number of the last record in the tail of an audit.log, 0 when none.
uint64_t lastSerial(const std::string &tail);

// Appends records to one audit.log file; safe across threads and processes
// (an in-process mutex and an advisory lock on the file around each append).
// The serial of the last record this sink wrote is kept, with the file's size
// and identity after that write; the tail is read again only when the file
// no longer matches them (another writer appended, or the file was cut).
class FileSink {
public:
    FileSink() = default;
    ~FileSink();
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    // Opens (creating with mode 0600) the file; 0 or the negated errno.
    int open(const std::string &path);
    void close();
    bool isOpen() const;
    // Appends one record numbered one above the file's last; 0 or the negated errno.
    int append(const std::string &text);

private:
    // Where the file stood after this sink's last append.
    struct LastWrite {
        bool known = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        uint64_t serial = 0;
    };
    uint64_t lastSerialOfFile(const struct stat &st, int *error) const;

    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string exeField_;  // the exe field of every record, made once
    unsigned long uid_ = 0;  // the user id at opening
    LastWrite last_;
};

// The process-wide sink used by the daemon's log.
// open: 0 when ready (also when already open), else the negated errno.
int open(const std::string &filePath, Mode mode);
bool isOpen();
// Sends one message: a positive value when the kernel took it, 0 when the file
// took it, a negative value (or the kernel's 0 with no file to fall back on) otherwise.
int send(const std::string &text);
void close();

}  // namespace audit_sink
