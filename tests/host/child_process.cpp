/*
 * Runs a program as a child process and collects how it ended and what it printed. The child's two
 * output streams go to temporary files, which the parent reads once the child is gone; a child
 * that prints a lot therefore cannot block on a full pipe while the parent only polls.
 */
#include "host/child_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Test {
namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in{path};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int timeout_seconds) {
    char out_path[] = "/tmp/quarn-child-out-XXXXXX";
    char err_path[] = "/tmp/quarn-child-err-XXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // A test binary re-run for one test must not take the parent's share
        // of a sharded run, which may not hold that test.
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        for (const std::string& entry : env) {
            // putenv keeps the pointer itself; the strings live in `env`, which stays in place
            // until execv replaces the process.
            putenv(const_cast<char*>(entry.c_str()));
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers
        // inherited from the parent.
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    ChildResult result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, so a timeout shows as exited == false with status
            // SIGKILL.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    result.out = Slurp(out_path);
    result.err = Slurp(err_path);
    unlink(out_path);
    unlink(err_path);
    return result;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // Moving on by one character finds "aa" twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace Test
