/*
 * Overwrites image and sampler descriptors with broken values on request, driven by two
 * environment variables that are parsed on first use. For the slot switch, GarbageSlotFire finds
 * the entry matching a shader and slot, checks its delay and counts the binding; the caller hands
 * the returned entry to BreakImageSlot or BreakSamplerSlot, which edit the descriptor in place.
 * The other switch needs no entry: TestGarbageTSharp alters non-null image descriptors until its
 * count is used up. The variants ending in At take the time and the state as arguments, while the
 * others supply the steady clock and the process-wide state.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_descriptor_faults.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling/tiling.h"

namespace Vulkan {

namespace {

// Replaces the first four dwords of a T# in the float mode.
constexpr std::array<u32, 4> kGarbageDwords{0x00003307, 0x387FB810, 0x3C003939, 0xAC8BABE0};
constexpr u64 kUnmappedBase = 0x3D000029A6; // 256-byte units
constexpr u64 kBaseFieldMask = (1ULL << 38) - 1;
// An odd step, so the 32-bit salt passes through all its values before one repeats.
constexpr u32 kSaltStep = 0x9E3779B9;

struct ModeWord {
    std::string_view word;
    s32 mode;
};
constexpr std::array<ModeWord, 8> kImageModes{{
    {"random", GarbageMode::kRandom},
    {"unmapped", GarbageMode::kUnmapped},
    {"float", GarbageMode::kFloat},
    {"shift", GarbageMode::kShift},
    {"type3d", GarbageMode::kType3d},
    {"cube", GarbageMode::kCube},
    {"msaa", GarbageMode::kMsaa},
    {"int", GarbageMode::kInt},
}};
// A word from the other table gives -1: "cube" on a sampler slot or "garbage" on an image slot
// drops the entry.
constexpr std::array<ModeWord, 2> kSamplerModes{{
    {"random", GarbageMode::kRandom},
    {"garbage", GarbageMode::kGarbage},
}};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

s64 SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The mode of the word at `text`, which may continue past the word.
template <std::size_t N>
s32 ModeOf(const char* text, const std::array<ModeWord, N>& words) {
    for (const ModeWord& mode : words) {
        // Compares just the word's length, so "random:2.5" matches "random". No word in a table is
        // a prefix of another, so the table order does not matter.
        if (std::strncmp(text, mode.word.data(), mode.word.size()) == 0) {
            return mode.mode;
        }
    }
    return -1;
}

// The position after the next ':' when it stands before the next ',' (or the
// end) and a digit follows it; null otherwise.
const char* NumberField(const char* p) {
    // From "random:2.5:10" this returns "2.5:10", and from the ":10" left after that number it
    // returns "10". Stopping at ',' keeps a short entry from taking numbers out of the next one. A
    // sign or a leading '.' is not a digit, so "-1" and ".5" are refused.
    while (*p != '\0' && *p != ',' && *p != ':') {
        ++p;
    }
    return *p == ':' && IsDigit(p[1]) ? p + 1 : nullptr;
}

template <typename T> std::array<u32, sizeof(T) / 4> Dwords(const T& sharp) {
    return std::bit_cast<std::array<u32, sizeof(T) / 4>>(sharp);
}

template <typename T> T FromDwords(const std::array<u32, sizeof(T) / 4>& dwords) {
    return std::bit_cast<T>(dwords);
}

// Replaces `count` bits from bit `first` and keeps the rest; value bits that do not fit are cut
// off. A count of 32 has its own case because shifting a 32-bit value by 32 is undefined.
// SetBits(d, 30, 2, 3) uses the mask 0xC0000000.
void SetBits(u32& dword, u32 first, u32 count, u32 value) {
    const u32 mask = (count == 32 ? ~0u : ((1u << count) - 1)) << first;
    dword = (dword & ~mask) | ((value << first) & mask);
}

GarbageSlotParams& SlotParams() {
    static GarbageSlotParams params;
    // The static's initialiser runs once, and a second thread arriving meanwhile waits for it, so
    // no caller sees half-parsed entries. The entries hold atomics and cannot be copied, hence the
    // parse in place.
    static const bool parsed = [] {
        ParseGarbageSlots(std::getenv("QUARN_TEST_GARBAGE_SLOT"), params);
        return true;
    }();
    (void)parsed;
    return params;
}

GarbageTSharpState& TSharpState() {
    static GarbageTSharpState state;
    static const bool parsed = [] {
        state.params = ParseGarbageTSharp(std::getenv("QUARN_TEST_GARBAGE_TSHARP"));
        return true;
    }();
    (void)parsed;
    return state;
}

// The tiling index of the first macro-tiled mode, 26 when none before it is.
u32 FirstMacroTiledIndex() {
    for (u32 t = 0; t < 26; ++t) {
        if (AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(static_cast<AmdGpu::TileMode>(t)))) {
            return t;
        }
    }
    return 26;
}

} // namespace

// Entries are separated by commas and read as shader in hex, slot with an optional 't' or 's'
// before it, mode word, delay in seconds, binding limit and pool. "1a2b:s3:random:2.5:10:16"
// breaks sampler slot 3 of shader 0x1a2b from 2.5 s on, for 10 bindings, with 16 patterns. The
// numbers after the mode may be left off from the right.
void ParseGarbageSlots(const char* text, GarbageSlotParams& params) {
    params.count = 0;
    if (text == nullptr) {
        return;
    }
    const char* p = text;
    while (*p != '\0' && params.count < GarbageSlotParams::kMaxEntries) {
        // Resets each field, because a dropped entry leaves its values in this same element.
        GarbageSlotEntry& entry = params.tests[params.count];
        entry.shader = 0;
        entry.slot = 0;
        entry.sampler = 0;
        entry.mode = -1;
        entry.delay = 0.0;
        entry.bindings = ~0ULL;
        entry.pool = 64;
        entry.first_seen.store(0);
        entry.fires.store(0);
        entry.reported.store(0);

        char* end = nullptr;
        entry.shader = std::strtoull(p, &end, 16);
        p = end;
        if (*p == ':') {
            ++p;
            if (*p == 't' || *p == 's') {
                entry.sampler = *p == 's' ? 1 : 0;
                ++p;
            }
            const unsigned long slot = std::strtoul(p, &end, 10);
            entry.slot = static_cast<u32>(slot);
            p = end;
            if (*p == ':') {
                ++p;
                // `p` stays on the mode word; NumberField skips over it to the next ':'.
                entry.mode = entry.sampler != 0 ? ModeOf(p, kSamplerModes) : ModeOf(p, kImageModes);
                if (const char* field = NumberField(p)) {
                    entry.delay = std::strtod(field, &end);
                    p = end;
                    if ((field = NumberField(p))) {
                        entry.bindings = std::strtoull(field, &end, 10);
                        p = end;
                        if ((field = NumberField(p))) {
                            const unsigned long long pool = std::strtoull(field, &end, 10);
                            // A pool of 0 becomes 1, a single pattern.
                            entry.pool = pool <= 1 ? 1 : static_cast<u32>(pool);
                            p = end;
                        }
                    }
                }
            }
        }
        std::printf("GPU test: QUARN_TEST_GARBAGE_SLOT shader %08llx %s %u mode %d after %.1f s, "
                    "%llu bindings, pool %u\n",
                    static_cast<unsigned long long>(entry.shader),
                    entry.sampler != 0 ? "sampler" : "image", entry.slot, entry.mode, entry.delay,
                    static_cast<unsigned long long>(entry.bindings), entry.pool);
        // Keeping an entry means moving the count past it; otherwise the next one overwrites it.
        // Dropped entries do not use up the limit of eight.
        if (entry.mode >= 0) {
            ++params.count;
        }
        // Skips whatever was not understood, so a malformed entry cannot spill into the next, and
        // the outer loop moves on past a comma or ends.
        while (*p != '\0' && *p != ',') {
            ++p;
        }
        if (*p == ',') {
            ++p;
        }
    }
    std::fflush(stdout);
}

// "5,100,fmt10" waits 5 s, then corrupts 100 descriptors with data format 10; "5" alone keeps the
// default count of 600. Text that does not start with a number reads as a delay of 0, which turns
// the switch on at once.
GarbageTSharpParams ParseGarbageTSharp(const char* text) {
    GarbageTSharpParams params;
    if (text == nullptr || text[0] == '\0') {
        return params;
    }
    params.delay = std::strtod(text, nullptr);
    const char* comma = std::strchr(text, ',');
    if (comma == nullptr) {
        return params;
    }
    params.count = static_cast<u32>(std::strtoul(comma + 1, nullptr, 10));
    comma = std::strchr(comma + 1, ',');
    if (comma == nullptr) {
        return params;
    }
    const char* option = comma + 1;
    if (std::strncmp(option, "fmt", 3) == 0) {
        params.forced_format = static_cast<s32>(std::strtol(option + 3, nullptr, 10));
    } else if (std::strcmp(option, "msaa16") == 0) {
        // Must match to the end of the text, unlike "fmt", which is a prefix followed by its
        // number.
        params.msaa16 = true;
    }
    return params;
}

// The first entry that matches wins, so a second one for the same shader, slot and kind is never
// reached. A call has side effects: it may start the entry's clock and use up one of its bindings,
// so call it once per binding.
GarbageSlotEntry* GarbageSlotFireAt(GarbageSlotParams& params, u64 program_hash, u32 slot,
                                    bool sampler, s64 now_ns) {
    GarbageSlotEntry* entry = nullptr;
    for (u32 i = 0; i < params.count; ++i) {
        GarbageSlotEntry& candidate = params.tests[i];
        if (candidate.shader == program_hash && candidate.slot == slot &&
            (candidate.sampler != 0) == sampler) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) {
        return nullptr;
    }
    s64 first = 0;
    f64 elapsed = 0.0;
    // On the first match the exchange stores the time and `elapsed` stays 0, so an entry with no
    // delay fires straight away. Later the exchange fails and loads the stored time into `first`.
    if (!entry->first_seen.compare_exchange_strong(first, now_ns, std::memory_order_relaxed)) {
        elapsed = static_cast<f64>(now_ns - first) * 1e-9;
    }
    if (entry->delay > elapsed) {
        return nullptr;
    }
    // Bindings during the delay are not counted. The atomic add gives each caller its own number:
    // with a limit of 10, numbers 1 to 10 fire and 11 onwards return null.
    const u64 n = entry->fires.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > entry->bindings) {
        return nullptr;
    }
    // Prints at bindings 1, 2, 4, 8 and so on, which keeps a long run from flooding the output.
    if (std::has_single_bit(n)) {
        std::printf("GPU test: broken %s %u of shader %08llx, binding %llu\n",
                    sampler ? "S#" : "T#", slot, static_cast<unsigned long long>(program_hash),
                    static_cast<unsigned long long>(n));
        std::fflush(stdout);
    }
    return entry;
}

// The fire count picks a pattern number `k` below the pool size, and `k`, the shader and the slot
// seed the generator. An entry therefore yields at most `pool` different descriptors, and the same
// `k` gives the same dwords again. With a pool of 1, `k` stays 0 and the result never changes.
std::array<u32, 8> GarbageRandomDwords(const GarbageSlotEntry& entry) {
    const u64 fires = entry.fires.load(std::memory_order_relaxed);
    const u64 k = ((fires * 0x9E3779B97F4A7C15ULL) >> 20) % std::max<u32>(entry.pool, 1);
    u64 x = ((k + 1) * 0xD1B54A32D192ED03ULL) ^ entry.shader ^ (u64{entry.slot} << 40);
    // The xorshift steps below would stay at zero forever if they started from it.
    x |= 1;
    std::array<u32, 8> dwords{};
    for (u32& dword : dwords) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        dword = static_cast<u32>(x >> 16);
    }
    return dwords;
}

void BreakImageSlot(GarbageSlotEntry& entry, const Shader::Info& info, u32 slot,
                    const Shader::ImageResource& resource, AmdGpu::Image& sharp) {
    // The exchange lets one thread print, once per entry. It comes before the switch so that the
    // line shows the descriptor as it was before the damage.
    if (entry.reported.exchange(1) == 0) {
        std::printf("GPU test: shader %08llx image %u is %s (flat dword %u, written %d, mip mode "
                    "%d), T# %#llx format %u/%u %ux%u\n",
                    static_cast<unsigned long long>(info.program_hash), slot,
                    resource.written != 0 ? "a storage image" : "a sampled image",
                    u32{resource.dword_index[0]}, int{resource.written}, int{resource.bind_mode},
                    static_cast<unsigned long long>(sharp.BaseAddress()),
                    static_cast<u32>(sharp.data_format), static_cast<u32>(sharp.num_format),
                    static_cast<u32>(sharp.width) + 1, static_cast<u32>(sharp.height) + 1);
        std::fflush(stdout);
    }
    switch (entry.mode) {
    case GarbageMode::kUnmapped:
        sharp.base_address = kUnmappedBase;
        break;
    case GarbageMode::kFloat: {
        std::array<u32, 8> dwords = Dwords(sharp);
        // The last four dwords keep their original values.
        std::copy(kGarbageDwords.begin(), kGarbageDwords.end(), dwords.begin());
        sharp = FromDwords<AmdGpu::Image>(dwords);
        break;
    }
    case GarbageMode::kShift:
        // The field counts 256-byte units, so this moves the image by 0x40000 * 256 bytes, or 64
        // MiB. The mask wraps the sum to the field's 38 bits.
        sharp.base_address = (sharp.base_address + 0x40000) & kBaseFieldMask;
        break;
    case GarbageMode::kRandom:
        sharp = FromDwords<AmdGpu::Image>(GarbageRandomDwords(entry));
        break;
    case GarbageMode::kType3d:
        sharp.type = static_cast<u64>(AmdGpu::ImageType::Color3D);
        sharp.depth = 3;
        break;
    case GarbageMode::kCube:
        sharp.type = static_cast<u64>(AmdGpu::ImageType::Cube);
        sharp.base_array = 0;
        // Layers 0 to 5 are the six faces of one cube.
        sharp.last_array = 5;
        break;
    case GarbageMode::kMsaa:
        sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2DMsaa);
        sharp.base_level = 0;
        // For a multisampled image this field holds the base-two logarithm of the sample count, so
        // 2 means 4 samples.
        sharp.last_level = 2;
        break;
    case GarbageMode::kInt:
        sharp.num_format = 4;
        break;
    default:
        break;
    }
}

void BreakSamplerSlot(GarbageSlotEntry& entry, u32, AmdGpu::Sampler& sharp) {
    if (entry.mode == GarbageMode::kRandom) {
        const std::array<u32, 8> random = GarbageRandomDwords(entry);
        std::array<u32, 4> dwords{};
        std::copy_n(random.begin(), dwords.size(), dwords.begin());
        sharp = FromDwords<AmdGpu::Sampler>(dwords);
        return;
    }
    static std::atomic<u32> salt{0};
    // The salt is shared by the sampler entries, so two that fire in turn get different values.
    const u32 old = salt.fetch_add(kSaltStep, std::memory_order_relaxed);
    std::array<u32, 4> dwords = Dwords(sharp);
    // 0x13D takes up bits 0 to 8, which leaves bits 9 to 11 for the varying part, 0 to 4.
    SetBits(dwords[0], 0, 12, 0x13D | ((old % 5) << 9));
    // The shift leaves the salt's top 14 bits, and the pool limits them further. With the default
    // pool of 64, one original S# turns into at most 5 * 64 = 320 different samplers.
    SetBits(dwords[2], 0, 14, (old >> 18) % std::max<u32>(entry.pool, 1));
    SetBits(dwords[3], 0, 12, 0xFFE);
    // Together with the line above this sets bits 0 to 11 and 30 to 31; bits 12 to 29 stay as they
    // were.
    SetBits(dwords[3], 30, 2, 3);
    sharp = FromDwords<AmdGpu::Sampler>(dwords);
}

void TestGarbageTSharpAt(GarbageTSharpState& state, AmdGpu::Image& sharp, s64 now_ns) {
    const GarbageTSharpParams& params = state.params;
    if (params.delay < 0.0) {
        return;
    }
    s64 start = 0;
    // Runs before the null test, so even a null T# starts the delay. When another call has already
    // set the start, the failed exchange loads it into `start`.
    if (state.start.compare_exchange_strong(start, now_ns, std::memory_order_relaxed)) {
        start = now_ns;
    }
    if (sharp.base_address == 0 || static_cast<f64>(now_ns - start) * 1e-9 < params.delay) {
        return;
    }
    // Claim a number first, so that two threads never corrupt more than
    // `count` between them.
    u32 number = state.injected.load(std::memory_order_relaxed);
    // A failed exchange reloads `number`, and the limit is tested again before the next try.
    do {
        if (number >= params.count) {
            return;
        }
    } while (!state.injected.compare_exchange_weak(number, number + 1, std::memory_order_relaxed));
    // Now counts from 1, so the last descriptor corrupted has number `count`.
    ++number;

    if (params.forced_format >= 0) {
        // Keeps the low six bits, so "fmt70" gives 70 & 63 = 6. This branch leaves type, levels
        // and tiling alone.
        sharp.data_format = static_cast<u64>(params.forced_format) & 63;
        sharp.num_format = 7;
    } else {
        if (params.msaa16) {
            sharp.data_format = 10;
            sharp.num_format = 0;
            sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2DMsaa);
            sharp.base_level = 0;
            // 4 stands for 2^4 = 16 samples.
            sharp.last_level = 4;
        } else {
            sharp.data_format = 36;
            sharp.num_format = 13;
        }
        static const u32 tiling = FirstMacroTiledIndex();
        sharp.tiling_index = tiling;
    }
    if (number == 1 || number == params.count) {
        std::printf("GPU test: garbage T# %u of %u (data format %u, number format %u, type %u, "
                    "last level %u, tile mode %u) at %#llx\n",
                    number, params.count, static_cast<u32>(sharp.data_format),
                    static_cast<u32>(sharp.num_format), static_cast<u32>(sharp.type),
                    static_cast<u32>(sharp.last_level), static_cast<u32>(sharp.tiling_index),
                    static_cast<unsigned long long>(sharp.BaseAddress()));
        std::fflush(stdout);
    }
}

GarbageSlotEntry* GarbageSlotFire(const Shader::Info& info, u32 slot, bool sampler) {
    GarbageSlotParams& params = SlotParams();
    // With no entry kept, a binding costs this test and no clock read.
    if (params.count == 0) {
        return nullptr;
    }
    return GarbageSlotFireAt(params, info.program_hash, slot, sampler, SteadyNow());
}

void TestGarbageTSharp(AmdGpu::Image& sharp) {
    GarbageTSharpState& state = TSharpState();
    if (state.params.delay < 0.0) {
        return;
    }
    TestGarbageTSharpAt(state, sharp, SteadyNow());
}

// Ignores slot, delay and binding limit: the answer holds for a program whose entry has not fired
// yet or has run out.
bool GarbageSlotNamesShader(u64 program_hash) {
    const GarbageSlotParams& params = SlotParams();
    for (u32 i = 0; i < params.count; ++i) {
        if (params.tests[i].shader == program_hash) {
            return true;
        }
    }
    return false;
}

// The T# switch is not tied to a shader, so once it is on the answer is true for every program,
// even after its count is used up.
bool DescriptorFaultsMayBreak(u64 program_hash) {
    return TSharpState().params.delay >= 0.0 || GarbageSlotNamesShader(program_hash);
}

} // namespace Vulkan
