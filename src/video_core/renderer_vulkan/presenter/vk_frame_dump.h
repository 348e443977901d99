#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class TextureCache;
struct ImageInfo;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;
struct Frame;

namespace FrameDump {

// The most guest images one list selects, and the most layers dumped of one.
inline constexpr std::size_t kMaxListedImages = 256;
inline constexpr u32 kMaxDumpedLayers = 8;

// QUARN_DUMP_DIR when set and not empty, else "out/dump".
std::string DumpFolder();
// QUARN_DUMP_DIR when set (even empty), else "out/dump".
std::string ListFolder();

// "%s/%s_%03d_%ux%u.raw" in a 512-byte buffer.
std::string RawPath(std::string_view folder, std::string_view name, int index, u32 width,
                    u32 height);

// Bytes of one layer of mip 0 packed as an image-to-buffer copy packs it.
u64 RawSize(u32 width, u32 height, u32 bytes_per_block, u32 block_width, u32 block_height);

// How the texels of a listed guest image are copied out.
struct TexelLayout {
    u32 bytes_per_block;
    u32 block_width;
    u32 block_height;
    vk::ImageAspectFlags aspect;
};

// From the image's format, corrected by its own bits per element for formats
// that are neither block-compressed nor depth; none when it is skipped.
std::optional<TexelLayout> GuestTexelLayout(vk::Format format, u32 num_bits, bool is_block,
                                            u32 num_samples);

// Selects the registered images of a width range, a height range and an
// address window [begin, end), as (guest address, guest size) pairs.
using ImageQuery = std::function<std::vector<std::pair<u64, u32>>(
    u32 min_width, u32 max_width, u32 min_height, u32 max_height, u64 begin, u64 end)>;

// Reads the list file's lines ("size W H", "max W H", "range LO HI", "ADDR SIZE")
// into at most kMaxListedImages pairs.
std::vector<std::pair<u64, u32>> ReadGuestImageList(std::FILE* list, const ImageQuery& query);

// The name of a listed image's dump: "guest_{address:x}_{format}".
std::string GuestImageName(u64 address, vk::Format format);

// The names of the layers dumped of an image with that many layers: the
// name for layer 0, then "<name>_L<layer>", at most kMaxDumpedLayers in all.
std::vector<std::string> DumpedLayerNames(std::string_view name, u32 layers);

// The description written beside a listed image's raw file.
std::string DescribeGuestImage(const VideoCore::ImageInfo& info, u32 image_flags);

// Records the copy of one layer of mip 0 of the image (in the given layout)
// and writes "<folder>/<name>_<index>_<w>x<h>.raw" once the scheduler's
// current submission has completed. Failures lose the file silently.
void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
             vk::Image image, vk::ImageLayout layout, u32 width, u32 height, std::string_view name,
             int index, u32 bytes_per_block, vk::ImageAspectFlags aspect, u32 block_width,
             u32 block_height, u32 layer);

// Dumps every guest image the list file selects into the scheduler's command
// buffer, then removes the list file.
void DumpGuestImages(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                     VideoCore::TextureCache& texture_cache, int index);

// Dumps the displayed guest image, already in TRANSFER_SRC_OPTIMAL, as "display".
void DumpDisplay(const Instance& instance, Scheduler& scheduler, vk::Image image, u32 width,
                 u32 height, int index);

// Dumps the finished frame (in GENERAL after post-processing) as "output".
void DumpOutput(const Instance& instance, Scheduler& scheduler, const Frame& frame, int index);

} // namespace FrameDump

// The one writer of raw dump files.
using FrameDump::DumpRaw;

} // namespace Vulkan
