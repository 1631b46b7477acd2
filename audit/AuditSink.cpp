#include <libaudit.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audit/AuditSink.h"

namespace audit_sink {
namespace {

// One sink per process: the log is written from every thread.
std::mutex sinkMutex;
int kernelFd = -1;
bool sinkOpen = false;
std::string fileSinkPath;
FileSink fileSink;

}  // namespace

Mode modeFromEnvironment() {
    const char *value = std::getenv("QELM_AUDIT_SINK");
    if (value == nullptr) return Mode::Automatic;
    if (std::strcmp(value, "kernel") == 0) return Mode::Kernel;
    if (std::strcmp(value, "file") == 0) return Mode::File;
    return Mode::Automatic;
}

int open(const std::string &filePath, Mode mode) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (sinkOpen) return 0;
    fileSinkPath = filePath;
    if (mode != Mode::File) {
        int fd = audit_open();
        if (fd < 0) {
            if (mode == Mode::Kernel) return -errno;
        } else if (mode == Mode::Kernel || audit_is_enabled(fd) >= 1) {
            kernelFd = fd;
        } else {
            audit_close(fd);
        }
    }
    if (kernelFd < 0) {
        // Without the kernel the file is the whole trail: it must be writable now.
        int rc = fileSink.open(filePath);
        if (rc != 0) return rc;
    }
    sinkOpen = true;
    return 0;
}

bool isOpen() {
    std::lock_guard<std::mutex> lock(sinkMutex);
    return sinkOpen;
}

int send(const std::string &text) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (!sinkOpen) return -EBADF;
    int kernelResult = 0;
    if (kernelFd >= 0) {
        kernelResult = audit_log_user_message(kernelFd, AUDIT_TRUSTED_APP, text.c_str(), nullptr,
                                              nullptr, nullptr, 1);
        if (kernelResult > 0) return kernelResult;
        // Refused (no audit-write capability answers 0 with EPERM): keep it in the file.
        if (!fileSink.isOpen() && fileSink.open(fileSinkPath) != 0) return kernelResult;
    }
    return fileSink.append(text);
}

void close() {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (kernelFd >= 0) audit_close(kernelFd);
    kernelFd = -1;
    fileSink.close();
    sinkOpen = false;
}

}  // namespace audit_sink
