// Compute dispatches done as image copies, image clears or metadata state
// instead of running them, through the real command processor on lavapipe.
// Images come from fast-clear eliminations of linear colour targets, whose
// texels are read back from the cached image; each guest program writes
// memory of its own when it runs, so the results tell which way it went.

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;

constexpr u32 kSize = 16;
constexpr u64 kImageBytes = kSize * kSize * 4;
constexpr u32 kColorBase = 0x318;
constexpr u32 kColorStride = 15;
constexpr u32 kTargetMask = 0x8E;
constexpr u32 kColorControl = 0x202;
constexpr u32 kPrimitiveType = 0x242;
// CB_COLORi_INFO: linear general, fast clear, format 32 float.
constexpr u32 kLinear = 1u << 7;
constexpr u32 kFastClear = 1u << 13;
constexpr u32 kFormat32Float = (4u << 2) | (7u << 8);
// Colour-control mode of a fast-clear elimination.
constexpr u32 kEliminateFastClear = 2;

// Two typed buffers: thread i of group g (in s8) moves dword 64 g + i of
// s[0:3] into s[4:7], plus 0x1000 so that a run shows.
const char* const kImageCopySource = R"(
s_lshl_b32 s9, s8, 8
v_lshlrev_b32 v1, 2, v0
v_add_i32 v1, vcc, s9, v1
buffer_load_format_x v2, v1, s[0:3], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v2, vcc, 0x1000, v2
buffer_store_format_x v2, v1, s[4:7], 0 offen
s_endpgm
)";

// A 16-byte clear value in s[0:3], a typed destination in s[4:7]: thread i
// stores dword 0 of the value + 0x1000 into dword i.
const char* const kImageClearSource = R"(
v_mov_b32 v1, 0
buffer_load_dword v2, v1, s[0:3], 0 offen
v_lshlrev_b32 v1, 2, v0
s_waitcnt vmcnt(0)
v_add_i32 v2, vcc, 0x1000, v2
buffer_store_format_x v2, v1, s[4:7], 0 offen
s_endpgm
)";

// Writes 0x5A5A5A5A into dword i of s[0:3]; the variants also read s[4:7]
// or compute the value with a 32-bit XOR.
const char* const kMetaWrite = R"(
v_lshlrev_b32 v1, 2, v0
v_mov_b32 v2, 0x5A5A5A5A
buffer_store_dword v2, v1, s[0:3], 0 offen
s_endpgm
)";
const char* const kMetaWriteReading = R"(
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[4:7], 0 offen
s_waitcnt vmcnt(0)
v_mov_b32 v2, 0x5A5A5A5A
buffer_store_dword v2, v1, s[0:3], 0 offen
s_endpgm
)";
const char* const kMetaWriteXor = R"(
v_lshlrev_b32 v1, 2, v0
v_xor_b32 v2, 0x5A5A5A5A, v0
buffer_store_dword v2, v1, s[0:3], 0 offen
s_endpgm
)";

// The program of 64 threads a group with two V#s in user data 0-7 and the
// group index in s8.
Stream ProgramWithBuffers(u64 cs, const AmdGpu::Buffer& first, const AmdGpu::Buffer& second) {
    Stream stream;
    // Eight user-data dwords and the x group index (TGID_X_EN, bit 7).
    const u32 rsrc2 = (8u << 1) | (1u << 7);
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, rsrc2, 64, 1, 1};
    AppendBuilt(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    u32 words[8];
    std::memcpy(words, &first, sizeof(first));
    std::memcpy(words + 4, &second, sizeof(second));
    stream.Packet(PM4ItOpcode::SetShReg, {0x240, words[0], words[1], words[2], words[3], words[4],
                                          words[5], words[6], words[7]});
    return stream;
}

// The program dispatched in `groups` groups.
Stream Dispatch(u64 cs, const AmdGpu::Buffer& first, const AmdGpu::Buffer& second, u32 groups) {
    Stream stream = ProgramWithBuffers(cs, first, second);
    AppendBuilt(stream, 9,
                [&](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, groups, 1, 1, 0); });
    return stream;
}

// Colour target 0 of kSize x kSize R32 float texels at `address` with its
// CMASK at `cmask`, fast-cleared to `clear` by an elimination pass: the
// image is then cached, GPU-modified and clean.
Stream ClearedTarget(u64 address, u64 cmask, float clear) {
    u32 clear_word = 0;
    std::memcpy(&clear_word, &clear, 4);
    Stream stream;
    stream.Packet(PM4ItOpcode::SetContextReg,
                  {kColorBase, static_cast<u32>(address >> 8), kSize / 8 - 1,
                   kSize * kSize / 64 - 1, 0, kLinear | kFormat32Float | kFastClear, 0, 0,
                   static_cast<u32>(cmask >> 8), 0, 0, 0, clear_word});
    stream.Packet(PM4ItOpcode::SetContextReg, {kTargetMask, 0xFF, 0xFF});
    stream.Packet(PM4ItOpcode::SetContextReg,
                  {kColorControl, (0xCCu << 16) | (kEliminateFastClear << 4)});
    stream.Packet(PM4ItOpcode::SetUconfigReg, {kPrimitiveType, 4});
    AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    return stream;
}

u64 GuestFilled(u64 size, u32 value) {
    const u64 address = Host::AllocateGuest(size, 0x10000);
    for (u64 i = 0; i < size; i += 4) {
        std::memcpy(reinterpret_cast<void*>(address + i), &value, 4);
    }
    return address;
}

u32 Bits(float value) {
    u32 bits = 0;
    std::memcpy(&bits, &value, 4);
    return bits;
}

class ComputeShortcutTest : public RasterizerTest {
protected:
    void SetUp() override {
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }

    // A cleared colour target image at fresh memory; its address.
    u64 ClearedImage(float clear, u64* cmask_out = nullptr) {
        const u64 address = GuestFilled(kImageBytes, 0x11111111);
        const u64 cmask = Host::AllocateGuest(0x1000, 0x100);
        Run(ClearedTarget(address, cmask, clear));
        if (cmask_out != nullptr) {
            *cmask_out = cmask;
        }
        return address;
    }

    // Mip 0 of the cached image at the address, read back on the command
    // thread, as dwords.
    std::vector<u32> Texels(u64 address) {
        std::vector<u32> texels;
        liverpool->SendCommand<true>([&] {
            VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
            const Common::SlotId id{textures.FindImageFromRange(address, 1, false)};
            ASSERT_TRUE(id);
            VideoCore::Image& image = textures.GetImage(id);
            const u64 size = u64{image.info.width} * image.info.height * 4;
            VideoCore::Buffer host{*instance, 0, size, VideoCore::MemoryType::HostCached};
            const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                           {0, 0, 0}, {image.info.width, image.info.height, 1}};
            runtime->DownloadImage(&image, &host, {&copy, 1});
            scheduler->Finish();
            host.Invalidate(0, size);
            texels.resize(size / 4);
            std::memcpy(texels.data(), host.MappedData(), size);
        });
        return texels;
    }

    // Runs the stream with a fence behind it; a game thread then reads the
    // first dword at `address`, fetching a dispatch's output as a faulting
    // CPU read does.
    u32 RunAndReadWord(Stream stream, u64 address) {
        const u64 label = GuestWords({0});
        stream.Packet(PM4ItOpcode::EventWriteEop,
                      {LiverpoolTest::kEopHeaderControl, LiverpoolTest::Low(label),
                       LiverpoolTest::EopSelects(label, 0, 1), 1, 0});
        Submit(stream);
        u32 word = 0;
        std::thread game{[&] {
            EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
            FetchAsGameRead(address, 4);
            std::memcpy(&word, reinterpret_cast<const void*>(address), 4);
        }};
        game.join();
        WaitIdle();
        return word;
    }
};

TEST_F(ComputeShortcutTest, ImageCopyShaderOfTheImagesSizeBecomesAnImageCopy) {
    const u64 cs = PlaceShader(kImageCopySource, 0x5C0001);
    constexpr u32 kRecords = kImageBytes / 4;
    const struct {
        const char* name;
        u32 groups;
        bool copied;
    } cases[] = {
        {"4 groups of 256 bytes: the image's size", kImageBytes / 256, true},
        {"3 groups", kImageBytes / 256 - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 source = ClearedImage(0.25f);
        const u64 destination = ClearedImage(0.75f);
        Run(Dispatch(cs, SelectedBufferSharp(source, kRecords, 4),
                     SelectedBufferSharp(destination, kRecords, 4), c.groups));
        EXPECT_EQ(Texels(destination),
                  std::vector<u32>(kSize * kSize, Bits(c.copied ? 0.25f : 0.75f)));
    }
}

// An indirect dispatch's group count lies in GPU memory: the count the
// registers still hold from the last direct dispatch (the image's size here)
// does not make it an image copy.
TEST_F(ComputeShortcutTest, AnIndirectImageCopyShaderRunsAsADispatch) {
    const u64 cs = PlaceShader(kImageCopySource, 0x5C0011);
    const u64 empty = PlaceShader("s_endpgm\n", 0x5C0012);
    constexpr u32 kRecords = kImageBytes / 4;
    const u64 source = ClearedImage(0.25f);
    const u64 destination = ClearedImage(0.75f);
    const AmdGpu::Buffer first = SelectedBufferSharp(source, kRecords, 4);
    const AmdGpu::Buffer second = SelectedBufferSharp(destination, kRecords, 4);
    // Leaves the image's group count in the dispatch registers.
    Stream stream = Dispatch(empty, first, second, kImageBytes / 256);
    const std::array<u32, 4> counts{kImageBytes / 256 - 1, 1, 1, 0};
    const u64 arguments = Host::AllocateGuest(sizeof(counts));
    std::memcpy(reinterpret_cast<void*>(arguments), counts.data(), sizeof(counts));
    stream.Append(ProgramWithBuffers(cs, first, second));
    stream.Packet(PM4ItOpcode::SetShReg, {0x200, 1});
    stream.Packet(PM4ItOpcode::SetBase,
                  {1, LiverpoolTest::Low(arguments), LiverpoolTest::High(arguments)});
    AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDispatchIndirect(b, n, 0, 0); });
    Run(stream);
    EXPECT_EQ(Texels(destination), std::vector<u32>(kSize * kSize, Bits(0.75f)));
}

TEST_F(ComputeShortcutTest, ImageClearShaderClearsTheImageToTheGuestValue) {
    const u64 cs = PlaceShader(kImageClearSource, 0x5C0002);
    const u64 value = GuestFilled(16, Bits(0.5f));
    const u64 unmapped = Host::kBackedRegion.end + 0x1000;
    const struct {
        const char* name;
        u64 value;
        bool cleared;
    } cases[] = {
        {"readable clear value", value, true},
        {"clear value unmapped", unmapped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 image = ClearedImage(0.75f);
        // 4-byte elements, 128 per group: two groups clear the image's 1 KiB.
        const u32 word = RunAndReadWord(Dispatch(cs, SelectedBufferSharp(c.value, 1, 16),
                                                 SelectedBufferSharp(image, kImageBytes / 4, 4), 2),
                                        image);
        EXPECT_EQ(Texels(image), std::vector<u32>(kSize * kSize, Bits(c.cleared ? 0.5f : 0.75f)));
        if (!c.cleared) {
            // The dispatch ran: its unreadable value binds null and reads 0.
            EXPECT_EQ(word, 0x1000u);
        }
    }
}

// A depth image takes no colour clear: the clear shader runs as a dispatch.
TEST_F(ComputeShortcutTest, ImageClearShaderOverADepthImageRunsAsADispatch) {
    const u64 cs = PlaceShader(kImageClearSource, 0x5C0003);
    const u64 value = GuestFilled(16, Bits(0.5f));
    const u64 colour = ClearedImage(0.75f);
    const u64 depth = GuestFilled(kImageBytes, 0x22222222);
    // A 32-bit float depth image of the colour image's size at `depth`.
    liverpool->SendCommand<true>([&] {
        VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
        const Common::SlotId id{textures.FindImageFromRange(colour, 1, false)};
        ASSERT_TRUE(id);
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = textures.GetImage(id).info;
        desc.info.guest_address = depth;
        desc.info.pixel_format = vk::Format::eD32Sfloat;
        desc.info.props.is_depth = 1;
        desc.info.cmask_address = 0;
        desc.type = VideoCore::TextureCache::BindingType::DepthTarget;
        const Common::SlotId depth_id = textures.FindImage(desc, false);
        ASSERT_TRUE(textures.GetImage(depth_id).info.props.is_depth);
    });
    const u32 word = RunAndReadWord(Dispatch(cs, SelectedBufferSharp(value, 1, 16),
                                             SelectedBufferSharp(depth, kImageBytes / 4, 4), 2),
                                    depth);
    EXPECT_EQ(word, Bits(0.5f) + 0x1000u);
}

TEST_F(ComputeShortcutTest, MetadataWritesBecomeClearStateUnlessTheShaderReadsOrTilesIt) {
    const struct {
        const char* name;
        const char* source;
        u64 hash;
        bool on_metadata;
        bool cleared;
    } cases[] = {
        {"write of a CMASK", kMetaWrite, 0x5C0010, true, true},
        {"write of other memory", kMetaWrite, 0x5C0010, false, false},
        {"write of a CMASK reading a CMASK", kMetaWriteReading, 0x5C0011, true, false},
        {"write of a CMASK with a 32-bit XOR", kMetaWriteXor, 0x5C0012, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        u64 cmask = 0;
        ClearedImage(0.5f, &cmask);
        const auto before = rasterizer->GetTextureCache().FindMetaRecord(cmask);
        ASSERT_TRUE(before);
        ASSERT_NE(before->clear_mask, 0xFFFFFFFFu);
        const u64 other = GuestFilled(0x1000, 0);
        const u64 written = c.on_metadata ? cmask : other;
        const u32 word = RunAndReadWord(Dispatch(PlaceShader(c.source, c.hash),
                                                 SelectedBufferSharp(written, 64, 4),
                                                 SelectedBufferSharp(cmask, 64, 4), 1),
                                        written);
        EXPECT_EQ(rasterizer->GetTextureCache().FindMetaRecord(cmask)->clear_mask,
                  c.cleared ? 0xFFFFFFFFu : before->clear_mask);
        // A dispatch taken as clear state leaves the memory alone.
        EXPECT_EQ(word == 0x5A5A5A5Au, !c.cleared);
    }
}

} // namespace
} // namespace Vulkan
