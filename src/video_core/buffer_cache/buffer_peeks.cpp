// GPU peeks: small copies of buffer contents taken around compute dispatches
// (QUARN_CLOTH_PEEK in the rasterizer), scanned once their tick completes for
// exploding floating-point values, with reports about the two cloth
// simulation shaders that were seen to blow up.

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_diagnostics.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VideoCore {

namespace {

using Clock = std::chrono::steady_clock;

// Copies small buffer ranges on the GPU and later scans them on the CPU as arrays of floats.
// PeekGpuRange and PeekGpuBuffer record a copy into staging memory and append an entry to peeks;
// PollPeeks takes finished entries from the front, measures them and gives the staging memory
// back. The results of one dispatch gather in PeekState::current, and FinishDispatch judges them
// when a peek of another dispatch comes up. Peeks of a dispatch therefore have to be queued
// together, and PollPeeks has to run regularly, since new peeks are dropped while the queue is
// full.
constexpr u64 kMaxPeekSize = 0x100000;
constexpr std::size_t kMaxQueuedPeeks = 8192;
constexpr std::size_t kMaxPrevious = 4096;
constexpr u64 kClothHash = 0x1c957b01;
constexpr u64 kCloth80Hash = 0x809864d3;
constexpr auto kReportPeriod = std::chrono::seconds{5};

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Extracts the eight exponent bits: 1.0f is 0x3F800000 and gives 127. The result is 0 for zeros
// and denormals and 0xFF for infinities and NaNs. Integers below 0x800000 have exponent 0 too, so
// the scan passes over small integers that lie among the floats.
u32 Exponent(float value) {
    return (std::bit_cast<u32>(value) >> 23) & 0xFF;
}
bool IsNormal(float value) {
    const u32 exponent = Exponent(value);
    return exponent != 0 && exponent != 0xFF;
}

// Folds the bytes in one by one, so their order matters. The reports print the low 16 bits, which
// lets a reader spot changed contents; equal short hashes do not prove equal data.
u64 DataHash(const u8* data, u64 size) {
    u64 hash = 0x14650fb0739d0383ULL;
    for (u64 i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The scan result of one peek. PollPeeks fills it by position, so the field order must match the
// initializer there. Phase 1 prints as "o" and other phases as "i"; moved, compared and
// largest_move stay zero unless the phase is 1.
struct SlotStat {
    u32 slot;
    u32 phase;
    u64 size;
    u64 non_finite;
    u64 over_1e4;
    u64 data_hash;
    float largest;
    u64 address;
    u64 moved;
    u64 compared;
    float largest_move;

    bool Exploded() const {
        return non_finite != 0 || over_1e4 != 0;
    }
};

struct DispatchStat {
    u64 number = 0;
    u64 hash = 0;
    double time_ms = 0.0;
    std::vector<SlotStat> slots;
};

// What the scan of the peeks remembers between polls.
struct PeekState {
    // The dispatch whose peeks are still coming in. Number 0 means that none has been started.
    DispatchStat current;
    std::deque<DispatchStat> history;
    // The last phase 1 contents by shader hash, slot, address and size, so a buffer is compared
    // with itself and not with another one bound to the same slot.
    std::map<std::tuple<u64, u32, u64, u64>, std::vector<float>> previous;
    std::map<std::pair<u64, u32>, float> max_abs;
    // A running average of the largest magnitude per shader and slot. Unlike max_abs, it is kept
    // across reports.
    std::map<std::pair<u64, u32>, double> typical;
    std::map<u32, u64> exploded_slots_80;
    u64 scanned = 0;
    u64 bad = 0;
    // This counter, the four *_lines counters and dumps limit the output over the whole run; they
    // are not reset with the periodic reports.
    u64 printed = 0;
    u64 const_lines = 0;
    u64 outlier_lines = 0;
    u64 jump_lines = 0;
    u64 seq_lines = 0;
    u64 dumps = 0;
    // Dispatches in a row, whatever their shader, without an exploded phase 1 slot.
    u64 clean_streak = 0;
    u64 dispatches_1c = 0;
    u64 cold_1c = 0;
    u64 exploded_1c = 0;
    u64 dispatches_80 = 0;
    u64 exploded_80 = 0;
    u64 outliers_1c = 0;
    u64 outliers_80 = 0;
    u64 jumpy_1c = 0;
    u64 jumpy_80 = 0;
    std::array<u64, 5> gaps{};
    double last_1c_ms = 0.0;
    Clock::time_point last = Clock::now();
    Clock::time_point cold_report = Clock::now();

    void FinishDispatch();
    void NoteOutliers(const DispatchStat& dispatch);
    void NoteJumps(const DispatchStat& dispatch);
    void NoteSequence(const DispatchStat& dispatch, bool exploded);
    void NoteClothCounts(const DispatchStat& dispatch, bool exploded);
    void DumpHistory(const DispatchStat& dispatch, bool exploded);
};

bool IsSlotAmong(u32 slot, std::initializer_list<u32> slots) {
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

void PeekState::FinishDispatch() {
    const DispatchStat& dispatch = current;
    bool exploded = false;
    bool jumpy = false;
    for (const SlotStat& slot : dispatch.slots) {
        if (slot.phase != 1) {
            continue;
        }
        exploded |= slot.Exploded();
        // Picks slots where a few values jumped while the rest stayed. Of 1000 compared values,
        // 249 moved ones count (996 < 1000) but 250 do not, so a buffer that moves as a whole is
        // left out.
        jumpy |= slot.moved != 0 && 4 * slot.moved < slot.compared;
    }
    NoteOutliers(dispatch);
    if (jumpy) {
        ++(dispatch.hash == kClothHash ? jumpy_1c : jumpy_80);
        NoteJumps(dispatch);
    }
    NoteSequence(dispatch, exploded);
    NoteClothCounts(dispatch, exploded);
    // Has to come before the two updates below. It needs the clean streak as it was before this
    // dispatch, and a history without this dispatch, which it appends itself.
    DumpHistory(dispatch, exploded);
    clean_streak = exploded ? 0 : clean_streak + 1;
    history.push_back(dispatch);
    while (history.size() > 8) {
        history.pop_front();
    }
}

void PeekState::NoteOutliers(const DispatchStat& dispatch) {
    std::string outliers;
    for (const SlotStat& slot : dispatch.slots) {
        if (slot.phase != 1 || slot.size <= 63 || slot.non_finite != 0) {
            continue;
        }
        // A slot seen for the first time starts at 0.0 and goes to the averaging branch, so it
        // cannot be an outlier yet.
        const auto [it, inserted] = typical.try_emplace({dispatch.hash, slot.slot}, 0.0);
        const double average = it->second;
        // With an average of 1.0 the limit is 2.5: a largest value of 3.0 is reported, while 2.4
        // is blended in and moves the average to 1.07. Outliers stay out of the average, so a
        // spike does not raise its own limit. The lower bound holds back reports until the average
        // has built up from zero.
        if (!inserted && average > 0.05 && average < 100.0 && slot.largest > 2 * average + 0.5) {
            outliers += fmt::format(" s{}@{:x}: {:.3g} (average {:.3g});", slot.slot,
                                    slot.address & 0xFFFFFF, slot.largest, average);
        } else {
            it->second = 0.95 * average + 0.05 * slot.largest;
        }
    }
    if (outliers.empty()) {
        return;
    }
    ++(dispatch.hash == kClothHash ? outliers_1c : outliers_80);
    // The cap stops the printed lines, not the count above, which goes on into the periodic
    // report.
    if (outlier_lines < 200) {
        ++outlier_lines;
        PrintDiagnostics(fmt::sprintf("Cloth outlier #%llu %08llx t=%.1f:%s\n", dispatch.number,
                                      dispatch.hash, dispatch.time_ms, outliers));
    }
}

void PeekState::NoteJumps(const DispatchStat& dispatch) {
    if (jump_lines >= 60) {
        return;
    }
    ++jump_lines;
    std::string text = fmt::format("Cloth jump #{} {:08x} t={:.1f}:", dispatch.number,
                                   dispatch.hash, dispatch.time_ms);
    for (const SlotStat& slot : dispatch.slots) {
        // Lists the slots with at least one moved value, including those that did not make the
        // dispatch jumpy themselves.
        if (slot.phase == 1 && slot.moved != 0) {
            text += fmt::format(" s{}@{:x}: {} of {} moved, max {:.3g};", slot.slot,
                                slot.address & 0xFFFFFF, slot.moved, slot.compared,
                                slot.largest_move);
        }
    }
    PrintDiagnostics(text + "\n");
}

void PeekState::NoteSequence(const DispatchStat& dispatch, bool exploded) {
    // The time condition (30 s) keeps the first dispatches from using up the 40 lines.
    if (dispatch.hash != kClothHash || dispatch.time_ms <= 30000.0 || seq_lines >= 40) {
        return;
    }
    ++seq_lines;
    std::string text = fmt::format("Cloth seq #{} t={:.1f}{}:", dispatch.number,
                                   dispatch.time_ms, exploded ? " EXPLODED" : "");
    for (const SlotStat& slot : dispatch.slots) {
        if (IsSlotAmong(slot.slot, {0, 1, 3, 6, 17, 26, 29})) {
            text += fmt::format(" s{}{}@{:x}:{:.3g}:{:04x}", slot.slot,
                                slot.phase == 1 ? "o" : "i", slot.address & 0xFFFFFF,
                                slot.largest, slot.data_hash & 0xFFFF);
        }
    }
    PrintDiagnostics(text + "\n");
}

void PeekState::NoteClothCounts(const DispatchStat& dispatch, bool exploded) {
    if (dispatch.hash == kCloth80Hash) {
        ++dispatches_80;
        exploded_80 += exploded ? 1 : 0;
        for (const SlotStat& slot : dispatch.slots) {
            if (slot.phase == 1 && slot.Exploded()) {
                ++exploded_slots_80[slot.slot];
            }
        }
    }
    if (dispatch.hash != kClothHash) {
        return;
    }
    ++dispatches_1c;
    exploded_1c += exploded ? 1 : 0;
    // Cold means that the phase 0 copies of slots 0, 3 and 17 hold no normal nonzero value. Other
    // slots are passed over, so a dispatch with none of these three peeked counts as cold too.
    const bool cold = std::all_of(dispatch.slots.begin(), dispatch.slots.end(), [](const auto& s) {
        return s.phase != 0 || !IsSlotAmong(s.slot, {0, 3, 17}) || s.largest == 0.0f;
    });
    cold_1c += cold ? 1 : 0;
    // The first dispatch has no predecessor and so no gap.
    if (last_1c_ms > 0.0) {
        const double gap = dispatch.time_ms - last_1c_ms;
        // Lower bounds are inclusive: 33 ms goes to gaps[1], exactly 20 ms as well, and 500 ms to
        // gaps[4]. The buckets must match the ranges named in the report below.
        ++gaps[gap < 20 ? 0 : gap < 40 ? 1 : gap < 100 ? 2 : gap < 500 ? 3 : 4];
    }
    last_1c_ms = dispatch.time_ms;
    // Reached for kClothHash dispatches alone, so counts of the other shader wait here until one
    // of these comes after the period has passed.
    if (Clock::now() - cold_report < kReportPeriod) {
        return;
    }
    cold_report = Clock::now();
    std::string slots;
    for (const auto& [slot, count] : exploded_slots_80) {
        slots += fmt::format(" s{}x{}", slot, count);
    }
    PrintDiagnostics(
        fmt::sprintf("Cloth 1c957b01 (5 s): %llu dispatches, %llu cold starts, %llu exploded; "
                     "gaps <20 ms %llu, 20-40 %llu, 40-100 %llu, 100-500 %llu, >500 %llu\n",
                     dispatches_1c, cold_1c, exploded_1c, gaps[0], gaps[1], gaps[2], gaps[3],
                     gaps[4]) +
        fmt::sprintf("Cloth 809864d3 (5 s): %llu dispatches, %llu exploded;%s\n", dispatches_80,
                     exploded_80, slots) +
        fmt::sprintf("Cloth jumps (5 s): 1c957b01 %llu, 809864d3 %llu dispatches; outliers "
                     "1c957b01 %llu, 809864d3 %llu\n",
                     jumpy_1c, jumpy_80, outliers_1c, outliers_80));
    dispatches_1c = cold_1c = exploded_1c = dispatches_80 = exploded_80 = 0;
    jumpy_1c = jumpy_80 = outliers_1c = outliers_80 = 0;
    gaps.fill(0);
    exploded_slots_80.clear();
}

void PeekState::DumpHistory(const DispatchStat& dispatch, bool exploded) {
    // Dumps just the change from good to bad: at least 20 clean dispatches must come before the
    // exploded one. During a run of explosions the streak is 0, so the six dumps are not spent on
    // a single episode.
    if (dispatch.hash != kClothHash || !exploded || clean_streak < 20 || dumps >= 6) {
        return;
    }
    ++dumps;
    std::string text = fmt::format("Cloth history before exploded dispatch {}:", dispatch.number);
    const auto append = [&text](const DispatchStat& entry) {
        text += fmt::format("\n  #{} {:08x} t={:.1f}:", entry.number, entry.hash, entry.time_ms);
        for (const SlotStat& slot : entry.slots) {
            text += fmt::format(" [s{}{} {:x}+{} {:.3g} h{:04x}]", slot.slot,
                                slot.phase == 1 ? "o" : "i", slot.address & 0xFFFFFF, slot.size,
                                slot.largest, slot.data_hash & 0xFFFF);
        }
    };
    for (const DispatchStat& entry : history) {
        append(entry);
    }
    append(dispatch);
    PrintDiagnostics(text + "\n");
}

} // namespace

void BufferCache::PeekGpuRange(u64 addr, u64 size, u64 shader_hash, u32 slot, u64 dispatch,
                               u32 phase) {
    // A peek that is empty, too large or finds the queue full is dropped without a message. The
    // zero check also protects addr + size - 1 below.
    if (size == 0 || size > kMaxPeekSize || peeks.size() > kMaxQueuedPeeks) {
        return;
    }
    static const Clock::time_point start = Clock::now();
    // Passes the block of the last byte, so a range that ends on a block boundary does not ask for
    // the block after it.
    Buffer* const arena = GetArena(addr >> block_shift, (addr + size - 1) >> block_shift);
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(size, MemoryType::HostCached, 0, true);
    // The source offset is relative to the start of the arena, the destination offset to the
    // staging buffer that holds this piece.
    const vk::BufferCopy copy{addr - arena->cpu_addr, staging.offset, size};
    runtime.CopyBuffer(arena, AsBuffer(staging.buffer), {&copy, 1});
    // The entry keeps the staging piece until PollPeeks frees it. The tick tells PollPeeks when
    // the copy may be read.
    peeks.push_back({scheduler.CurrentTick(), staging, addr, size, shader_hash, slot,
                     MsSince(start), dispatch, phase});
}

void BufferCache::PeekGpuBuffer(const Buffer* buffer, u64 offset, u64 addr, u64 size,
                                u64 shader_hash, u32 slot, u64 dispatch, u32 phase) {
    if (size == 0 || size > kMaxPeekSize || peeks.size() > kMaxQueuedPeeks || buffer == nullptr) {
        return;
    }
    static const Clock::time_point start = Clock::now();
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(size, MemoryType::HostCached, 0, true);
    // The copy reads at offset. addr goes just into the entry, where it labels the reports and is
    // part of the key for comparing with earlier contents, so the same data should come with the
    // same addr each time.
    const vk::BufferCopy copy{offset, staging.offset, size};
    runtime.CopyBuffer(buffer, AsBuffer(staging.buffer), {&copy, 1});
    peeks.push_back({scheduler.CurrentTick(), staging, addr, size, shader_hash, slot,
                     MsSince(start), dispatch, phase});
}

void BufferCache::PollPeeks() {
    // Lives across calls and has no lock, so calls to PollPeeks must not overlap.
    static PeekState state;
    while (!peeks.empty()) {
        const Peek& peek = peeks.front();
        // Stops at the first unfinished copy instead of skipping it, which keeps the scan in queue
        // order. The grouping by dispatch and the comparison with earlier contents depend on that
        // order.
        if (!scheduler.IsFree(peek.tick)) {
            break;
        }
        // Cached host memory need not be coherent with GPU writes; without this the CPU could read
        // stale data.
        AsBuffer(peek.staging.buffer)->Invalidate(peek.staging.offset, peek.staging.size);
        // One to three bytes at the end that do not fill a float are left out of the scan, though
        // DataHash still covers them. A peek under 4 bytes gives an empty vector, hence the check
        // before the memcpy.
        std::vector<float> values(peek.size / 4);
        if (!values.empty()) {
            std::memcpy(values.data(), peek.staging.mapped, values.size() * sizeof(float));
        }
        u64 non_finite = 0;
        u64 over_1e4 = 0;
        float largest = 0.0f;
        for (const float value : values) {
            // Non-finite values are counted but kept out of largest, so one NaN or infinity does
            // not hide the size of the others.
            if (Exponent(value) == 0xFF) {
                ++non_finite;
            } else if (Exponent(value) != 0) {
                const float magnitude = std::fabs(value);
                over_1e4 += magnitude > 10000.0f ? 1 : 0;
                largest = std::max(largest, magnitude);
            }
        }

        u64 moved = 0;
        u64 compared = 0;
        float largest_move = 0.0f;
        if (peek.dispatch != 0 && peek.phase == 1) {
            // Bounds the memory by forgetting everything at once. After that, each buffer needs
            // one more peek before it can be compared again.
            if (state.previous.size() > kMaxPrevious) {
                state.previous.clear();
            }
            std::vector<float>& before =
                state.previous[{peek.shader_hash, peek.slot, peek.addr, peek.size}];
            // On first sight of a key, before is a new empty vector, so nothing is compared and
            // the contents are just stored for the next time.
            if (before.size() == values.size() && !values.empty()) {
                for (std::size_t i = 0; i < values.size(); ++i) {
                    if (!IsNormal(values[i]) || !IsNormal(before[i])) {
                        continue;
                    }
                    ++compared;
                    const float move = std::fabs(values[i] - before[i]);
                    if (move > 2.0f) {
                        ++moved;
                        largest_move = std::max(largest_move, move);
                    }
                }
            }
            before = values;
        }
        ++state.scanned;

        // The size check keeps the indices in range: 688 bytes hold 172 floats, and the highest
        // index read below is 164.
        if (peek.shader_hash == kClothHash && peek.slot == 1 && peek.phase == 0 &&
            peek.time_ms > 30000.0 && peek.size >= 688 && state.const_lines < 12) {
            ++state.const_lines;
            std::string text = fmt::format("Cloth const #{} t={:.1f}:", peek.dispatch, peek.time_ms);
            for (const u32 index : {60, 62, 64, 66, 67, 68, 69, 70, 72, 156, 158, 159, 160, 161,
                                    162, 164}) {
                text += fmt::format(" d{}={:#x}/{:.4g}", index, std::bit_cast<u32>(values[index]),
                                    values[index]);
            }
            PrintDiagnostics(text + "\n");
        }

        if (peek.dispatch != 0) {
            // A new number closes the gathered dispatch. The latest dispatch thus stays unjudged
            // until a peek of another one is scanned; peeks with number 0 belong to none and go
            // just into the totals.
            if (peek.dispatch != state.current.number) {
                if (state.current.number != 0) {
                    state.FinishDispatch();
                }
                state.current = {peek.dispatch, peek.shader_hash, peek.time_ms, {}};
            }
            state.current.slots.push_back({peek.slot, peek.phase, peek.size, non_finite, over_1e4,
                                           DataHash(peek.staging.mapped, peek.size), largest,
                                           peek.addr, moved, compared, largest_move});
        }
        float& slot_max = state.max_abs[{peek.shader_hash, peek.slot}];
        slot_max = std::max(slot_max, largest);
        if (non_finite != 0 || over_1e4 != 0) {
            ++state.bad;
            if (state.printed <= 299) {
                ++state.printed;
                PrintDiagnostics(fmt::sprintf(
                    "Cloth peek: t=%.1f ms shader %08llx slot %u at %#llx size %llu: %llu "
                    "non-finite, %llu over 1e4, largest %g\n",
                    peek.time_ms, peek.shader_hash, peek.slot, peek.addr, peek.size, non_finite,
                    over_1e4, largest));
            }
        }
        // The staging memory is read for the last time by DataHash above, so it can go back to the
        // pool here. peek refers to the front of the queue, so the pop has to come after its last
        // use.
        staging_pool.FreeDeferred(peek.staging);
        peeks.pop_front();
    }
    // With nothing scanned there is no report, but the clock runs on, so the first scan after a
    // pause can report at once.
    if (state.scanned == 0 || Clock::now() - state.last < kReportPeriod) {
        return;
    }
    state.last = Clock::now();
    std::string slots;
    for (const auto& [key, magnitude] : state.max_abs) {
        slots += fmt::format(" {:08x}/{}:{:.3g}", key.first, key.second, magnitude);
    }
    PrintDiagnostics(fmt::sprintf("Cloth peek (5 s): %llu buffers scanned, %llu with exploded "
                                  "values; largest |x| per slot:%s\n",
                                  state.scanned, state.bad, slots));
    state.bad = 0;
    state.scanned = 0;
    // Starts the maxima afresh for the next period; the averages, the history and the earlier
    // contents stay.
    state.max_abs.clear();
}

} // namespace VideoCore
