#pragma once

#include <cerrno>
#include <cstdio>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Test {

// What a forked child left behind: its exit status (-1 when a signal ended
// it) and what it printed on its standard output.
struct ForkedChild {
    int status = -1;
    std::string out;
};

// The status a forked child ends with when what it needs (a mount namespace,
// an unprivileged user) is not to be had here; the caller skips its test.
inline constexpr int kChildCannotRun = 77;

// Runs `work` in a forked copy of this process, for what must not change the
// test process itself: giving up root, or a mount namespace of its own. The
// child's standard output comes back; the child ends with `work`'s result
// through _exit, so no test teardown or exit handler runs twice.
inline ForkedChild RunForked(const std::function<int()>& work) {
    ForkedChild result;
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        return result;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_ends[0]);
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        const int status = work();
        std::fflush(nullptr);
        ::_exit(status);
    }
    ::close(pipe_ends[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(pipe_ends[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// In a forked child: makes permission bits apply to it. Root, for whom they
// do not, becomes the unprivileged user "nobody" (65534); anyone else already
// is subject to them. False when root cannot give itself up.
inline bool BecomeUnprivileged() {
    if (::geteuid() != 0) {
        return true;
    }
    constexpr uid_t kNobody = 65534;
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

// In a forked child: a mount namespace of its own, whose mounts end with the
// child and reach no other process. False where that is not allowed (no
// privilege for it, or a sandbox that forbids it).
inline bool OwnMountNamespace() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

} // namespace Test
