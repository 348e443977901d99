/*
 * Works out the graphics pipeline key for a draw and whether its pipeline gets motion output.
 * RefreshGraphicsKey fills one shared PipelineSelection in a fixed order: registers, shader
 * stages, the motion choice, then colour outputs, which depend on that choice. A false return
 * means the draw has no usable key. RefreshVertexFormats rewrites just the vertex formats and
 * relies on stage infos and a fetch shader that are already in the selection.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/switches.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_key_fill.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

// The environment is read on the first call and kept, so changing the variable later has no
// effect.
bool MotionSelectLogOn() {
    static const bool on = Shader::OnWhenOne(std::getenv("QUARN_MOTION_SELECT_LOG"));
    return on;
}

bool ObjectMotionAllOn() {
    static const bool on = Shader::OnWhenOne(std::getenv("QUARN_OBJECT_MOTION_ALL"));
    return on;
}

void LogMotionSelect(const Shader::Info& vs, bool motion) {
    std::string text;
    for (u32 i = 0; i < vs.buffers.count; ++i) {
        const Shader::BufferResource& buffer = vs.buffers[i];
        if (buffer.binding_kind != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = buffer.GetSharp(vs);
        const u64 stride = sharp.Stride();
        // A stride of 0 counts records as bytes: 256 records give 256, while stride 16 with 100
        // records gives 1600.
        const u64 size = (stride == 0 ? 1 : stride) * sharp.NumRecords();
        text += fmt::format(" {}/{}", size, stride);
    }
    static std::mutex mutex;
    static std::unordered_set<u64> printed;
    // The choice itself is not part of this value, so a shader with unchanged buffers prints once
    // even if the choice later flips.
    const u64 value = std::hash<std::string>{}(text) ^ vs.program_hash;
    std::scoped_lock lock{mutex};
    if (printed.insert(value).second) {
        std::printf("Motion select: vs %016llx %s, buffers (size/stride):%s\n",
                    static_cast<unsigned long long>(vs.program_hash), motion ? "ON " : "off",
                    text.c_str());
        std::fflush(stdout);
    }
}

bool SelectsMotion(const Shader::Info& vs) {
    // With the gate set, a candidate is selected without looking at its buffers.
    if (Shader::MotionVectors::stencil_gate.load(std::memory_order_relaxed)) {
        return true;
    }
    for (u32 i = 0; i < vs.buffers.count; ++i) {
        const Shader::BufferResource& buffer = vs.buffers[i];
        if (buffer.binding_kind != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = buffer.GetSharp(vs);
        // The size is taken at 16 bytes a record whatever the stride, so 1000 records pass as
        // 16000. Widening to 64 bits first keeps the product from wrapping.
        if (KeyFill::IsMotionPositionBuffer(sharp.Stride(), static_cast<u32>(sharp.type),
                                            u64{sharp.NumRecords()} * 16)) {
            return true;
        }
    }
    return false;
}

} // Anonymous namespace

bool PipelineCache::RefreshGraphicsKey(PipelineSelection& selection) {
    const AmdGpu::Regs& regs = *selection.regs;
    GraphicsPipelineKey& key = selection.key;
    const KeyFill::RegisterPass pass = KeyFill::FillFromRegisters(regs, key);
    // Cleared before the first stage pass, so a choice left by an earlier draw cannot carry over.
    selection.motion = false;

    if (!KeyFill::TessellationDrawable(regs)) {
        return false;
    }
    if (!RefreshGraphicsStages(selection)) {
        return false;
    }
    if (!FetchAttributesFit(selection)) {
        return false;
    }

    // The choice needs the vertex shader's info, which the first stage pass supplies. When motion
    // is chosen, the stages are therefore refreshed a second time with the flag set.
    if (pass.motion_candidate) {
        const Shader::Info* vs = selection.infos[static_cast<u32>(Shader::SwStage::Vertex)];
        if (vs != nullptr) {
            selection.motion = SelectsMotion(*vs);
            if (MotionSelectLogOn()) {
                LogMotionSelect(*vs, selection.motion);
            }
        }
        // Applied after logging, so the log shows what the buffers decided, not this override.
        if (ObjectMotionAllOn()) {
            selection.motion = true;
        }
        if (selection.motion && !RefreshGraphicsStages(selection)) {
            return false;
        }
    }

    const KeyFill::MixedSamples mixed{
        .nv_framebuffer_mixed_samples = instance.IsNvFramebufferMixedSamplesSupported(),
        .amd_mixed_attachment_samples = instance.IsAmdMixedAttachmentSamplesSupported(),
    };
    KeyFill::FillColorOutputs(regs, pass, selection.motion, mixed, key);
    return true;
}

bool PipelineCache::RefreshVertexFormats(PipelineSelection& selection) const {
    const Shader::Info* vs = selection.infos[static_cast<u32>(Shader::SwStage::Vertex)];
    // True here means there is nothing to update; the formats in the key stay as they were.
    if (vs == nullptr || !selection.fetch_shader || instance.IsVertexInputDynamicStateSupported()) {
        return true;
    }
    if (!FetchAttributesFit(selection)) {
        return false;
    }
    const auto& attributes = selection.fetch_shader->attributes;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const AmdGpu::Buffer sharp = attributes[i].GetSharp(*vs);
        const u32 raw_format = static_cast<u32>(sharp.data_format);
        // Entry i belongs to attribute i of the fetch shader. Both conversions start from the raw
        // data format, not from the converted one.
        selection.key.vertex_formats[i] = static_cast<u32>(LiverpoolToVK::SurfaceFormat(
            static_cast<AmdGpu::DataFormat>(KeyFill::VertexDataFormat(raw_format)),
            static_cast<AmdGpu::NumberFormat>(
                KeyFill::VertexNumberFormat(static_cast<u32>(sharp.num_format), raw_format))));
    }
    return true;
}

} // namespace Vulkan
