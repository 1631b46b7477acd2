/*
 * Gives the tests temporary folders, a view of the audit records they cause, and a way to run the
 * token tool. AuditCapture points the process's single sink at a file in its own TempDir and
 * parses that file on request. The token root is created once and exported to the environment, so
 * the tool and the process work on the same folder.
 */
#include "TestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "audit/AuditSink.h"

TempDir::TempDir() {
    // mkdtemp writes the final name into this array, so it must be writable.
    char pattern[] = "/tmp/qelm-daemon-test-XXXXXX";
    char *made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
    // After a failed mkdtemp the path is the shared /tmp, which must not be deleted.
    if (path_ != "/tmp") std::system(("rm -rf '" + path_ + "'").c_str());
}

std::vector<std::string> readLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

AuditCapture::AuditCapture() {
    audit_sink::close();
    audit_sink::open(dir_.file("audit.log"), audit_sink::Mode::File);
}

// The sink closes before the member dir_ is destroyed and its folder removed.
AuditCapture::~AuditCapture() { audit_sink::close(); }

std::vector<std::string> AuditCapture::messages() const {
    std::vector<std::string> texts;
    for (const std::string &line : readLines(dir_.file("audit.log"))) {
        size_t start = line.find(" msg='");
        // Searching from the end keeps a message that itself contains " exe=" whole. Lines without
        // both markers, or with nothing between them, are skipped.
        size_t end = line.rfind(" exe=");
        if (start != std::string::npos && end != std::string::npos && end > start + 6) {
            texts.push_back(line.substr(start + 6, end - start - 6));
        }
    }
    return texts;
}

const char *tokenTool() {
    const char *tool = std::getenv("SKF_TOKEN_TOOL");
    return (tool != nullptr && tool[0] != '\0') ? tool : nullptr;
}

const std::string &tokenRoot() {
    // The folder object is never destroyed, so the root stays valid until the process ends.
    static TempDir *root = [] {
        auto *dir = new TempDir();
        setenv("SKF_TOKEN_ROOT", dir->path().c_str(), 1);
        return dir;
    }();
    return root->path();
}

int runTokenTool(const std::string &arguments) {
    if (tokenTool() == nullptr) return -1;
    std::string command = std::string("'") + tokenTool() + "' --root '" + tokenRoot() + "' " +
                          arguments + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
