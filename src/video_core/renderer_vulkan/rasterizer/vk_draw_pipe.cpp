#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <immintrin.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/native_clock.h"
#include "common/thread.h"
#include "common/thread_locals.h"

namespace Vulkan {

thread_local bool DrawPipe::on_stage_b = false;

namespace {

using Clock = std::chrono::steady_clock;

// Stage A's waits for stage B pause this many turns before they sleep.
constexpr u32 kDrainPauseTurns = 4096;

// How far past the last packet stage A asks for the ring's lines ahead of
// writing them: a lap of the ring has long left the caches.
constexpr u64 kPrefetchBytes = 2048;

// How far from the start of the packet it runs stage B asks for the lines
// of published packets.
constexpr u64 kReadAheadBytes = 4096;

// Asks for the ring's lines up to position `end` (for writing or for
// reading), from `from`'s line or from where the last request stopped,
// `asked_to`, whichever is further; returns where this one stopped.
template <int kForWrite>
u64 PrefetchRing(const u8* ring, u64 asked_to, u64 from, u64 end) {
    u64 line = std::max(asked_to, from & ~u64{63});
    for (; line < end; line += 64) {
        __builtin_prefetch(ring + (line & DrawPipe::kRingMask), kForWrite, 3);
    }
    return line;
}

// Read once, by stage B.
std::chrono::microseconds SpinTime() {
    static const std::chrono::microseconds spin = DrawPipeSpinTime();
    return spin;
}

// A busy wait stage B makes before each packet, for tests that hold it back.
std::chrono::nanoseconds TestDelay() {
    static const std::chrono::nanoseconds delay = [] {
        const char* value = std::getenv("QUARN_TEST_PIPE_DELAY_NS");
        return std::chrono::nanoseconds{value != nullptr ? std::strtoull(value, nullptr, 10) : 0};
    }();
    return delay;
}

u32 ReadWord(const u8* ring, u64 position) {
    u32 word;
    std::memcpy(&word, ring + (position & DrawPipe::kRingMask), sizeof(word));
    return word;
}

void WriteWord(u8* ring, u64 offset, u32 word) {
    std::memcpy(ring + offset, &word, sizeof(word));
}

} // namespace

std::chrono::microseconds DrawPipeSpinTime() {
    if (const char* value = std::getenv("QUARN_PIPE_SPIN_US")) {
        return std::chrono::microseconds{std::max(std::atoi(value), 0)};
    }
    return std::chrono::microseconds{Common::UsableHardwareThreads() < 12 ? 50 : 200};
}

DrawPipe::DrawPipe(Handler handler_, void* handler_arg_, CaughtUp caught_up_)
    : handler{handler_}, handler_arg{handler_arg_}, caught_up{caught_up_},
      ring{Common::MakeZeroedArray<u8>(kRingBytes)} {
    thread = std::jthread{[this](std::stop_token stop) { Run(stop); }};
}

DrawPipe::~DrawPipe() {
    Drain(kSiteRasterizer);
    thread.request_stop();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wake_seq.fetch_add(1, std::memory_order_seq_cst);
    wake_seq.notify_one();
    thread.join();
}

u8* DrawPipe::Begin(u32 payload_bytes) {
    const u64 total = (u64{payload_bytes} + kHeaderBytes + 63) & ~u64{63};
    ASSERT_MSG(total <= kMaxPacketBytes, "Draw pipe packet of {} bytes", total);
    if ((write_cursor & kRingMask) + total > kRingBytes) {
        // The packet would cross the end of the ring: mark the rest of this
        // lap empty once stage B has left the previous lap.
        const u64 boundary = (write_cursor & ~kRingMask) + kRingBytes;
        WaitForReadOnA(boundary - kRingBytes);
        WriteWord(ring.get(), write_cursor & kRingMask, 0);
        write_cursor = boundary;
        write_pos.store(boundary, std::memory_order_release);
    }
    WaitForReadOnA(write_cursor + total - kRingBytes);
    pending_size = static_cast<u32>(total);
    const u64 offset = write_cursor & kRingMask;
    WriteWord(ring.get(), offset, pending_size);
    return ring.get() + offset + kHeaderBytes;
}

void DrawPipe::Commit(u32 payload_bytes) {
    WriteWord(ring.get(), (write_cursor & kRingMask) + 4, payload_bytes);
    write_cursor += pending_size;
    // Store then load, both sequentially consistent, against stage B's set
    // of `sleeping` then load of `write_pos`: one side sees the other.
    write_pos.exchange(write_cursor, std::memory_order_seq_cst);
    ++packets;
    // The first packet after stage B fell asleep wakes it; the ones that
    // follow before it runs again find it awake already. Looked at before it
    // is cleared: the exchange above orders the look, and a locked clear on
    // every packet cost more than the rest of the publication.
    if (sleeping.load(std::memory_order_seq_cst) &&
        sleeping.exchange(false, std::memory_order_seq_cst)) {
        wake_seq.fetch_add(1, std::memory_order_seq_cst);
        wake_seq.notify_one();
    }
    // Only the lines not asked for after an earlier packet.
    prefetched_to =
        PrefetchRing<1>(ring.get(), prefetched_to, write_cursor, write_cursor + kPrefetchBytes);
}

void DrawPipe::Drain(u32 site) {
    if (read_seen == write_cursor) {
        return;
    }
    read_seen = read_pos.load(std::memory_order_acquire);
    if (read_seen == write_cursor) {
        return;
    }
    ++drains;
    const u32 index = std::min(site, kSiteRasterizer);
    ++drain_counts[index];
    const u64 start = Common::FencedRDTSC();
    WaitForReadOnA(write_cursor);
    const u64 waited = Common::FencedRDTSC() - start;
    drain_wait_cycles += waited;
    drain_cycles[index] += waited;
}

void DrawPipe::WaitForRead(u64 position) {
    // A position below the first lap's end is reached from the start.
    if (static_cast<s64>(position) <= 0) {
        return;
    }
    for (u32 turn = 0; turn < kDrainPauseTurns; ++turn) {
        if (read_pos.load(std::memory_order_acquire) >= position) {
            return;
        }
        _mm_pause();
    }
    // Then sleep until stage B passes the position. A waiter lowers
    // `awaited_read` to its position, then loads `read_pos`; stage B stores
    // `read_pos`, then loads `awaited_read` (all sequentially consistent):
    // one of them sees the other, so no wake is lost. Stage B wakes every
    // waiter once it passes the lowest awaited position; those still short
    // of theirs register again.
    for (;;) {
        const s32 seen = drained_seq.load(std::memory_order_seq_cst);
        u64 awaited = awaited_read.load(std::memory_order_seq_cst);
        while (position < awaited &&
               !awaited_read.compare_exchange_weak(awaited, position, std::memory_order_seq_cst)) {
        }
        if (read_pos.load(std::memory_order_seq_cst) >= position) {
            return;
        }
        drained_seq.wait(seen, std::memory_order_seq_cst);
    }
}

void DrawPipe::WaitForReadOnA(u64 position) {
    if (static_cast<s64>(position) <= static_cast<s64>(read_seen)) {
        return;
    }
    read_seen = read_pos.load(std::memory_order_acquire);
    if (read_seen >= position) {
        return;
    }
    WaitForRead(position);
    read_seen = position;
}

void DrawPipe::PassRead(u64 position) {
    read_pos.exchange(position, std::memory_order_seq_cst);
    u64 awaited = awaited_read.load(std::memory_order_seq_cst);
    if (position >= awaited) {
        awaited_read.compare_exchange_strong(awaited, kNobodyWaits, std::memory_order_seq_cst);
        drained_seq.fetch_add(1, std::memory_order_seq_cst);
        drained_seq.notify_all();
    }
}

bool DrawPipe::WaitForWork(std::stop_token& stop, u64 position) {
    const std::chrono::microseconds spin = SpinTime();
    const Clock::time_point start = Clock::now();
    u8 turn = 1;
    for (;;) {
        if (stop.stop_requested()) {
            return false;
        }
        _mm_pause();
        if (++turn == 0 && Clock::now() - start >= spin) {
            const s32 seen = wake_seq.load(std::memory_order_seq_cst);
            sleeping.exchange(true, std::memory_order_seq_cst);
            if (write_pos.load(std::memory_order_seq_cst) == position && !stop.stop_requested()) {
                wake_seq.wait(seen, std::memory_order_seq_cst);
            }
            sleeping.store(false, std::memory_order_seq_cst);
        }
        if (write_pos.load(std::memory_order_acquire) != position) {
            return true;
        }
    }
}

void DrawPipe::Run(std::stop_token stop) {
    Common::SetCurrentThreadName("quarn:DrawRec");
    // The thread works its guest faults inside its own fault handler.
    Common::PrepareThreadLocals();
    on_stage_b = true;
    consumer_tid.store(Common::CurrentThreadId(), std::memory_order_release);
    const std::chrono::nanoseconds delay = TestDelay();
    u64 position = 0;
    // The last published position loaded. Stage A stores it with every
    // packet, so each load brings its line over from stage A's core: it is
    // loaded again only once stage B has caught up with the value it has.
    u64 published = 0;
    // The ring position up to which stage B has asked for published lines.
    u64 prefetched_to = 0;
    for (;;) {
        if (published == position) {
            published = write_pos.load(std::memory_order_acquire);
        }
        if (published == position) {
            if (!WaitForWork(stop, position)) {
                return;
            }
            published = write_pos.load(std::memory_order_acquire);
        }
        const u32 total = ReadWord(ring.get(), position);
        if (total == 0) {
            position = (position & ~kRingMask) + kRingBytes;
            PassRead(position);
            continue;
        }
        // Stage A wrote the packets on its own core: asked for together,
        // their lines come over at once instead of one after another as the
        // handler's copies reach them.
        prefetched_to = PrefetchRing<0>(ring.get(), prefetched_to, position,
                                        std::min(published, position + kReadAheadBytes));
        // Unfenced reads: the handler's loads need not finish before the
        // count is taken, and a fence on every packet stalls the thread.
        const u64 started = __rdtsc();
        if (delay.count() != 0) {
            const Clock::time_point until = Clock::now() + delay;
            while (Clock::now() < until) {
                _mm_pause();
            }
        }
        const u32 payload_bytes = ReadWord(ring.get(), position + 4);
        handler(handler_arg, ring.get() + (position & kRingMask) + kHeaderBytes, payload_bytes);
        busy_cycles.fetch_add(__rdtsc() - started, std::memory_order_relaxed);
        position += total;
        // Stage A posts nothing while it drains: a drain's last packet
        // always sees the pipe caught up here.
        if (caught_up != nullptr) {
            published = write_pos.load(std::memory_order_seq_cst);
            if (published == position) {
                caught_up(handler_arg);
            }
        }
        PassRead(position);
    }
}

} // namespace Vulkan
