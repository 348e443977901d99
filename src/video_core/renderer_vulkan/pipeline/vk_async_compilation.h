#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/specialization.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// One permutation of one guest shader compiled on the workers: the capture
// translates it while the asking thread waits, the compile emits SPIR-V and
// creates the module in the background. Every input is a private copy, so the
// jobs read nothing of the caller's state.
struct AsyncShaderCompilation {
    AsyncJob<std::shared_ptr<AsyncShaderCompilation>> job;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{};
    std::vector<u32> code;
    std::vector<u32> user_data;
    // The geometry stage's copy shader; the copied runtime info points at it.
    std::vector<u32> copy_shader_code;
    // The emitted SPIR-V, kept for the disk record.
    std::vector<u32> spirv;
    // Held between capture and compile.
    std::unique_ptr<Shader::Pools> pools;
    CompilerPool* pool_owner = nullptr;
    std::optional<Shader::IR::Program> ir_program;
    Shader::StageSpecialization spec;
    Shader::Gcn::FetchShaderSnapshot fetch_snapshot;
    Shader::Backend::Bindings bindings{};
    vk::Device device;
    // Destroyed with the record unless published.
    vk::ShaderModule module;
    u64 permutation = 0;
    // The program has no translated Info yet and takes this one's.
    bool first_translation = false;

    AsyncShaderCompilation() = default;
    ~AsyncShaderCompilation();
    AsyncShaderCompilation(const AsyncShaderCompilation&) = delete;
    AsyncShaderCompilation& operator=(const AsyncShaderCompilation&) = delete;
};

// One graphics pipeline built on a compile worker from copies of the draw's
// stage infos and user data.
struct AsyncGraphicsCompilation {
    static constexpr std::size_t kNumStages = PipelineSelection::kNumStages;

    AsyncJob<std::shared_ptr<AsyncGraphicsCompilation>> job;
    // The draw's selection, its info pointers redirected to info_copies and
    // its register pointer cleared.
    PipelineSelection selection;
    std::array<std::unique_ptr<Shader::Info>, kNumStages> info_copies;
    std::array<std::vector<u32>, kNumStages> user_data_copies;
    std::array<Shader::Gcn::FetchShaderSnapshot, kNumStages> fetch_snapshots;
    // The programs' own infos, which the published pipeline points at.
    std::array<const Shader::Info*, kNumStages> program_infos{};
    GraphicsPipeline::SerializationSupport support{};
    std::unique_ptr<GraphicsPipeline> pipeline;
    bool failure_logged = false;

    AsyncGraphicsCompilation() = default;
    ~AsyncGraphicsCompilation();
    AsyncGraphicsCompilation(const AsyncGraphicsCompilation&) = delete;
    AsyncGraphicsCompilation& operator=(const AsyncGraphicsCompilation&) = delete;
};

} // namespace Vulkan
