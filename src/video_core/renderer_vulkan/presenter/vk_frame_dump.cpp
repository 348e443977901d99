/*
 * Copies images from the GPU into raw files: guest images picked by a list file, the displayed
 * guest image and the finished frame. All three paths end in DumpRaw, which records a copy into a
 * host-visible buffer and leaves the file write to an operation deferred to the scheduler's
 * current tick. Raw files therefore appear some time after the call, while the text descriptions
 * of guest images are written at once. The list file is also the trigger: its lines become address
 * and size pairs, these are looked up in the texture cache, and the file is then removed.
 */
#include "video_core/renderer_vulkan/presenter/vk_frame_dump.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/log.h"

#include "video_core/renderer_vulkan/presenter/vk_frame.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan::FrameDump {

namespace {

constexpr const char* kDefaultFolder = "out/dump";
constexpr const char* kListFileName = "guest-images.trigger";
// A longer line is not rejected: fgets returns it in pieces, and each piece is parsed as a line of
// its own.
constexpr std::size_t kMaxLineLength = 255;

// An empty folder gives the bare file name, relative to the working directory; joining it with the
// slash would point at the root instead.
std::string InFolder(const std::string& folder, std::string_view file) {
    if (folder.empty()) {
        return std::string{file};
    }
    return fmt::format("{}/{}", folder, file);
}

// Appends query results until the list is full.
void Append(std::vector<std::pair<u64, u32>>& list, std::vector<std::pair<u64, u32>> found) {
    for (const auto& entry : found) {
        // The limit is tested for each entry, so a large result is cut rather than refused: with
        // 250 pairs listed, a query that finds 20 adds its first 6.
        if (list.size() >= kMaxListedImages) {
            return;
        }
        list.push_back(entry);
    }
}

// Tries the keyword forms first and a bare hexadecimal pair last; a line that fits none adds
// nothing. Sizes are decimal and addresses hexadecimal, so "size 1280 720" queries widths 1280 to
// 1280 and heights 720 to 720 over the whole address space.
void AddLine(const char* line, const ImageQuery& query, std::vector<std::pair<u64, u32>>& list) {
    unsigned int first = 0;
    unsigned int second = 0;
    unsigned long long low = 0;
    unsigned long long high = 0;
    if (std::sscanf(line, "size %u %u", &first, &second) == 2) {
        Append(list, query(first, first, second, second, 0, ~0ULL));
    } else if (std::sscanf(line, "max %u %u", &first, &second) == 2) {
        // The lower bound of 16 keeps tiny images out of a "max" selection.
        Append(list, query(16, first, 16, second, 0, ~0ULL));
    } else if (std::sscanf(line, "range %llx %llx", &low, &high) == 2) {
        Append(list, query(1, ~0U, 1, ~0U, low, high));
    } else if (std::sscanf(line, "%llx %llx", &low, &high) == 2) {
        // This form bypasses the query, so nothing has checked yet that an image exists there;
        // DumpGuestImages does so at lookup.
        Append(list, {{static_cast<u64>(low), static_cast<u32>(high)}});
    }
}

} // namespace

std::string DumpFolder() {
    const char* value = std::getenv("QUARN_DUMP_DIR");
    return value != nullptr && value[0] != '\0' ? std::string{value} : std::string{kDefaultFolder};
}

// Differs from DumpFolder only when the variable is set but empty: the list and the text
// descriptions then use the working directory, while raw files go to the default folder.
std::string ListFolder() {
    const char* value = std::getenv("QUARN_DUMP_DIR");
    return value != nullptr ? std::string{value} : std::string{kDefaultFolder};
}

std::string RawPath(std::string_view folder, std::string_view name, int index, u32 width,
                    u32 height) {
    char path[512];
    // The precision arguments are needed because a string_view need not end in a null. Index 7 of
    // a 1280x720 "display" gives "out/dump/display_007_1280x720.raw"; a path over 511 characters
    // is cut.
    std::snprintf(path, sizeof(path), "%.*s/%.*s_%03d_%ux%u.raw", static_cast<int>(folder.size()),
                  folder.data(), static_cast<int>(name.size()), name.data(), index, width, height);
    return path;
}

// Partial blocks count as whole ones. A 130x70 image with 8-byte 4x4 blocks has 33 columns and 18
// rows, so 4752 bytes. Widening before the addition prevents 32-bit wraparound, and a zero width
// or height gives 0, on which DumpRaw returns early.
u64 RawSize(u32 width, u32 height, u32 bytes_per_block, u32 block_width, u32 block_height) {
    const u64 columns = (static_cast<u64>(width) + block_width - 1) / block_width;
    const u64 rows = (static_cast<u64>(height) + block_height - 1) / block_height;
    return static_cast<u64>(bytes_per_block) * columns * rows;
}

std::optional<TexelLayout> GuestTexelLayout(vk::Format format, u32 num_bits, bool is_block,
                                            u32 num_samples) {
    // Vulkan's image-to-buffer copy accepts only single-sampled images.
    if (num_samples > 1) {
        return std::nullopt;
    }
    using F = vk::Format;
    const vk::ImageAspectFlags color = vk::ImageAspectFlagBits::eColor;
    const vk::ImageAspectFlags depth = vk::ImageAspectFlagBits::eDepth;
    switch (format) {
    case F::eD16Unorm:
        return TexelLayout{2, 1, 1, depth};
    // One copy region can read depth or stencil but not both, so the combined format yields its
    // depth here and DumpGuestImages copies the stencil separately.
    case F::eD32Sfloat:
    case F::eD32SfloatS8Uint:
        return TexelLayout{4, 1, 1, depth};
    case F::eBc1RgbaUnormBlock:
    case F::eBc1RgbaSrgbBlock:
        return TexelLayout{8, 4, 4, color};
    case F::eBc2UnormBlock:
    case F::eBc2SrgbBlock:
    case F::eBc3UnormBlock:
    case F::eBc3SrgbBlock:
    case F::eBc5UnormBlock:
    case F::eBc5SnormBlock:
    case F::eBc7UnormBlock:
    case F::eBc7SrgbBlock:
        return TexelLayout{16, 4, 4, color};
    default:
        break;
    }
    // Four bytes is the assumption for every format not named here; the comparison with num_bits
    // below confirms or overrides it.
    u32 bytes = 4;
    if (format == F::eR8Unorm) {
        bytes = 1;
    } else if (format == F::eR8G8Unorm) {
        bytes = 2;
    } else if (format == F::eR16G16B16A16Sfloat) {
        bytes = 8;
    }
    if (num_bits == bytes * 8) {
        return TexelLayout{bytes, 1, 1, color};
    }
    // Fewer than 8 bits would divide down to zero bytes per block.
    if (num_bits < 8) {
        return std::nullopt;
    }
    // The image's own bit count wins over the format: 64 bits with a format assumed to be 4 bytes
    // gives 8 bytes per block, spanning 4x4 texels if is_block is set and one texel otherwise.
    const u32 block = is_block ? 4 : 1;
    return TexelLayout{num_bits / 8, block, block, color};
}

// Stops at the end of the file or once the selection is full. Duplicates are kept, so an image
// matched by two lines is dumped twice under the same name.
std::vector<std::pair<u64, u32>> ReadGuestImageList(std::FILE* list, const ImageQuery& query) {
    std::vector<std::pair<u64, u32>> selected;
    char line[kMaxLineLength + 1];
    while (selected.size() < kMaxListedImages && std::fgets(line, sizeof(line), list) != nullptr) {
        AddLine(line, query, selected);
    }
    return selected;
}

std::string GuestImageName(u64 address, vk::Format format) {
    return fmt::format("guest_{:x}_{}", address, vk::to_string(format));
}

std::vector<std::string> DumpedLayerNames(std::string_view name, u32 layers) {
    std::vector<std::string> names{std::string{name}};
    // Starts at 1 because layer 0 keeps the plain name. Twelve layers give eight names, the last
    // ending in "_L7"; zero layers still give one.
    for (u32 layer = 1; layer < std::min(layers, kMaxDumpedLayers); ++layer) {
        names.push_back(fmt::format("{}_L{}", name, layer));
    }
    return names;
}

std::string DescribeGuestImage(const VideoCore::ImageInfo& info, u32 image_flags) {
    std::string text = fmt::format(
        "address={:x} guest_size={:x} flags={:x} pitch={} tile_mode={} array_mode={} "
        "bank_swizzle={} width={} height={} bits={}\n",
        info.guest_address, info.guest_size, image_flags, info.pitch,
        static_cast<u32>(info.tile_mode), static_cast<u32>(info.array_mode),
        static_cast<u32>(info.bank_swizzle), info.width, info.height, info.num_bits);
    for (u32 mip = 0; mip < std::min(info.mips, VideoCore::kMaxMips); ++mip) {
        const VideoCore::MipInfo& layout = info.mips_layout[mip];
        text += fmt::format("mip={} offset={:x} size={:x} pitch={} height={}\n", mip,
                            layout.offset, layout.size, layout.pitch, layout.height);
    }
    return text;
}

void DumpRaw(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf,
             vk::Image image, vk::ImageLayout layout, u32 width, u32 height, std::string_view name,
             int index, u32 bytes_per_block, vk::ImageAspectFlags aspect, u32 block_width,
             u32 block_height, u32 layer) {
    const u64 size = RawSize(width, height, bytes_per_block, block_width, block_height);
    // Vulkan does not allow a buffer of size zero.
    if (size == 0) {
        return;
    }
    const VkBufferCreateInfo buffer_ci{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .size = size,
        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
    };
    VmaAllocationCreateInfo alloc_ci{};
    // The buffer stays mapped for its whole life, so the deferred operation can read it without a
    // map call; random host access asks for memory suited to reading.
    alloc_ci.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    alloc_ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo allocation_info{};
    const VmaAllocator allocator = instance.GetAllocator();
    if (vmaCreateBuffer(allocator, &buffer_ci, &alloc_ci, &buffer, &allocation,
                        &allocation_info) != VK_SUCCESS) {
        return;
    }
    // Zero row length and image height mean tightly packed rows, which is the packing RawSize
    // assumes.
    const vk::BufferImageCopy region{
        .bufferOffset = 0,
        .bufferRowLength = 0,
        .bufferImageHeight = 0,
        .imageSubresource = {aspect, 0, layer, 1},
        .imageOffset = {0, 0, 0},
        .imageExtent = {width, height, 1},
    };
    // No barrier is recorded here: the caller must already have brought the image into the given
    // layout, and cmdbuf must belong to the scheduler's current tick, since the write below waits
    // on that tick.
    cmdbuf.copyImageToBuffer(image, layout, buffer, region);

    // Built now because name is only a view and may be gone when the deferred operation runs.
    std::string path = RawPath(DumpFolder(), name, index, width, height);
    void* mapped = allocation_info.pMappedData;
    // From here the deferred operation owns the buffer and allocation. They must outlive the GPU's
    // copy, and it frees them whether or not the file could be written.
    scheduler.DeferPriorityOperationAt(
        scheduler.CurrentTick(), [allocator, buffer, allocation, mapped, size, path] {
            // Needed before the CPU reads, in case the memory is not host-coherent.
            vmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
            if (const std::string problem = Common::FS::WriteWholeFile(
                    path, {static_cast<const u8*>(mapped), static_cast<std::size_t>(size)});
                !problem.empty()) {
                LOG_ERROR("Render.Vulkan", "Frame dump: {} not written: {}", path, problem);
            }
            vmaDestroyBuffer(allocator, buffer, allocation);
        });
}

void DumpGuestImages(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                     VideoCore::TextureCache& texture_cache, int index) {
    const std::string list_folder = ListFolder();
    const std::string list_path = InFolder(list_folder, kListFileName);
    std::FILE* list = std::fopen(list_path.c_str(), "r");
    if (list == nullptr) {
        return;
    }
    const std::vector<std::pair<u64, u32>> selected = ReadGuestImageList(
        list, [&](u32 min_width, u32 max_width, u32 min_height, u32 max_height, u64 begin,
                  u64 end) {
            return texture_cache.DebugImagesWhere(min_width, max_width, min_height, max_height,
                                                  begin, end);
        });
    for (const auto& [address, guest_size] : selected) {
        const Common::SlotId id{texture_cache.FindImageFromRange(address, guest_size, false)};
        // A listed pair may match no image, so the id is checked before GetImage uses it.
        if (!id || !texture_cache.HasImage(id)) {
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(id);
        texture_cache.TouchImage(image);
        const VideoCore::ImageInfo& info = image.info;
        const std::optional<TexelLayout> texels = GuestTexelLayout(
            info.pixel_format, info.num_bits, info.props.is_block != 0, info.num_samples);
        if (!texels) {
            continue;
        }
        // The transition must be in the command buffer before DumpRaw records its copies, which
        // name TRANSFER_SRC_OPTIMAL as the current layout.
        runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eAllTransfer,
                        vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        const vk::Image handle = image.backing->image.image;
        const std::string name = GuestImageName(address, info.pixel_format);
        const std::vector<std::string> layer_names = DumpedLayerNames(name, info.layers);
        for (u32 layer = 0; layer < layer_names.size(); ++layer) {
            DumpRaw(instance, scheduler, cmdbuf, handle, vk::ImageLayout::eTransferSrcOptimal,
                    info.width, info.height, layer_names[layer], index, texels->bytes_per_block,
                    texels->aspect, texels->block_width, texels->block_height, layer);
        }
        const std::string text_path =
            InFolder(list_folder, fmt::format("{}_{:03}.txt", name, index));
        if (std::FILE* text = std::fopen(text_path.c_str(), "w")) {
            const std::string description = DescribeGuestImage(info, image.flags);
            std::fwrite(description.data(), 1, description.size(), text);
            std::fclose(text);
        }
        // The stencil is one byte per texel, and only layer 0 of it is dumped.
        if (info.pixel_format == vk::Format::eD32SfloatS8Uint) {
            DumpRaw(instance, scheduler, cmdbuf, handle, vk::ImageLayout::eTransferSrcOptimal,
                    info.width, info.height, name + "_stencil", index, 1,
                    vk::ImageAspectFlagBits::eStencil, 1, 1, 0);
        }
    }
    // Removing the list makes the request one-shot: the next call finds no file and returns at
    // once. It is closed first because some systems refuse to delete an open file.
    std::fclose(list);
    std::remove(list_path.c_str());
}

void DumpDisplay(const Instance& instance, Scheduler& scheduler, vk::Image image, u32 width,
                 u32 height, int index) {
    // The buffer is sized for 4 bytes per texel, so the image must have a 32-bit colour format.
    DumpRaw(instance, scheduler, scheduler.CommandBuffer(), image,
            vk::ImageLayout::eTransferSrcOptimal, width, height, "display", index, 4,
            vk::ImageAspectFlagBits::eColor, 1, 1, 0);
}

void DumpOutput(const Instance& instance, Scheduler& scheduler, const Frame& frame, int index) {
    // The copy reads the frame in TRANSFER_SRC_OPTIMAL (a copy from GENERAL
    // is a slow path the layer warns of) and gives it back in GENERAL.
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
        .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        .oldLayout = vk::ImageLayout::eGeneral,
        .newLayout = vk::ImageLayout::eTransferSrcOptimal,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = frame.image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    DumpRaw(instance, scheduler, cmdbuf, frame.image, vk::ImageLayout::eTransferSrcOptimal,
            frame.width, frame.height, "output", index, 4, vk::ImageAspectFlagBits::eColor, 1, 1,
            0);
    // The same structure is reused for the way back, as the first barrier was consumed when
    // recorded. The source access is empty because the copy only read the image, leaving no writes
    // to make available.
    barrier.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer;
    barrier.srcAccessMask = {};
    barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    barrier.dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
    barrier.oldLayout = vk::ImageLayout::eTransferSrcOptimal;
    barrier.newLayout = vk::ImageLayout::eGeneral;
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

} // namespace Vulkan::FrameDump
