// Helpers of the daemon's unit tests: temp folders, captured audit records,
// simulated keys made with the token tool.
#pragma once

#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::string> readLines(const std::string &path);

// Opens the process's audit sink on a file of its own and reads it back.
class AuditCapture {
public:
    AuditCapture();
    ~AuditCapture();
    // The msg='...' texts of the records written so far.
    std::vector<std::string> messages() const;

private:
    TempDir dir_;
};

// The token tool, when the build has one (SKF_TOKEN_TOOL).
const char *tokenTool();
// Runs the token tool with the arguments on the process's token root; its exit status.
int runTokenTool(const std::string &arguments);
// The process's token root (SKF_TOKEN_ROOT, set on first use to a fresh folder).
const std::string &tokenRoot();
