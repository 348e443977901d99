#pragma once

#include <atomic>

#include "common/types.h"

// The one-frame capture as draw recording sees it: which guest addresses are
// display buffers, and the capture entry that draws and dispatches are added
// to while a capture runs. No capture is ever started here.
namespace Vulkan::FrameCapture {

// Non-zero while a capture runs (2 while draws are collected).
extern std::atomic<u32> state;

// Per-draw poll of a capture request.
void Poll();
// Whether the address was ever registered as a display buffer.
bool IsDisplayBuffer(u64 address);
// Registers a display buffer (video out's registration hook); registrations
// are never withdrawn.
void AddDisplayBuffer(VAddr address);

// While a capture runs, add a draw, a dispatch or text to its current entry.
void Draw(u64 vertex_hash, u64 pixel_hash, u32 count, u32 instances);
void Dispatch(u64 hash, u32 x, u32 y, u32 z);
void Note(const char* text);
// While a capture runs, add a buffer bound for the next draw or dispatch: the
// stage's shader hash, the binding slot, the guest address (0 when the data
// lives only on the host), the host data (read when the address is 0; may be
// null) and the size in bytes.
void Buffer(u64 stage, u32 slot, u64 address, const void* data, u64 size);

} // namespace Vulkan::FrameCapture
