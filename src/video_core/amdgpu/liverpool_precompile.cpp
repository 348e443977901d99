// The compute precompile scanner. Compiling a compute pipeline when its first
// dispatch runs stalls the GPU command thread, so every submitted buffer is
// copied at submission and read ahead on a thread of its own: it follows each
// queue's compute register writes and hands every program it has not seen
// before to the precompile hook. It never changes what the queues execute.

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/assert.h"
#include "common/thread.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_internal.h"

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;

// Bounds that keep memory in check when the scanner falls behind or when the
// game keeps changing programs.
constexpr std::size_t kMaxOfferedDwords = 0x400000;
constexpr std::size_t kMaxQueuedBuffers = 1024;
constexpr std::size_t kMaxSeenPrograms = 65536;
constexpr u32 kMaxIndirectDwords = 0x40000;
// Buffers called from a submitted buffer, and those they call, are scanned;
// calls made at the third level are not followed, as they are not run.
constexpr int kDeepestCallingDepth = kMaxIndirectDepth - 1;

// QUARN_COMPUTE_PRECOMPILE, read at the first installation: on unless it begins with '0'.
bool PrecompileEnabled() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_COMPUTE_PRECOMPILE");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// A SET_SH_REG into the compute block; writes that would leave the block are ignored.
void ShadowShRegisters(ComputeProgram& registers, std::span<const u32> packet) {
    // A count field of 0x3FFF makes a one-dword packet with no offset and no values.
    if (packet.size() < 3) {
        return;
    }
    const u32 offset = packet[1] & 0xFFFF;
    const auto values = packet.subspan(2);
    if (offset < Liverpool::kComputeShOffset ||
        offset - Liverpool::kComputeShOffset + values.size() > Liverpool::kNumComputeRegisters) {
        return;
    }
    registers.WriteRegisters(offset - Liverpool::kComputeShOffset, values);
}

} // namespace

void Liverpool::SetComputePrecompileHook(ComputePrecompileHook hook) {
    const bool installing = static_cast<bool>(hook);
    if (installing && !PrecompileEnabled()) {
        return;
    }
    if (installing && !precompile_thread.joinable()) {
        precompile_thread = std::jthread{[this](std::stop_token stop) { PrecompileScanner(stop); }};
    }
    {
        std::scoped_lock lock{precompile_hook_mutex};
        precompile_hook = std::move(hook);
        has_precompile_hook.store(installing);
    }
    if (!installing && precompile_thread.joinable()) {
        // Buffers still queued stay queued; a later installation scans them.
        precompile_thread.request_stop();
        precompile_cv.notify_all();
        precompile_thread.join();
        precompile_thread = {};
    }
}

void Liverpool::ScanForPrecompile(u32 queue_index, std::span<const u32> buffer) {
    if (!has_precompile_hook.load() || buffer.empty() || buffer.size() > kMaxOfferedDwords) {
        return;
    }
    ASSERT(queue_index < kNumQueues);
    {
        // The copy is taken here, so the scan sees the buffer as submitted
        // even when the game reuses its memory.
        std::scoped_lock lock{precompile_mutex};
        if (precompile_queue.size() >= kMaxQueuedBuffers) {
            return;
        }
        precompile_queue.emplace_back(queue_index, std::vector<u32>(buffer.begin(), buffer.end()));
    }
    precompile_cv.notify_one();
}

void Liverpool::PrecompileScanner(std::stop_token stop) {
    Common::SetCurrentThreadName("quarn:ComputePrecompileScan");
    while (true) {
        std::unique_lock lock{precompile_mutex};
        precompile_cv.wait(lock, stop, [this] { return !precompile_queue.empty(); });
        if (stop.stop_requested()) {
            return;
        }
        auto [queue_index, dwords] = std::move(precompile_queue.front());
        precompile_queue.pop_front();
        lock.unlock();
        ScanPackets(queue_index, dwords, 0);
    }
}

void Liverpool::ScanPackets(u32 queue_index, std::span<const u32> buffer, int depth) {
    ComputeProgram& registers = precompile_regs[queue_index];
    std::size_t position = 0;
    while (position < buffer.size()) {
        const PM4Header header{buffer[position]};
        if (header.Type() == 2) {
            ++position;
            continue;
        }
        // Anything else than a type-3 packet, or one running past the end,
        // ends the scan: the queue itself reports such a buffer when it runs.
        const u32 length = PacketLength(header);
        if (header.Type() != 3 || length > buffer.size() - position) {
            return;
        }
        const auto packet = buffer.subspan(position, length);
        switch (header.Opcode()) {
        case Op::SetShReg:
            ShadowShRegisters(registers, packet);
            break;
        case Op::DispatchDirect:
        case Op::DispatchIndirect:
            OfferProgram(registers);
            break;
        case Op::IndirectBuffer:
            if (depth <= kDeepestCallingDepth) {
                ScanIndirectBuffer(queue_index, packet, depth);
            }
            break;
        default:
            break;
        }
        position += length;
    }
}

void Liverpool::ScanIndirectBuffer(u32 queue_index, std::span<const u32> packet, int depth) {
    // The address and size words must be inside the packet.
    if (packet.size() < 4) {
        return;
    }
    const u32 dwords = packet[3] & 0xFFFFF;
    const VAddr address = (VAddr{packet[2] & 0xFFFF} << 32) | packet[1];
    if (dwords == 0 || dwords > kMaxIndirectDwords || address == 0) {
        return;
    }
    std::vector<u32> called(dwords, 0);
    if (Core::Memory()->TryReadBacking(address, called.data(), u64{dwords} * 4)) {
        ScanPackets(queue_index, called, depth + 1);
    }
}

void Liverpool::OfferProgram(const ComputeProgram& registers) {
    const VAddr program = registers.Address();
    if (program == 0) {
        return;
    }
    if (precompiled_programs.size() > kMaxSeenPrograms) {
        precompiled_programs.clear();
    }
    if (!precompiled_programs.insert(program).second) {
        return;
    }
    std::scoped_lock lock{precompile_hook_mutex};
    if (precompile_hook) {
        precompile_hook(registers);
    }
}

} // namespace AmdGpu
