/*
 * Checks the arguments of the game's decoder calls and hands the valid ones to a VdecDecoder,
 * which does the decoding. Null pointers are refused first, then records whose this_size does not
 * match, so the decoder's own methods can take references. The handle the game holds is a
 * heap-allocated VdecDecoder, alive from the create call to the delete call. Picture info is not
 * kept here: it is copied out of the frame buffer, where the decoder left it behind the pixels.
 * The game reaches the calls by name through the table at the end.
 */
#include "core/libraries/videodec/videodec2.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/libraries/videodec/videodec2_impl.h"

namespace Libraries::Videodec2 {

// Both LastMovieFrameNs and VdecDecoder::Decode go through std::atomic_ref, so one thread may read
// while another decodes. Relaxed order is enough because no other data is published along with the
// value.
u64 last_movie_frame_ns = 0;

namespace {

constexpr u64 kComputeMemorySize = 0x1000000;
constexpr u64 kDecoderMemorySize = 0x1000000;
constexpr u32 kFrameBufferAlignment = 256;
// Slack behind the pixels, since VdecDecoder::Deliver places the picture info block in the same
// buffer, directly after the frame data.
constexpr u64 kFrameBufferExtra = 0x4000;
// The highest ids accepted, inclusive: pipe 4 and queue 7 pass, pipe 5 and queue 8 are refused.
constexpr u32 kMaxComputePipe = 4;
constexpr u32 kMaxComputeQueue = 7;
constexpr u32 kLevel51Above = 150;

// The alignment must be a power of two, because the mask works by clearing low bits. 1080 aligned
// to 16 gives 1088; a value already aligned stays as it is.
constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// The game may pass either of two record layouts, told apart by this_size alone.
// VdecDecoder::Deliver fills two further fields when it sees the V2 size.
bool OutputSizeValid(const OrbisVideodec2OutputInfo& output) {
    return output.this_size == kOutputInfoSize || output.this_size == kOutputInfoSizeV2;
}

// Finds the info block from the output record alone: it starts frame_buffer_size bytes into the
// frame buffer. The buffer must therefore still hold the picture that the record describes.
s32 CopyPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info) {
    if (output == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_ARGUMENT_POINTER;
    }
    if (!OutputSizeValid(*output)) {
        return ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE;
    }
    // Decoding often yields no picture yet, so asking for its info then is a success that leaves
    // picture_info untouched.
    if (output->picture_count == 0 || picture_info == nullptr) {
        return ORBIS_OK;
    }
    // The caller's record begins with its own size in 8 bytes. It arrives as an untyped pointer,
    // so the size is read with memcpy.
    u64 size = 0;
    std::memcpy(&size, picture_info, sizeof(size));
    // A record shorter than the codec's full layout is accepted and gets just the leading part; a
    // longer one would read past the block.
    const u64 largest = output->codec_type == kCodecTypeAvc ? kAvcPictureInfoSize : kHevcPictureInfoSize;
    if (size < 8 || size > largest) {
        return ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE;
    }
    if (output->frame_buffer == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_FRAME_BUFFER_POINTER;
    }
    const u8* block = static_cast<const u8*>(output->frame_buffer) + output->frame_buffer_size;
    // The copy skips the first 8 bytes so that the caller's size field survives. A size of 40
    // copies bytes 8 to 39, and a size of 8 copies nothing.
    std::memcpy(static_cast<u8*>(picture_info) + 8, block + 8, size - 8);
    return ORBIS_OK;
}

} // namespace

s64 LastMovieFrameNs() {
    return static_cast<s64>(
        std::atomic_ref<u64>{last_movie_frame_ns}.load(std::memory_order_relaxed));
}

s32 sceVideodec2QueryComputeMemoryInfo(OrbisVideodec2ComputeMemoryInfo* memory_info) {
    if (memory_info == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_ARGUMENT_POINTER;
    }
    if (memory_info->this_size != sizeof(OrbisVideodec2ComputeMemoryInfo)) {
        return ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE;
    }
    memory_info->compute_memory_size = kComputeMemorySize;
    // The caller has to supply the memory itself: sceVideodec2AllocateComputeQueue refuses the
    // record while this pointer is null.
    memory_info->compute_memory = nullptr;
    return ORBIS_OK;
}

// No queue object is made. The handle given back is the caller's own compute memory pointer, which
// is why releasing a queue has nothing to free.
s32 sceVideodec2AllocateComputeQueue(const OrbisVideodec2ComputeConfigInfo* config_info,
                                     const OrbisVideodec2ComputeMemoryInfo* memory_info,
                                     OrbisVideodec2ComputeQueue* queue) {
    if (config_info == nullptr || memory_info == nullptr || queue == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_ARGUMENT_POINTER;
    }
    if (config_info->this_size != sizeof(OrbisVideodec2ComputeConfigInfo) ||
        memory_info->this_size != sizeof(OrbisVideodec2ComputeMemoryInfo)) {
        return ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE;
    }
    if (config_info->reserved0 != 0 || config_info->reserved1 != 0) {
        return ORBIS_VIDEODEC2_ERROR_CONFIG_INFO;
    }
    if (config_info->compute_pipe_id > kMaxComputePipe) {
        return ORBIS_VIDEODEC2_ERROR_COMPUTE_PIPE_ID;
    }
    if (config_info->compute_queue_id > kMaxComputeQueue) {
        return ORBIS_VIDEODEC2_ERROR_COMPUTE_QUEUE_ID;
    }
    if (memory_info->compute_memory == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_MEMORY_POINTER;
    }
    *queue = memory_info->compute_memory;
    return ORBIS_OK;
}

s32 sceVideodec2ReleaseComputeQueue(OrbisVideodec2ComputeQueue) {
    return ORBIS_OK;
}

// Tells the game how much memory to set aside. The frame buffer size matters most, because
// VdecDecoder::Deliver refuses a buffer that cannot hold the padded picture and its info block.
s32 sceVideodec2QueryDecoderMemoryInfo(const OrbisVideodec2DecoderConfigInfo* config_info,
                                       OrbisVideodec2DecoderMemoryInfo* memory_info) {
    if (config_info == nullptr || memory_info == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_ARGUMENT_POINTER;
    }
    if (config_info->this_size != sizeof(OrbisVideodec2DecoderConfigInfo) ||
        memory_info->this_size != sizeof(OrbisVideodec2DecoderMemoryInfo)) {
        return ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE;
    }
    u64 width = 1920;
    u64 height = 1080;
    // The configured size counts only when both dimensions are positive. Otherwise the level picks
    // between 3840x2160 and the 1920x1080 default.
    if (config_info->max_frame_width > 0 && config_info->max_frame_height > 0) {
        width = static_cast<u64>(config_info->max_frame_width);
        height = static_cast<u64>(config_info->max_frame_height);
    } else if (config_info->max_level >= kLevel51Above) {
        width = 3840;
        height = 2160;
    }
    // NV12 needs a luma plane plus half as much chroma, padded the same way as in
    // VdecDecoder::Deliver. For 1920x1080 that is 1920 * 1088 * 3 / 2 = 3133440 bytes, and with
    // the extra 0x4000 the size reported is 3149824.
    const u64 frame = AlignUp(height, 16) * AlignUp(width, 64) * 3 / 2;
    memory_info->cpu_memory_size = kDecoderMemorySize;
    memory_info->cpu_memory = nullptr;
    memory_info->gpu_memory_size = kDecoderMemorySize;
    memory_info->gpu_memory = nullptr;
    memory_info->cpu_gpu_memory_size = kDecoderMemorySize;
    memory_info->cpu_gpu_memory = nullptr;
    memory_info->max_frame_buffer_size =
        frame == 0 ? kDecoderMemorySize : AlignUp(frame, 256) + kFrameBufferExtra;
    memory_info->frame_buffer_alignment = kFrameBufferAlignment;
    return ORBIS_OK;
}

// The memory record is checked for null and size but otherwise unused: VdecDecoder receives the
// configuration alone.
s32 sceVideodec2CreateDecoder(const OrbisVideodec2DecoderConfigInfo* config_info,
                              const OrbisVideodec2DecoderMemoryInfo* memory_info,
                              OrbisVideodec2Decoder* decoder) {
    if (config_info == nullptr || memory_info == nullptr || decoder == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_ARGUMENT_POINTER;
    }
    if (config_info->this_size != sizeof(OrbisVideodec2DecoderConfigInfo) ||
        memory_info->this_size != sizeof(OrbisVideodec2DecoderMemoryInfo)) {
        return ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE;
    }
    // The VdecDecoder constructor treats whatever is not AVC as HEVC, so other codec types have to
    // be stopped here.
    if (config_info->codec_type != kCodecTypeAvc && config_info->codec_type != kCodecTypeHevc) {
        return ORBIS_VIDEODEC2_ERROR_CODEC_TYPE;
    }
    std::fputs("Runtime: Videodec2 FFmpeg decoder created\n", stdout);
    *decoder = new VdecDecoder(*config_info);
    return ORBIS_OK;
}

// Frees the decoder along with its FFmpeg state; the handle must not be used in a later call.
s32 sceVideodec2DeleteDecoder(OrbisVideodec2Decoder decoder) {
    if (decoder == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_DECODER_INSTANCE;
    }
    delete decoder;
    return ORBIS_OK;
}

// The caller sets this_size in all three records beforehand. A call refused here leaves the frame
// buffer and output records unchanged, whereas VdecDecoder::Decode clears their result fields
// before its own checks.
s32 sceVideodec2Decode(OrbisVideodec2Decoder decoder, const OrbisVideodec2InputData* input,
                       OrbisVideodec2FrameBuffer* frame_buffer,
                       OrbisVideodec2OutputInfo* output) {
    if (decoder == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_DECODER_INSTANCE;
    }
    if (input == nullptr || frame_buffer == nullptr || output == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_ARGUMENT_POINTER;
    }
    if (input->this_size != sizeof(OrbisVideodec2InputData) ||
        frame_buffer->this_size != sizeof(OrbisVideodec2FrameBuffer) || !OutputSizeValid(*output)) {
        return ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE;
    }
    return decoder->Decode(*input, *frame_buffer, *output);
}

// Hands out at most one delayed picture per call, so draining takes repeated calls until one
// succeeds with a picture_count of 0.
s32 sceVideodec2Flush(OrbisVideodec2Decoder decoder, OrbisVideodec2FrameBuffer* frame_buffer,
                      OrbisVideodec2OutputInfo* output) {
    if (decoder == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_DECODER_INSTANCE;
    }
    if (frame_buffer == nullptr || output == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_ARGUMENT_POINTER;
    }
    if (frame_buffer->this_size != sizeof(OrbisVideodec2FrameBuffer) ||
        !OutputSizeValid(*output)) {
        return ORBIS_VIDEODEC2_ERROR_STRUCT_SIZE;
    }
    return decoder->Flush(*frame_buffer, *output);
}

s32 sceVideodec2Reset(OrbisVideodec2Decoder decoder) {
    if (decoder == nullptr) {
        return ORBIS_VIDEODEC2_ERROR_DECODER_INSTANCE;
    }
    return decoder->Reset();
}

// The codec comes from the output record, not from which getter was called, so the three getters
// behave alike. The last pointer is ignored here and in the AVC getter.
s32 sceVideodec2GetPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info,
                               void*) {
    return CopyPictureInfo(output, picture_info);
}

s32 sceVideodec2GetAvcPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info,
                                  void*) {
    return CopyPictureInfo(output, picture_info);
}

s32 sceVideodec2GetHevcPictureInfo(const OrbisVideodec2OutputInfo* output, void* picture_info) {
    return CopyPictureInfo(output, picture_info);
}

namespace {

// The address has lost its function type, so whoever calls through it must use the exact signature
// of the function in that row.
struct EntryPoint {
    const char* key;
    void* address;
};

// A call can be resolved by name only if it has a row here.
const EntryPoint kEntryPoints[] = {
    {"RnDibcGCPKw#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2QueryComputeMemoryInfo)},
    {"eD+X2SmxUt4#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2AllocateComputeQueue)},
    {"UvtA3FAiF4Y#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2ReleaseComputeQueue)},
    {"qqMCwlULR+E#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2QueryDecoderMemoryInfo)},
    {"CNNRoRYd8XI#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2CreateDecoder)},
    {"jwImxXRGSKA#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2DeleteDecoder)},
    {"852F5+q6+iM#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2Decode)},
    {"l1hXwscLuCY#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2Flush)},
    {"wJXikG6QFN8#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2Reset)},
    {"NtXRa3dRzU0#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2GetPictureInfo)},
    {"kjrLbcyhEiw#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2GetAvcPictureInfo)},
    {"7M+1UFqWOAI#libSceVideodec2", reinterpret_cast<void*>(&sceVideodec2GetHevcPictureInfo)},
};

} // namespace

} // namespace Libraries::Videodec2

// Compares whole keys, so an id without its library suffix is not found.
extern "C" void* runtime_videodec2_resolve(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto& entry : Libraries::Videodec2::kEntryPoints) {
        if (std::strcmp(entry.key, name) == 0) {
            return entry.address;
        }
    }
    return nullptr;
}
