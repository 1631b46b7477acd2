// Starts a program from a test process that runs threads (gRPC's among them).
// Everything the child needs is prepared before the fork: between fork and
// exec the child may only make async-signal-safe calls, because another thread
// may have held the allocator's lock at the moment of the fork and the child
// would then wait on it for ever.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

struct ChildPlan {
    std::string program;
    std::vector<std::string> arguments;    // argv[0] included
    std::vector<std::string> environment;  // "NAME=value" entries
    std::string outputPath;  // standard output and error go here; empty: this process's
    bool appendOutput = false;
    std::optional<rlimit> descriptorLimit;
};

// This process's environment with the given variables set to new values.
inline std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>> &overrides) {
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        bool overridden = false;
        for (const auto &[name, value] : overrides) {
            overridden = overridden || (std::strncmp(*entry, name.c_str(), name.size()) == 0 &&
                                        (*entry)[name.size()] == '=');
        }
        if (!overridden) entries.emplace_back(*entry);
    }
    for (const auto &[name, value] : overrides) entries.push_back(name + "=" + value);
    return entries;
}

// The child's pid, or -1 when the output file does not open or fork fails.
inline pid_t spawnChild(const ChildPlan &plan) {
    std::vector<char *> argv;
    for (const std::string &argument : plan.arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : plan.environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (plan.appendOutput ? O_APPEND : O_TRUNC);
    const int out = plan.outputPath.empty() ? -1 : ::open(plan.outputPath.c_str(), flags, 0600);
    if (!plan.outputPath.empty() && out < 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (plan.descriptorLimit && setrlimit(RLIMIT_NOFILE, &*plan.descriptorLimit) != 0)
            _exit(120);
        // dup2 leaves the copies open across exec.
        if (out >= 0 && (dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0)) _exit(121);
        execve(plan.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (out >= 0) ::close(out);
    return pid;
}
