/*
 * Accepts the pipeline cache's records without storing them: the registering and serialising
 * functions do nothing, and deserialising reports false and leaves its output untouched.
 */
#include "video_core/renderer_vulkan/vk_pipeline_records.h"

namespace Vulkan {

std::atomic<u32> g_stale_stage_pipelines{0};

void RegisterPipelineData(const GraphicsPipelineKey&, u64,
                          const GraphicsPipeline::SerializationSupport&) {}

void RegisterPipelineData(ComputePipelineKey, const ComputePipeline::SerializationSupport&) {}

void SerializeSupport(Serialization::Writer&, const GraphicsPipeline::SerializationSupport&) {}

bool DeserializeSupport(Serialization::Reader&, GraphicsPipeline::SerializationSupport&) {
    return false;
}

u64 StagePrint(u64) {
    return 0;
}

void NoteStagePrint(u64, u64, bool) {}

std::array<u64, 6> ReadStagePrints(Serialization::Archive&) {
    return {};
}

// Every print is accepted, in keeping with StagePrint, which returns 0 for any stage.
bool StageMatchesPrint(u64, u64) {
    return true;
}

} // namespace Vulkan
