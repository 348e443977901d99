#pragma once

#include <array>
#include <atomic>

#include "common/types.h"

namespace AmdGpu {
struct Image;
struct Sampler;
} // namespace AmdGpu
namespace Shader {
struct ImageResource;
struct Info;
} // namespace Shader

// Controlled corruption of image and sampler descriptors at binding time
// (QUARN_TEST_GARBAGE_SLOT, QUARN_TEST_GARBAGE_TSHARP), so that the binding
// defences can be exercised on a running game. With neither switch set
// nothing here has any effect. Safe on the recording thread and the
// texture-binding thread at once: the entries are written only while the
// switch is parsed, their counters are atomics.
namespace Vulkan {

// One entry of QUARN_TEST_GARBAGE_SLOT.
struct GarbageSlotEntry {
    u64 shader = 0;
    u32 slot = 0;
    u8 sampler = 0; // 1: a sampler slot, 0: an image slot
    s32 mode = -1;  // negative: the entry is dropped
    f64 delay = 0.0;
    u64 bindings = ~0ULL;
    u32 pool = 64;
    // Steady-clock nanoseconds of the first matching binding, 0 before it.
    std::atomic<s64> first_seen{0};
    std::atomic<u64> fires{0};
    std::atomic<u8> reported{0};
};

struct GarbageSlotParams {
    static constexpr u32 kMaxEntries = 8;
    std::array<GarbageSlotEntry, kMaxEntries> tests{};
    u32 count = 0;
};

// Corruption modes of a slot entry.
namespace GarbageMode {
constexpr s32 kUnmapped = 0;
constexpr s32 kFloat = 1;
constexpr s32 kShift = 2;
constexpr s32 kGarbage = 3;
constexpr s32 kRandom = 4;
constexpr s32 kType3d = 5;
constexpr s32 kCube = 6;
constexpr s32 kMsaa = 7;
constexpr s32 kInt = 8;
} // namespace GarbageMode

// QUARN_TEST_GARBAGE_TSHARP: corrupt every non-null T# from `delay` seconds
// after the first check, `count` of them.
struct GarbageTSharpParams {
    f64 delay = -1.0; // negative: off
    u32 count = 600;
    s32 forced_format = -1;
    bool msaa16 = false;
};

struct GarbageTSharpState {
    GarbageTSharpParams params;
    std::atomic<s64> start{0};
    std::atomic<u32> injected{0};
};

// Parses a QUARN_TEST_GARBAGE_SLOT value (null: no entries) into `params`,
// printing one line per entry read.
void ParseGarbageSlots(const char* text, GarbageSlotParams& params);
// Parses a QUARN_TEST_GARBAGE_TSHARP value (null or empty: off).
GarbageTSharpParams ParseGarbageTSharp(const char* text);

// The entry of `params` that fires for this binding at steady-clock time
// `now_ns`, or null.
GarbageSlotEntry* GarbageSlotFireAt(GarbageSlotParams& params, u64 program_hash, u32 slot,
                                    bool sampler, s64 now_ns);
// Corrupts `sharp` when the timed corruption is due at `now_ns`.
void TestGarbageTSharpAt(GarbageTSharpState& state, AmdGpu::Image& sharp, s64 now_ns);
// The eight dwords a random corruption writes for the entry's current fire.
std::array<u32, 8> GarbageRandomDwords(const GarbageSlotEntry& entry);

// The entry of QUARN_TEST_GARBAGE_SLOT that fires for this binding of image
// (or sampler) slot `slot` of the stage, or null.
GarbageSlotEntry* GarbageSlotFire(const Shader::Info& info, u32 slot, bool sampler);
// Corrupts a T# as the fired entry's mode says.
void BreakImageSlot(GarbageSlotEntry& entry, const Shader::Info& info, u32 slot,
                    const Shader::ImageResource& resource, AmdGpu::Image& sharp);
// Corrupts an S# as the fired entry's mode says.
void BreakSamplerSlot(GarbageSlotEntry& entry, u32 slot, AmdGpu::Sampler& sharp);
// QUARN_TEST_GARBAGE_TSHARP: corrupts a non-null T# once its delay has passed.
void TestGarbageTSharp(AmdGpu::Image& sharp);
// Whether a kept QUARN_TEST_GARBAGE_SLOT entry names the program; such a
// stage never binds from a texture set.
bool GarbageSlotNamesShader(u64 program_hash);
// Whether either switch may corrupt a T# of the program: a corrupted T# can
// name an image nobody looked up yet, which only the recording thread may add.
bool DescriptorFaultsMayBreak(u64 program_hash);

} // namespace Vulkan
