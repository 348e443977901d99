#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/types.h"

namespace boost::asio {
class io_context;
}

// The kernel service thread runs the steady-clock timers of the event queues:
// their handlers, which trigger and re-arm timer events, run on it alone.
namespace Libraries::Kernel {

// Process-wide, created at load and never destroyed: the thread outlives
// every other object of the process and may still be running at exit.
extern boost::asio::io_context& io_context;
extern std::mutex& m_asio_req;
extern std::condition_variable_any& cv_asio_req;
extern std::atomic<s32> asio_requests;
extern std::jthread& service_thread;

// Starts the service thread; one started before is stopped and joined first.
void StartKernelService();

// Wakes the service thread to run the timers started since its last run.
void KernelSignalRequest();

void KernelServiceThread(std::stop_token stop);

} // namespace Libraries::Kernel
