#pragma once

#include <atomic>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

// Shared between the command processor's source files; not for other users.
namespace AmdGpu {

class Rasterizer;

// Steady-clock nanoseconds of the last graphics submission.
inline std::atomic<s64> g_last_gfx_submit_ns{0};

// QUARN_GFX_WAIT_SUBMIT_DONE_MS, read once (0 when unset or not positive).
long GfxWaitSubmitDoneMs();

// Bit of the host's mask of optimisations it switched off.
bool HostMaskBit(u32 bit);

// The end-of-pipe write and interrupt, performed now.
void SignalEop(const PM4CmdEventWriteEop& packet);

// Handlers queued in order with the draw pipe; the payload is the packet's copy.
void RunEventWriteEop(Rasterizer& rasterizer, const void* payload);
void RunEventWriteEos(Rasterizer& rasterizer, const void* payload);
void RunWriteData(Rasterizer& rasterizer, const void* payload);
void RunDmaData(Rasterizer& rasterizer, const void* payload);
void SignalFlip(Rasterizer& rasterizer, const void* payload);

// Guest bytes of a WRITE_DATA payload; a count below 2 carries none.
inline u32 WriteDataBytes(const PM4CmdWriteData& packet) {
    return packet.PayloadDwords() * 4;
}

} // namespace AmdGpu
