#pragma once

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

namespace Test {

// Runs `work`, which must never wait for a writer to appear on the FIFO at
// `fifo`, on a thread of its own. True when it ends within a few seconds.
// Otherwise the FIFO is given a writer that closes at once, which frees a
// reader stuck in its open or its read (it then finds the end of the data),
// and the answer is false.
inline bool EndsWithoutAWriter(const std::filesystem::path& fifo,
                               const std::function<void()>& work) {
    std::packaged_task<void()> task{work};
    std::future<void> done = task.get_future();
    std::thread runner{std::move(task)};
    if (done.wait_for(std::chrono::seconds{5}) == std::future_status::ready) {
        runner.join();
        return true;
    }
    while (done.wait_for(std::chrono::milliseconds{50}) != std::future_status::ready) {
        // Fails (ENXIO) until the reader has the FIFO open.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    runner.join();
    return false;
}

} // namespace Test
