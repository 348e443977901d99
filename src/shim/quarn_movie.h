#pragma once

#include "common/types.h"

// Full-motion movies shown at a display size larger than the game decodes
// them (QUARN_MOVIE_SIZE, for example 3840x2160). The second video decoder
// scales every picture into a scratch frame of that size; the shader
// recompiler rescales the movie shader's texel constants, the pipeline caches
// key its pipelines by the size, and the texture cache reads the scratch frame
// in place of the game's frame buffer planes. Without a display size every
// function leaves everything as it is.
namespace QuarnMovie {

struct DisplaySizeValue {
    u32 width = 0;
    u32 height = 0;
};

// The display size a QUARN_MOVIE_SIZE value asks for ("<width>x<height>",
// 64..7680 by 64..4320); 0 by 0 (off) for anything else or null.
DisplaySizeValue ParseDisplaySize(const char* value);

// The display size, read once from the environment; true when one is set.
bool DisplaySize(u32& width, u32& height);

// The layout of a scratch frame: luma of `rows` lines at `pitch`, then chroma
// of rows / 2 lines at `chroma_pitch` (bytes).
struct ScaledLayout {
    u32 pitch;
    u32 rows;
    u32 chroma_pitch;
    u64 frame_bytes;
};
ScaledLayout ScaledLayoutFor(u32 width, u32 height);

// The layout for the display size.
u32 ScaledPitch();
u32 ScaledRows();
u32 ScaledChromaPitch();
u64 ScaledFrameBytes();

// The video decoder has written a picture of this size into the frame buffer
// at address (pitch = width rounded up to 64, rows = height rounded up to 16).
void RecordFrame(u64 address, u32 width, u32 height, u32 pitch, u32 rows);

// The scratch frame in guest memory belonging to a decoder frame buffer,
// allocated on the first request; null without a display size or when none
// can be had (sixteen frame buffers at most).
void* ScratchFrame(u64 address);

// Whether the code holds both of the movie shader's constants 1/1920 and
// 1/1088 among its first count words.
bool IsMovieShader(const u32* words, u64 count);

// The replacement of one of the movie shader's four texel constants for the
// display size; false (value untouched) for any other constant or without a
// display size.
bool MovieShaderConstant(u32 bits, float& value);

// The key under which a guest shader program is cached: its hash, changed by
// the display size for the movie shader. Memoised per thread by hash.
u64 MovieShaderKey(u64 hash, const u32* words, u64 count);

// Points a linear one-level 2D read of a recorded movie frame's luma (8 bits,
// W by H) or chroma (16 bits, W/2 by H/2) plane at the scratch frame, or at the
// picture as decoded when it has none. True when the values were rewritten.
// The texture cache reaches it through its Remap hook.
bool RemapFrameRead(u64& address, u32& width, u32& height, u32& pitch, u32 bits_per_element);

} // namespace QuarnMovie
