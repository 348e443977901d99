#pragma once

#include "common/types.h"
#include "core/libraries/videodec/videodec2_records.h"

// The console's second video decoder library: H.264 and HEVC access units that
// the game demultiplexes itself, decoded on the calling thread into NV12
// pictures in frame buffers the game allocates.
namespace Libraries::Videodec2 {

class VdecDecoder;
using OrbisVideodec2Decoder = VdecDecoder*;
using OrbisVideodec2ComputeQueue = void*;

// Steady-clock nanoseconds of the latest decode call, 0 before any: video out
// paces its presents to the movie while this moves.
extern u64 last_movie_frame_ns;
s64 LastMovieFrameNs();

s32 sceVideodec2QueryComputeMemoryInfo(OrbisVideodec2ComputeMemoryInfo* memory_info);
s32 sceVideodec2AllocateComputeQueue(const OrbisVideodec2ComputeConfigInfo* config_info,
                                     const OrbisVideodec2ComputeMemoryInfo* memory_info,
                                     OrbisVideodec2ComputeQueue* queue);
s32 sceVideodec2ReleaseComputeQueue(OrbisVideodec2ComputeQueue queue);
s32 sceVideodec2QueryDecoderMemoryInfo(const OrbisVideodec2DecoderConfigInfo* config_info,
                                       OrbisVideodec2DecoderMemoryInfo* memory_info);
s32 sceVideodec2CreateDecoder(const OrbisVideodec2DecoderConfigInfo* config_info,
                              const OrbisVideodec2DecoderMemoryInfo* memory_info,
                              OrbisVideodec2Decoder* decoder);
s32 sceVideodec2DeleteDecoder(OrbisVideodec2Decoder decoder);
s32 sceVideodec2Decode(OrbisVideodec2Decoder decoder, const OrbisVideodec2InputData* input,
                       OrbisVideodec2FrameBuffer* frame_buffer,
                       OrbisVideodec2OutputInfo* output);
s32 sceVideodec2Flush(OrbisVideodec2Decoder decoder, OrbisVideodec2FrameBuffer* frame_buffer,
                      OrbisVideodec2OutputInfo* output);
s32 sceVideodec2Reset(OrbisVideodec2Decoder decoder);
s32 sceVideodec2GetPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info,
                               void* second_info);
s32 sceVideodec2GetAvcPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info,
                                  void* second_info);
s32 sceVideodec2GetHevcPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info);

} // namespace Libraries::Videodec2

extern "C" {
// The entry point for a "<id>#libSceVideodec2" name, or null.
void* runtime_videodec2_resolve(const char* name);
}
