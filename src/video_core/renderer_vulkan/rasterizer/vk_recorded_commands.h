#pragma once

// The commands the draw and dispatch recording leaves with the draw
// scheduler: plain values and Vulkan handles, copied into a record chunk and
// run on the command buffer when the chunk is replayed (or at once when the
// scheduler records directly). They own nothing; the caches that own the
// pipelines and buffers defer their destruction past the last use.

#include <type_traits>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// One barrier over all memory and all commands, before and after a dispatch
// when QUARN_FULL_BARRIERS is on.
void RecordFullBarrier(vk::CommandBuffer cmdbuf);

// A draw; with a second pipeline the same draw is repeated on it. keep_bound
// leaves the pipeline the previous draw bound in place (it is this one).
struct DrawCommand {
    u8 indexed = 0;
    u8 keep_bound = 0;
    u32 count = 0;
    u32 instances = 1;
    // Added to every index of an indexed draw.
    u32 first_vertex = 0;
    u32 first_instance = 0;
    vk::Pipeline pipeline{};
    vk::Pipeline second_pipeline{};

    void operator()(vk::CommandBuffer cmdbuf) const;
};

// An indirect draw, the count read from count_buffer when there is one, else
// max_count draws; nothing without a pipeline.
struct IndirectDrawCommand {
    vk::Pipeline pipeline{};
    vk::Pipeline second_pipeline{};
    u8 indexed = 0;
    vk::Buffer count_buffer{};
    vk::Buffer argument_buffer{};
    u64 argument_offset = 0;
    u64 count_offset = 0;
    u32 max_count = 0;
    u32 stride = 0;

    void operator()(vk::CommandBuffer cmdbuf) const;
};

// A dispatch; keep_bound leaves the compute pipeline bound by the previous
// dispatch in place.
struct DispatchCommand {
    u8 full_barriers = 0;
    u8 keep_bound = 0;
    vk::Pipeline pipeline{};
    u32 x = 0;
    u32 y = 0;
    u32 z = 0;

    void operator()(vk::CommandBuffer cmdbuf) const;
};

// An indirect dispatch; it always binds its pipeline.
struct IndirectDispatchCommand {
    u8 full_barriers = 0;
    vk::Pipeline pipeline{};
    vk::Buffer argument_buffer{};
    u64 argument_offset = 0;

    void operator()(vk::CommandBuffer cmdbuf) const;
};

static_assert(std::is_trivially_destructible_v<DrawCommand> &&
              std::is_trivially_destructible_v<IndirectDrawCommand> &&
              std::is_trivially_destructible_v<DispatchCommand> &&
              std::is_trivially_destructible_v<IndirectDispatchCommand>);

} // namespace Vulkan
