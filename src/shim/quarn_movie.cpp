/*
 * Replaces the game's movie frames by larger ones at the configured display size. The decoder side
 * reports each frame buffer with RecordFrame and gets a target for the scaled picture from
 * ScratchFrame. On the drawing side the shader's texel constants and cache key are adapted to the
 * size, and RemapFrameRead redirects plane reads to the scratch frame. Both sides meet in two
 * fixed tables of atomics that are searched without a lock; a width of 0 switches everything off.
 */
#include "shim/quarn_movie.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "core/host_imports.h"

namespace QuarnMovie {

namespace {

constexpr u32 kMinWidth = 64;
constexpr u32 kMaxWidth = 7680;
constexpr u32 kMinHeight = 64;
constexpr u32 kMaxHeight = 4320;

// The movie shader's texel constants, as the game's shader holds them.
constexpr u32 kHalfTexelX = 0x39888889; // 0.5 / 1920
constexpr u32 kHalfTexelY = 0x39f0f0f1; // 0.5 / 1088
constexpr u32 kTexelX = 0x3a088889;     // 1 / 1920
constexpr u32 kTexelY = 0x3a70f0f1;     // 1 / 1088

// An odd multiplier maps different 64-bit inputs to different products modulo 2^64, so two display
// sizes cannot give the same change to a key.
constexpr u64 kKeyMultiplier = 0x9e3779b97f4a7c15ULL;

// The alignment must be a power of two. For example, 1080 aligned to 64 is 1143 with the low six
// bits cleared, 1088.
constexpr u32 AlignUp(u32 value, u32 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Parsed on first use and kept, so a later change of the environment variable has no effect.
const DisplaySizeValue& Size() {
    static const DisplaySizeValue size = ParseDisplaySize(std::getenv("QUARN_MOVIE_SIZE"));
    return size;
}

// A frame buffer the decoder wrote, with the picture it holds packed as
// width | height << 16 | pitch << 32 | rows << 48. Stored address 0, then the
// description, then the address; readers take whatever entry they see.
struct RecordedFrame {
    std::atomic<u64> address{0};
    std::atomic<u64> description{0};
};
constexpr u32 kRecordedFrames = 32;
std::array<RecordedFrame, kRecordedFrames> g_recorded;
std::atomic<u32> g_record_counter{0};

// Written only under g_scratch_mutex, the scratch address before the key, so
// that a reader without the lock that finds the key finds the address.
struct ScratchSlot {
    std::atomic<u64> key{0};
    std::atomic<u64> scratch{0};
};
constexpr u32 kScratchSlots = 16;
std::array<ScratchSlot, kScratchSlots> g_scratch;
std::mutex g_scratch_mutex;

// The acquire load pairs with the release store of the key in ScratchFrame, which makes the
// relaxed read of the address sufficient. Address 0 matches an empty slot, whose scratch value is
// 0 too, so it still reads as not found.
u64 FindScratch(u64 address) {
    for (const ScratchSlot& slot : g_scratch) {
        if (slot.key.load(std::memory_order_acquire) == address) {
            return slot.scratch.load(std::memory_order_relaxed);
        }
    }
    return 0;
}

struct Description {
    u32 width;
    u32 height;
    u32 pitch;
    u32 rows;
};

Description Unpack(u64 packed) {
    return {static_cast<u32>(packed & 0xffff), static_cast<u32>((packed >> 16) & 0xffff),
            static_cast<u32>((packed >> 32) & 0xffff), static_cast<u32>(packed >> 48)};
}

} // namespace

DisplaySizeValue ParseDisplaySize(const char* value) {
    unsigned width = 0;
    unsigned height = 0;
    // Text after the second number is ignored, but the separator must be a lower-case x:
    // "1920X1080" converts one number and turns the feature off.
    if (value == nullptr || std::sscanf(value, "%ux%u", &width, &height) != 2) {
        return {};
    }
    // Either both values pass or both become 0, which is why the other functions test the width
    // alone.
    if (width < kMinWidth || width > kMaxWidth || height < kMinHeight || height > kMaxHeight) {
        return {};
    }
    return {width, height};
}

bool DisplaySize(u32& width, u32& height) {
    width = Size().width;
    height = Size().height;
    return width != 0;
}

// For 3840x2160 this gives a pitch of 3840, 2176 rows, a chroma pitch of 3840 and 8355840 +
// 4177920 = 12533760 bytes. The two pitches can differ: a width of 1984 has a luma pitch of 1984
// and a chroma pitch of 2048.
ScaledLayout ScaledLayoutFor(u32 width, u32 height) {
    const u32 pitch = AlignUp(width, 64);
    const u32 rows = AlignUp(height, 64);
    // Twice the half width rounded up to 64 bytes. Rounding the whole width up
    // to 128 gives that for even widths and still holds a full width of chroma
    // bytes for odd ones, which the decoder's bottom fill copies per line.
    const u32 chroma_pitch = AlignUp(width, 128);
    return {pitch, rows, chroma_pitch, u64{rows} * pitch + u64{rows} * chroma_pitch / 2};
}

u32 ScaledPitch() {
    return ScaledLayoutFor(Size().width, Size().height).pitch;
}

u32 ScaledRows() {
    return ScaledLayoutFor(Size().width, Size().height).rows;
}

u32 ScaledChromaPitch() {
    return ScaledLayoutFor(Size().width, Size().height).chroma_pitch;
}

u64 ScaledFrameBytes() {
    return ScaledLayoutFor(Size().width, Size().height).frame_bytes;
}

void RecordFrame(u64 address, u32 width, u32 height, u32 pitch, u32 rows) {
    if (address == 0 || Size().width == 0) {
        return;
    }
    const u64 packed = (u64{width} & 0xffff) | ((u64{height} & 0xffff) << 16) |
                       ((u64{pitch} & 0xffff) << 32) | ((u64{rows} & 0xffff) << 48);
    for (RecordedFrame& entry : g_recorded) {
        // A buffer that is decoded into again keeps its slot and changes its description only.
        if (entry.address.load(std::memory_order_acquire) == address) {
            entry.description.store(packed, std::memory_order_release);
            return;
        }
    }
    // New addresses go round the table, so the 33rd replaces the first.
    RecordedFrame& entry =
        g_recorded[g_record_counter.fetch_add(1, std::memory_order_relaxed) % kRecordedFrames];
    // Clearing the address first hides the slot from lookups while its description is replaced.
    entry.address.store(0, std::memory_order_release);
    entry.description.store(packed, std::memory_order_release);
    entry.address.store(address, std::memory_order_release);
}

void* ScratchFrame(u64 address) {
    if (address == 0 || Size().width == 0) {
        return nullptr;
    }
    if (const u64 found = FindScratch(address); found != 0) {
        return reinterpret_cast<void*>(found);
    }
    std::scoped_lock lock{g_scratch_mutex};
    // Another thread may have added this address between the search without the lock and taking
    // it, so the search is repeated before a slot is used.
    if (const u64 found = FindScratch(address); found != 0) {
        return reinterpret_cast<void*>(found);
    }
    ScratchSlot* free_slot = nullptr;
    // Slots are not given back, so once sixteen addresses are known a further one gets null.
    for (ScratchSlot& slot : g_scratch) {
        if (slot.key.load(std::memory_order_relaxed) == 0) {
            free_slot = &slot;
            break;
        }
    }
    if (free_slot == nullptr) {
        return nullptr;
    }
    const u64 bytes = ScaledFrameBytes();
    void* scratch = runtime_map_guest_memory(bytes);
    // The slot stays empty after a failed mapping, so the next request for this address tries
    // again.
    if (scratch == nullptr) {
        std::printf("Movie: no scratch frame (%llu bytes) for %#llx; movies are shown as decoded\n",
                    static_cast<unsigned long long>(bytes),
                    static_cast<unsigned long long>(address));
        std::fflush(stdout);
        return nullptr;
    }
    free_slot->scratch.store(reinterpret_cast<u64>(scratch), std::memory_order_relaxed);
    free_slot->key.store(address, std::memory_order_release);
    std::printf("Movie: frame buffer %#llx read as %ux%u from %p\n",
                static_cast<unsigned long long>(address), Size().width, Size().height, scratch);
    std::fflush(stdout);
    return scratch;
}

// Compares bit patterns in any order and stops once both are found. One of the two alone is not
// enough.
bool IsMovieShader(const u32* words, u64 count) {
    if (words == nullptr) {
        return false;
    }
    bool texel_x = false;
    bool texel_y = false;
    for (u64 i = 0; i < count && !(texel_x && texel_y); ++i) {
        texel_x = texel_x || words[i] == kTexelX;
        texel_y = texel_y || words[i] == kTexelY;
    }
    return texel_x && texel_y;
}

bool MovieShaderConstant(u32 bits, float& value) {
    const DisplaySizeValue& size = Size();
    if (size.width == 0) {
        return false;
    }
    const float width = static_cast<float>(size.width);
    // The game's constants use the height rounded up to 16 (1088 for 1080).
    const float height = static_cast<float>(size.height) * 1088.0f / 1080.0f;
    // Matching on the bits avoids float comparison. At 3840x2160 the height above becomes 2176, so
    // the vertical texel turns from 1/1088 into 1/2176 and the horizontal one from 1/1920 into
    // 1/3840.
    switch (bits) {
    case kHalfTexelX:
        value = 0.5f / width;
        return true;
    case kHalfTexelY:
        value = 0.5f / height;
        return true;
    case kTexelX:
        value = 1.0f / width;
        return true;
    case kTexelY:
        value = 1.0f / height;
        return true;
    default:
        return false;
    }
}

u64 MovieShaderKey(u64 hash, const u32* words, u64 count) {
    const DisplaySizeValue& size = Size();
    if (size.width == 0 || words == nullptr) {
        return hash;
    }
    // One map per thread needs no lock. The hash alone is the lookup key, so equal hashes must
    // stand for the same program: the words are scanned on the first call only.
    thread_local std::unordered_map<u64, u64> memo = [] {
        std::unordered_map<u64, u64> map;
        map.max_load_factor(1.0f);
        return map;
    }();
    if (const auto found = memo.find(hash); found != memo.end()) {
        return found->second;
    }
    u64 key = hash;
    if (IsMovieShader(words, count)) {
        key ^= kKeyMultiplier * ((u64{size.width} << 32) | size.height);
    }
    memo.emplace(hash, key);
    return key;
}

// Matches a read by its size and element width, finds the recorded frame it belongs to, and
// rewrites the arguments. They are untouched when it returns false.
bool RemapFrameRead(u64& address, u32& width, u32& height, u32& pitch, u32 bits_per_element) {
    const DisplaySizeValue& size = Size();
    if (size.width == 0) {
        return false;
    }
    const bool luma = bits_per_element == 8 && width == size.width && height == size.height;
    const bool chroma =
        bits_per_element == 16 && width == size.width / 2 && height == size.height / 2;
    if (!luma && !chroma) {
        return false;
    }
    // A chroma read arrives with an address one display-sized luma plane past the frame buffer,
    // 3840 * 2176 = 8355840 bytes at 3840x2160. Subtracting that gives the address the decoder
    // recorded.
    const u64 luma_bytes = u64{size.width} * ScaledRows();
    const u64 expected = luma ? address : address - luma_bytes;
    const RecordedFrame* recorded = nullptr;
    for (const RecordedFrame& entry : g_recorded) {
        const u64 entry_address = entry.address.load(std::memory_order_acquire);
        // The test for 0 matters for chroma, where the subtraction can yield 0 and would match an
        // empty slot.
        if (entry_address != 0 && entry_address == expected) {
            recorded = &entry;
            break;
        }
    }
    if (recorded == nullptr) {
        return false;
    }
    if (const u64 scratch = FindScratch(expected); scratch != 0) {
        if (luma) {
            address = scratch;
            pitch = ScaledPitch();
        } else {
            address = scratch + u64{ScaledRows()} * ScaledPitch();
            // Chroma elements are two bytes wide, so the pitch in elements is half the pitch in
            // bytes. Width and height already fit the scratch frame.
            pitch = ScaledChromaPitch() / 2;
        }
        return true;
    }
    // Without a scratch frame the read shrinks to the decoded picture. For 1920x1080 with pitch
    // 1920 and 1088 rows, chroma starts 2088960 bytes in and is 960x540 with pitch 960.
    const Description picture = Unpack(recorded->description.load(std::memory_order_acquire));
    if (luma) {
        width = picture.width;
        height = picture.height;
        pitch = picture.pitch;
    } else {
        address = expected + u64{picture.pitch} * picture.rows;
        width = picture.width / 2;
        height = picture.height / 2;
        pitch = picture.pitch / 2;
    }
    return true;
}

} // namespace QuarnMovie
