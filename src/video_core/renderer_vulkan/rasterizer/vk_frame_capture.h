#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "common/types.h"

namespace VideoCore {
struct ImageInfo;
}

// The one-frame capture: a text report of one frame's passes and dispatches
// with their targets, draws, shaders, images and buffers, armed by a request
// or a trigger file at a flip and written at the next frame boundary; and the
// registry of guest display-buffer addresses, which the capture and the
// renderer ask. All recording runs on the thread that records the renderer's
// work; arming runs on the thread that performs flips.
namespace Vulkan::FrameCapture {

// 0 idle, 1 armed (waiting for the start boundary), 2 capturing. Callers
// call the recording operations only while it is not 0.
extern std::atomic<u32> state;
// A capture was requested and not yet armed.
extern std::atomic<bool> requested;
// Flips seen.
extern std::atomic<u64> flips;
// Guest address of the display buffer of the most recent flip (0 for none).
extern std::atomic<u64> last_presented;

// A running capture that has met no end by this many entries (passes and
// runs of dispatches) is written as it stands, so that a game that never
// draws into a display buffer cannot make it grow without bound.
inline constexpr std::size_t kMaxEntries = 4096;

// Asks for a capture of the next frame (the overlay's capture key).
void Request();
// The last status text: empty before the first request.
std::string LastResult();
// A flip of the buffer at the address (0 for blank): arms a requested or
// triggered capture.
void OnFlip(VAddr presented);

// Rendering begins with these colour attachments (null for an unbound slot)
// and depth attachment (null for none): moves the capture between its states
// and opens or continues a pass entry.
void BeginPass(const VideoCore::ImageInfo* const* colors, u32 count,
               const VideoCore::ImageInfo* depth);
// One draw of the open pass: its shaders' hashes (0 for a missing stage), its
// element count and instance count.
void Draw(u64 vertex_hash, u64 pixel_hash, u32 count, u32 instances);
// One compute dispatch with its group counts.
void Dispatch(u64 hash, u32 x, u32 y, u32 z);
// A buffer bound for the next draw or dispatch: the stage's shader hash, the
// binding slot, the guest address (0 when the data lives only on the host),
// the host data (read when the address is 0; may be null) and the size in bytes.
void Buffer(u64 stage, u32 slot, u64 address, const void* data, u64 size);
// An image bound for the next draw or dispatch; written when the shader writes it.
void Sampled(const VideoCore::ImageInfo& info, bool written);
// Appends text to the note of the last entry.
void Note(const char* text);
// Per-draw poll; nothing to do.
void Poll();

// Registers a display buffer (video out's registration hook); registrations
// are never withdrawn.
void AddDisplayBuffer(VAddr address);
// Whether the address was ever registered as a display buffer.
bool IsDisplayBuffer(u64 address);

} // namespace Vulkan::FrameCapture
