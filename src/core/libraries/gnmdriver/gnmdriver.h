/*
 * Declares the calls through which a game submits graphics and compute work, flips, and receives
 * GPU events. Graphics buffers go in through the submit calls, and sceGnmSubmitDone closes the
 * frame; later submissions may then block until ResetSubmissionLock runs. Compute work needs a
 * ring from sceGnmMapComputeQueue first, whose returned id is then used for doorbells and for
 * unmapping.
 */
#pragma once

#include <memory>

#include "common/types.h"
#include "core/libraries/kernel/event_records.h"
#include "core/platform.h"

namespace AmdGpu {
class Liverpool;
}

// The console graphics driver's submission half as the game calls it.
namespace Libraries::GnmDriver {

// With the top bit set, the casts make these negative, which keeps them apart from 0 and from the
// positive queue ids.
constexpr s32 kErrorInvalidArgument = static_cast<s32>(0x80D11000);
constexpr s32 kErrorInvalidPipeId = static_cast<s32>(0x80D17000);
constexpr s32 kErrorInvalidQueueId = static_cast<s32>(0x80D17001);
constexpr s32 kErrorInvalidRingSize = static_cast<s32>(0x80D17002);
constexpr s32 kErrorInvalidRingBase = static_cast<s32>(0x80D17003);
constexpr s32 kErrorInvalidReadPointer = static_cast<s32>(0x80D17004);
constexpr s32 kErrorBadEqueue = static_cast<s32>(0x80020009);

// The one command processor of the process, made by the registration.
extern std::unique_ptr<AmdGpu::Liverpool> liverpool;

// The game's compiled SDK version; chooses the frame's init packet.
void SetSdkVersion(u32 version);

// Bound to the GPU-idle interrupt: lets the held submissions go on.
void ResetSubmissionLock(Platform::InterruptId);

// Sizes are in bytes. Both CCB arrays may be null, the DCB arrays may not.
s32 sceGnmSubmitCommandBuffers(u32 count, const u32** dcb_addrs, u32* dcb_sizes,
                               const u32** ccb_addrs, u32* ccb_sizes);
s32 sceGnmSubmitCommandBuffersForWorkload(u32 workload, u32 count, const u32** dcb_addrs,
                                          u32* dcb_sizes, const u32** ccb_addrs, u32* ccb_sizes);
// The last DCB must end in the 64-dword flip request, which is overwritten in place.
s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32** dcb_addrs, u32* dcb_sizes, u32** ccb_addrs,
                                      u32* ccb_sizes, u32 video_out_handle,
                                      u32 display_buffer_index, u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32 workload, u32 count, u32** dcb_addrs,
                                                 u32* dcb_sizes, u32** ccb_addrs, u32* ccb_sizes,
                                                 u32 video_out_handle, u32 display_buffer_index,
                                                 u32 flip_mode, s64 flip_arg);
s32 sceGnmSubmitDone();
s32 sceGnmAreSubmitsAllowed();

// The offset is in dwords from the ring's start and marks the end of the new work; 0 means the end
// of the ring.
void sceGnmDingDong(u32 vqid, u32 next_offs_dw);
void sceGnmDingDongForWorkload(u32 vqid, u32 next_offs_dw, u64 workload);
s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, u64 ring_base, u32 ring_size_dw,
                          u32* read_ptr_addr);
s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, u64 ring_base, u32 ring_size_dw,
                                      u32* read_ptr_addr, u32 priority);
// Takes the id returned by the mapping call, not the pipe or queue number.
s32 sceGnmUnmapComputeQueue(u32 vqid);

s32 sceGnmAddEqEvent(s64 equeue_handle, u64 event_id, void* udata);
s32 sceGnmDeleteEqEvent(s64 equeue_handle, u64 event_id);
u64 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev);

// num_dwords must be exactly 14; otherwise -1 comes back and nothing is written.
s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 num_dwords, u64 gpu_addr, u32 mask,
                               u32 compare_func, u32 reference);
u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress();
s32 sceGnmLogicalCuMaskToPhysicalCuMask(s64 ignored, s32 logical_mask);

s32 sceGnmCreateWorkloadStream(u64 name, u32* stream_out);
s32 sceGnmBeginWorkload(u32 stream, u64* workload_out);
s32 sceGnmEndWorkload(u64 workload);

} // namespace Libraries::GnmDriver
