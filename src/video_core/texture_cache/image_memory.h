#pragma once

// Process-wide services under the device memory of images and buffers: the
// allocation records that device-fault reports print, the image reaper that
// destroys released images on a thread of its own, and the spare-block keeper
// that keeps a free 64 MiB range ready in every memory type images use. Each
// is created at first use and lives until the process ends.

#include <chrono>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace vk {
class Image;
}

namespace VideoCore {

// One device-memory allocation of an image or a buffer.
struct GpuAllocationRecord {
    u64 memory;
    u64 offset;
    u64 size;
    u64 handle;
    // The owner's name, then optionally its guest range; zero-terminated.
    char name[160];
    bool live;
};

// Whether allocations are recorded: QUARN_GPU_CHECKPOINTS set to a value not
// beginning with '0'. Read once.
bool GpuAllocationRecords();

// Records an allocation of the image or buffer handle; the name is cut to 159
// characters. Nothing happens while records are off.
void RecordGpuAllocation(u64 handle, const VmaAllocationInfo& info, const char* name);

// Appends " guest <address>+<size>" to the name of the handle's newest live
// record, within the name's room.
void NoteGpuAllocation(u64 handle, u64 guest_address, u32 guest_size);

// Marks the handle's newest live record freed; freed records stay listed.
void RecordGpuFree(u64 handle);

// Prints to standard error the newest 16 records made in the device memory,
// marking the one holding the offset with " <== fault".
void DescribeGpuMemory(u64 memory, u64 offset);

// Releases an image and its memory: at once, or on the reaper thread when
// QUARN_IMAGE_REAPER begins with '1' (read once).
void DestroyImage(VmaAllocator allocator, vk::Image image, VmaAllocation allocation);

// Returns once every image handed to the reaper is destroyed and the reaper is
// idle; at once when the reaper is off.
void FlushImageReaper();

// Keeps, for every memory type an image was allocated from, a spare 64 MiB
// allocation, renewed whenever the type has no free range of 64 MiB left, so
// that image creation rarely has to create a memory block itself. The keeper
// works once notes have stopped coming for 150 ms.
class SpareBlockKeeper {
public:
    // After a successful image creation from the memory type. The first call
    // in the process decides whether the keeper exists (see Wanted, with
    // QUARN_SPARE_IMAGE_BLOCK and the low video memory mode).
    static void Note(VmaAllocator allocator, u32 memory_type);

    // The keeper exists when value (QUARN_SPARE_IMAGE_BLOCK, null when unset)
    // is unset and the low video memory mode is off, or is set and does not
    // begin with '0'.
    static bool Wanted(const char* value, bool low_video_memory);

    // Frees the spares and forgets the allocator, which is about to go; the
    // next note binds the keeper to the allocator it comes with.
    static void Release();

    // Cycles the keeper has finished (settled notes, topped up spares).
    static u64 Cycles();

    // Waits until at least count cycles are finished; false on timeout or
    // when there is no keeper.
    static bool WaitForCycles(u64 count, std::chrono::milliseconds timeout);
};

// Called before an allocator is destroyed: drains the image reaper and frees
// the spare blocks, so that nothing of the allocator outlives it.
void ReleaseImageMemory();

} // namespace VideoCore
