// Draw filtering: the guest's special colour and depth passes emulated with
// transfers on lavapipe, the skip list, the report of draws without a
// pipeline and the plausibility of guest targets; debug markers with the
// marker switch on, in a child process.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_memory.h"
#include "host/child_process.h"
#include "rasterizer_fixture.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/image_samples.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/pipeline/placed_code.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_filter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;

// SetColorTarget encodes this size minus one in tiles of 8x8: 16 / 8 - 1 = 1 for the row and 16 *
// 16 / 64 - 1 = 3 for the slice, so it must stay a multiple of 8.
constexpr u32 kFilterTargetSize = 16;
// Context registers, relative to the context space.
constexpr u32 kColorBase = 0x318;
// Registers from one colour target to the next: target 1 starts at 0x318 + 15 = 0x327.
constexpr u32 kColorStride = 15;
constexpr u32 kTargetMask = 0x8E;
constexpr u32 kColorControl = 0x202;
// Unlike the offsets above, this one counts from the start of the uconfig space and goes with
// SetUconfigReg.
constexpr u32 kPrimitiveType = 0x242;

// CB_COLORi_INFO: linear general, format 8_8_8_8 or 32_32_32_32, number
// type unorm or float.
constexpr u32 kLinear = 1u << 7;
constexpr u32 kFormat8888Unorm = 10u << 2;
constexpr u32 kFormat32x4Float = (14u << 2) | (7u << 8);
// Marks a target as fast cleared. The bit alone clears nothing: the pass also needs a CMASK
// address.
constexpr u32 kFastClear = 1u << 13;

// The defaults describe a single-sampled linear 8_8_8_8 target at address 0, which stands for no
// target at all.
struct Target {
    u64 address = 0;
    u32 info = kLinear | kFormat8888Unorm;
    // A power of two: 2 means four samples.
    u32 log2_samples = 0;
    // 0 means no CMASK. The register takes the address without its low 8 bits, so it has to be
    // aligned to 0x100, as does the target's own address.
    u64 cmask = 0;
    u32 clear_word0 = 0;
};

// Colour target `index` of kFilterTargetSize x kFilterTargetSize pixels, its registers up to
// CLEAR_WORD0 (a write of them all would be followed by an extent hint).
void SetColorTarget(Stream& stream, u32 index, const Target& target) {
    // The same exponent goes in twice, as the sample count and as the fragment count: for four
    // samples 2 << 12 | 2 << 15 = 0x12000.
    const u32 attrib = target.log2_samples << 12 | target.log2_samples << 15;
    // The first dword is the register offset, the 12 after it are consecutive registers, so a
    // value's place in the list decides which register it reaches. Zeros fill the registers the
    // tests don't use and must stay to keep the later ones in place.
    stream.Packet(PM4ItOpcode::SetContextReg,
                  {kColorBase + kColorStride * index, static_cast<u32>(target.address >> 8),
                   kFilterTargetSize / 8 - 1, kFilterTargetSize * kFilterTargetSize / 64 - 1, 0,
                   target.info, attrib, 0, static_cast<u32>(target.cmask >> 8), 0, 0, 0,
                   target.clear_word0});
}

// A draw of three vertices in colour mode `mode`.
Stream PassDraw(u32 mode) {
    Stream stream;
    // Four bits per target, so 0xFF enables all channels of targets 0 and 1, in the target mask
    // and in the shader mask that follows it.
    stream.Packet(PM4ItOpcode::SetContextReg, {kTargetMask, 0xFF, 0xFF});
    // The mode sits from bit 4 up: 2 is fast-clear elimination (0x20), 3 a resolve (0x30), 0
    // leaves colour off for the depth and stencil copies.
    stream.Packet(PM4ItOpcode::SetContextReg, {kColorControl, (0xCCu << 16) | (mode << 4)});
    // 4 is a triangle list. It has to be set, as type 0 would have the draw dropped for having no
    // primitive.
    stream.Packet(PM4ItOpcode::SetUconfigReg, {kPrimitiveType, 4});
    AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    return stream;
}

// Guest addresses are usable as host pointers here, so the memory is written directly. The size
// has to be a multiple of 4, since the loop stores whole words.
u64 GuestFilled(u64 size, u32 value) {
    const u64 address = Host::AllocateGuest(size, 0x10000);
    for (u64 i = 0; i < size; i += 4) {
        std::memcpy(reinterpret_cast<void*>(address + i), &value, 4);
    }
    return address;
}

class RasterizerFilterTest : public RasterizerTest {
protected:
    // Mip 0, layer 0 of the cached image at the guest address, read back on
    // the command thread.
    std::vector<u8> ImageBytes(u64 address, u32 texel_bytes) {
        std::vector<u8> bytes;
        // The lambda fills a local by reference and the function returns it right after, so this
        // relies on the command having run by the time the call returns.
        liverpool->SendCommand<true>([&] {
            VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
            const Common::SlotId id{textures.FindImageFromRange(address, 1, false)};
            // A failed ASSERT leaves the lambda, not the test: the caller then gets an empty
            // vector, which its own comparison reports.
            ASSERT_TRUE(id);
            VideoCore::Image& image = textures.GetImage(id);
            // Widened first, so that the product is formed in 64 bits. A 16x16 image of 4-byte
            // texels gives 1024 bytes.
            const u64 size = u64{image.info.width} * image.info.height * texel_bytes;
            VideoCore::Buffer host{*instance, 0, size, VideoCore::MemoryType::HostCached};
            // Row length and image height of 0 mean tightly packed rows, which is what the size
            // above and the indexing by the callers count on.
            const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                           {0, 0, 0}, {image.info.width, image.info.height, 1}};
            runtime->DownloadImage(&image, &host, {&copy, 1});
            // The copy has only been recorded so far. It must be finished on the GPU before the
            // mapped memory is read.
            scheduler->Finish();
            // Cached host memory need not be coherent: without this the CPU could read stale
            // bytes. The bytes are then copied out, because the buffer dies with the lambda.
            host.Invalidate(0, size);
            bytes.assign(host.MappedData(), host.MappedData() + size);
        });
        return bytes;
    }
    std::vector<u32> Texels(u64 address) {
        const std::vector<u8> bytes = ImageBytes(address, 4);
        std::vector<u32> texels(bytes.size() / 4);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    }
};

// A pending fast clear (the target's CMASK record with the first slice's bit
// set) is carried out once; the record then has no pending clear, and a
// target without a CMASK record is never cleared.
TEST_F(RasterizerFilterTest, FastClearEliminationClearsOnlyAPendingClear) {
    constexpr u32 kGuest = 0x11111111;
    constexpr u32 kClear = 0x80FF4020;
    // The guest fill differs from the clear colours, so the texels tell a clear from a plain
    // upload of guest memory.
    const u64 cleared = GuestFilled(0x10000, kGuest);
    const u64 cmask = Host::AllocateGuest(0x1000, 0x100);
    Stream first;
    SetColorTarget(first, 0,
                   {.address = cleared, .info = kLinear | kFormat8888Unorm | kFastClear,
                    .cmask = cmask, .clear_word0 = kClear});
    // The stream carries the target's registers first and the draw last, since the pass acts on
    // the registers as they stand at the draw.
    Run(first.Append(PassDraw(2)));
    // For 8_8_8_8 the clear word is the texel itself, so each of the 256 texels must equal it.
    EXPECT_EQ(Texels(cleared), std::vector<u32>(kFilterTargetSize * kFilterTargetSize, kClear));
    const auto record = rasterizer->GetTextureCache().FindMetaRecord(cmask);
    ASSERT_TRUE(record);
    // Bit 0 belongs to slice 0, the one just cleared.
    EXPECT_EQ(record->clear_mask & 1u, 0u);

    // Another clear colour: the clear was done already.
    Stream again;
    // Same image and CMASK, new colour: had the clear stayed pending, the texels would turn to
    // 0x01020304.
    SetColorTarget(again, 0,
                   {.address = cleared, .info = kLinear | kFormat8888Unorm | kFastClear,
                    .cmask = cmask, .clear_word0 = 0x01020304});
    Run(again.Append(PassDraw(2)));
    EXPECT_EQ(Texels(cleared), std::vector<u32>(kFilterTargetSize * kFilterTargetSize, kClear));

    const u64 untouched = GuestFilled(0x10000, kGuest);
    Stream without;
    // The fast-clear bit is set as before and only the CMASK address is left out, so the CMASK
    // alone makes the difference.
    SetColorTarget(without, 0,
                   {.address = untouched, .info = kLinear | kFormat8888Unorm | kFastClear,
                    .clear_word0 = kClear});
    Run(without.Append(PassDraw(2)));
    // This also shows that the image was made and filled from guest memory: without a cached image
    // Texels would return nothing.
    EXPECT_EQ(Texels(untouched), std::vector<u32>(kFilterTargetSize * kFilterTargetSize, kGuest));
}

// Colour target 0 of four samples is resolved into colour target 1: each
// pixel becomes the mean of its samples.
TEST_F(RasterizerFilterTest, ResolveAveragesTheSamplesOfTargetZeroIntoTargetOne) {
    const u64 source = Host::AllocateGuest(0x100000, 0x10000);
    const u64 destination = Host::AllocateGuest(0x100000, 0x10000);
    Stream resolve;
    SetColorTarget(resolve, 0,
                   {.address = source, .info = kLinear | kFormat32x4Float, .log2_samples = 2});
    SetColorTarget(resolve, 1, {.address = destination, .info = kLinear | kFormat32x4Float});
    resolve.Append(PassDraw(3));
    // The first pass makes both images; the second resolves the samples
    // written in between.
    Run(resolve);
    // Four consecutive entries for each pixel, 16 * 16 * 4 = 1024 in all.
    std::vector<VulkanTest::Sample> samples(kFilterTargetSize * kFilterTargetSize * 4);
    for (u32 i = 0; i < samples.size(); ++i) {
        // The channels are chosen to tell a mean from other results. Entry 6 is sample 2 of pixel
        // 1 and holds {2, 8, 1, 2}. In the second channel single samples hold 0, 2, 8 or 18, and
        // their mean is 7. The third channel is constant within a pixel and shows that pixels keep
        // their place.
        const float s = static_cast<float>(i % 4);
        const float pixel = static_cast<float>(i / 4);
        samples[i] = {s, 2.0f * s * s, pixel, pixel * s};
    }
    liverpool->SendCommand<true>([&] {
        VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
        const Common::SlotId id{textures.FindImageFromRange(source, 1, false)};
        ASSERT_TRUE(id);
        VideoCore::Image& image = textures.GetImage(id);
        // WriteSamples is handed four values per pixel, so the image has to have been created with
        // four samples.
        ASSERT_EQ(image.backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
        VulkanTest::WriteSamples(*instance, *scheduler, *runtime, image, samples);
    });
    // The same stream again: it must find the cached source image and not reload it from guest
    // memory, or the samples just written would be lost.
    Run(resolve);

    const std::vector<u8> bytes = ImageBytes(destination, sizeof(VulkanTest::Sample));
    // Checked with ASSERT because the loop below copies out of this vector: after a failed lookup
    // it is empty. The full size is 256 * 16 = 4096 bytes.
    ASSERT_EQ(bytes.size(), kFilterTargetSize * kFilterTargetSize * sizeof(VulkanTest::Sample));
    for (u32 pixel = 0; pixel < kFilterTargetSize * kFilterTargetSize; ++pixel) {
        VulkanTest::Sample seen;
        std::memcpy(seen.data(), bytes.data() + pixel * sizeof(seen), sizeof(seen));
        const float p = static_cast<float>(pixel);
        // Samples 0..3: the mean of s is 1.5, of 2 s^2 is 7.
        const VulkanTest::Sample average{1.5f, 7.0f, p, 1.5f * p};
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_FLOAT_EQ(seen[c], average[c]) << pixel << " " << c;
        }
    }
}

// A draw of no primitive is dropped before its pipeline is looked up and
// records nothing; the same draw with a triangle list gets its pipeline.
TEST_F(RasterizerFilterTest, PrimitiveTypeNoneRecordsNothing) {
    using PipelineCacheTest::PlaceShader;
    const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x5101);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x5102);
    const AmdGpu::Image texture = PipelineCacheTest::MakeTexture(Host::AllocateGuest(0x1000), 0);
    const Stream draw = PipelineCacheTest::DrawStream(vs, ps, texture);
    // The draw packet (7 dwords) comes last: the primitive type goes before it.
    Stream none;
    // Everything but the draw packet is taken over, then the type is changed and the same draw
    // packet follows. Appended after the draw, the new type would come too late to affect it.
    none.dwords.assign(draw.dwords.begin(), draw.dwords.end() - 7);
    none.Packet(PM4ItOpcode::SetUconfigReg, {kPrimitiveType, 0});
    none.dwords.insert(none.dwords.end(), draw.dwords.end() - 7, draw.dwords.end());

    // Work still pending from the setup is finished first, so that a change of the sequence number
    // can come only from the draw under test.
    scheduler->Finish();
    const u64 records = scheduler->RecordSequence();
    Run(none);
    EXPECT_EQ(scheduler->RecordSequence(), records);
    EXPECT_EQ(rasterizer->GetPipelineCache().GraphicsPipelineCount(), 0u);

    // The control: the unchanged stream does build a pipeline, so the zero above is due to the
    // primitive type and not to unusable shaders or state.
    Run(draw);
    EXPECT_EQ(rasterizer->GetPipelineCache().GraphicsPipelineCount(), 1u);
}

// Passes over targets that cannot be looked up or copied end without a
// transfer: a resolve into no target or into its own image, a stencil copy
// without a depth format or within one depth image, a depth copy of no
// slices.
TEST_F(RasterizerFilterTest, PassesWithoutUsableTargetsEndQuietly) {
    // Offsets in the context space, as with the colour registers. The override register directly
    // follows the view, so one packet sets both.
    constexpr u32 kDepthView = 0x002;
    constexpr u32 kDepthInfo = 0x010;
    constexpr u32 kDepthSlice = 0x017;
    const u64 color = Host::AllocateGuest(0x10000, 0x10000);
    const u64 depth_read = Host::AllocateGuest(0x10000, 0x10000);
    const u64 depth_write = Host::AllocateGuest(0x10000, 0x10000);
    // The depth read base is fixed and the caller picks the write base; passing depth_read makes
    // source and destination the same image. The stencil bases 0x100 and 0x300 always differ, so
    // the stencil cases are still taken for stencil copies and get as far as the target checks.
    const auto depth = [&](u32 z_format, u32 override_bits, u32 view, u64 z_write) {
        Stream stream;
        stream.Packet(PM4ItOpcode::SetContextReg, {kDepthView, view, override_bits});
        // DB_Z_INFO to DB_DEPTH_SIZE, then DB_DEPTH_SLICE (a write of all
        // eight would be followed by an extent hint).
        stream.Packet(PM4ItOpcode::SetContextReg,
                      {kDepthInfo, z_format, 1, static_cast<u32>(depth_read >> 8), 0x100,
                       static_cast<u32>(z_write >> 8), 0x300, 1u | 1u << 11});
        // (3 + 1) * 64 = 256 pixels, which fits the depth size above: 1 in both fields means (1 +
        // 1) * 8 = 16 pixels each way.
        stream.Packet(PM4ItOpcode::SetContextReg, {kDepthSlice, 3});
        return stream;
    };
    // A copy needs both of its bits, one for the read side and one for the write side; a single
    // one is an ordinary draw.
    constexpr u32 kStencilCopy = (1u << 28) | (1u << 30);
    constexpr u32 kDepthCopy = (1u << 27) | (1u << 29);
    Stream into_nothing;
    SetColorTarget(into_nothing, 0, {.address = color});
    // The default target has address 0, so the resolve has a source but no destination.
    SetColorTarget(into_nothing, 1, {});
    Stream into_itself;
    SetColorTarget(into_itself, 0, {.address = color});
    SetColorTarget(into_itself, 1, {.address = color});
    // The depth and stencil cases use mode 0, since in normal colour mode they would be ordinary
    // draws. The view 2 | 1u << 13 of the last case starts at slice 2 and ends at slice 1, so its
    // range is empty.
    const struct {
        const char* name;
        Stream setup;
        u32 mode;
    } cases[] = {
        {"resolve into no target", into_nothing, 3},
        {"resolve into itself", into_itself, 3},
        {"stencil copy without a depth format", depth(0, kStencilCopy, 0, depth_write), 0},
        {"stencil copy within one depth image", depth(3, kStencilCopy, 0, depth_read), 0},
        {"depth copy of no slices", depth(3, kDepthCopy, 2 | 1u << 13, depth_write), 0},
    };
    for (const auto& c : cases) {
        scheduler->Finish();
        // The table is const and Append changes its stream, so a copy is extended.
        Stream stream = c.setup;
        Run(stream.Append(PassDraw(c.mode)));
        // A pipeline here would mean that the pass was treated as an ordinary draw.
        EXPECT_EQ(rasterizer->GetPipelineCache().GraphicsPipelineCount(), 0u) << c.name;
    }
}

// Which register states are the guest's special passes; the ordinary ones
// are drawn.
TEST(DrawPasses, SpecialPassesAreRecognisedFromTheRegisters) {
    namespace Reg = AmdGpu::Reg;
    constexpr u32 kDepthCopy = (1u << 27) | (1u << 29);
    constexpr u32 kStencilCopy = (1u << 28) | (1u << 30);
    struct Write {
        u32 reg;
        u32 value;
    };
    // Each case lists the registers that matter to it. Several differ from an accepted copy in a
    // single respect (equal bases, no format, one override bit, normal colour mode, no write
    // base), so that each condition of the filter is tested by itself.
    const struct {
        const char* name;
        std::vector<Write> writes;
        bool special;
    } cases[] = {
        {"normal draw", {{Reg::CbColorControl, 1u << 4}}, false},
        {"fast-clear elimination", {{Reg::CbColorControl, 2u << 4}}, true},
        {"resolve", {{Reg::CbColorControl, 3u << 4}}, true},
        {"fmask decompression", {{Reg::CbColorControl, 5u << 4}}, true},
        {"no primitive", {{Reg::CbColorControl, 1u << 4}, {Reg::VgtPrimitiveType, 0}}, true},
        {"depth copy",
         {{Reg::DbRenderOverride, kDepthCopy}, {Reg::DbZInfo, 3}, {Reg::DbZReadBase, 0x100},
          {Reg::DbZWriteBase, 0x200}},
         true},
        {"depth copy with equal bases",
         {{Reg::DbRenderOverride, kDepthCopy}, {Reg::DbZInfo, 3}, {Reg::DbZReadBase, 0x100},
          {Reg::DbZWriteBase, 0x100}},
         false},
        {"depth copy without a format",
         {{Reg::DbRenderOverride, kDepthCopy}, {Reg::DbZReadBase, 0x100},
          {Reg::DbZWriteBase, 0x200}},
         false},
        {"depth copy with one override bit",
         {{Reg::DbRenderOverride, 1u << 27}, {Reg::DbZInfo, 3}, {Reg::DbZReadBase, 0x100},
          {Reg::DbZWriteBase, 0x200}},
         false},
        {"depth copy in normal colour mode",
         {{Reg::CbColorControl, 1u << 4}, {Reg::DbRenderOverride, kDepthCopy}, {Reg::DbZInfo, 3},
          {Reg::DbZReadBase, 0x100}, {Reg::DbZWriteBase, 0x200}},
         false},
        {"stencil copy",
         {{Reg::DbRenderOverride, kStencilCopy}, {Reg::DbStencilInfo, 1},
          {Reg::DbStencilReadBase, 0x100}, {Reg::DbStencilWriteBase, 0x300}},
         true},
        {"stencil copy without a write base",
         {{Reg::DbRenderOverride, kStencilCopy}, {Reg::DbStencilInfo, 1},
          {Reg::DbStencilReadBase, 0x100}},
         false},
    };
    for (const auto& c : cases) {
        // A new register file for each case, so no value carries over. Cases that leave a register
        // out, such as the depth copy without a format, count on it reading as 0.
        auto regs = std::make_unique<AmdGpu::Regs>();
        // Set before the case's writes, so that the case without a primitive can replace it with
        // 0.
        regs->reg_array[Reg::VgtPrimitiveType] = 4;
        for (const Write& write : c.writes) {
            regs->reg_array[write.reg] = write.value;
        }
        // True means a special pass. FilterDraw, used in the next test, answers the other way
        // round: there true means that the draw goes ahead.
        EXPECT_EQ(Rasterizer::FilterDrawPasses(*regs), c.special) << c.name;
    }
}

// An ordinary draw passes the filter, read through the register file of the
// recording thread.
TEST_F(RasterizerFilterTest, DepthCopyWithEqualBasesIsAnOrdinaryDraw) {
    namespace Reg = AmdGpu::Reg;
    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->reg_array[Reg::VgtPrimitiveType] = 4;
    regs->reg_array[Reg::DbRenderOverride] = (1u << 27) | (1u << 29);
    regs->reg_array[Reg::DbZInfo] = 3;
    regs->reg_array[Reg::DbZReadBase] = 0x100;
    regs->reg_array[Reg::DbZWriteBase] = 0x100;
    // The filter reads the registers through this static pointer, which doesn't own them. It is
    // set back to null at the end, as the register file dies with the test.
    Rasterizer::stage_regs = regs.get();
    EXPECT_TRUE(rasterizer->FilterDraw());
    // Now the bases differ as in a real depth copy, and it is the normal colour mode that keeps
    // the draw ordinary.
    regs->reg_array[Reg::DbZWriteBase] = 0x200;
    regs->reg_array[Reg::CbColorControl] = 1u << 4;
    EXPECT_TRUE(rasterizer->FilterDraw());
    Rasterizer::stage_regs = nullptr;
}

// A target that passes, unless its extent or bits say otherwise. The address is arbitrary but
// appears in the expected log line.
VideoCore::ImageInfo TargetInfo(u32 width, u32 height, u32 bits = 32) {
    VideoCore::ImageInfo info;
    info.guest_address = 0x10000;
    info.width = width;
    info.height = height;
    info.num_bits = bits;
    // Kept small, so that the limit on the guest size is not what refuses a case about the extent.
    info.guest_size = 0x1000;
    return info;
}

TEST(PlausibleTarget, RefusesTargetsNoGameCouldHave) {
    constexpr u32 kMaxLayers = 2048;
    // Takes the info by value and returns the changed copy, so a table entry can alter one field
    // in place.
    const auto with = [](VideoCore::ImageInfo info, auto change) {
        change(info);
        return info;
    };
    // The bound is 1 GiB, itself refused: 16384 * 8192 * 4 bytes are 512 MiB and pass, 16384 *
    // 16384 * 4 are 1 GiB and don't. A second mip would bring 768 MiB to just 960 MiB, yet that
    // case is refused, so mips are allowed for more coarsely than by their exact sum. At 64 bits
    // per 4x4 block, 32768 x 32768 is 512 MiB. In 32 bits 0xFFFFFFFF squared would wrap to 1 and
    // look tiny.
    const struct {
        const char* name;
        VideoCore::ImageInfo info;
        bool plausible;
    } cases[] = {
        {"small", TargetInfo(16, 16), true},
        {"largest guest size", with(TargetInfo(16, 16), [](auto& i) { i.guest_size = 0x3FFFFFFF; }),
         true},
        {"guest size of 1 GiB", with(TargetInfo(16, 16), [](auto& i) { i.guest_size = 0x40000000; }),
         false},
        {"no layers", with(TargetInfo(16, 16), [](auto& i) { i.layers = 0; }), false},
        {"every layer", with(TargetInfo(16, 16), [](auto& i) { i.layers = kMaxLayers; }), true},
        {"a layer too many", with(TargetInfo(16, 16), [](auto& i) { i.layers = kMaxLayers + 1; }),
         false},
        {"half a GiB", TargetInfo(16384, 8192), true},
        {"a GiB", TargetInfo(16384, 16384), false},
        {"768 MiB", TargetInfo(16384, 12288), true},
        {"768 MiB and its mips", with(TargetInfo(16384, 12288), [](auto& i) { i.mips = 2; }), false},
        {"a GiB over its depth", with(TargetInfo(16384, 4096), [](auto& i) { i.depth = 4; }), false},
        {"under 8 bits counts as a byte", TargetInfo(32768, 32768, 4), false},
        {"blocks of 4x4", with(TargetInfo(32768, 32768, 64), [](auto& i) { i.props.is_block = 1; }),
         true},
        {"huge sizes do not wrap", TargetInfo(0xFFFFFFFF, 0xFFFFFFFF), false},
    };
    for (const auto& c : cases) {
        // A new counter per case, so that the cap on messages tested below can't silence a
        // refusal.
        std::atomic<u32> logged{0};
        testing::internal::CaptureStdout();
        EXPECT_EQ(PlausibleTarget(c.info, kMaxLayers, "render target", logged), c.plausible)
            << c.name;
        const std::string out = ::Test::CapturedStdout();
        // A refusal must be logged and an accepted target must print nothing, so the output is
        // empty exactly when the target is plausible.
        EXPECT_EQ(out.empty(), c.plausible) << c.name << ": " << out;
    }

    testing::internal::CaptureStdout();
    std::atomic<u32> logged{0};
    const VideoCore::ImageInfo garbage =
        with(TargetInfo(16, 16), [](auto& i) { i.layers = 0; });
    // One counter for all nine calls: the ninth target is still refused, but only eight lines are
    // printed.
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(PlausibleTarget(garbage, kMaxLayers, "depth buffer", logged));
    }
    const std::string out = ::Test::CapturedStdout();
    const std::string line =
        "GPU: skipping a garbage depth buffer at 0x10000: 16x16x1, 0 layers, 1 mips, 32 bits\n";
    EXPECT_EQ(::Test::CountOf(out, line), 8u) << out;
    // Counting all line ends as well shows that nothing else was printed, such as a shortened
    // ninth message.
    EXPECT_EQ(::Test::CountOf(out, "\n"), 8u) << out;
}

class SkipListTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time off each other's
        // file.
        path = std::filesystem::temp_directory_path() /
               ("quarn_skip_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        // Removing a file that is gone already is no error, which the test that deletes it itself
        // relies on.
        std::filesystem::remove(path);
    }
    void Write(const std::string& text) {
        std::FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }

    std::filesystem::path path;
    // The time is handed to the list by the caller, so the tests move it forward by adding to this
    // and never sleep. An hour past the clock's zero keeps it well away from a default time point.
    const SkipList::Clock::time_point start = SkipList::Clock::time_point{} + std::chrono::hours{1};
};

TEST_F(SkipListTest, SkipsListedShadersAndMeshes) {
    struct Query {
        u64 first, second, mesh;
        bool skipped;
    };
    // The words are hexadecimal. 100000000 needs more than 32 bits and is taken as a mesh, shorter
    // ones as shaders. A shader matches either stage. If the file lists both kinds, shader and
    // mesh must both match: with 1234 100000000, shader 0x1234 without the mesh is drawn, and so
    // is the mesh with shader 0x99.
    const struct {
        const char* file;
        std::vector<Query> queries;
    } cases[] = {
        {"1234 5678", {{0x1234, 0, 0, true}, {0x9, 0x5678, 0, true}, {0x9, 0xA, 0, false}}},
        // A draw without a second stage is not matched by a listed 0.
        {"0", {{0x5, 0, 0, false}, {0, 0, 0, true}}},
        {"100000000",
         {{0x1, 0x2, 0x100000000, true}, {0x1, 0x2, 0, false}, {0x1, 0x2, 0x200000000, false}}},
        {"1234 100000000",
         {{0x1234, 0, 0x100000000, true}, {0x1234, 0, 0, false}, {0x99, 0, 0x100000000, false}}},
        // Reading stops at the first word that is no number.
        {"1234 zz 5678", {{0x1234, 0, 0, true}, {0x5678, 0, 0, false}}},
    };
    for (const auto& c : cases) {
        Write(c.file);
        SkipList list{path};
        // Capturing starts after the list is constructed, so the one line expected below must come
        // from the first query: that is when the file is read. The later queries have the same
        // time and don't read it again.
        testing::internal::CaptureStdout();
        for (const Query& q : c.queries) {
            EXPECT_EQ(list.Skipped(q.first, q.second, q.mesh, start), q.skipped)
                << c.file << ": " << std::hex << q.first << " " << q.second << " " << q.mesh;
        }
        const std::string out = ::Test::CapturedStdout();
        EXPECT_EQ(::Test::CountOf(out, "Skip list: "), 1u) << out;
    }
}

TEST_F(SkipListTest, ReadsTheFileAgainWhenItsTimeChanges) {
    Write("1234");
    SkipList list{path};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(list.Skipped(0x1234, 0, 0, start));
    Write("5678");
    // Two writes in quick succession may get the same file time, and the change would go unseen.
    // Moving the time on by 10 s makes it certain to differ.
    std::filesystem::last_write_time(
        path, std::filesystem::last_write_time(path) + std::chrono::seconds{10});
    // Looked at no more often than every 500 ms.
    EXPECT_TRUE(list.Skipped(0x1234, 0, 0, start + std::chrono::milliseconds{400}));
    // 900 ms after the first look the file is checked again: 1234 is gone and 5678 is listed.
    EXPECT_FALSE(list.Skipped(0x1234, 0, 0, start + std::chrono::milliseconds{900}));
    EXPECT_TRUE(list.Skipped(0x5678, 0, 0, start + std::chrono::milliseconds{900}));
    // An unchanged time keeps the lists without reading again.
    EXPECT_TRUE(list.Skipped(0x5678, 0, 0, start + std::chrono::seconds{2}));
    std::filesystem::remove(path);
    // A deleted file empties the list instead of leaving the last one in force.
    EXPECT_FALSE(list.Skipped(0x5678, 0, 0, start + std::chrono::seconds{3}));
    const std::string out = ::Test::CapturedStdout();
    // Twice: for the first reading and for the changed file. The look at 2 s found the same time
    // and must not add a third.
    EXPECT_EQ(::Test::CountOf(out, "Skip list: 1 shaders, 0 meshes\n"), 2u) << out;
}

TEST(DroppedDraws, ReportsEveryFiveSecondsAndStartsOver) {
    using namespace std::chrono_literals;
    const DroppedDraws::Clock::time_point start = DroppedDraws::Clock::time_point{} + 1h;
    // The digit groups are the parts of the key: 24 bits of the vertex shader's hash, 8 bits of
    // stage enables and 32 bits of the pixel shader's hash. The report prints them separately.
    const u64 first = 0xABCDEF'05'12345678;
    const u64 second = 0x000001'00'00000002;
    DroppedDraws dropped;
    // Ten draws from 0 to 9 * 490 ms = 4.41 s, all inside the first five seconds, so none of them
    // brings a report.
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(dropped.Note(first, start + i * 490ms)) << i;
    }
    // The draw that completes the five seconds is counted too, hence 10 + 1 = 11.
    EXPECT_EQ(dropped.Note(first, start + 5s),
              "Draws without a pipeline (5 s): ps 12345678 vs abcdef.. stages 0x5 x11\n");
    // The counts start over with the report.
    EXPECT_FALSE(dropped.Note(second, start + 6s));
    // Five seconds after the last report, not after the first draw of the new period. Just the two
    // draws since then are listed.
    EXPECT_EQ(dropped.Note(second, start + 10s),
              "Draws without a pipeline (5 s): ps 00000002 vs 000001.. stages 0x0 x2\n");
}

TEST(DroppedDraws, KeyHoldsBothStagesAndTheStageEnables) {
    namespace Reg = AmdGpu::Reg;
    using PipelineCacheTest::PlaceCode;
    const std::vector<u32> code{0xBF810000};
    auto regs = std::make_unique<AmdGpu::Regs>();
    regs->reg_array[Reg::VgtShaderStagesEn] = 0x5;
    // The hashes are longer than their places in the key, to show what is cut: 0x9999'12345678
    // keeps its low 32 bits, and 0x77ABCDEF below its low 24 bits, 0xABCDEF.
    PipelineCacheTest::SetProgram(*regs, 0, PlaceCode(code, 0x9999'12345678));
    PipelineCacheTest::SetProgram(*regs, 1, PlaceCode(code, 0x77ABCDEF));
    EXPECT_EQ(DroppedDrawKey(*regs), 0xABCDEF'05'12345678u);

    // No program, or code without its binary-info block, has key 0.
    PipelineCacheTest::SetProgram(*regs, 0, 0);
    PipelineCacheTest::SetProgram(*regs, 1, Host::AllocateGuest(0x1000));
    // Both hashes are 0 and the stage enables are left alone in bits 32 to 39.
    EXPECT_EQ(DroppedDrawKey(*regs), 0x5ull << 32);
}

// The label commands recorded, seen through the dispatcher's entry points.
struct LabelLog {
    // All state is static because Vulkan entry points are plain function pointers that carry no
    // object. Watch resets it; Unwatch leaves it for the test to inspect.
    static inline std::vector<std::string> labels;
    // Every label command in order: "insert:<label>", "begin:<label>", "end".
    static inline std::vector<std::string> events;
    // Labels recorded with a colour other than (0, 0, 0, 0).
    static inline u32 coloured = 0;
    // Regions begun and not yet ended.
    static inline u32 open = 0;
    static inline u32 unmatched_ends = 0;
    // The real entry points, saved by Watch. The replacements forward to them, so the driver and
    // the validation layer still see each command.
    static inline PFN_vkCmdInsertDebugUtilsLabelEXT insert = nullptr;
    static inline PFN_vkCmdBeginDebugUtilsLabelEXT begin = nullptr;
    static inline PFN_vkCmdEndDebugUtilsLabelEXT end = nullptr;

    static void Note(const char* kind, const VkDebugUtilsLabelEXT* label) {
        labels.emplace_back(label->pLabelName);
        events.push_back(std::string{kind} + label->pLabelName);
        const float* colour = label->color;
        // Vulkan takes a colour of four zeros as no colour given.
        if (colour[0] != 0.0f || colour[1] != 0.0f || colour[2] != 0.0f || colour[3] != 0.0f) {
            ++coloured;
        }
    }
    static void Insert(VkCommandBuffer cmdbuf, const VkDebugUtilsLabelEXT* label) {
        Note("insert:", label);
        insert(cmdbuf, label);
    }
    static void Begin(VkCommandBuffer cmdbuf, const VkDebugUtilsLabelEXT* label) {
        Note("begin:", label);
        ++open;
        begin(cmdbuf, label);
    }
    static void End(VkCommandBuffer cmdbuf) {
        events.emplace_back("end");
        // The counter is unsigned, so an end without a begin is counted separately and doesn't
        // wrap it.
        if (open == 0) {
            ++unmatched_ends;
        } else {
            --open;
        }
        end(cmdbuf);
    }
    // Must be paired with Unwatch. A second Watch in a row would save the replacements as the real
    // entry points, and they would then call themselves without end.
    static void Watch() {
        labels.clear();
        events.clear();
        coloured = 0;
        open = 0;
        unmatched_ends = 0;
        auto& dld = vk::detail::defaultDispatchLoaderDynamic;
        insert = std::exchange(dld.vkCmdInsertDebugUtilsLabelEXT, &Insert);
        begin = std::exchange(dld.vkCmdBeginDebugUtilsLabelEXT, &Begin);
        end = std::exchange(dld.vkCmdEndDebugUtilsLabelEXT, &End);
    }
    static void Unwatch() {
        auto& dld = vk::detail::defaultDispatchLoaderDynamic;
        dld.vkCmdInsertDebugUtilsLabelEXT = insert;
        dld.vkCmdBeginDebugUtilsLabelEXT = begin;
        dld.vkCmdEndDebugUtilsLabelEXT = end;
    }
};

// With QUARN_VK_MARKERS on: the game pops more regions than it pushed, and
// labels without a zero byte after them; every label lands in the draw
// scheduler's command buffer, no region is closed that is not open, and
// validation stays silent.
TEST_F(RasterizerFilterTest, DISABLED_UnbalancedGuestMarkersChild) {
    // The switch has to be on when the rasterizer is made, so this test is disabled by name and
    // run by UnbalancedGuestPopsKeepValidationSilent in a child with the variable set.
    ASSERT_TRUE(rasterizer->DebugMarkersEnabled());
    LabelLog::Watch();
    Stream stream;
    AppendBuilt(stream, 9, [](u32* b, u32 n) { return sceGnmInsertPushMarker(b, n, "outer"); });
    AppendBuilt(stream, 9, [](u32* b, u32 n) { return sceGnmInsertPushMarker(b, n, "inner"); });
    // Four pops for two pushes: the last two have nothing to close and must not reach the command
    // buffer.
    for (int i = 0; i < 4; ++i) {
        AppendBuilt(stream, 6, [](u32* b, u32 n) { return sceGnmInsertPopMarker(b, n); });
    }
    AppendBuilt(stream, 10, [](u32* b, u32 n) {
        return sceGnmInsertPushColorMarker(b, n, "colour", 0xFF8000FF);
    });
    AppendBuilt(stream, 6, [](u32* b, u32 n) { return sceGnmInsertPopMarker(b, n); });
    // A draw of no primitive inserts a host label.
    stream.Packet(PM4ItOpcode::SetUconfigReg, {kPrimitiveType, 0});
    AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    Run(stream);

    liverpool->SendCommand<true>([&] {
        // No zero byte follows the text, so a label made from the bare pointer would run past its
        // end; the length has to be respected.
        const std::vector<char> text{'l', 'a', 'b', 'e', 'l'};
        rasterizer->ScopedMarkerInsert({text.data(), text.size()}, true);
        rasterizer->ScopeMarkerBegin({text.data(), text.size()}, true);
        rasterizer->ScopeMarkerEnd(true);
        // One end too many again, this time through the rasterizer's own call.
        rasterizer->ScopeMarkerEnd(true);
        rasterizer->Flush();
    });
    // The labels are complete once all work is submitted and done; only then are the real entry
    // points put back.
    scheduler->Finish();
    LabelLog::Unwatch();
    // The command processor's region around its draw is named by the packet's address.
    std::vector<std::string> labels = LabelLog::labels;
    // That address differs from run to run, so the label is matched by its ends and taken out.
    // erase_if returns how many it removed, which checks that there was exactly one.
    EXPECT_EQ(std::erase_if(labels, [](const std::string& label) {
                  return label.starts_with("gfx:") && label.ends_with(":DrawIndexAuto");
              }),
              1u);
    // Begins and inserts in the order recorded. The last two are the insert and the begin from the
    // command above.
    EXPECT_EQ(labels, (std::vector<std::string>{"outer", "inner", "colour", "PrimitiveTypeNone",
                                                "label", "label"}));
    EXPECT_EQ(LabelLog::open, 0u);
    EXPECT_EQ(LabelLog::unmatched_ends, 0u);
}

// A label argument that counts how often it is formatted.
struct CountedLabel {
    // Static, because the formatter sees the label as const and the tests need the count from
    // outside.
    static inline u32 formatted = 0;
    u32 value = 0;
};

} // namespace
} // namespace Vulkan

// A specialisation of fmt's template can't be declared inside namespace Vulkan, so that is closed
// and reopened around it. It has to come before the first use of CountedLabel as a format
// argument. Parsing is inherited from the formatter for unsigned.
template <>
struct fmt::formatter<Vulkan::CountedLabel> : fmt::formatter<unsigned> {
    auto format(const Vulkan::CountedLabel& label, fmt::format_context& ctx) const {
        ++Vulkan::CountedLabel::formatted;
        return fmt::formatter<unsigned>::format(label.value, ctx);
    }
};

namespace Vulkan {
namespace {

// Opens a host region around a body that inserts a host label of its own,
// on the command thread, and submits.
void RecordScopedBody(Rasterizer& rasterizer, AmdGpu::Liverpool& liverpool, u32& runs) {
    liverpool.SendCommand<true>([&] {
        // Named variables, since make_format_args keeps references to its arguments and formats
        // nothing yet. With 3 and 7 the label becomes asc[3]:7:DispatchDirect.
        u32 slot = 3;
        CountedLabel counted{7};
        rasterizer.ScopeMarker("asc[{}]:{}:DispatchDirect", fmt::make_format_args(slot, counted),
                               [&] {
                                   ++runs;
                                   rasterizer.ScopedMarkerInsert("body", false);
                               });
        rasterizer.Flush();
    });
}

// Maps a compute ring and rings it with a dispatch of a real compute
// program; returns the dispatch's label as the compute queue names it.
std::string DispatchOnAComputeRing(AmdGpu::Liverpool& liverpool) {
    Stream stream;
    const u64 program = PipelineCacheTest::PlaceShader(PipelineCacheTest::kComputeShader, 0x7A5C);
    // The program address goes in without its low 8 bits, so the first two registers hold address
    // >> 8 and a high part of 0.
    const u32 regs[7] = {static_cast<u32>(program >> 8), 0, 1, 4u << 1, 1, 1, 1};
    AppendBuilt(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, regs); });
    // The dispatch packet's offset in dwords. The queue names its region by the packet's address,
    // so the offset is kept to build the same label below.
    const std::size_t dispatch = stream.dwords.size();
    AppendBuilt(stream, 9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
    const u64 bytes = stream.dwords.size() * 4;
    auto* const ring = reinterpret_cast<u32*>(Host::AllocateGuest(bytes));
    std::memcpy(ring, stream.dwords.data(), bytes);
    AmdGpu::Liverpool::AscQueueInfo info;
    info.map_base_addr = reinterpret_cast<u64>(ring);
    info.read_addr = Host::AllocateGuest(4);
    info.ring_size_dw = static_cast<u32>(stream.dwords.size());
    const u32 slot = liverpool.compute_rings.insert(std::move(info)).index;
    // SubmitAsc counts queues from 1 while the slots count from 0. The label uses the slot.
    liverpool.SubmitAsc(slot + 1, {ring, stream.dwords.size()});
    // ring is a pointer to u32, so adding the dword offset gives the packet's address without a
    // factor of 4.
    return fmt::format("asc[{}]:{}:DispatchDirect", slot,
                       static_cast<const void*>(ring + dispatch));
}

// With QUARN_VK_MARKERS unset the body runs once, its label is never
// formatted and nothing is recorded.
TEST_F(RasterizerFilterTest, AHostScopeWithMarkersOffRunsItsBodyAlone) {
    ASSERT_FALSE(rasterizer->DebugMarkersEnabled());
    CountedLabel::formatted = 0;
    LabelLog::Watch();
    u32 runs = 0;
    RecordScopedBody(*rasterizer, *liverpool, runs);
    // A dispatch on a compute queue as well, to check that the region the queue would open around
    // it is left out too.
    DispatchOnAComputeRing(*liverpool);
    // The ring is worked off apart from this thread: without waiting, the flush could come before
    // the dispatch was recorded.
    WaitIdle();
    liverpool->SendCommand<true>([&] { rasterizer->Flush(); });
    scheduler->Finish();
    LabelLog::Unwatch();
    EXPECT_EQ(runs, 1u);
    // The arguments were handed over but not turned into text, so a scope costs no formatting
    // while markers are off.
    EXPECT_EQ(CountedLabel::formatted, 0u);
    EXPECT_TRUE(LabelLog::events.empty());
}

// With QUARN_VK_MARKERS on the region opens with the formatted label before
// the body's commands and closes after them, all without colour.
TEST_F(RasterizerFilterTest, DISABLED_HostScopeMarkerChild) {
    // Run by HostScopeWrapsItsBodyInOneRegion in a child process that has the variable set.
    ASSERT_TRUE(rasterizer->DebugMarkersEnabled());
    CountedLabel::formatted = 0;
    LabelLog::Watch();
    u32 runs = 0;
    RecordScopedBody(*rasterizer, *liverpool, runs);
    // The compute queue wraps its dispatch in a region of its own.
    const std::string dispatch = DispatchOnAComputeRing(*liverpool);
    WaitIdle();
    liverpool->SendCommand<true>([&] { rasterizer->Flush(); });
    scheduler->Finish();
    LabelLog::Unwatch();
    EXPECT_EQ(runs, 1u);
    EXPECT_EQ(CountedLabel::formatted, 1u);
    // The exact order matters: the body's insert lies between begin and end, and the region is
    // closed before that of the dispatch opens.
    EXPECT_EQ(LabelLog::events,
              (std::vector<std::string>{"begin:asc[3]:7:DispatchDirect", "insert:body", "end",
                                        "begin:" + dispatch, "end"}));
    EXPECT_EQ(LabelLog::coloured, 0u);
    EXPECT_EQ(LabelLog::open, 0u);
}

TEST(RasterizerMarkers, HostScopeWrapsItsBodyInOneRegion) {
    // The test binary starts itself again, as the marker switch comes from the environment and
    // this process runs without it. The disabled test has to be enabled explicitly and picked by
    // its full name, so renaming it means changing the filter too.
    const ::Test::ChildResult child = ::Test::RunChild(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=RasterizerFilterTest.DISABLED_HostScopeMarkerChild"},
        {"QUARN_VK_MARKERS=1"}, 120);
    const std::string all = child.out + child.err;
    ASSERT_TRUE(child.exited && child.status == 0) << all;
    // A gtest run whose filter matches nothing also exits with 0, so the output must say that one
    // test did run and pass.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << all;
}

TEST(RasterizerMarkers, UnbalancedGuestPopsKeepValidationSilent) {
    const ::Test::ChildResult child = ::Test::RunChild(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=RasterizerFilterTest.DISABLED_UnbalancedGuestMarkersChild"},
        {"QUARN_VK_MARKERS=1"}, 120);
    // Both streams are joined so that a failure shows everything the child printed.
    const std::string all = child.out + child.err;
    ASSERT_TRUE(child.exited && child.status == 0) << all;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << all;
}

} // namespace
} // namespace Vulkan
