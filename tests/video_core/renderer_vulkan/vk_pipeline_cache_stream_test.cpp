// The pipeline cache behind the real command processor: the graphics driver's
// builders write the command stream, GCN stages assembled by llvm-mc sit in
// the stand-in host's guest memory, and a rasterizer asks the cache for the
// pipeline of every draw and dispatch.

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "liverpool_fixture.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"
#include "vk_test_device.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;

constexpr const char* kVertexShader = R"(
v_and_b32 v1, 1, v0
v_cvt_f32_u32 v1, v1
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v2, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

// Reads texel (0, 0) of the image whose T# is in s[0:7].
constexpr const char* kTexturePixelShader = R"(
v_mov_b32 v0, 0
v_mov_b32 v1, 0
image_load v[0:3], v[0:1], s[0:7] dmask:0xf unorm
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

// Writes 1 to the first dword of the buffer whose V# is in s[0:3].
constexpr const char* kComputeShader = R"(
v_mov_b32 v1, 1
buffer_store_dword v1, off, s[0:3], 0
s_endpgm
)";

u64 PlaceShader(const std::string& source, u64 hash) {
    const std::vector<u32> code = RecompilerTest::AssembleGcn(source);
    AmdGpu::BinaryInfo info{};
    info.signature = AmdGpu::BinaryInfo::signature_ref;
    info.bits = static_cast<u32>(code.size() * sizeof(u32)) << 8;
    info.shader_hash0 = static_cast<u32>(hash);
    info.shader_hash1 = static_cast<u32>(hash >> 32);
    const std::size_t bytes = code.size() * sizeof(u32);
    const u64 address = Host::AllocateGuest(bytes + sizeof(info) + 4, 0x100);
    std::memcpy(reinterpret_cast<void*>(address), code.data(), bytes);
    std::memcpy(reinterpret_cast<void*>(address + bytes), &info, sizeof(info));
    return address;
}

AmdGpu::Image MakeTexture(u64 address, u32 num_format) {
    AmdGpu::Image sharp{};
    sharp.base_address = address >> 8;
    sharp.data_format = 10; // 8_8_8_8
    sharp.num_format = num_format;
    sharp.width = 15;
    sharp.height = 15;
    sharp.dst_sel_x = 4;
    sharp.dst_sel_y = 5;
    sharp.dst_sel_z = 6;
    sharp.dst_sel_w = 7;
    sharp.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    sharp.tiling_index = 8;
    return sharp;
}

// Asks the cache for the pipeline of each draw and dispatch, on the command
// thread, and keeps what it answered.
class CacheRasterizer : public AmdGpu::NullRasterizer {
public:
    explicit CacheRasterizer(PipelineCache& cache_) : cache{cache_} {}

    void Draw(bool, u32, const PreparedDraw* prepared) override {
        GraphicsPipeline* const pipeline = cache.GetGraphicsPipeline({}, prepared);
        std::scoped_lock lock{mutex};
        draws.push_back(pipeline);
        stage_keys.push_back(cache.Selection().key.stage_keys[0]);
    }
    void DispatchDirect() override {
        ComputePipeline* const pipeline = cache.GetComputePipeline();
        std::scoped_lock lock{mutex};
        dispatches.push_back(pipeline);
    }

    std::mutex mutex;
    std::vector<GraphicsPipeline*> draws;
    std::vector<u64> stage_keys;
    std::vector<ComputePipeline*> dispatches;

private:
    PipelineCache& cache;
};

class PipelineCacheStreamTest : public LiverpoolTest::LiverpoolFixture {
protected:
    void SetUp() override {
        LiverpoolFixture::SetUp();
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Scheduler>(*instance, true);
        cache = std::make_unique<PipelineCache>(*instance, *scheduler, liverpool.get(), 16);
        cache_rasterizer = std::make_unique<CacheRasterizer>(*cache);
        liverpool->SendCommand<true>(
            [this] { liverpool->attached_rasterizer = cache_rasterizer.get(); });
    }
    void TearDown() override {
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = nullptr; });
        scheduler->Finish();
        cache.reset();
        LiverpoolFixture::TearDown();
        cache_rasterizer.reset();
        scheduler.reset();
        instance.reset();
    }

    // Appends what a driver builder writes into a buffer of `size` dwords.
    template <typename Builder>
    static void Build(Stream& stream, u32 size, Builder builder) {
        std::vector<u32> buffer(size);
        ASSERT_EQ(builder(buffer.data(), size), 0);
        stream.dwords.insert(stream.dwords.end(), buffer.begin(), buffer.end());
    }

    // One RGBA32F target of 16 x 16 pixels, a triangle list, the vertex
    // program and a pixel program with its user data.
    static Stream DrawStream(u64 vs, u64 ps, const AmdGpu::Image& texture) {
        Stream stream;
        stream.Packet(PM4ItOpcode::SetContextReg, {0x318, 0x1000, 16 / 8 - 1, 16 * 16 / 64 - 1, 0,
                                                   (14u << 2) | (7u << 8)});
        stream.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF});
        stream.Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
        std::array<u32, 8> words{};
        std::memcpy(words.data(), &texture, sizeof(words));
        stream.Packet(PM4ItOpcode::SetShReg, {0x0C, words[0], words[1], words[2], words[3],
                                              words[4], words[5], words[6], words[7]});
        const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
        // Colour export 32_ABGR; no interpolated inputs.
        const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 8u << 1, 0, 9, 0, 0, 0, 0, 0,
                                 0xF};
        Build(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
        Build(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
        Build(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 6, 0); });
        return stream;
    }

    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
    std::unique_ptr<CacheRasterizer> cache_rasterizer;
};

TEST_F(PipelineCacheStreamTest, DrawsAndDispatchesFromTheCommandStreamFindTheirPipelines) {
    const u64 vs = PlaceShader(kVertexShader, 0x5101);
    const u64 ps = PlaceShader(kTexturePixelShader, 0x5102);
    const u64 pixels = Host::AllocateGuest(16 * 16 * 4, 0x100);
    const AmdGpu::Image unorm = MakeTexture(pixels, 0);
    const AmdGpu::Image uint = MakeTexture(pixels, 4);

    Stream stream;
    stream.Append(DrawStream(vs, ps, unorm)).Append(DrawStream(vs, ps, unorm));
    stream.Append(DrawStream(vs, ps, uint)).Append(DrawStream(vs, ps, unorm));
    const u64 buffer = Host::AllocateGuest(256);
    const u64 cs = PlaceShader(kComputeShader, 0x5103);
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, 4u << 1, 1, 1, 1};
    AmdGpu::Buffer sharp{};
    sharp.base_address = buffer;
    sharp.num_records = 64;
    sharp.data_format = 4;
    sharp.num_format = 4;
    std::array<u32, 4> sharp_words{};
    std::memcpy(sharp_words.data(), &sharp, sizeof(sharp));
    Build(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    stream.Packet(PM4ItOpcode::SetShReg,
                  {0x240, sharp_words[0], sharp_words[1], sharp_words[2], sharp_words[3]});
    for (int i = 0; i < 2; ++i) {
        Build(stream, 9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
    }
    Run(stream);

    std::scoped_lock lock{cache_rasterizer->mutex};
    const auto& draws = cache_rasterizer->draws;
    ASSERT_EQ(draws.size(), 4u);
    ASSERT_NE(draws[0], nullptr);
    // The next draw hits; the changed number format is permutation 1 with a
    // pipeline of its own; going back hits the first again.
    EXPECT_EQ(draws[1], draws[0]);
    ASSERT_NE(draws[2], nullptr);
    EXPECT_NE(draws[2], draws[0]);
    EXPECT_EQ(draws[3], draws[0]);
    EXPECT_EQ(cache_rasterizer->stage_keys[0], StageKey(0x5102, 0));
    EXPECT_EQ(cache_rasterizer->stage_keys[2], StageKey(0x5102, 1));
    const auto& dispatches = cache_rasterizer->dispatches;
    ASSERT_EQ(dispatches.size(), 2u);
    ASSERT_NE(dispatches[0], nullptr);
    EXPECT_EQ(dispatches[1], dispatches[0]);
    EXPECT_EQ(cache->DebugSizes(),
              "2 graphics and 1 compute pipelines, 3 programs, 0 pending compiles");
}

} // namespace
} // namespace Vulkan
