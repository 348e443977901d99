#pragma once

#include "common/types.h"

namespace Shader::IR {

// Flag word of every buffer load, store and atomic instruction.
union BufferInstInfo {
    u32 raw{};
    struct {
        u32 idxen : 1;
        u32 offen : 1;
        u32 offset : 12;
        u32 slc : 1;
        u32 glc : 1;
        u32 typed : 1;
        u32 dfmt : 4;
        u32 nfmt : 3;
        u32 : 8;
    };
};
static_assert(sizeof(BufferInstInfo) == sizeof(u32));

// Flag word of every image instruction.
union TextureInstInfo {
    u32 raw{};
    struct {
        u32 compare : 1;
        u32 bias : 1;
        u32 lod_clamp : 1;
        u32 level_zero : 1;
        u32 lod : 1;
        u32 texel_offset : 1;
        u32 gather_comp : 2;
        u32 derivatives : 1;
        u32 array : 1;
        u32 unnormalized : 1;
        u32 gather : 1;
        u32 r128 : 1;
        u32 : 3;
        u32 pc : 16;
    };
};
static_assert(sizeof(TextureInstInfo) == sizeof(u32));

} // namespace Shader::IR
