#include "core/libraries/kernel/thread.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "core/host_imports.h"

namespace Libraries::Kernel {

namespace {

// The name every library thread gives the game host; the bodies set their own
// descriptive thread names themselves.
constexpr const char* kHostThreadName = "quarn:hle";

constexpr int kFinishPolls = 5000;
constexpr auto kFinishPollInterval = std::chrono::milliseconds(1);

} // namespace

Thread::~Thread() {
    if (thread.joinable()) {
        thread.request_stop();
        if (IsCallingThread()) {
            // The body is destroying its own Thread: nobody is left to join it.
            thread.detach();
        } else {
            Join();
        }
    }
    finished.reset();
}

void Thread::Run(Body body) {
    // The previous body ends before the new one starts.
    if (thread.joinable()) {
        thread.request_stop();
        Join();
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::jthread started;
    try {
        started = std::jthread([body = std::move(body), flag](std::stop_token stop) {
            runtime_thread_attach_host(kHostThreadName);
            body(stop);
            flag->exchange(true, std::memory_order_acq_rel);
        });
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
    thread = std::move(started);
    finished = std::move(flag);
}

void Thread::Join() {
    if (!thread.joinable() || IsCallingThread()) {
        return;
    }
    try {
        thread.join();
        return;
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "HLE thread: join failed (%s); waiting for it to finish\n",
                     error.code().message().c_str());
    }
    const std::shared_ptr<std::atomic<bool>> flag = finished;
    for (int poll = 0; poll < kFinishPolls && flag != nullptr &&
                       !flag->load(std::memory_order_acquire);
         ++poll) {
        std::this_thread::sleep_for(kFinishPollInterval);
    }
    if (thread.joinable()) {
        thread.detach();
    }
}

} // namespace Libraries::Kernel
