// Compute pipelines of GCN programs (llvm-mc, recompiled), bound and
// dispatched on lavapipe with validation on.

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compute_runner.h"
#include "lavapipe_profile.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"
#include "spirv_check.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace {

// Lanes in the one workgroup the test runs, and so the number of dwords expected back: 64 lanes
// fill 256 bytes.
constexpr u32 kLanes = 64;
// Has to equal the literal added in the program's v_add_i32: 0x3e8 is 1000.
constexpr u32 kBase = 1000;
// Where the program's V# says its buffer lies; the buffer is bound there.
constexpr u64 kBufferAddress = 0x10000;

// Every lane stores kBase plus its index at its own dword of the buffer whose
// V# is in s[0:3].
constexpr const char* kStoreLaneIndex = R"(
s_mov_b32 vcc_hi, 0x1234
v_add_i32 v1, vcc, 0x3e8, v0
v_lshlrev_b32 v2, 2, v0
buffer_store_dword v1, v2, s[0:3], 0 offen
s_endpgm
)";

class GcnComputePipelineTest : public SpirvTest::LavapipeSuite {
protected:
    // The heap is built on the scheduler's master semaphore, so the scheduler has to exist first.
    void SetUp() override {
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        scheduler->SetHostReadBarrier(true);
        heap = std::make_unique<Vulkan::DescriptorHeap>(*instance, scheduler->GetMasterSemaphore(),
                                                        Vulkan::DescriptorHeapSizes, 64);
    }
    // Takes things down in the reverse order of SetUp, after the recorded work is finished. The
    // shader module is a plain handle that nothing else here destroys; it is null when Translate
    // ended before compiling it.
    void TearDown() override {
        scheduler->Finish();
        heap.reset();
        scheduler.reset();
        if (module) {
            instance->GetDevice().destroyShaderModule(module);
        }
    }

    // Assembles, translates and emits the program, its V# in s[0:3].
    bool Translate(const char* source) {
        AmdGpu::Buffer sharp{};
        sharp.base_address = kBufferAddress;
        // The stride stays zero, and a V# without a stride counts its records in bytes: 64 * 4 =
        // 256, one dword per lane.
        sharp.num_records = kLanes * 4;
        sharp.dst_sel_x = 4;
        sharp.dst_sel_y = 5;
        sharp.dst_sel_z = 6;
        sharp.dst_sel_w = 7;
        sharp.data_format = 4;
        sharp.num_format = 7;
        // The V# goes to the start of the user data, because that is where the program looks for
        // it, in s[0:3].
        std::memcpy(user_data.data(), &sharp, sizeof(sharp));
        code = RecompilerTest::AssembleGcn(source);
        // The parameters refer to the members user_data and code rather than to locals, so what
        // they point at is still there when the test uses info after this call.
        const Shader::ShaderParams params{.user_data = user_data.data(), .code = code,
                                          .hash = 0xc0de};
        info = std::make_unique<Shader::Info>(Shader::HwStage::Compute, Shader::SwStage::Compute,
                                              params);
        Shader::RuntimeInfo runtime_info{};
        runtime_info.sw_stage = Shader::SwStage::Compute;
        runtime_info.hw_stage = Shader::HwStage::Compute;
        runtime_info.user_sgpr_count = static_cast<u32>(user_data.size());
        // With 64 lanes in x and one in y and z, a single dispatched group gives v0 the values 0
        // to 63.
        runtime_info.hw_info.compute.workgroup_size = {kLanes, 1, 1};
        program.emplace(Shader::TranslateProgram(code, pools, *info, runtime_info, profile));
        info->RefreshFlatBuf();
        Shader::Backend::Bindings bindings{};
        const std::vector<u32> spirv =
            Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, *program, bindings);
        const std::string invalid = SpirvTest::Validate(spirv);
        // An ASSERT cannot be used in a function that returns a value. This check prints the
        // validator's message, and the returned false lets the caller stop.
        EXPECT_EQ(invalid, "");
        module = Vulkan::CompileSPV(spirv, instance->GetDevice());
        return invalid.empty() && module;
    }

    // Sixteen dwords, of which Translate fills the V#'s at the front and leaves the rest zero.
    std::array<u32, 16> user_data{};
    std::vector<u32> code;
    // Declared before the program that is translated with them, so they are destroyed after it.
    Shader::Pools pools;
    std::unique_ptr<Shader::Info> info;
    std::optional<Shader::IR::Program> program;
    vk::ShaderModule module;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::DescriptorHeap> heap;
    Vulkan::ComputePipeline::SerializationSupport support;
};

// The pipeline's layout takes the buffer the program declares; bound there
// with the push data the program reads, a dispatch writes every lane's word.
TEST_F(GcnComputePipelineTest, DispatchOfARecompiledProgramWritesItsBuffer) {
    ASSERT_TRUE(Translate(kStoreLaneIndex));
    ASSERT_EQ(info->buffers.size(), 1u);
    ASSERT_EQ(info->buffers[0].binding_kind, Shader::BufferType::Guest);
    const Vulkan::ComputePipeline pipeline{*instance, *scheduler, *heap,  profile,
                                           vk::PipelineCache{}, 1, *info, module,
                                           support, false};
    ASSERT_TRUE(pipeline.pipeline);

    // Twice what the lanes write: words 0 to 63 take the results, and 64 to 127 show whether a
    // store went too far.
    const SpirvTest::StorageBuffer target{*instance, kLanes * sizeof(u32) * 2};
    // The descriptor spans the whole 512 bytes, so it does not itself cut off a store past the
    // last lane.
    const vk::DescriptorBufferInfo buffer{.buffer = target.Handle(), .offset = 0,
                                          .range = VK_WHOLE_SIZE};
    std::vector<vk::WriteDescriptorSet> writes{{
        .dstBinding = 0,
        .descriptorCount = 1,
        .descriptorType = vk::DescriptorType::eStorageBuffer,
        .pBufferInfo = &buffer,
    }};
    Shader::PushData push{};
    Shader::Backend::Bindings push_bindings{};
    info->PushUd(push_bindings, push);
    // Has to come before the dispatch is recorded, which needs the descriptor and push data in
    // place.
    pipeline.BindResources(writes, push);
    // The lambda copies the raw handle. The pipeline that owns it lives to the end of the test,
    // past the Finish below.
    scheduler->Record([handle = *pipeline.pipeline](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
        cmdbuf.dispatch(1, 1, 1);
    });
    scheduler->Finish();

    const std::span<const u32> words = target.As<const u32>();
    // Lane 5, for example, stores 1000 + 5 = 1005 at byte offset 5 << 2 = 20, which is word 5.
    for (u32 lane = 0; lane < kLanes; ++lane) {
        ASSERT_EQ(words[lane], kBase + lane) << lane;
    }
    // The first word past the last lane must keep its zero.
    EXPECT_EQ(words[kLanes], 0u);
}

} // namespace
