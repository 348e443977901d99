#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liverpool_fixture.h"

// A draw pipe that the test consumes by hand, and readbacks that the test
// lands, for the command processor's fence tests.
namespace LiverpoolTest {

// Readbacks the test lands by hand; fences may be deferred behind them.
class ManualReadbacks : public NullReadbacks {
public:
    bool DeferUntilLastReadback(Common::UniqueFunction<void>& job, VAddr address, u64 value,
                                u32 size) override {
        std::scoped_lock lock{mutex};
        if (!pending) {
            return false;
        }
        jobs.push_back(std::move(job));
        fence = {address, value, size == 0 ? 4u : size};
        return true;
    }
    u32 DeferredFenceCount() const override {
        std::scoped_lock lock{mutex};
        return static_cast<u32>(jobs.size());
    }
    bool DeferredFenceTick(VAddr address, u64& tick, u32* value) const override {
        std::scoped_lock lock{mutex};
        if (jobs.empty() || address < fence.address || address + 4 > fence.address + fence.size) {
            return false;
        }
        tick = 1;
        if (value != nullptr) {
            *value = static_cast<u32>(fence.value >> (8 * (address - fence.address)));
        }
        return true;
    }
    // A wait that lands the readbacks itself lands them all.
    void LandReadbacks(u64 tick) override {
        landed_ticks.push_back(tick);
        Land();
    }
    // End-of-pipe work handed to the copy pool runs at once, counted.
    void AfterCopies(Common::UniqueFunction<void> callable) override {
        after_copies.fetch_add(1);
        callable();
    }
    void Land() {
        std::deque<Common::UniqueFunction<void>> landed;
        {
            std::scoped_lock lock{mutex};
            landed.swap(jobs);
            pending = false;
        }
        for (auto& job : landed) {
            job();
        }
    }

    bool pending = true;
    std::vector<u64> landed_ticks;
    std::atomic<u32> after_copies{0};

private:
    struct Fence {
        VAddr address = 0;
        u64 value = 0;
        u32 size = 0;
    };
    mutable std::mutex mutex;
    std::deque<Common::UniqueFunction<void>> jobs;
    Fence fence;
};

// A draw pipe that holds in-order work until it is drained or consumed.
class PipeRasterizer : public RecordingRasterizer {
public:
    PipeRasterizer(Liverpool& liverpool, Trace& trace_)
        : RecordingRasterizer{liverpool, trace_}, trace{trace_} {}

    bool RunInOrder(InOrderHandler handler, const void* payload, u32 bytes, u64) override {
        u64 posted = 0;
        {
            std::scoped_lock lock{mutex};
            const auto* bytes_in = static_cast<const u8*>(payload);
            queued.push_back({handler, std::vector<u8>(bytes_in, bytes_in + bytes)});
            posted = write_position.fetch_add(1);
        }
        if (after_post) {
            after_post(posted);
        }
        return true;
    }
    void NotePendingGpuWrite(VAddr address, u64 size) override {
        std::scoped_lock lock{mutex};
        gpu_writes.push_back(fmt::format("{:#x} {}", address, size));
    }
    std::vector<std::string> GpuWrites() {
        std::scoped_lock lock{mutex};
        return gpu_writes;
    }
    // Handlers run as on the draw-pipe thread, where a drain does nothing.
    void DrainDrawPipe(u32, u32, std::string_view site) override {
        if (!on_pipe && !Empty()) {
            trace.Add(fmt::format("drain {}", site));
            Consume();
        }
    }
    u64 Flush() override {
        return flushes.fetch_add(1) + 1;
    }
    bool ReadBackEopResults() override {
        return starts_readbacks;
    }
    bool OnDrawPipeThread() const override {
        return on_pipe;
    }
    // Runs every queued handler in order, as the draw-pipe thread would.
    void Consume() {
        on_pipe = true;
        while (true) {
            Entry entry;
            {
                std::scoped_lock lock{mutex};
                if (queued.empty()) {
                    break;
                }
                entry = std::move(queued.front());
                queued.pop_front();
            }
            entry.handler(*this, entry.payload.data());
            read_position.fetch_add(1);
        }
        // The command thread may drain too: wait for a handler it took to end.
        while (read_position.load() < write_position.load()) {
            std::this_thread::yield();
        }
        on_pipe = false;
    }
    bool Empty() {
        std::scoped_lock lock{mutex};
        return queued.empty();
    }

    bool UseDrawPipe() const override {
        return true;
    }
    u64 DrawPipeWritePosition() const override {
        return write_position.load();
    }
    u64 DrawPipeReadPosition() const override {
        return read_position.load();
    }
    ReadbackCache& Readbacks() override {
        return readbacks;
    }

    ManualReadbacks readbacks;
    // Runs on the command thread after each posted packet, with its number.
    std::function<void(u64)> after_post;
    std::atomic<u32> flushes{0};
    bool starts_readbacks = false;

private:
    Trace& trace;
    static inline thread_local bool on_pipe = false;
    struct Entry {
        InOrderHandler handler = nullptr;
        std::vector<u8> payload;
    };
    std::mutex mutex;
    std::deque<Entry> queued;
    std::vector<std::string> gpu_writes;
    std::atomic<u64> write_position{0};
    std::atomic<u64> read_position{0};
};

} // namespace LiverpoolTest
