// Moves one row of a micro tile (eight elements side by side) between a
// tiled guest surface and its linear form per invocation. The includer
// defines BITS (8, 16, 32, 64, 96 or 128) and MACRO (0 for the 1D
// micro-tiled modes, 1 for the 2D/3D macro-tiled ones) and includes this
// file after the version line.

#extension GL_EXT_shader_8bit_storage : require
#extension GL_EXT_shader_16bit_storage : require
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// 64 rows, eight micro tiles' worth of elements, per work group.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 0;
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
#if MACRO
layout(constant_id = 4) const uint ARRAY_MODE = 4;
layout(constant_id = 5) const uint PIPE_CONFIG = 0;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 2;
layout(constant_id = 9) const uint NUM_BANK_BITS = 1;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 256;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 1;
#endif

#if BITS == 8
#define ELEMENT uint8_t
#define WORDS 1
#elif BITS == 16
#define ELEMENT uint16_t
#define WORDS 1
#elif BITS == 32
#define ELEMENT uint
#define WORDS 1
#elif BITS == 64
#define ELEMENT uvec2
#define WORDS 1
#elif BITS == 96
// A uvec3 array would be padded to 16 bytes per element: move three words.
#define ELEMENT uint
#define WORDS 3
#elif BITS == 128
#define ELEMENT uvec4
#define WORDS 1
#endif

const uint ELEMENT_BYTES = BITS / 8;

layout(std430, binding = 0) buffer InputBuf {
    ELEMENT tiled_data[];
};

layout(std430, binding = 1) buffer OutputBuf {
    ELEMENT linear_data[];
};

// The same two ranges as 64-bit words: elements that lie side by side on
// both sides move a word at a time.
layout(std430, binding = 0) buffer InputWords {
    uint64_t tiled_words[];
};

layout(std430, binding = 1) buffer OutputWords {
    uint64_t linear_words[];
};

struct MipInfo {
    uint size;
    uint pitch;
    uint height;
    uint offset;
};

// 268 bytes: the mips follow the three counts without padding.
layout(scalar, binding = 2) uniform TilingInfo {
    uint bank_swizzle;
    uint num_slices;
    uint num_mips;
    MipInfo mips[16];
} info;

// n / d for d from 1 to 2^31 - 1, exactly, in single precision (vector integer
// division runs lane by lane on some devices): the first quotient is within
// about n * 2^-22 + 1 of the true one, so the remainder left by it fits an
// int; the quotient of that remainder is off by at most one, which the last
// step mends.
uint Divide(uint n, uint d) {
    uint q = uint(min(float(n) / float(d), 4294967040.0));
    q = uint(int(q) + int(floor(float(int(n - q * d)) / float(d))));
    const int r = int(n - q * d);
    return r < 0 ? q - 1 : (uint(r) >= d ? q + 1 : q);
}

uint Bit(uint value, uint bit) {
    return (value >> bit) & 1u;
}

// Returns the mip of the linear element index and makes the index relative
// to that mip.
uint GetMipLevel(inout uint index) {
    uint mip = 0;
    while (mip < info.num_mips) {
        const uint count = info.mips[mip].size / ELEMENT_BYTES;
        if (index < count) {
            break;
        }
        index -= count;
        ++mip;
    }
    return mip;
}

uint ComputePixelIndexWithinMicroTile(uint x, uint y, uint z) {
    const uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    const uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    const uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    uint b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, b7 = 0, b8 = 0;
    if (MICRO_TILE_MODE == 0) {
#if BITS == 8
        b0 = x0; b1 = x1; b2 = x2; b3 = y1; b4 = y0; b5 = y2;
#elif BITS == 16
        b0 = x0; b1 = x1; b2 = x2; b3 = y0; b4 = y1; b5 = y2;
#elif BITS == 32
        b0 = x0; b1 = x1; b2 = y0; b3 = x2; b4 = y1; b5 = y2;
#elif BITS == 64
        b0 = x0; b1 = y0; b2 = x1; b3 = x2; b4 = y1; b5 = y2;
#elif BITS == 128
        b0 = y0; b1 = x0; b2 = x1; b3 = x2; b4 = y1; b5 = y2;
#endif
    } else if (MICRO_TILE_MODE == 1 || MICRO_TILE_MODE == 2) {
        b0 = x0; b1 = y0; b2 = x1; b3 = y1; b4 = x2; b5 = y2;
    } else {
#if BITS == 96
        b6 = x2; b7 = y2;
#else
        b0 = x0; b1 = y0; b2 = x1; b3 = z0; b4 = y1; b5 = z1; b6 = x2; b7 = y2;
#endif
        if (MICRO_TILE_THICKNESS == 8) {
            b8 = z2;
        }
    }
    return b0 | (b1 << 1) | (b2 << 2) | (b3 << 3) | (b4 << 4) | (b5 << 5) | (b6 << 6) |
           (b7 << 7) | (b8 << 8);
}

// Byte offset of the element inside its micro tile (sample 0).
uint ElementOffset(uint x, uint y, uint z) {
    const uint pixel = ComputePixelIndexWithinMicroTile(x, y, z);
    if (MICRO_TILE_MODE == 2) {
        return pixel * ELEMENT_BYTES * NUM_SAMPLES;
    }
    return pixel * ELEMENT_BYTES;
}

#if !MACRO
// The element offset inside the micro tile comes from ElementOffset: x only
// selects the micro tile here.
uint ComputeSurfaceAddrFromCoordMicroTiled(uint x, uint y, uint slice, uint pitch, uint height,
                                           uint element_offset) {
    const uint thickness = MICRO_TILE_THICKNESS;
    const uint slice_bytes = pitch * height * thickness * ELEMENT_BYTES * NUM_SAMPLES;
    const uint micro_tile_bytes = 64 * thickness * ELEMENT_BYTES * NUM_SAMPLES;
    return (slice / thickness) * slice_bytes +
           ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes + element_offset;
}
#else
uint PipeCount() {
    return PIPE_CONFIG == 0 ? 2u : 8u;
}

uint PipeBits() {
    return PIPE_CONFIG == 0 ? 1u : 3u;
}

bool Is3D() {
    return ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14;
}

uint ComputePipeFromCoord(uint x, uint y, uint slice) {
    const uint tx = x / 8, ty = y / 8;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
    uint pipe = 0;
    if (PIPE_CONFIG == 0) {
        pipe = x3 ^ y3;
    } else if (PIPE_CONFIG == 10) {
        pipe = (x4 ^ y3 ^ x5) | ((x3 ^ y4) << 1) | ((x5 ^ y5) << 2);
    } else if (PIPE_CONFIG == 12) {
        pipe = (x3 ^ y3 ^ x4) | ((x4 ^ y4) << 1) | ((x5 ^ y5) << 2);
    }
    if (Is3D()) {
        const uint pipes = PipeCount();
        const uint swizzle = max(1u, pipes / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
        pipe ^= swizzle & (pipes - 1);
    }
    return pipe;
}

uint ComputeBankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
    const uint pipes = PipeCount();
    const uint tx = x / 8 / (BANK_WIDTH * pipes);
    const uint ty = y / 8 / BANK_HEIGHT;
    const uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    const uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    uint bank = 0;
    if (NUM_BANKS == 16) {
        bank = (x3 ^ y6) | ((x4 ^ y5 ^ y6) << 1) | ((x5 ^ y4) << 2) | ((x6 ^ y3) << 3);
    } else if (NUM_BANKS == 8) {
        bank = (x3 ^ y5) | ((x4 ^ y4 ^ y5) << 1) | ((x5 ^ y3) << 2);
    } else if (NUM_BANKS == 4) {
        bank = (x3 ^ y4) | ((x4 ^ y3) << 1);
    } else if (NUM_BANKS == 2) {
        bank = x3 ^ y3;
    }
    const uint thick_slice = slice / MICRO_TILE_THICKNESS;
    uint slice_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 7 || ARRAY_MODE == 8) {
        slice_rotation = (NUM_BANKS / 2 - 1) * thick_slice;
    } else if (Is3D()) {
        slice_rotation = max(1u, pipes / 2 - 1) * thick_slice / pipes;
    }
    uint split_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 6 || ARRAY_MODE == 11 || ARRAY_MODE == 12) {
        split_rotation = (NUM_BANKS / 2 + 1) * tile_split_slice;
    }
    bank ^= info.bank_swizzle + slice_rotation;
    bank ^= split_rotation;
    return bank & (NUM_BANKS - 1);
}

// The element offset inside the micro tile comes from ElementOffset: x only
// selects the micro tile here (everything else divides it by 8 or more).
uint ComputeSurfaceAddrFromCoordMacroTiled(uint x, uint y, uint slice, uint pitch, uint height,
                                           uint element_offset) {
    const uint thickness = MICRO_TILE_THICKNESS;
    const uint pipes = PipeCount();
    uint micro_tile_bytes = 64 * thickness * ELEMENT_BYTES * NUM_SAMPLES;
    uint tile_split_slice = 0;
    uint slices_per_tile = 1;
    if (thickness == 1 && micro_tile_bytes > TILE_SPLIT_BYTES) {
        slices_per_tile = micro_tile_bytes / TILE_SPLIT_BYTES;
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
        micro_tile_bytes = TILE_SPLIT_BYTES;
    }
    const uint macro_pitch = 8 * BANK_WIDTH * pipes * MACRO_TILE_ASPECT;
    const uint macro_height = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    const uint macro_tile_bytes =
        micro_tile_bytes * (macro_pitch / 8) * (macro_height / 8) / (pipes * NUM_BANKS);
    const uint slice_bytes = (pitch / macro_pitch) * (height / macro_height) * macro_tile_bytes;
    const uint slice_offset =
        slice_bytes * (tile_split_slice + slices_per_tile * (slice / thickness));
    const uint macro_tile_offset =
        ((y / macro_height) * (pitch / macro_pitch) + x / macro_pitch) * macro_tile_bytes;
    const uint tile_index = ((y / 8) % BANK_HEIGHT) * BANK_WIDTH + (x / 8 / pipes) % BANK_WIDTH;
    const uint total =
        slice_offset + macro_tile_offset + element_offset + tile_index * micro_tile_bytes;

    const bool prt = ARRAY_MODE == 5 || ARRAY_MODE == 6 || ARRAY_MODE == 9 ||
                     ARRAY_MODE == 10 || ARRAY_MODE == 11 || ARRAY_MODE == 15;
    uint px = x, py = y;
    if (prt) {
        px %= macro_pitch;
        py %= macro_height;
    }
    const uint pipe = ComputePipeFromCoord(px, py, slice);
    const uint bank = ComputeBankFromCoord(px, py, slice, tile_split_slice);
    const uint pipe_bits = PipeBits();
    return (total & 0xFFu) | (pipe << 8) | (bank << (8 + pipe_bits)) |
           ((total >> 8) << (8 + pipe_bits + NUM_BANK_BITS));
}
#endif

uint SurfaceAddress(uint x, uint y, uint slice, uint pitch, uint height, uint element_offset) {
#if MACRO
    return ComputeSurfaceAddrFromCoordMacroTiled(x, y, slice, pitch, height, element_offset);
#else
    return ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, pitch, height, element_offset);
#endif
}

// Moves the element of the linear index on its own.
void MoveElement(uint linear_index) {
    uint index = linear_index;
    const uint mip = GetMipLevel(index);
    if (mip >= info.num_mips) {
        return;
    }
    const uint pitch = info.mips[mip].pitch;
    const uint height = info.mips[mip].height;
    const uint row = Divide(index, pitch);
    const uint x = index - row * pitch;
    const uint slice = Divide(row, height);
    const uint y = row - slice * height;
    const uint address =
        SurfaceAddress(x, y, slice, pitch, height, ElementOffset(x, y, slice));
    // 96-bit elements move as words: the pipe interleave puts them at
    // 4-byte but not 12-byte multiples.
    const uint tiled_index = (info.mips[mip].offset + address) / (ELEMENT_BYTES / WORDS);
    for (uint word = 0; word < WORDS; ++word) {
        const uint tiled = tiled_index + word;
        const uint linear = linear_index * WORDS + word;
        if (IS_TILER != 0) {
            tiled_data[tiled] = linear_data[linear];
        } else {
            linear_data[linear] = tiled_data[tiled];
        }
    }
}

// How many elements of a micro tile row lie side by side in the tiled
// layout, in aligned runs (1, 2, 4 or 8): the pixel index is an OR of bits
// of x, y and z, so a run is as long as x's low bits stay its low bits.
uint RunLength() {
    if (BITS == 96 || (MICRO_TILE_MODE == 2 && NUM_SAMPLES > 1)) {
        return 1;
    }
    if (ComputePixelIndexWithinMicroTile(1, 0, 0) != 1) {
        return 1;
    }
    if (ComputePixelIndexWithinMicroTile(2, 0, 0) != 2) {
        return 2;
    }
    return ComputePixelIndexWithinMicroTile(4, 0, 0) != 4 ? 4 : 8;
}

void main() {
    // One invocation per eight consecutive linear elements: within a mip
    // whose pitch is a multiple of 8 they are one row of one micro tile.
    const uint first = gl_GlobalInvocationID.x * 8;
    const uint run = RunLength();
    const uint run_words = run * ELEMENT_BYTES / 8;
    uint index = first;
    const uint mip = GetMipLevel(index);
    if (mip >= info.num_mips) {
        return;
    }
    const uint pitch = info.mips[mip].pitch;
    const uint height = info.mips[mip].height;
    const uint count = info.mips[mip].size / ELEMENT_BYTES;
    // Runs shorter than a word, and rows that are not whole micro tile rows
    // or not word aligned, move element by element. (The loop rather than
    // an if: masked-off code still runs on some devices, and a loop that
    // ends at once costs one pass instead of eight.)
    const bool by_words = run_words != 0 && run * ELEMENT_BYTES % 8 == 0 && pitch % 8 == 0 &&
                          index % 8 == 0 && index + 8 <= count && info.mips[mip].offset % 8 == 0;
    const uint single = by_words ? 0u : 8u;
    for (uint k = 0; k < single; ++k) {
        MoveElement(first + k);
    }
    if (!by_words) {
        return;
    }
    const uint row = Divide(index, pitch);
    const uint x = index - row * pitch;
    const uint slice = Divide(row, height);
    const uint y = row - slice * height;
    // Eight elements are ELEMENT_BYTES words.
    const uint linear_word = gl_GlobalInvocationID.x * ELEMENT_BYTES;
    for (uint k = 0; k < 8; k += run) {
        const uint element_offset = ElementOffset(x + k, y, slice);
        const uint address =
            info.mips[mip].offset + SurfaceAddress(x, y, slice, pitch, height, element_offset);
        const uint tiled_word = address / 8;
        const uint linear = linear_word + k * ELEMENT_BYTES / 8;
        for (uint word = 0; word < run_words; ++word) {
            if (IS_TILER != 0) {
                tiled_words[tiled_word + word] = linear_words[linear + word];
            } else {
                linear_words[linear + word] = tiled_words[tiled_word + word];
            }
        }
    }
}
