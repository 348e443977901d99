// The overlay drawn on lavapipe: pictures uploaded and released, views of a
// format other than the one it started with, a second device after the
// first one went, and a renderer that cannot start.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/captured_output.h"
#include "shim/quarn_overlay.h"
#include "shim/quarn_overlay_renderer.h"
#include "shim/quarn_settings.h"
#include "shim/quarn_trophies.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/image.h"

namespace QuarnOverlay {
namespace {

constexpr u32 kWidth = 640;
constexpr u32 kHeight = 360;

QuarnPng::Image Solid(u8 r, u8 g, u8 b) {
    QuarnPng::Image image{.width = 16, .height = 16};
    for (int i = 0; i < 16 * 16; ++i) {
        image.pixels.insert(image.pixels.end(), {r, g, b, 255});
    }
    return image;
}

struct Rgb {
    float r, g, b;
};

// A device, a colour target of one format and a way to draw the overlay into
// it and read the result.
class Target {
public:
    explicit Target(vk::Format format_) : format{format_} {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance);
        image = std::make_unique<VideoCore::UniqueImage>(instance->GetDevice(),
                                                         instance->GetAllocator());
        image->Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {kWidth, kHeight, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eColorAttachment |
                     vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        view = instance->GetDevice()
                   .createImageViewUnique(vk::ImageViewCreateInfo{
                       .image = image->image,
                       .viewType = vk::ImageViewType::e2D,
                       .format = format,
                       .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                   })
                   .value;
    }
    ~Target() {
        scheduler->Finish();
    }

    // One presented frame: cleared to black, the overlay on top, read back.
    std::vector<Rgb> Draw(Overlay& overlay) {
        VulkanTest::HostBuffer buffer(*instance, std::size_t{kWidth} * kHeight * 4);
        const vk::CommandBuffer cmd = scheduler->CommandBuffer();
        Barrier(cmd, vk::PipelineStageFlagBits2::eNone, {}, vk::PipelineStageFlagBits2::eClear,
                vk::AccessFlagBits2::eTransferWrite, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eTransferDstOptimal);
        cmd.clearColorImage(image->image, vk::ImageLayout::eTransferDstOptimal,
                            vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 1.0f}},
                            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        Barrier(cmd, vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentRead |
                    vk::AccessFlagBits2::eColorAttachmentWrite,
                vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eColorAttachmentOptimal);
        overlay.Render(static_cast<VkCommandBuffer>(cmd), static_cast<VkImageView>(*view), kWidth,
                       kHeight, static_cast<u32>(format));
        Barrier(cmd, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead, vk::ImageLayout::eColorAttachmentOptimal,
                vk::ImageLayout::eTransferSrcOptimal);
        cmd.copyImageToBuffer(
            image->image, vk::ImageLayout::eTransferSrcOptimal, buffer.Handle(),
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {kWidth, kHeight, 1}});
        scheduler->Finish();
        std::vector<Rgb> pixels;
        const auto words = buffer.As<u32>();
        for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
            pixels.push_back(Decode(words[i]));
        }
        return pixels;
    }

    const Vulkan::Instance& Instance() const {
        return *instance;
    }

private:
    Rgb Decode(u32 word) const {
        if (format == vk::Format::eA2B10G10R10UnormPack32) {
            return {static_cast<float>(word & 0x3FF) / 1023.0f,
                    static_cast<float>(word >> 10 & 0x3FF) / 1023.0f,
                    static_cast<float>(word >> 20 & 0x3FF) / 1023.0f};
        }
        const Rgb rgba{static_cast<float>(word & 0xFF) / 255.0f,
                       static_cast<float>(word >> 8 & 0xFF) / 255.0f,
                       static_cast<float>(word >> 16 & 0xFF) / 255.0f};
        return format == vk::Format::eB8G8R8A8Unorm ? Rgb{rgba.b, rgba.g, rgba.r} : rgba;
    }

    void Barrier(vk::CommandBuffer cmd, vk::PipelineStageFlags2 src, vk::AccessFlags2 src_access,
                 vk::PipelineStageFlags2 dst, vk::AccessFlags2 dst_access, vk::ImageLayout from,
                 vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = src,
            .srcAccessMask = src_access,
            .dstStageMask = dst,
            .dstAccessMask = dst_access,
            .oldLayout = from,
            .newLayout = to,
            .image = image->image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    vk::Format format;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<VideoCore::UniqueImage> image;
    vk::UniqueImageView view;
};

std::size_t Count(const std::vector<Rgb>& pixels, bool (*match)(const Rgb&)) {
    return static_cast<std::size_t>(std::ranges::count_if(pixels, match));
}
bool Red(const Rgb& p) {
    return p.r > 0.8f && p.g < 0.2f && p.b < 0.2f;
}
bool Green(const Rgb& p) {
    return p.g > 0.8f && p.r < 0.2f && p.b < 0.2f;
}
bool Lit(const Rgb& p) {
    return p.r + p.g + p.b > 0.1f;
}

SDL_Event KeyDown(SDL_Keycode key) {
    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.keysym.sym = key;
    return event;
}

std::vector<QuarnPng::Image> Pictures() {
    std::vector<QuarnPng::Image> pictures;
    pictures.push_back(Solid(255, 0, 0));
    pictures.push_back(Solid(0, 255, 0));
    return pictures;
}

// The list with its pictures, drawn into the format it started with and into
// 10-bit views (an HDR swapchain); answered; its pictures released.
TEST(OverlayRender, ListWithPicturesInEachFormat) {
    for (const vk::Format format :
         {vk::Format::eB8G8R8A8Unorm, vk::Format::eA2B10G10R10UnormPack32}) {
        Target target{format};
        Overlay overlay;
        overlay.Init(target.Instance(), static_cast<u32>(vk::Format::eB8G8R8A8Unorm), 3);
        overlay.BeginChoice("Load a game", {"First", "Second"}, Pictures(), 0, -1);
        // A window that sizes itself to its contents shows from its second frame.
        target.Draw(overlay);
        const std::vector<Rgb> pixels = target.Draw(overlay);
        EXPECT_GT(Count(pixels, Red), 1000u) << vk::to_string(format);
        EXPECT_GT(Count(pixels, Green), 1000u) << vk::to_string(format);
        EXPECT_TRUE(overlay.HandleEvent(KeyDown(SDLK_DOWN)));
        EXPECT_TRUE(overlay.HandleEvent(KeyDown(SDLK_RETURN)));
        EXPECT_EQ(overlay.PollChoice(), 1);
        // The overlay keeps drawing until the renderer has let the pictures go:
        // once the command buffer of their last frame has come back, which the
        // scheduler hands out again after the other three of its pool.
        int frames = 0;
        while (overlay.Visible() && frames < 8) {
            EXPECT_EQ(Count(target.Draw(overlay), Lit), 0u);
            ++frames;
        }
        EXPECT_FALSE(overlay.Visible()) << vk::to_string(format);
    }
}

// The presenter goes and another comes with a device of its own: the overlay
// draws on the new one, its pictures uploaded again.
TEST(OverlayRender, SecondRegistrationDrawsOnTheNewDevice) {
    Overlay overlay;
    overlay.BeginChoice("Load a game", {"First", "Second"}, Pictures(), 0, -1);
    for (int registration = 0; registration < 2; ++registration) {
        Target target{vk::Format::eB8G8R8A8Unorm};
        overlay.Init(target.Instance(), static_cast<u32>(vk::Format::eB8G8R8A8Unorm), 2);
        for (int frame = 0; frame < 2; ++frame) {
            const std::vector<Rgb> pixels = target.Draw(overlay);
            // The list's window shows from its second frame.
            if (registration > 0 || frame > 0) {
                EXPECT_GT(Count(pixels, Red), 1000u) << registration;
            }
        }
        overlay.Shutdown();
    }
}

// Draws until the overlay is gone or `frames` frames have passed; whether it went.
bool DrawUntilHidden(Target& target, Overlay& overlay, int frames) {
    for (int frame = 0; frame < frames && overlay.Visible(); ++frame) {
        target.Draw(overlay);
    }
    return !overlay.Visible();
}

// An overlay whose renderer the test can see.
struct WatchedOverlay {
    Renderer* renderer = nullptr;
    Overlay overlay{SteadyClock(), [this](const Vulkan::Instance& instance) {
                        auto made = std::make_unique<Renderer>(instance);
                        renderer = made.get();
                        return made;
                    }};
};

// The descriptor pools the renderer holds each hold 128 textures, and a
// driver need not refuse a set beyond that. A save list makes one picture per
// entry, and nothing bounds the entries: a list of 300, opened twice, draws
// its pictures from more pools than one, lets them go, and the second time
// takes its pictures' sets from the pools the first one made.
TEST(OverlayRender, ASaveListOfThreeHundredPictures) {
    Target target{vk::Format::eB8G8R8A8Unorm};
    WatchedOverlay watched;
    Overlay& overlay = watched.overlay;
    overlay.Init(target.Instance(), static_cast<u32>(vk::Format::eB8G8R8A8Unorm), 3);
    ASSERT_NE(watched.renderer, nullptr);
    std::size_t pools = 0;
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        std::vector<std::string> labels;
        std::vector<QuarnPng::Image> pictures;
        for (int entry = 0; entry < 300; ++entry) {
            labels.push_back(fmt::format("Save {}", entry));
            pictures.push_back(entry % 2 == 0 ? Solid(255, 0, 0) : Solid(0, 255, 0));
        }
        overlay.BeginChoice("Load a game", std::move(labels), std::move(pictures), 0, -1);
        target.Draw(overlay);
        const std::vector<Rgb> pixels = target.Draw(overlay);
        EXPECT_GT(Count(pixels, Red), 1000u);
        EXPECT_GT(Count(pixels, Green), 1000u);
        if (opening == 0) {
            pools = watched.renderer->DescriptorPoolCount();
            EXPECT_EQ(pools, 3u);
        }
        EXPECT_EQ(watched.renderer->DescriptorPoolCount(), pools);
        EXPECT_TRUE(overlay.HandleEvent(KeyDown(SDLK_RETURN)));
        EXPECT_EQ(overlay.PollChoice(), 0);
        EXPECT_TRUE(DrawUntilHidden(target, overlay, 8));
    }
}

// A trophy pack of `count` trophies whose pictures are all one PNG, written
// into `dir`; its path.
std::filesystem::path WriteTrophyPack(const std::filesystem::path& dir, u32 count) {
    const std::filesystem::path png = dir / "trophy.png";
    const std::string command = "ffmpeg -v error -y -f lavfi -i color=c=0x3366CC:s=16x16,format=rgb24 "
                                "-frames:v 1 '" + png.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in{png, std::ios::binary};
    const std::string picture{std::istreambuf_iterator<char>{in}, {}};
    const auto put_be = [](std::string& out, u64 value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) {
            out.push_back(static_cast<char>((value >> (i * 8)) & 0xFF));
        }
    };
    constexpr u32 kEntrySize = 64;
    std::string pack{"\xDC\xA2\x4D\x00", 4};
    pack.append(12, '\0');
    put_be(pack, count, 4);
    put_be(pack, kEntrySize, 4);
    pack.append(72, '\0');
    const u64 data = pack.size() + u64{count} * kEntrySize;
    for (u32 id = 0; id < count; ++id) {
        std::string name = fmt::format("TROP{:03}.PNG", id);
        name.resize(32, '\0');
        pack += name;
        put_be(pack, data, 8);
        put_be(pack, picture.size(), 8);
        pack.append(kEntrySize - 48, '\0');
    }
    pack += picture;
    const std::filesystem::path path = dir / "pack.trp";
    std::ofstream{path, std::ios::binary} << pack;
    return path;
}

// The trophy page makes a picture per trophy, a few each frame, and a pack
// may list up to 1000: with the page open long enough for every one, the
// overlay keeps drawing it, its pictures' sets in as many pools as they need.
TEST(OverlayRender, ATrophyPageOfAThousandTrophies) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("overlay_trophies_{}", ::getpid());
    std::filesystem::create_directories(dir);
    setenv("QUARN_CONFIG", (dir / "quarn.ini").c_str(), 1);
    constexpr u32 kTrophies = 1000;
    constexpr u32 kTrophiesTab = 4;
    const u32 earned[4] = {0b1011, 0, 0, 0};
    QuarnTrophies::SetList(WriteTrophyPack(dir, kTrophies).c_str(), 1, earned);
    ASSERT_EQ(QuarnTrophies::Ids().size(), kTrophies);
    QuarnSettings::Values& values = QuarnSettings::Get();
    values.menu_tab = kTrophiesTab;

    Target target{vk::Format::eB8G8R8A8Unorm};
    WatchedOverlay watched;
    Overlay& overlay = watched.overlay;
    overlay.Init(target.Instance(), static_cast<u32>(vk::Format::eB8G8R8A8Unorm), 3);
    ASSERT_NE(watched.renderer, nullptr);
    EXPECT_TRUE(overlay.HandleEvent(KeyDown(SDLK_INSERT)));
    // Six pictures are made a frame.
    const int frames = kTrophies / 6 + 4;
    std::size_t lit = 0;
    for (int frame = 0; frame < frames; ++frame) {
        lit = Count(target.Draw(overlay), Lit);
    }
    EXPECT_GT(lit, 1000u);
    EXPECT_EQ(values.menu_tab.load(), static_cast<int>(kTrophiesTab));
    // Every trophy's picture has its set: 1000 of them fill eight pools.
    EXPECT_EQ(watched.renderer->DescriptorPoolCount(), 8u);
    EXPECT_TRUE(overlay.HandleEvent(KeyDown(SDLK_INSERT)));
    EXPECT_TRUE(DrawUntilHidden(target, overlay, 8));

    overlay.Shutdown();
    values.menu_tab = 0;
    unsetenv("QUARN_CONFIG");
    std::filesystem::remove_all(dir);
}

TEST(OverlayRender, WithoutARendererListsReadAsCancelled) {
    Target target{vk::Format::eB8G8R8A8Unorm};
    Overlay overlay{SteadyClock(), [](const Vulkan::Instance&) { return nullptr; }};
    testing::internal::CaptureStdout();
    overlay.Init(target.Instance(), static_cast<u32>(vk::Format::eB8G8R8A8Unorm), 2);
    EXPECT_EQ(::Test::CapturedStdout(), "Overlay: ImGui Vulkan backend init failed\n");
    overlay.BeginChoice("Load a game", {"First"}, {}, 0, -1);
    EXPECT_EQ(overlay.PollChoice(), -2);
    EXPECT_FALSE(overlay.CapturesInput());
    SDL_Event insert = KeyDown(SDLK_INSERT);
    EXPECT_FALSE(overlay.HandleEvent(insert));
    EXPECT_FALSE(overlay.Visible());
    EXPECT_EQ(Count(target.Draw(overlay), Lit), 0u);
}

} // namespace
} // namespace QuarnOverlay
