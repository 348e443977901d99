/*
 * Lists the calls through which a game opens a display port, registers buffers, queues flips,
 * waits for vblank and reads status. Apart from opening, the port calls take an integer handle,
 * report through an s32 result and pass data back through pointers. Flip and vblank events are
 * attached to a kernel queue here and later decoded with the event getters. The services have to
 * be filled in before RegisterLib, since its driver is built from them.
 */
#pragma once

#include <memory>

#include "common/types.h"
#include "core/libraries/kernel/event_records.h"
#include "core/libraries/videoout/driver.h"

namespace Core::Loader {
// A forward declaration is enough because RegisterLib takes only a pointer; code that calls into
// the resolver has to include its header.
class SymbolsResolver;
}

// The console display library's entry points as the game calls them.
namespace Libraries::VideoOut {

// The one driver of the process, made by RegisterLib.
extern std::unique_ptr<VideoOutDriver> driver;

// What the next RegisterLib hands its driver; start-up fills it first.
Services& GetServices();

s32 sceVideoOutOpen(s32 user_id, s32 bus_type, s32 index, const void* param);
s32 sceVideoOutClose(s32 handle);
// One attribute covers all buffer_num addresses, so buffers that differ in size or format need
// separate calls.
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, const void* const* addresses,
                               s32 buffer_num, const BufferAttribute* attribute);
s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index);
s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index,
                                           const BufferAttribute* attribute);
// Returns nothing, so a caller gets no result code from filling the record.
void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, PixelFormat pixel_format,
                                   u32 tiling_mode, u32 aspect_ratio, u32 width, u32 height,
                                   u32 pitch_in_pixel);
s32 sceVideoOutSubmitFlip(s32 handle, s32 buffer_index, u32 flip_mode, s64 flip_arg);
// The index is unsigned here but signed in sceVideoOutSubmitFlip: a caller's -1 arrives as
// 0xFFFFFFFF.
s32 sceVideoOutSubmitEopFlip(s32 handle, u32 buffer_index, u32 flip_mode, s64 flip_arg,
                             void** unused);
s32 sceVideoOutGetFlipStatus(s32 handle, FlipStatus* status);
s32 sceVideoOutGetVblankStatus(s32 handle, SceVideoOutVblankStatus* status);
s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status);
s32 sceVideoOutIsFlipPending(s32 handle);
s32 sceVideoOutSetFlipRate(s32 handle, s32 rate);
s32 sceVideoOutWaitVblank(s32 handle);
s32 sceVideoOutGetBufferLabelAddress(s32 handle, uintptr_t* label_address);
s32 sceVideoOutAddFlipEvent(Kernel::OrbisKernelEqueue eq, s32 handle, void* udata);
s32 sceVideoOutAddVblankEvent(Kernel::OrbisKernelEqueue eq, s32 handle, void* udata);
s32 sceVideoOutDeleteFlipEvent(Kernel::OrbisKernelEqueue eq, s32 handle);
s32 sceVideoOutDeleteVblankEvent(Kernel::OrbisKernelEqueue eq, s32 handle);
s32 sceVideoOutGetEventId(const Kernel::OrbisKernelEvent* event);
s32 sceVideoOutGetEventData(const Kernel::OrbisKernelEvent* event, s64* data);
s32 sceVideoOutGetEventCount(const Kernel::OrbisKernelEvent* event);
s32 sceVideoOutGetDeviceCapabilityInfo(s32 handle, SceVideoOutDeviceCapabilityInfo* info);
s32 sceVideoOutConfigureOutputMode_(s32 handle, u32 reserved, const Mode* mode, const void* options,
                                    u32 option_count, void* unused);
void sceVideoOutModeSetAny_(Mode* mode, u32 size);
s32 sceVideoOutColorSettingsSetGamma(SceVideoOutColorSettings* settings, f32 gamma);
s32 sceVideoOutAdjustColor(s32 handle, const SceVideoOutColorSettings* settings);
s32 sceVideoOutSetWindowModeMargins(s32 handle, s32 top, s32 bottom);

void RegisterLib(Core::Loader::SymbolsResolver* resolver);

} // namespace Libraries::VideoOut
