// Button-prompt replacement through the rasterizer's real texture cache on
// lavapipe, over the stand-in host's guest memory: the game's own textures
// with device 0, redrawn ones after the host's calls, and the reloads those
// calls make. Each test runs in a process of its own (the prompts' state is
// process-wide); logging is on (QUARN_PROMPTS_LOG).

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "common/captured_output.h"
#include "guest_memory.h"
#include "shim/quarn_prompts_state.h"
#include "shim/quarn_prompts_test_pictures.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core/texture_cache/texture_descriptors.h"

namespace QuarnPrompts {
namespace {

using VideoCore::ImageInfo;
using SlotId = Common::SlotId;

// Four bytes a texel, one level: 1 MiB.
constexpr u32 kAtlasBytes = 512 * 512 * 4;

// Byte offset of a texel in the tiled atlas. Tiles are 8 x 8 texels of 4 bytes, 256 bytes each and
// 64 to a row; inside a tile the low three bits of x and y interleave, x in the even places. For
// (9, 2) the tile is 1 and i is 1 + 8 = 9, so the offset is 256 + 36 = 292.
u32 TiledOffset(int x, int y) {
    u32 i = 0;
    for (u32 bit = 0; bit < 3; ++bit) {
        i |= ((static_cast<u32>(x) >> bit) & 1u) << (2 * bit);
        i |= ((static_cast<u32>(y) >> bit) & 1u) << (2 * bit + 1);
    }
    return ((static_cast<u32>(y) / 8) * 64 + static_cast<u32>(x) / 8) * 256 + 4 * i;
}

// The atlas the test's own way: the game's texel, or the painted one where
// the canvas covers it.
std::vector<u8> ExpectedAtlas(const Canvas& canvas, const std::vector<u8>& guest, Kind kind) {
    std::vector<u8> out(kAtlasBytes);
    // Rounds to the nearest byte, 0.5 giving 128. The clamp comes before the cast because
    // converting an out-of-range float to u8 is undefined.
    const auto byte = [](float v) {
        return static_cast<u8>(std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f));
    };
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            u8* texel = &out[(y * 512 + x) * 4];
            // Read tiled and written linear, the order in which Download returns the image.
            std::memcpy(texel, &guest[TiledOffset(x, y)], 4);
            // Outside the mask the game's four bytes stay, alpha included.
            if (canvas.mask[y * 512 + x] == 0) {
                continue;
            }
            const float* c = &canvas.rgba[(y * 512 + x) * 4];
            // The canvas holds colour multiplied by alpha, so it is divided out here. Where alpha
            // is next to nothing a fixed colour stands in, which also avoids dividing by zero.
            const bool covered = c[3] > 0.0001f;
            const float rgb[3] = {covered ? c[0] / c[3] : 0.95f, covered ? c[1] / c[3] : 0.92f,
                                  covered ? c[2] / c[3] : 0.85f};
            for (int k = 0; k < 3; ++k) {
                // ThirdAlpha carries coverage in its colour channels: half coverage writes 128 to
                // red, green and blue.
                texel[k] = kind == Kind::ThirdAlpha ? byte(c[3]) : byte(rgb[k]);
            }
            // The other two kinds keep the game's alpha byte even under the mask.
            if (kind == Kind::Atlas) {
                texel[3] = byte(c[3]);
            }
        }
    }
    return out;
}

Labels TestLabels() {
    Labels labels;
    // The position is the label number the rows refer to: 1 is "#B", 12 is "Up", 23 is "Z". An
    // entry left out would be a null pointer, from which a std::string cannot be assigned.
    const char* texts[kLabelCount] = {"E", "#B", "Tab", "Q",     "@LMB",   "@RMB", "Shift", "Ctrl",
                                      "F", "G",  "H",   "#MENU", "Up",     "Down", "Left",  "Right",
                                      "W", "A",  "S",   "D",     "@MOUSE", "",     "",      "Z"};
    for (std::size_t i = 0; i < kLabelCount; ++i) {
        labels[i] = texts[i];
    }
    return labels;
}

void SendLabels(u32 set, const Labels& labels) {
    // The pointers lead into the strings of labels, so they hold for the length of this call and
    // no longer than the caller's labels.
    std::vector<const char*> texts;
    for (const std::string& label : labels) {
        texts.push_back(label.c_str());
    }
    quarngpu_prompts_set_labels(set, texts.data(), static_cast<u32>(texts.size()));
}

// The rows the test's own textures match, installed as the texture cache's
// provider.
std::vector<KnownTexture> g_known;

// Builds a real device, scheduler, runtime and rasterizer for a test, and puts Replace behind the
// texture cache as its provider. Tests place guest bytes, let the cache upload them, then read the
// image back.
class PromptsThroughTextureCache : public testing::Test {
protected:
    void SetUp() override {
        // A static, so the guest memory is mapped once per process and a later SetUp reuses the
        // result.
        static const bool mapped = Host::MapGuestMemory();
        ASSERT_TRUE(mapped);
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        rasterizer = std::make_unique<Vulkan::Rasterizer>(*instance, *scheduler, *runtime, nullptr);
        // The lambda reads g_known at each call, so a test may fill the table after SetUp, as long
        // as it does so before its first upload.
        SetProvider([](u64 address, u32 guest_size, u32 mip0_size, u32 width, u32 height, u32 mips,
                       bool bc1, u32 tile_mode) {
            return Replace(g_known, address, guest_size, mip0_size, width, height, mips, bc1,
                           tile_mode);
        });
    }
    void TearDown() override {
        // The provider goes first, so nothing calls back into the prompts while the cache is taken
        // down. The GPU is drained before the rasterizer is destroyed and once more after it,
        // before the runtime goes. The rest falls in reverse order of creation, since each object
        // was built on references to the earlier ones.
        SetProvider(nullptr);
        scheduler->Finish();
        rasterizer.reset();
        scheduler->Finish();
        runtime.reset();
        scheduler.reset();
        instance.reset();
    }

    VideoCore::TextureCache& Cache() {
        return rasterizer->GetTextureCache();
    }
    static u64 Place(const std::vector<u8>& bytes, u64 size) {
        // Rounds the size up to whole 64 KiB, so 0x1000 becomes 0x10000. The size must cover
        // bytes, or the copy below runs past the allocation; it may be larger, to leave room for
        // further levels.
        const u64 address = Host::AllocateGuest((size + 0xFFFF) & ~0xFFFFULL, 0x10000);
        std::memcpy(Host::BackingPointer(address), bytes.data(), bytes.size());
        return address;
    }
    static ImageInfo Info(u64 address, AmdGpu::DataFormat format, u32 size, u32 levels) {
        VideoCore::Testing::TextureDescriptor d;
        d.data_format = format;
        d.tile_mode = AmdGpu::TileMode::Thin1DThin;
        d.width = d.height = d.pitch = size;
        // The descriptor wants the index of the last level, so levels must be at least 1: 0 would
        // wrap around.
        d.last_level = levels - 1;
        d.address = address;
        return ImageInfo{d.Build(), VideoCore::Testing::Binding()};
    }
    // Takes a texture the way a binding would: look it up or create it, upload it, then wait for
    // the GPU. The provider is asked during the upload, so recognition and logging happen in here.
    SlotId Ready(const ImageInfo& info) {
        VideoCore::TextureCache::ImageDesc desc{
            .info = info, .view_info = {}, .type = VideoCore::TextureCache::BindingType::Texture};
        // The view covers each level and layer of the image, in the image's own format.
        desc.view_info.format = info.pixel_format;
        desc.view_info.range.levels = info.mips;
        desc.view_info.range.layers = info.layers;
        const SlotId id = Cache().FindImage(desc, false);
        Cache().UpdateImage(id);
        scheduler->Finish();
        return id;
    }
    bool Dirty(SlotId id) {
        return Cache().GetImage(id).IsDirty();
    }
    // The bytes of one level as the image holds them.
    std::vector<u8> Download(SlotId id, u32 mip, u64 bytes) {
        VideoCore::Image& image = Cache().GetImage(id);
        // The side is in texels for BC1 too, and shrinks to 1 rather than 0. A level smaller than
        // a block may still be copied, because the region reaches the edge of the level.
        const u32 side = std::max(image.info.width >> mip, 1u);
        VideoCore::Buffer host{*instance, 0, bytes, VideoCore::MemoryType::HostCached};
        // A row length and image height of 0 mean tightly packed, so the bytes come out linear, 8
        // per block for BC1.
        const vk::BufferImageCopy copy{
            0, 0, 0, {vk::ImageAspectFlagBits::eColor, mip, 0, 1}, {0, 0, 0}, {side, side, 1}};
        runtime->DownloadImage(&image, &host, {&copy, 1});
        scheduler->Finish();
        // Cached host memory need not be coherent; without this the CPU could read what was there
        // before the copy.
        host.Invalidate(0, bytes);
        std::vector<u8> out(bytes);
        std::memcpy(out.data(), host.MappedData(), bytes);
        return out;
    }
    // Level 0 of a BC1 image as a sampler reads it: blitted into RGBA8.
    std::vector<u8> Sampled(SlotId id, u32 side) {
        // A blit converts between formats, so the device decodes the blocks on the way to RGBA8; a
        // plain copy would hand back the blocks themselves.
        VideoCore::Image& source = Cache().GetImage(id);
        ImageInfo info = Info(0, AmdGpu::DataFormat::Format8_8_8_8, side, 1);
        info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
        VideoCore::Image target{*instance, *runtime, views, info};
        // Blits are not allowed inside a rendering scope, so an open one is closed first.
        scheduler->EndRendering();
        runtime->Transit(&source, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferRead,
                         VideoCore::SubresourceRange{0, 0, 1, 1});
        runtime->Transit(&target, vk::ImageLayout::eTransferDstOptimal,
                         vk::PipelineStageFlagBits2::eBlit, vk::AccessFlagBits2::eTransferWrite);
        // The blit below is recorded straight into the command buffer, so both layout changes have
        // to be there before it.
        runtime->FlushBarriers();
        const vk::ImageSubresourceLayers layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};
        const std::array<vk::Offset3D, 2> extent{
            vk::Offset3D{0, 0, 0}, vk::Offset3D{static_cast<s32>(side), static_cast<s32>(side), 1}};
        // Both sides have the same extent, so each texel maps to one texel and the nearest filter
        // blends nothing.
        const vk::ImageBlit blit{layers, extent, layers, extent};
        scheduler->CommandBuffer().blitImage(
            source.backing->image.Handle(), vk::ImageLayout::eTransferSrcOptimal,
            target.backing->image.Handle(), vk::ImageLayout::eTransferDstOptimal, blit,
            vk::Filter::eNearest);
        const u64 bytes = u64{side} * side * 4;
        VideoCore::Buffer host{*instance, 0, bytes, VideoCore::MemoryType::HostCached};
        const vk::BufferImageCopy copy{0, 0, 0, layers, {0, 0, 0}, {side, side, 1}};
        runtime->DownloadImage(&target, &host, {&copy, 1});
        scheduler->Finish();
        host.Invalidate(0, bytes);
        std::vector<u8> out(bytes);
        std::memcpy(out.data(), host.MappedData(), bytes);
        return out;
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;
    Common::SlotVector<VideoCore::ImageView> views;
};

// Guest bytes of an atlas: a pattern of its own per seed.
std::vector<u8> AtlasBytes(u32 seed) {
    std::vector<u8> bytes(kAtlasBytes);
    for (u32 i = 0; i < kAtlasBytes; ++i) {
        // The product wraps at 32 bits and the byte comes from bits 13 to 20. Going from one seed
        // to the next changes just the sums that carry into bit 13, one in 8192 or 128 bytes of
        // the atlas, which is enough to give it another hash.
        bytes[i] = static_cast<u8>((i * 2654435761u + seed) >> 13);
    }
    return bytes;
}

// Linear BC1 blocks of a level from the game's tiled ones.
std::vector<u8> UntiledBc1(const std::vector<u8>& guest, int side) {
    // Works like TiledOffset, but on blocks of 8 bytes: a tile is 8 x 8 blocks, 32 texels wide and
    // 512 bytes long. With a side of 64 there are two tiles to a row, and block (9, 2) is read
    // from 512 + 8 * 9 = 584. The side must be a multiple of 32.
    std::vector<u8> out(static_cast<std::size_t>(side) * side / 2);
    const int across = side / 4;
    for (int by = 0; by < side / 4; ++by) {
        for (int bx = 0; bx < across; ++bx) {
            u32 i = 0;
            for (u32 bit = 0; bit < 3; ++bit) {
                i |= ((static_cast<u32>(bx) >> bit) & 1u) << (2 * bit);
                i |= ((static_cast<u32>(by) >> bit) & 1u) << (2 * bit + 1);
            }
            const std::size_t from = ((by / 8) * (side / 32) + bx / 8) * 512 + 8 * i;
            std::memcpy(&out[(static_cast<std::size_t>(by) * across + bx) * 8], &guest[from], 8);
        }
    }
    return out;
}

std::vector<u8> Level(const Texels& texels, std::size_t mip, u64 bytes) {
    // The mip's offset says where the level begins; the caller gives its length, which must not
    // reach past the end of the data.
    const auto begin = texels.data.begin() + texels.mips[mip].offset;
    return {begin, begin + static_cast<std::ptrdiff_t>(bytes)};
}

// One run through device 0, the keyboard, the controller and then labels alone. The steps build on
// each other: a reload can only reach images seen in the first step, and a check for "not dirty"
// needs the uploads before it.
TEST_F(PromptsThroughTextureCache, DeviceAndLabelsReloadTheGamesTextures) {
    // Three atlases, one per kind, a face button and a d-pad picture of 64
    // texels with 7 levels.
    struct Atlas {
        Kind kind;
        std::vector<u8> guest;
        u64 address = 0;
        SlotId id{};
    };
    std::vector<Atlas> atlases;
    for (const Kind kind : {Kind::Atlas, Kind::ThirdAtlas, Kind::ThirdAlpha}) {
        atlases.push_back({kind, AtlasBytes(static_cast<u32>(kind) + 1)});
    }
    const std::vector<u8> face = GuestBc1(FaceButton(true));
    const std::vector<u8> dpad = GuestBc1(Synthetic(64, 64, [](int x, int y) {
        // The red box is 32 texels wide, far above the sixteenth a d-pad picture needs to be
        // labelled.
        return x >= 16 && x < 48 && y >= 16 && y < 48 ? Texel{220, 30, 30, 255}
                                                      : Texel{240, 240, 240, 255};
    }));
    // The order matters below: the atlases take rows 0 to 2, the face row 3 and the d-pad row 4,
    // and g_known[3] is used to make the expected face.
    g_known.clear();
    for (const Atlas& atlas : atlases) {
        // The label is -1 because an atlas is painted from the whole canvas and not from one
        // label.
        g_known.push_back(
            {XXH3_64bits(atlas.guest.data(), atlas.guest.size()), atlas.kind, -1, "test atlas"});
    }
    g_known.push_back({XXH3_64bits(face.data(), face.size()), Kind::FaceButton, 1, "test face"});
    g_known.push_back({XXH3_64bits(dpad.data(), dpad.size()), Kind::DpadUp, 12, "test d-pad"});

    for (Atlas& atlas : atlases) {
        atlas.address = Place(atlas.guest, kAtlasBytes);
    }
    const ImageInfo face_info = Info(Place(face, 0x1000), AmdGpu::DataFormat::FormatBc1, 64, 7);
    const ImageInfo dpad_info = Info(Place(dpad, 0x1000), AmdGpu::DataFormat::FormatBc1, 64, 7);
    // A 64 x 64 picture counts as a candidate only with the right size for level 0, 64 * 64 / 2,
    // so the face and d-pad could not be recognised with another.
    ASSERT_EQ(face_info.mips_layout[0].size, 2048u);

    // Device 0: the game's own, every one recognised and remembered.
    for (Atlas& atlas : atlases) {
        atlas.id = Ready(Info(atlas.address, AmdGpu::DataFormat::Format8_8_8_8, 512, 1));
        // A fresh canvas has an empty mask, so the expected atlas is just the game's texels in
        // linear order.
        EXPECT_EQ(Download(atlas.id, 0, kAtlasBytes),
                  ExpectedAtlas(Canvas(512, 512), atlas.guest, atlas.kind));
    }
    const SlotId face_id = Ready(face_info);
    const SlotId dpad_id = Ready(dpad_info);
    EXPECT_EQ(Download(face_id, 0, 2048), UntiledBc1(face, 64));
    // Three atlases and two pictures. They are remembered although nothing was replaced, which
    // lets a later device change find them.
    EXPECT_EQ(GetState().seen.size(), 5u);

    // Labels for both sets while the device is 0: published, nothing reloaded.
    const Labels labels = TestLabels();
    SendLabels(0, labels);
    SendLabels(1, labels);
    EXPECT_FALSE(Dirty(face_id));
    EXPECT_FALSE(Dirty(atlases[0].id));

    // Captures just the one call, since the text must match exactly and the renderer prints lines
    // of its own.
    testing::internal::CaptureStdout();
    quarngpu_prompts_set_device(1);
    EXPECT_EQ(::Test::CapturedStdout(), "Prompts: keyboard and mouse icons\n");
    EXPECT_TRUE(Dirty(face_id));
    EXPECT_TRUE(Dirty(dpad_id));
    const auto canvas = BuildCanvas(labels);
    for (Atlas& atlas : atlases) {
        SCOPED_TRACE(static_cast<int>(atlas.kind));
        EXPECT_TRUE(Dirty(atlas.id));
        // The image is dirty, so this uploads it again and asks the provider a second time, now
        // with a device set.
        Cache().UpdateImage(atlas.id);
        scheduler->Finish();
        const std::vector<u8> expected = ExpectedAtlas(*canvas, atlas.guest, atlas.kind);
        EXPECT_EQ(Download(atlas.id, 0, kAtlasBytes), expected);
        // Guards the check above: if the canvas painted nothing, both sides would be the game's
        // own atlas and still agree.
        EXPECT_NE(expected, ExpectedAtlas(Canvas(512, 512), atlas.guest, atlas.kind));
    }
    Cache().UpdateImage(face_id);
    Cache().UpdateImage(dpad_id);
    scheduler->Finish();
    // The face's row names label 1, hence labels[1]; false asks for the keyboard's look.
    const auto keyboard_face = MakePicture(g_known[3], face, 64, 64, 7, labels[1], false);
    for (u32 mip = 0; mip < 7; ++mip) {
        // Levels 5 and 6 are 2 and 1 texels wide but hold a full block: 4 * 4 / 2 = 8 bytes.
        const u32 side = std::max(64u >> mip, 4u);
        EXPECT_EQ(Download(face_id, mip, side * side / 2),
                  Level(*keyboard_face, mip, side * side / 2))
            << mip;
    }
    EXPECT_NE(Download(dpad_id, 0, 2048), UntiledBc1(dpad, 64));
    // Through a sampler, the blocks read as the CPU decodes them, within one.
    const std::vector<u8> sampled = Sampled(face_id, 64);
    // Sets the device's own BC1 decoding against the CPU decoder that the picture tests rely on.
    const Picture decoded = DecodeLevel0(*keyboard_face, 64, 64);
    int worst = 0;
    for (std::size_t i = 0; i < sampled.size(); ++i) {
        worst = std::max(worst, std::abs(sampled[i] - decoded.rgba[i]));
    }
    EXPECT_LE(worst, 1);

    // The controller: the face redrawn, the d-pad the game's own.
    quarngpu_prompts_set_device(2);
    // Uploading the atlases clears their dirty marks too; without it the check on atlases[0]
    // further down would see the mark left by this device change.
    for (const Atlas& atlas : atlases) {
        Cache().UpdateImage(atlas.id);
    }
    Cache().UpdateImage(face_id);
    Cache().UpdateImage(dpad_id);
    scheduler->Finish();
    const auto pad_face = MakePicture(g_known[3], face, 64, 64, 7, labels[1], true);
    EXPECT_EQ(Download(face_id, 0, 2048), Level(*pad_face, 0, 2048));
    // Compared with the raw guest blocks: a picture that is not redrawn is uploaded from guest
    // memory, not from a decoded and encoded copy.
    EXPECT_EQ(Download(dpad_id, 0, 2048), UntiledBc1(dpad, 64));

    // The same device again: no message, no reload.
    testing::internal::CaptureStdout();
    quarngpu_prompts_set_device(2);
    EXPECT_EQ(::Test::CapturedStdout(), "");
    EXPECT_FALSE(Dirty(face_id));
    // Labels for the other set: published, nothing reloaded.
    SendLabels(0, labels);
    EXPECT_FALSE(Dirty(face_id));
    EXPECT_FALSE(Dirty(atlases[0].id));
    // Labels for the current one reload.
    SendLabels(1, labels);
    EXPECT_TRUE(Dirty(face_id));
}

TEST_F(PromptsThroughTextureCache, LogsOncePerAddressAndContent) {
    const std::vector<u8> guest = AtlasBytes(7);
    // With no rows nothing is recognised; a candidate is logged all the same.
    g_known.clear();
    const u64 first = Place(guest, kAtlasBytes);
    const u64 second = Place(guest, kAtlasBytes);
    // The prompts' lines among what the renderer prints.
    const auto lines = [](const std::string& text) {
        int count = 0;
        // Counts occurrences instead of comparing the text, because other renderer output may be
        // mixed in.
        for (std::size_t at = text.find("Prompts: "); at != std::string::npos;
             at = text.find("Prompts: ", at + 1)) {
            ++count;
        }
        return count;
    };
    testing::internal::CaptureStdout();
    const SlotId id = Ready(Info(first, AmdGpu::DataFormat::Format8_8_8_8, 512, 1));
    std::string printed = ::Test::CapturedStdout();
    EXPECT_EQ(lines(printed), 1);
    EXPECT_NE(printed.find("Prompts: 512x512 RGBA8 image (tile mode 13) at 0x"), std::string::npos)
        << printed;
    // Uploaded again: nothing more.
    Cache().InvalidateMemory(first, kAtlasBytes);
    testing::internal::CaptureStdout();
    Cache().UpdateImage(id);
    scheduler->Finish();
    EXPECT_EQ(lines(::Test::CapturedStdout()), 0);
    // The same content elsewhere: a line of its own.
    testing::internal::CaptureStdout();
    (void)Ready(Info(second, AmdGpu::DataFormat::Format8_8_8_8, 512, 1));
    EXPECT_EQ(lines(::Test::CapturedStdout()), 1);
    // Not a candidate (two levels): never hashed, never printed.
    testing::internal::CaptureStdout();
    (void)Ready(
        Info(Place(AtlasBytes(8), 2 * kAtlasBytes), AmdGpu::DataFormat::Format8_8_8_8, 512, 2));
    // Seed 8 and a new address make this content unseen, so the silence comes from the two levels
    // and not from an earlier line.
    EXPECT_EQ(lines(::Test::CapturedStdout()), 0);
}

// The host's calls on threads of their own against uploads: clean under the
// thread sanitizer.
TEST_F(PromptsThroughTextureCache, HostCallsRaceUploads) {
    const std::vector<u8> guest = AtlasBytes(9);
    // Filled before the host thread starts and left alone afterwards, so the provider can read it
    // without a lock.
    g_known = {{XXH3_64bits(guest.data(), guest.size()), Kind::Atlas, -1, "test atlas"}};
    const u64 address = Place(guest, kAtlasBytes);
    const SlotId id = Ready(Info(address, AmdGpu::DataFormat::Format8_8_8_8, 512, 1));
    const Labels labels = TestLabels();
    std::atomic<bool> done{false};
    // The thread captures done and labels by reference. It is declared after them, so its
    // destructor joins before they are destroyed.
    std::jthread host([&] {
        for (u32 round = 0; !done.load(); ++round) {
            // Even rounds send set 0 and choose device 1, odd rounds set 1 and device 2, so the
            // labels belong to the device chosen right after them.
            SendLabels(round % 2, labels);
            quarngpu_prompts_set_device(1 + round % 2);
        }
    });
    for (int i = 0; i < 8; ++i) {
        // Makes each round a real upload, so the provider reads the prompts' state while the host
        // thread is writing it.
        Cache().InvalidateMemory(address, kAtlasBytes);
        Cache().UpdateImage(id);
        scheduler->Finish();
    }
    // Ends the host's loop; without it the join at the end of the scope would wait forever.
    done = true;
}

TEST(PromptsLabels, NullArrayIsAllEmpty) {
    // The count of 5 must not lead to reads through the null array.
    quarngpu_prompts_set_labels(0, nullptr, 5);
    State& state = GetState();
    // The state is shared with the host's calls, so even a test that reads it directly takes the
    // lock.
    std::lock_guard lock{state.mutex};
    EXPECT_NE(state.sets[0].canvas, nullptr);
    // Counts on a fresh process: this is the first set of labels, and it is published although
    // each label is empty.
    EXPECT_EQ(state.sets[0].generation, 1u);
    for (const std::string& label : state.sets[0].labels) {
        EXPECT_TRUE(label.empty());
    }
}

TEST(PromptsLabels, SetsBeyondTheSecondAreIgnoredAndLabelsCut) {
    // Six more than the 24 labels a set holds, so the tail has to be dropped.
    const char* texts[30];
    std::fill(std::begin(texts), std::end(texts), "K");
    texts[2] = nullptr;
    // Valid sets are 0 and 1. The ignored call shows in set 0 still having no canvas, which holds
    // only while nothing else in the process has sent labels.
    quarngpu_prompts_set_labels(2, texts, 30);
    quarngpu_prompts_set_labels(1, texts, 30);
    State& state = GetState();
    std::lock_guard lock{state.mutex};
    EXPECT_EQ(state.sets[0].canvas, nullptr);
    EXPECT_EQ(state.sets[1].labels[0], "K");
    EXPECT_TRUE(state.sets[1].labels[2].empty());
    // Index 23 is the last label kept; a null entry in between became an empty one without
    // shifting those after it.
    EXPECT_EQ(state.sets[1].labels[23], "K");
}

// QUARN_PROMPTS_TEST_HASH names the synthetic shoulder picture's hash,
// "shoulder" and label 40: the picture is reworked as a shoulder button with
// label 23 though no row knows it.
TEST(PromptsRecognition, TestHashReworksAnUnknownPicture) {
    static const bool mapped = Host::MapGuestMemory();
    ASSERT_TRUE(mapped);
    const std::vector<u8> guest = GuestBc1(ShoulderButton());
    const u64 hash = XXH3_64bits(guest.data(), guest.size());
    // The variable names this exact hash, so a change to the synthetic picture or its encoding
    // stops the test here and not at a puzzling null below.
    ASSERT_EQ(hash, 0x713c78e06e6c7739ULL);
    const u64 address = Host::AllocateGuest(0x10000, 0x10000);
    std::memcpy(Host::BackingPointer(address), guest.data(), guest.size());
    Labels labels;
    // The variable asks for label 40, which is cut to the last one, 23. The other labels stay
    // empty, so the right text can come from nowhere else.
    labels[23] = "Z";
    SendLabels(0, labels);
    quarngpu_prompts_set_device(1);
    // The table is empty, so a replacement can only come from the variable.
    const auto texels = Replace({}, address, 4096, 4096, 128, 64, 1, true, 13);
    ASSERT_NE(texels, nullptr);
    const KnownTexture shoulder{hash, Kind::ShoulderButton, 23, "test picture"};
    EXPECT_EQ(texels->data, MakePicture(shoulder, guest, 128, 64, 1, "Z", false)->data);
    // Shows that the check above depends on the label: another letter gives other data.
    EXPECT_NE(texels->data, MakePicture(shoulder, guest, 128, 64, 1, "Q", false)->data);
    // Not for the atlas class, nor for a tile mode other than 13.
    EXPECT_EQ(Replace({}, address, 4096, 4096, 128, 64, 1, true, 14), nullptr);
}

// Only candidates are hashed (and so logged); nothing is replaced before the
// host's labels for the device's set.
TEST(PromptsRecognition, OnlyCandidatesAreHashed) {
    static const bool mapped = Host::MapGuestMemory();
    ASSERT_TRUE(mapped);
    const std::vector<u8> atlas = AtlasBytes(3);
    // Twice the atlas, because the cases below start up to 128 bytes further in and the hash still
    // reads a whole level from there.
    const u64 address = Host::AllocateGuest(2 * kAtlasBytes, 0x10000);
    std::memcpy(Host::BackingPointer(address), atlas.data(), atlas.size());
    const u64 hash = XXH3_64bits(atlas.data(), atlas.size());
    const std::vector<KnownTexture> known = {{hash, Kind::Atlas, -1, "test atlas"}};
    struct Case {
        const char* name;
        u32 mip0_size, width, height, mips;
        bool bc1;
        bool candidate;
    };
    // In the rows that are refused for their dimensions the level size is right, 4608 for 96 x 96
    // and 512 for 32 x 32. A 64 x 64 picture should have 2048, so 4096 rules it out.
    const Case cases[] = {
        {"atlas", kAtlasBytes, 512, 512, 1, false, true},
        {"two levels", kAtlasBytes, 512, 512, 2, false, false},
        {"one byte short", kAtlasBytes - 1, 512, 512, 1, false, false},
        {"256 wide", kAtlasBytes, 256, 512, 1, false, false},
        {"BC1 atlas size", kAtlasBytes, 512, 512, 1, true, false},
        {"BC1 96 x 96", 96 * 96 / 2, 96, 96, 1, true, false},
        {"BC1 wrong level size", 4096, 64, 64, 1, true, false},
        {"BC1 32 x 32", 512, 32, 32, 1, true, false},
        {"BC1 64 x 128", 4096, 64, 128, 1, true, true},
    };
    // The keyboard is chosen but its labels are not sent yet, so Replace returns null in each case
    // and the log line alone tells a candidate apart.
    quarngpu_prompts_set_device(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh address for each, so that a candidate logs anew.
        const u64 at = address + (&c - cases) * 16;
        testing::internal::CaptureStdout();
        EXPECT_EQ(
            Replace(known, at, 2 * kAtlasBytes, c.mip0_size, c.width, c.height, c.mips, c.bc1, 13),
            nullptr);
        const std::string printed = ::Test::CapturedStdout();
        EXPECT_EQ(printed.find("Prompts: ") != std::string::npos, c.candidate) << printed;
    }
    // Known, but the keyboard's labels never came: the game's own. Once they
    // have, it is replaced.
    EXPECT_EQ(Replace(known, address, 2 * kAtlasBytes, kAtlasBytes, 512, 512, 1, false, 13),
              nullptr);
    // The first case and the call above share an address and content and count once. The 64 x 128
    // candidate was hashed but fits no row, so it is not remembered.
    EXPECT_EQ(GetState().seen.size(), 1u);
    SendLabels(0, TestLabels());
    // The same call as before the labels, now with a picture to return.
    EXPECT_NE(Replace(known, address, 2 * kAtlasBytes, kAtlasBytes, 512, 512, 1, false, 13),
              nullptr);
}

TEST(PromptsRecognition, KindMustSuitTheClassAndTheLastRowWins) {
    const KnownTexture known[] = {
        {10, Kind::Atlas, -1, "atlas"},
        {20, Kind::FaceButton, 0, "first face"},
        {20, Kind::ShoulderButton, 4, "second face"},
        {30, Kind::ThirdAlpha, -1, "alpha"},
    };
    struct Case {
        u64 hash;
        bool bc1;
        const char* name; // null: nothing
    };
    // Hash 20 has two rows and yields the later one. A BC1 picture never takes an atlas row, nor
    // an RGBA8 image a button row, even when the hash fits; 40 has no row at all.
    const Case cases[] = {
        {10, false, "atlas"}, {10, true, nullptr},  {20, true, "second face"},
        {20, false, nullptr}, {30, false, "alpha"}, {40, false, nullptr},
    };
    for (const Case& c : cases) {
        const KnownTexture* row = Recognise(known, c.hash, c.bc1);
        EXPECT_EQ(row == nullptr ? nullptr : row->name, c.name) << c.hash << " " << c.bc1;
    }
}

} // namespace
} // namespace QuarnPrompts
