#include "core/libraries/kernel/kernel_service.h"

#include <boost/asio/io_context.hpp>

#include "common/thread.h"

namespace Libraries::Kernel {

boost::asio::io_context& io_context = *new boost::asio::io_context;
std::mutex& m_asio_req = *new std::mutex;
std::condition_variable_any& cv_asio_req = *new std::condition_variable_any;
std::atomic<s32> asio_requests{0};
std::jthread& service_thread = *new std::jthread;

void StartKernelService() {
    // The old thread ends before the new one starts: two threads must never
    // share the timer context, or one could restart it while the other stops.
    if (service_thread.joinable()) {
        service_thread.request_stop();
        service_thread.join();
    }
    service_thread = std::jthread{KernelServiceThread};
    // Timers a stopped thread left pending run on the new one without waiting
    // for the next request.
    KernelSignalRequest();
}

void KernelSignalRequest() {
    std::scoped_lock lock{m_asio_req};
    asio_requests.fetch_add(1);
    cv_asio_req.notify_one();
}

void KernelServiceThread(std::stop_token stop) {
    Common::SetCurrentThreadName("quarn:kernel_service");
    // A run lasts as long as a periodic timer exists, so a stop has to end the
    // run itself.
    const std::stop_callback end_run{stop, [] { io_context.stop(); }};
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{m_asio_req};
            if (!cv_asio_req.wait(lock, stop, [] { return asio_requests.load() != 0; })) {
                return;
            }
            // Cleared before the run: a timer started while the run is ending
            // leaves its request for the next pass instead of being forgotten.
            asio_requests.store(0);
        }
        io_context.restart();
        if (stop.stop_requested()) {
            return;
        }
        io_context.run();
    }
}

} // namespace Libraries::Kernel
