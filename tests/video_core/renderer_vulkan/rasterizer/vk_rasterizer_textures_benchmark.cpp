// Binding cost of a repeated textured draw's stage: with the image descriptor
// memo and texture sets, against the same binding with both switched off
// (host mask bits 5 and 45). The ratio of the two is the figure.

#include <array>
#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include "common/benchmark_main.h"
#include "common/benchmark_ratio.h"
#include "core/host_imports.h"
#include "core/memory.h"
#include "guest_memory.h"
#include "shader_recompiler/info.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace Vulkan {

// A rasterizer without a command processor, binding one pixel stage of
// eight sampled textures and a sampler, as a draw repeated every frame does.
class RasterizerTexturesBench {
public:
    static constexpr u32 kImages = 8;

    RasterizerTexturesBench() {
        Host::MapGuestMemory();
        Host::InstallFaultHandler(quarngpu_handle_fault);
        AmdGpu::InstallTilingRules();
        InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = std::make_unique<Instance>(-1, false);
        scheduler = std::make_unique<Scheduler>(*instance, false);
        runtime = std::make_unique<Runtime>(*instance, *scheduler);
        rasterizer = std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, nullptr);
        regs.SetDefaults();
        Rasterizer::stage_regs = &regs;

        const u64 textures = Host::AllocateGuest(kImages * 0x1000, 0x10000);
        std::memset(Host::BackingPointer(textures), 0x5A, kImages * 0x1000);
        Core::Memory()->InvalidateMemory(textures, kImages * 0x1000);
        for (u32 i = 0; i < kImages; ++i) {
            AmdGpu::Image sharp{};
            sharp.base_address = (textures + i * 0x1000) >> 8;
            sharp.data_format = 10;
            sharp.num_format = 0;
            sharp.width = 15;
            sharp.height = 15;
            sharp.pitch = 15;
            sharp.dst_sel_x = 4;
            sharp.dst_sel_y = 5;
            sharp.dst_sel_z = 6;
            sharp.dst_sel_w = 7;
            sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
            sharp.tiling_index = 8;
            Shader::ImageResource resource{};
            std::memcpy(resource.inline_dwords.data(), &sharp, sizeof(sharp));
            info.AddImage(resource);
        }
        Shader::SamplerResource sampler{};
        sampler.inline_dwords = {0, 0, 0, 0};
        info.samplers.push_back(sampler);
    }

    ~RasterizerTexturesBench() {
        Rasterizer::stage_regs = nullptr;
        rasterizer.reset();
        scheduler->Finish();
        runtime.reset();
        scheduler.reset();
    }

    // Binds the stage's textures and samplers as one draw does, then forgets
    // the draw's bindings as its reset does.
    void BindOnce() {
        Rasterizer::DrawState& state = *rasterizer->draw;
        state.set_writes.resize(info.images.size() + info.samplers.size());
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        rasterizer->BindTextures(info, &prepared, bindings, write_index, barrier, false);
        if (barrier) {
            runtime->FlushBarriers();
        }
        benchmark::DoNotOptimize(state.image_infos[0]);
        rasterizer->ForgetBindings();
    }

private:
    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<Rasterizer> rasterizer;
    AmdGpu::Regs regs{};
    Shader::Info info{};
    PreparedStage prepared{};
};

namespace {

// Built at the first benchmark, torn down by main before the thread's own
// copy batches go away at exit.
std::unique_ptr<RasterizerTexturesBench> rig;

RasterizerTexturesBench& Rig() {
    if (!rig) {
        rig = std::make_unique<RasterizerTexturesBench>();
    }
    return *rig;
}

void Bind(benchmark::State& state, u64 disabled) {
    RasterizerTexturesBench& rig = Rig();
    runtime_disabled_optimizations = disabled;
    rig.BindOnce();
    for (auto _ : state) {
        rig.BindOnce();
    }
    runtime_disabled_optimizations = 0;
}

void BM_MemoAndTextureSets(benchmark::State& state) {
    Bind(state, 0);
}
void BM_NoMemoNoTextureSets(benchmark::State& state) {
    Bind(state, TextureMask::kNoImageMemo | TextureMask::kNoTextureSets);
}
BENCHMARK(BM_MemoAndTextureSets);
BENCHMARK(BM_NoMemoNoTextureSets);

} // namespace

void TearDownRig() {
    rig.reset();
}

} // namespace Vulkan

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BenchmarkRatio::RatioReporter reporter{"Texture binding with memo and texture sets",
                                           "BM_MemoAndTextureSets", "BM_NoMemoNoTextureSets"};
    const bool clean = BenchmarkMain::RunSpecified(&reporter);
    Vulkan::TearDownRig();
    benchmark::Shutdown();
    return clean ? 0 : 1;
}
