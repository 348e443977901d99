#pragma once

#include <array>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Shader {
struct ImageResource;
struct Info;
} // namespace Shader

// What texture binding keeps between draws: the memo from (T#, usage) to the
// texture cache's lookup request, the checks a T# passes before it reaches
// the memo, and the texture sets that rebind a stage's unchanged images.
namespace Vulkan {

// Host optimisation-mask bits of texture binding.
namespace TextureMask {
// Every memo lookup rebuilds its entry.
inline constexpr u64 kNoImageMemo = 1ULL << 5;
// Remembered image slots are not trusted: every binding calls FindImage.
inline constexpr u64 kNoRememberedSlots = 1ULL << 10;
// No texture sets.
inline constexpr u64 kNoTextureSets = 1ULL << 45;
// No textures served from scene proxies.
inline constexpr u64 kNoSceneProxies = 1ULL << 48;
} // namespace TextureMask

inline constexpr u64 kNoImageGeneration = ~0ULL;

// storage + 2 x depth + 4 x array.
u32 ImageUsageKey(const Shader::ImageResource& resource);
// The memo set selector of a T# under a resource's usage; a prepared stage
// supplies the same value per image.
u64 ImageDescriptorHash(const Shader::ImageResource& resource, const AmdGpu::Image& sharp);

// Both remapped formats are in the tables of formats the cache can hold.
bool IsKnownFormat(u32 data_format, u32 number_format);
// No field of the T# is impossible: an image type, a tiling index, a mip
// range, (with QUARN_TSHARP_FORMAT_CHECK) a data format and sample count, and
// swizzle selectors.
bool PlausibleTSharp(const AmdGpu::Image& sharp);

// The outcome of validating a T#, in the order the checks run.
enum class SharpCheck : u8 {
    Valid,
    Null,           // address 0 or data format 0
    BaseNotMapped,  // the address lies at or above 2^40
    UnknownFormat,  // a format outside the tables
    ImpossibleFields,
    NotDeclaredKind, // another view type or number class than the shader's image
};
SharpCheck ValidateSharp(const AmdGpu::Image& sharp);
// Whether a T# bound to a resource gives the view type (dimensions, arrays,
// multisampling) and the number class (float, signed, unsigned) of the image
// the shader declared from `declared`, the T# its user data holds.
bool FitsDeclaredImage(const Shader::ImageResource& resource, const AmdGpu::Image& declared,
                       const AmdGpu::Image& sharp);
// The null-binding reason of a rejected T#.
const char* RejectionReason(SharpCheck check);

// Whether the image of a valid T# may be bound: a plausible guest size and
// layer count, an estimated host size below 1 GiB, and mapped guest memory
// under all of it.
bool ImageSizeFits(const VideoCore::ImageInfo& info, u32 max_array_layers);

// One memo entry: the request built from a T# and usage, and the image it
// last resolved to while the texture cache's registrations held.
struct ImageDescCacheEntry {
    AmdGpu::Image sharp{};
    u32 usage_key = 0;
    VideoCore::TextureCache::ImageDesc desc{};
    u64 generation = kNoImageGeneration;
    Common::SlotId image{};
    VideoCore::TextureCache::ImageDesc resolved{};
    u64 bind_serial = 0;
    u64 use_stamp = 0;
    VideoCore::TextureCache::ViewMemo view_memo{};

    // The remembered slot holds under this registration generation.
    bool Remembers(u64 registration_generation) const {
        return generation == registration_generation;
    }
};

// Two-way set-associative memo of 2048 sets; an entry the call in progress
// still points to is never evicted during that call: a third one goes to a
// per-call overflow list of 64 entries.
class ImageDescMemo {
public:
    static constexpr u32 kSets = 2048;
    static constexpr u32 kWays = 2;
    static constexpr u32 kOverflow = 64;

    ImageDescMemo();

    // Starts a stage's texture binding call: a new bind serial and an empty
    // overflow list.
    void BeginCall();
    u64 BindSerial() const {
        return bind_serial;
    }
    // The entry for this T# and usage, rebuilt when it holds another; never
    // null. With `rebuild` every lookup rebuilds its entry. Null only when a
    // call binds more than the overflow list holds.
    ImageDescCacheEntry* Lookup(const AmdGpu::Image& sharp, const Shader::ImageResource& resource,
                                u64 hash, bool rebuild);
    // Descriptions built since construction (tests and statistics).
    u64 Rebuilds() const {
        return rebuilds;
    }

private:
    std::vector<ImageDescCacheEntry> ways;
    std::array<ImageDescCacheEntry, kOverflow> overflow;
    u32 num_overflow = 0;
    u64 use_stamp = 0;
    u64 bind_serial = 0;
    u64 rebuilds = 0;
};

// The images, views and ranges of the last complete binding of a stage's
// textures with the same descriptor hashes.
struct TextureSet {
    static constexpr u32 kCount = 32768;
    static constexpr u32 kMaxImages = 16;

    struct Entry {
        Common::SlotId image{};
        vk::ImageView view{};
        const VideoCore::Image::BackingImage* backing = nullptr;
        VideoCore::SubresourceRange range{};
        u8 proxied = 0;
    };

    u64 key = 0; // 0: empty
    const Shader::Info* stage = nullptr;
    u64 generation = kNoImageGeneration;
    u64 size_generation = 0;
    u32 image_count = 0;
    std::array<u64, kMaxImages> hashes{};
    std::array<Entry, kMaxImages> entries{};
};

// Counters of the texture-set lookups, printed and cleared by the render
// state memo line.
struct TextureSetCounters {
    u64 hits = 0;
    u64 misses = 0;
    u64 miss_other_key = 0;
    u64 miss_generation = 0;
    u64 miss_image_check = 0;
    u64 miss_other = 0;
};

} // namespace Vulkan
