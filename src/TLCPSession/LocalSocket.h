// One listening UNIX-domain stream socket at a fixed path in a shared folder
// such as /tmp, made so that nobody else can reach or redirect it: the socket
// is bound inside a private folder, given mode 0600 there and then linked
// under its final name, which never follows or replaces someone else's file.
#pragma once

#include <sys/types.h>

#include <string>

class LocalSocket {
public:
    LocalSocket() = default;
    ~LocalSocket() { remove(); }
    LocalSocket(const LocalSocket &) = delete;
    LocalSocket &operator=(const LocalSocket &) = delete;

    enum class Result { kCreated, kSocketFailed, kBindFailed };
    // Creates the socket at path, listening and non-blocking. Anything already
    // at the path (a file, a link, a socket, even one of ours left behind)
    // makes the bind fail and stays as it is. On failure errno tells why.
    Result create(const std::string &path);
    // Closes the socket and removes its path, but only while the path is still
    // the file made by create.
    void remove();

    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};
