#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/unique_function.h"

namespace Libraries::Kernel {

// A worker thread of a guest library. Each thread makes itself known to the
// game host before its body runs, since the bodies call the game's own
// functions. The owner (the object that holds it) is the only one that joins
// or detaches the thread; a body that joins or destroys its own Thread does
// not touch the native handle under the owner's feet.
class Thread {
public:
    // Taken over by the thread; it may own what it works on.
    using Body = Common::UniqueFunction<void, std::stop_token>;

    Thread() = default;
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    Thread(Thread&&) = delete;
    Thread& operator=(Thread&&) = delete;

    // Starts a thread running body; a thread still running is stopped and
    // joined first. Throws std::system_error "thread constructor failed" when
    // the platform cannot create a thread, leaving the object as it was.
    void Run(Body body);

    // Waits for the thread to end. From the thread itself it returns at once:
    // the owner joins it later. A join the platform refuses is followed by a
    // bounded wait for the body, then the thread is detached.
    void Join();

    bool Joinable() const noexcept {
        return thread.joinable();
    }

    void RequestStop() noexcept {
        thread.request_stop();
    }

    // True once the body of the latest Run has returned.
    bool Finished() const noexcept {
        return finished != nullptr && finished->load(std::memory_order_acquire);
    }

private:
    bool IsCallingThread() const noexcept {
        return thread.get_id() == std::this_thread::get_id();
    }

    std::jthread thread;
    // Shared with the running body, which sets it when it returns; it outlives
    // the owner when the thread ended up detached.
    std::shared_ptr<std::atomic<bool>> finished;
};

} // namespace Libraries::Kernel
