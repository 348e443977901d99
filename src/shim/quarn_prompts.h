#pragma once

// Replacement texels for recognised button images (the prompts). The texture
// cache asks Replacement on every upload of a candidate image; the prompts
// library installs the provider that answers (see quarn_prompts_state.h).
// Without one no image is replaced.

#include <memory>
#include <vector>

#include "common/types.h"

namespace QuarnPrompts {

// What replaces an image: its levels one after the other in `data`.
struct Texels {
    // Where one level lies in `data`, and its row length and height in texels.
    struct Mip {
        u32 offset;
        u32 row_length;
        u32 height;
    };
    std::vector<u8> data;
    std::vector<Mip> mips;
};

using Provider = std::shared_ptr<const Texels> (*)(u64 address, u32 guest_size, u32 mip0_size,
                                                   u32 width, u32 height, u32 mips, bool is_bc1,
                                                   u32 tile_mode);

// The texels that replace the image, or null for the game's own.
std::shared_ptr<const Texels> Replacement(u64 address, u32 guest_size, u32 mip0_size, u32 width,
                                          u32 height, u32 mips, bool is_bc1, u32 tile_mode);

// Installs the provider Replacement asks (null: none again).
void SetProvider(Provider provider);

} // namespace QuarnPrompts
