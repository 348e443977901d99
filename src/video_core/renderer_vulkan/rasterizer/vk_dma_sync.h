#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "common/types.h"

// How guest memory that shaders read through raw addresses is made current
// before their draws and dispatches, and the run-time switch text that
// chooses it (QUARN_DMA_SYNC, the trigger file QUARN_DMA_TRIGGER).
namespace Vulkan::DmaSync {

enum class Mode : int {
    Full = 0,     // upload every CPU-modified page of every DMA range
    Off = 1,      // nothing for shaders with a description
    Pointers = 2, // bind windows around addresses guessed from the user data
};

Mode CurrentMode();
// Bytes bound around each guessed address in pointers mode.
u64 WindowBytes();

// Applies one switch text: the DMA-sync mode and window, or one of the
// rendering overrides it also carries (depth bias, 16-bit depth clears,
// shadow clear depth, compare samplers). Prints one line and returns it.
std::string ApplySwitchText(std::string_view text);

// Addresses guessed from a list of dwords, each once, in the order found: a
// dword from the second on whose low 16 bits lie in 0x10..0x2F is the high
// half of an address whose low half is the dword before it, page aligned.
using AddressList = boost::container::small_vector<u64, 16>;
void GuessAddresses(std::span<const u32> words, AddressList& out);

// The statistics line of the DMA sync.
std::string FormatReport(u64 calls, u64 bytes, u64 ns, u64 windows);

// The first line of the trigger file (at most 63 characters with its line
// end) once the file has been removed; empty for a file that could not be
// read. Nothing when there is no file at the path, or when what is there is
// no regular file (a FIFO, a device, a folder), which is said once and left.
std::optional<std::string> TakeTriggerLine(const std::string& path);

} // namespace Vulkan::DmaSync
