/*
 * Delivers device events to blocked callers by reading lines from a log in the token root. One
 * cursor serves the whole process, so an event taken by one thread is gone for the others. A wait
 * registers an eventfd, sets a folder watch, reads the log and then polls both until a line
 * arrives or cancelEventWaits signals it.
 */
#include "Events.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "Limits.h"
#include "Store.h"

namespace skft {
namespace {

// mu guards every other field. The offset is the position of the next unread line in the log under
// root.
struct Cursor {
    std::mutex mu;
    bool started = false;
    std::string root;
    uint64_t offset = 0;
    std::set<int> waiters;  // eventfds of blocked waits
};
Cursor &cursor() {
    static Cursor c;
    return c;
}

uint64_t fileSize(const std::string &path) {
    struct stat st {};
    // A missing file counts as empty, so a cursor started before the log exists begins at 0 and
    // sees its first line.
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

enum class Line { Complete, Partial, Overlong };

// Reads the line at `offset`. A line longer than any this token writes is
// reported as overlong so a damaged log cannot stall every waiter.
Line lineAt(const std::string &root, uint64_t offset, std::string *line) {
    int fd = open(eventsPath(root).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Line::Partial;
    char buf[512];
    ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
    close(fd);
    if (n <= 0) return Line::Partial;
    auto *end = static_cast<char *>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    if (!end) {
        // A short read without a newline may be a line still being written, so the caller waits.
        // Only a full buffer of 512 bytes without one counts as overlong.
        if (static_cast<std::size_t>(n) < sizeof buf) return Line::Partial;
        line->assign(buf, sizeof buf);
        return Line::Overlong;
    }
    // The newline is kept so that line.size() is exactly how far the offset must move.
    line->assign(buf, static_cast<std::size_t>(end - buf + 1));
    return Line::Complete;
}

// RAII watch on the root folder; falls back to polling when it does not exist yet.
class Watch {
public:
    explicit Watch(const std::string &root) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Creation and renaming are watched as well as writing, so a log that first appears or is
        // replaced also wakes the wait.
        if (fd_ >= 0 && inotify_add_watch(fd_, root.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Watch() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    void drain() {
        char buf[4096];
        while (fd_ >= 0 && read(fd_, buf, sizeof buf) > 0) {
        }
    }

private:
    int fd_ = -1;
};

}  // namespace

void startEventCursor() {
    Cursor &c = cursor();
    std::string root = tokenRoot();
    std::lock_guard<std::mutex> g(c.mu);
    // Pointing the process at another token root starts a fresh cursor there.
    if (c.started && c.root == root) return;
    c.started = true;
    c.root = root;
    // Starting at the end of the log means that only events appended from now on are delivered.
    c.offset = fileSize(eventsPath(c.root));
}

WaitResult waitEvent(DevEvent *ev, std::size_t capacity, bool *fits) {
    startEventCursor();
    Cursor &c = cursor();
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return WaitResult::Error;
    {
        std::lock_guard<std::mutex> g(c.mu);
        c.waiters.insert(efd);
    }
    // The descriptor leaves the set under the lock before it is closed, so cancelEventWaits cannot
    // write to a closed or reused one. The lock is not recursive; the loop's own guards are
    // released before this destructor runs.
    struct Unregister {
        Cursor &c;
        int efd;
        ~Unregister() {
            std::lock_guard<std::mutex> g(c.mu);
            c.waiters.erase(efd);
            close(efd);
        }
    } unregister{c, efd};

    for (;;) {
        startEventCursor();
        std::string root;
        {
            std::lock_guard<std::mutex> g(c.mu);
            root = c.root;
        }
        // The watch must exist before the log is read. A line added between the read and the poll
        // then makes the watch readable, instead of going unnoticed until the timeout.
        Watch watch(root);
        {
            std::lock_guard<std::mutex> g(c.mu);
            // A log that shrank was replaced: start again from its beginning.
            if (fileSize(eventsPath(c.root)) < c.offset) c.offset = 0;
            std::string line;
            Line kind = lineAt(c.root, c.offset, &line);
            if (kind == Line::Overlong) {
                c.offset += line.size();
                continue;
            }
            if (kind == Line::Complete) {
                std::istringstream in(line);
                uint64_t seq = 0;
                if (in >> seq >> ev->serial >> ev->code) {
                    *fits = ev->serial.size() + 1 <= capacity;
                    // The extra byte is for a terminator, so a serial of 8 characters needs a
                    // capacity of 9. If it does not fit, the offset stays put and the next call
                    // gets the same event again.
                    if (*fits) c.offset += line.size();
                    return WaitResult::Event;
                }
                c.offset += line.size();  // skip a malformed line
                continue;
            }
        }
        pollfd fds[2] = {{efd, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        // The timeout makes the loop read the log again even without a notification, which is the
        // only wake-up for new lines when the watch failed. An interrupted poll also just goes
        // round again.
        int r = poll(fds, watch.fd() >= 0 ? 2 : 1, kEventPollMs);
        if (r < 0 && errno != EINTR) return WaitResult::Error;
        if (r > 0 && (fds[0].revents & POLLIN)) return WaitResult::Cancelled;
    }
}

void cancelEventWaits() {
    Cursor &c = cursor();
    std::lock_guard<std::mutex> g(c.mu);
    // An eventfd takes 8-byte writes. Each registered wait has its own, so one call wakes them
    // all, and waits that start later are unaffected.
    uint64_t one = 1;
    for (int fd : c.waiters) (void)!write(fd, &one, sizeof one);
}

}  // namespace skft
