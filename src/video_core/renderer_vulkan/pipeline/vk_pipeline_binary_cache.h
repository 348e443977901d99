#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Nanoseconds the driver spent creating graphics pipelines.
extern std::atomic<u64> g_quarn_pipeline_driver_ns;

// Sets up the pipeline-binary store for `device` and fills the driver's global
// key; returns whether stored binaries are used. Clears the key otherwise.
bool InitializePipelineBinaryCache(vk::Device device, bool enabled,
                                   vk::PipelineBinaryKeyKHR& global_key);

// Creates a graphics pipeline. With a global key and the pipeline cache on, the
// pipeline is restored from its stored binaries under `folder` when they match,
// and is otherwise compiled with capture and its binaries stored. The graphics
// key is not used.
std::pair<vk::Result, vk::UniquePipeline> CreateCachedGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const GraphicsPipelineKey& key, const vk::PipelineBinaryKeyKHR& global_key,
    const std::filesystem::path& folder);

// Prints the binary cache's figures on standard output.
void ReportPipelineBinaryCache();
// Prints the time the binary cache's steps took, summed over all threads.
void ReportPipelineBinaryProfile();

namespace PipelineBinaryCache {

inline constexpr std::size_t MaxKeySize = 32;
inline constexpr std::size_t MaxBinaries = 32;
inline constexpr std::size_t MaxFileSize = 64ull * 1024 * 1024;

struct Binary {
    std::vector<u8> key;
    std::vector<u8> data;
};

bool ValidKey(const std::vector<u8>& key);

// The file's bytes; empty when the keys or binaries are out of range.
std::vector<u8> Encode(const std::vector<u8>& global_key, const std::vector<u8>& pipeline_key,
                       u64 value, const std::vector<Binary>& binaries);

std::optional<std::vector<Binary>> Decode(std::span<const u8> bytes,
                                          const std::vector<u8>& global_key,
                                          const std::vector<u8>& pipeline_key, u64 value);

// Writes through a temporary file of its own and renames it into place.
bool Save(const std::filesystem::path& path, std::span<const u8> bytes);

std::optional<std::vector<Binary>> Load(const std::filesystem::path& path,
                                        const std::vector<u8>& global_key,
                                        const std::vector<u8>& pipeline_key, u64 value);

// The folder of a game's binaries under the cache folder, or nothing when the
// serial would not name a single folder inside it.
std::optional<std::filesystem::path> FolderFor(const std::filesystem::path& cache,
                                               std::string_view serial);

// The driver calls the cache makes: the extension's five entry points and the
// graphics pipeline creation they wrap.
struct Driver {
    vk::Result (*create_binaries)(vk::Device, const vk::PipelineBinaryCreateInfoKHR*,
                                  vk::PipelineBinaryHandlesInfoKHR*) = nullptr;
    void (*destroy_binary)(vk::Device, vk::PipelineBinaryKHR) = nullptr;
    vk::Result (*get_pipeline_key)(vk::Device, const vk::PipelineCreateInfoKHR*,
                                   vk::PipelineBinaryKeyKHR*) = nullptr;
    vk::Result (*get_binary_data)(vk::Device, const vk::PipelineBinaryDataInfoKHR*,
                                  vk::PipelineBinaryKeyKHR*, std::size_t*, void*) = nullptr;
    vk::Result (*release_captured)(vk::Device,
                                   const vk::ReleaseCapturedPipelineDataInfoKHR*) = nullptr;
    vk::Result (*create_pipeline)(vk::Device, vk::PipelineCache,
                                  const vk::GraphicsPipelineCreateInfo&, vk::Pipeline*) = nullptr;
    void (*destroy_pipeline)(vk::Device, vk::Pipeline) = nullptr;
};

// Replaces the driver calls (nullptr restores the device's own); for tests.
void SetDriver(const Driver* driver);

struct Counters {
    u64 hits, misses, rejected, saved, errors;
};
Counters GetCounters();

} // namespace PipelineBinaryCache

} // namespace Vulkan
