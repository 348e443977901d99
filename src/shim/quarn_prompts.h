#pragma once

// Replacement pictures for recognised button images (the prompts). Until
// the prompts are in place no image is recognised: Replacement answers
// none, and a provider installed by a test answers instead.

#include <memory>
#include <vector>

#include "common/types.h"

namespace QuarnPrompts {

// Where one mip's texels lie in the picture's bytes.
struct MipRecord {
    u32 offset;
    u32 row_length;
    u32 image_height;
};

struct Picture {
    std::vector<u8> bytes;
    std::vector<MipRecord> mips;
};

using Provider = std::shared_ptr<const Picture> (*)(u64 address, u32 guest_size, u32 mip0_size,
                                                    u32 width, u32 height, u32 mips, bool is_bc1,
                                                    u32 tile_mode);

// A replacement for the image, or null.
std::shared_ptr<const Picture> Replacement(u64 address, u32 guest_size, u32 mip0_size, u32 width,
                                           u32 height, u32 mips, bool is_bc1, u32 tile_mode);

// Seam: installs the provider Replacement asks (null: none again).
void SetProvider(Provider provider);

} // namespace QuarnPrompts
