// Display buffers written by a game thread, flipped through video out and the
// command processor, shown by the presenter on lavapipe and read back from the
// offscreen swapchain image.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/captured_output.h"
#include "common/window_turn.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/registration.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "guest_memory.h"
#include "liverpool_test_support.h"
#include "shim/quarn_copy.h"
#include "shim/quarn_png.h"
#include "shim/quarn_thumbnail.h"
#include "shim/quarn_settings.h"
#include "shim/quarngpu.h"
#include "shim/window_sdl.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "x11_window_pixels.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_memory.h"
#include "video_core/texture_cache/reference_addressing.h"

namespace {

namespace Gnm = Libraries::GnmDriver;
namespace VideoOut = Libraries::VideoOut;

constexpr u32 kWidth = 320;
constexpr u32 kHeight = 180;

std::unique_ptr<VideoOut::FramePresenter> MakePresenter(Frontend::WindowSDL* window,
                                                        AmdGpu::Liverpool* liverpool) {
    return std::make_unique<Vulkan::Presenter>(*window, liverpool);
}

// One texel of the test picture, as the game writes it (A8R8G8B8: bytes B, G, R, A).
u32 Texel(u32 x, u32 y, u32 seed) {
    const u32 r = (x * 255 / (kWidth - 1) + seed) & 0xFF;
    const u32 g = (y * 255 / (kHeight - 1)) & 0xFF;
    const u32 b = (x + y + seed * 7) & 0xFF;
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

class PresenterFlips : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no display";
        }
        VulkanTest::WatchValidation();
        setenv("QUARN_VK_VALIDATION", "1", 1);
        ASSERT_TRUE(Host::MapGuestMemory());
        Host::InstallFaultHandler(quarngpu_handle_fault);
        // As the runtime's start-up wires the subsystems.
        AmdGpu::InstallTilingRules();
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        Vulkan::Services().flush_image_reaper = VideoCore::ReleaseImageMemory;
        QuarnCopy::InstallCopyPools();
        QuarnSettings::Values& settings = QuarnSettings::Get();
        settings.rcas = false;
        settings.fsr1 = false;
    }
    void TearDown() override {
        VideoOut::driver.reset();
        Gnm::presenter.reset();
        Gnm::liverpool.reset();
        Gnm::SetPresenterFactory(nullptr);
        g_window = nullptr;
        window.reset();
        window_turn.reset();
    }

    void Start(u32 window_width, u32 window_height) {
        if (std::getenv("QUARN_HEADLESS") == nullptr) {
            // The window is read back from the X server: it is shown in its
            // turn, in the corner, left of where other tests centre theirs.
            window_turn.emplace();
            ASSERT_TRUE(window_turn->Held());
        }
        window = std::make_unique<Frontend::WindowSDL>(window_width, window_height,
                                                       "Presenter test");
        if (window_turn) {
            SDL_SetWindowPosition(window->GetSdlWindow(), 0, 0);
        }
        g_window = window.get();
        Gnm::SetPresenterFactory(MakePresenter);
        Register();
    }
    // The graphics driver and video out, as start-up registers them.
    void Register() {
        Core::Loader::SymbolsResolver resolver;
        Gnm::RegisterLib(&resolver);
        VideoOut::RegisterLib(&resolver);
        handle = VideoOut::sceVideoOutOpen(0, 0, 0, nullptr);
        ASSERT_EQ(handle, 1);
    }
    Vulkan::Presenter& Presenter() {
        return *static_cast<Vulkan::Presenter*>(Gnm::presenter.get());
    }

    // A display buffer in guest memory (tiling mode 1 linear, 0 tiled),
    // registered at index 0; remembers where each texel lies.
    u64 RegisterBuffer(s32 tiling_mode = 1) {
        const VideoOut::BufferAttributeGroup group{
            .is_occupied = true,
            .attrib = {VideoOut::PixelFormat::A8R8G8B8Srgb, tiling_mode, 0, kWidth, kHeight,
                       kWidth, 0, 0, 0}};
        const VideoCore::ImageInfo info{group, 0};
        const u64 address = Host::AllocateGuest(info.guest_size, 0x10000);
        texel_offsets.resize(u64{kWidth} * kHeight);
        const TileReference::ReferenceAddressing addressing{info};
        const VideoCore::MipInfo& level = info.mips_layout[0];
        for (u32 y = 0; y < kHeight; ++y) {
            for (u32 x = 0; x < kWidth; ++x) {
                texel_offsets[y * kWidth + x] =
                    tiling_mode == 1 ? (y * info.pitch + x) * 4
                                     : addressing.Address(x, y, 0, level.pitch, level.height);
            }
        }
        const void* addresses[] = {reinterpret_cast<const void*>(address)};
        EXPECT_EQ(
            VideoOut::sceVideoOutRegisterBuffers(handle, 0, addresses, 1, &group.attrib), 0);
        return address;
    }
    u64 RegisterLinearBuffer() {
        return RegisterBuffer(1);
    }
    // The game thread writes the picture through the guest address (pages
    // the caches watch fault) and flips it.
    void DrawAndFlip(u64 address, u32 seed, u64 flip_number) {
        std::thread game{[&] {
            for (u32 y = 0; y < kHeight; ++y) {
                for (u32 x = 0; x < kWidth; ++x) {
                    *reinterpret_cast<u32*>(address + texel_offsets[y * kWidth + x]) =
                        Texel(x, y, seed);
                }
            }
            EXPECT_EQ(VideoOut::sceVideoOutSubmitFlip(handle, 0, 1, flip_number), 0);
        }};
        game.join();
        ASSERT_TRUE(LiverpoolTest::WaitFor([&] {
            VideoOut::FlipStatus status{};
            VideoOut::sceVideoOutGetFlipStatus(handle, &status);
            return status.count >= flip_number;
        }));
        if (flip_number == 1) {
            // The first present refits the frames to the game's aspect inside
            // the window; frames prepared after it are drawn at that size.
            ASSERT_TRUE(LiverpoolTest::WaitFor([&] {
                const Vulkan::FrameSize size = Presenter().CurrentFrameSize();
                return size.width == kWidth && size.height == kHeight;
            }));
        }
    }

    // Stops video out (its threads present no more) and reads the image of
    // the last present as R, G, B, A bytes.
    std::vector<u8> ReadPresented() {
        VideoOut::driver.reset();
        Vulkan::Presenter& presenter = Presenter();
        Vulkan::Swapchain& swapchain = presenter.GetSwapchain();
        if (swapchain.IsHeadless()) {
            // A headless present moves on to the next offscreen image: come
            // round to the one presented last.
            for (u32 i = 1; i < swapchain.GetImageCount(); ++i) {
                swapchain.Present();
            }
        }
        const vk::Extent2D extent = swapchain.GetExtent();
        const u64 size = u64{extent.width} * extent.height * 4;
        VulkanTest::HostBuffer host{presenter.GetInstance(), size};
        Vulkan::Scheduler reader{presenter.GetInstance()};
        const vk::CommandBuffer cmdbuf = reader.CommandBuffer();
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
            .oldLayout = vk::ImageLayout::eGeneral,
            .newLayout = vk::ImageLayout::eTransferSrcOptimal,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = swapchain.Image(),
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        const vk::BufferImageCopy copy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       .imageExtent = {extent.width, extent.height, 1}};
        cmdbuf.copyImageToBuffer(swapchain.Image(), vk::ImageLayout::eTransferSrcOptimal,
                                 host.Handle(), copy);
        reader.Finish();
        return {host.Mapped(), host.Mapped() + size};
    }

    // Stops video out and reads the window's pixels from the X server as R,
    // G, B, A bytes.
    std::vector<u8> ReadWindow(u32 width, u32 height) {
        VideoOut::driver.reset();
        std::vector<u8> pixels = X11Test::ReadWindowPixels(window->GetSdlWindow(), width, height);
        EXPECT_EQ(pixels.size(), u64{width} * height * 4) << "no image of the window";
        pixels.resize(u64{width} * height * 4);
        return pixels;
    }

    // Texels that differ from the picture inside the letterbox at (x0, y0)
    // by more than one unit (the sRGB round trip), or that are not black
    // outside it; the first few are reported when asked.
    static u32 Mismatches(const std::vector<u8>& pixels, u32 extent_width, u32 extent_height,
                          u32 x0, u32 y0, u32 seed, bool report) {
        u32 mismatches = 0;
        for (u32 y = 0; y < extent_height; ++y) {
            for (u32 x = 0; x < extent_width; ++x) {
                const u8* out = &pixels[(u64{y} * extent_width + x) * 4];
                u8 expected[3] = {0, 0, 0};
                if (x >= x0 && x < x0 + kWidth && y >= y0 && y < y0 + kHeight) {
                    const u32 texel = Texel(x - x0, y - y0, seed);
                    expected[0] = static_cast<u8>(texel >> 16);
                    expected[1] = static_cast<u8>(texel >> 8);
                    expected[2] = static_cast<u8>(texel);
                }
                for (u32 c = 0; c < 3; ++c) {
                    if (std::abs(int{out[c]} - int{expected[c]}) > 1 && mismatches++ < 5 &&
                        report) {
                        ADD_FAILURE() << "texel (" << x << ", " << y << ") channel " << c
                                      << ": " << int{out[c]} << " expected "
                                      << int{expected[c]};
                    }
                }
            }
        }
        return mismatches;
    }
    void ExpectLetterboxed(const std::vector<u8>& pixels, u32 extent_width, u32 x0, u32 seed,
                           u32 extent_height = kHeight, u32 y0 = 0) {
        ASSERT_EQ(pixels.size(), u64{extent_width} * extent_height * 4);
        EXPECT_EQ(Mismatches(pixels, extent_width, extent_height, x0, y0, seed, true), 0u);
    }
    // The window system shows a present a little after it was queued: the
    // window's pixels are read until they show the picture, or time runs out.
    void ExpectWindowLetterboxed(u32 width, u32 x0, u32 seed, u32 height = kHeight,
                                 u32 y0 = 0) {
        std::vector<u8> pixels;
        LiverpoolTest::WaitFor([&] {
            pixels = ReadWindow(width, height);
            return Mismatches(pixels, width, height, x0, y0, seed, false) == 0;
        });
        ExpectLetterboxed(pixels, width, x0, seed, height, y0);
    }

    // Resizes the window as a user would and pumps its events until the new
    // size is seen.
    void ResizeWindow(s32 width, s32 height) {
        SDL_SetWindowSize(window->GetSdlWindow(), width, height);
        ASSERT_TRUE(LiverpoolTest::WaitFor([&] {
            window->PollEvents();
            return window->GetWidth() == width && window->GetHeight() == height;
        }));
    }
    // Frames prepared from now on are drawn at that size.
    void WaitForFrameSize(u32 width, u32 height) {
        ASSERT_TRUE(LiverpoolTest::WaitFor([&] {
            const Vulkan::FrameSize size = Presenter().CurrentFrameSize();
            return size.width == width && size.height == height;
        }));
    }

    std::unique_ptr<Frontend::WindowSDL> window;
    std::optional<::Test::WindowTurn> window_turn;
    s32 handle = 0;
    std::vector<u32> texel_offsets;
};

TEST_F(PresenterFlips, HeadlessLinearBufferComesOutLetterboxed) {
    setenv("QUARN_HEADLESS", "1", 1);
    Start(400, kHeight);
    const u64 address = RegisterLinearBuffer();
    // The first frame is rendered at the starting size; the present refits
    // the frame size to the game's aspect inside the window for the next.
    DrawAndFlip(address, 0, 1);
    DrawAndFlip(address, 0, 2);
    EXPECT_EQ(Presenter().CurrentFrameSize().width, kWidth);
    EXPECT_EQ(Presenter().CurrentFrameSize().height, kHeight);
    ExpectLetterboxed(ReadPresented(), 400, 40, 0);
}

// Video out's flip statistics reach the compiler report of the presenter's
// own pipeline cache, which reads and clears the pool reuses.
TEST_F(PresenterFlips, FlipStatisticsReportThePresentersCompilerStats) {
    setenv("QUARN_HEADLESS", "1", 1);
    Start(400, kHeight);
    VideoOut::FrameStatsSources* const sources = VideoOut::GetServices().frame_stats;
    ASSERT_NE(sources, nullptr);
    Vulkan::g_quarn_pool_reuses.store(5);
    testing::internal::CaptureStdout();
    sources->ReportCompilerStats();
    const std::string out = ::Test::CapturedStdout();
    const std::size_t line = out.find("Compiler stats: capture queue ");
    ASSERT_NE(line, std::string::npos) << out;
    const std::size_t end = out.find('\n', line);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string text = out.substr(line, end - line);
    EXPECT_NE(text.find(", compile queue "), std::string::npos) << text;
    EXPECT_NE(text.find("; queue waits: capture "), std::string::npos) << text;
    EXPECT_NE(text.find(" ms; pools retained "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(", reused 5")) << text;
    EXPECT_EQ(Vulkan::g_quarn_pool_reuses.load(), 0u);
}

TEST_F(PresenterFlips, HeadlessTiledBufferComesOutLetterboxed) {
    setenv("QUARN_HEADLESS", "1", 1);
    Start(400, kHeight);
    const u64 address = RegisterBuffer(0);
    DrawAndFlip(address, 2, 1);
    DrawAndFlip(address, 2, 2);
    ExpectLetterboxed(ReadPresented(), 400, 40, 2);
}

TEST_F(PresenterFlips, WindowShowsTheTiledBufferLetterboxed) {
    Start(kWidth, 240);
    const u64 address = RegisterBuffer(0);
    DrawAndFlip(address, 4, 1);
    DrawAndFlip(address, 4, 2);
    ExpectWindowLetterboxed(kWidth, 0, 4, 240, 30);
}

TEST_F(PresenterFlips, WindowShowsTheLinearBufferLetterboxed) {
    Start(kWidth, 240);
    const u64 address = RegisterLinearBuffer();
    DrawAndFlip(address, 0, 1);
    DrawAndFlip(address, 0, 2);
    ExpectWindowLetterboxed(kWidth, 0, 0, 240, 30);
}

TEST_F(PresenterFlips, WindowResizedBetweenFlipsKeepsTheLetterbox) {
    Start(kWidth, 240);
    const u64 address = RegisterLinearBuffer();
    DrawAndFlip(address, 0, 1);
    DrawAndFlip(address, 0, 2);
    // Smaller than the game: the swapchain and the frames are made anew.
    ResizeWindow(160, 240);
    DrawAndFlip(address, 1, 3);
    WaitForFrameSize(kWidth / 2, kHeight / 2);
    DrawAndFlip(address, 1, 4);
    // Taller than the game's aspect: bars above and below.
    ResizeWindow(kWidth, 360);
    DrawAndFlip(address, 6, 5);
    WaitForFrameSize(kWidth, kHeight);
    DrawAndFlip(address, 6, 6);
    ExpectWindowLetterboxed(kWidth, 0, 6, 360, 90);
}

TEST_F(PresenterFlips, CpuRewriteBetweenFlipsShowsInTheNextFrame) {
    setenv("QUARN_HEADLESS", "1", 1);
    Start(kWidth, kHeight);
    const u64 address = RegisterLinearBuffer();
    DrawAndFlip(address, 0, 1);
    DrawAndFlip(address, 0, 2);
    DrawAndFlip(address, 5, 3);
    ExpectLetterboxed(ReadPresented(), kWidth, 0, 5);
}

TEST_F(PresenterFlips, RepeatedRegistrationTakesTheWindowOver) {
    Start(kWidth, kHeight);
    const u64 first = RegisterLinearBuffer();
    DrawAndFlip(first, 0, 1);
    // The old presenter lets the window's surface go before the new one
    // creates its own swapchain on it.
    Register();
    const u64 second = RegisterLinearBuffer();
    DrawAndFlip(second, 3, 1);
    DrawAndFlip(second, 3, 2);
}

std::vector<u8> ReadFile(const std::filesystem::path& path) {
    std::vector<u8> bytes;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        u8 chunk[4096];
        for (u64 n; (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0;) {
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        std::fclose(file);
    }
    return bytes;
}

// Creating the trigger file dumps the next flip's display buffer as the GPU
// holds it and the frame the presenter made of it.
TEST_F(PresenterFlips, TriggerFileDumpsTheDisplayBufferAndTheFrame) {
    setenv("QUARN_HEADLESS", "1", 1);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("presenter_dump_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path trigger = folder / "trigger";
    setenv("QUARN_DUMP_DIR", folder.c_str(), 1);
    setenv("QUARN_FRAME_DUMP_TRIGGER", trigger.c_str(), 1);
    Start(kWidth, kHeight);
    const u64 address = RegisterLinearBuffer();
    // After the first flip the frames have the game's size.
    DrawAndFlip(address, 3, 1);
    std::fclose(std::fopen(trigger.c_str(), "w"));
    // The trigger is looked for at most every 250 ms: flip until it is taken.
    u64 flips = 1;
    while (std::filesystem::exists(trigger) && flips < 100) {
        DrawAndFlip(address, 3, ++flips);
    }
    ASSERT_FALSE(std::filesystem::exists(trigger));

    const u64 size = u64{kWidth} * kHeight * 4;
    const auto display = folder / "display_000_320x180.raw";
    const auto output = folder / "output_000_320x180.raw";
    ASSERT_TRUE(LiverpoolTest::WaitFor([&] {
        return std::filesystem::exists(display) && std::filesystem::file_size(display) == size &&
               std::filesystem::exists(output) && std::filesystem::file_size(output) == size;
    }));
    const u8* guest = reinterpret_cast<const u8*>(address);
    EXPECT_TRUE(ReadFile(display) == std::vector<u8>(guest, guest + size))
        << "the display dump differs from the buffer the game wrote";
    // The frame, presented unscaled, is what the swapchain image holds.
    const std::vector<u8> frame = ReadFile(output);
    ExpectLetterboxed(frame, kWidth, 0, 3);
    EXPECT_TRUE(frame == ReadPresented()) << "the output dump differs from the presented frame";
    std::filesystem::remove_all(folder);
}

// The save picture's clock, moved by the test.
QuarnThumbnail::Clock::time_point g_picture_time{std::chrono::hours{1}};

// The picture as a linear-filtered blit stretches the frame: each target texel
// samples the source at its centre, between the four nearest texels.
std::vector<float> StretchedReference(u32 seed) {
    constexpr u32 kOutWidth = QuarnThumbnail::kWidth;
    constexpr u32 kOutHeight = QuarnThumbnail::kHeight;
    std::vector<float> rgb(u64{kOutWidth} * kOutHeight * 3);
    const auto channel = [&](s32 x, s32 y, u32 c) {
        x = std::clamp<s32>(x, 0, kWidth - 1);
        y = std::clamp<s32>(y, 0, kHeight - 1);
        const u32 texel = Texel(x, y, seed);
        return static_cast<float>((texel >> (16 - 8 * c)) & 0xFF);
    };
    for (u32 y = 0; y < kOutHeight; ++y) {
        for (u32 x = 0; x < kOutWidth; ++x) {
            const float u = (x + 0.5f) * kWidth / kOutWidth - 0.5f;
            const float v = (y + 0.5f) * kHeight / kOutHeight - 0.5f;
            const s32 x0 = static_cast<s32>(std::floor(u));
            const s32 y0 = static_cast<s32>(std::floor(v));
            const float fx = u - x0;
            const float fy = v - y0;
            for (u32 c = 0; c < 3; ++c) {
                const float top = channel(x0, y0, c) * (1 - fx) + channel(x0 + 1, y0, c) * fx;
                const float bottom =
                    channel(x0, y0 + 1, c) * (1 - fx) + channel(x0 + 1, y0 + 1, c) * fx;
                rgb[(u64{y} * kOutWidth + x) * 3 + c] = top * (1 - fy) + bottom * fy;
            }
        }
    }
    return rgb;
}

TEST_F(PresenterFlips, SavePictureReachesTheSaveFromALaterPresent) {
    setenv("QUARN_HEADLESS", "1", 1);
    QuarnThumbnail::SetClock([] { return g_picture_time; });
    Start(kWidth, kHeight);
    const u64 address = RegisterLinearBuffer();
    const auto save = std::filesystem::temp_directory_path() /
                      ("quarn-picture-" + std::to_string(::getpid()) + ".png");
    // No game input yet: no picture is wanted.
    DrawAndFlip(address, 6, 1);
    DrawAndFlip(address, 6, 2);
    EXPECT_EQ(quarngpu_thumbnail_save((save.string() + ".early").c_str()), 2)
        << "nothing to save yet";
    float dx = 0.0f;
    float dy = 0.0f;
    quarngpu_mouse_take_look(&dx, &dy);
    // Captured from a frame at the game's size; delivered by the next present
    // whose start finds the copy done, at the latest by the one that reuses
    // the captured frame (on a busy machine the copy can outlast a present).
    DrawAndFlip(address, 6, 3);
    u64 flip = 4;
    for (; flip < 4 + 8 && !QuarnThumbnail::HasPicture(); ++flip) {
        DrawAndFlip(address, 6, flip);
    }
    ASSERT_TRUE(QuarnThumbnail::HasPicture()) << "no picture after " << flip - 3 << " presents";
    g_picture_time += std::chrono::milliseconds{2500};
    VideoOut::driver.reset();
    EXPECT_EQ(quarngpu_thumbnail_save(save.c_str()), 1);
    QuarnPng::Image picture;
    ASSERT_TRUE(QuarnPng::LoadRgba(save.c_str(), picture));
    std::filesystem::remove(save);
    std::filesystem::remove(save.string() + ".early");
    ASSERT_EQ(picture.width, QuarnThumbnail::kWidth);
    ASSERT_EQ(picture.height, QuarnThumbnail::kHeight);
    const std::vector<float> reference = StretchedReference(6);
    u32 mismatches = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const u8 value = picture.pixels[i / 3 * 4 + i % 3];
        if (std::abs(value - reference[i]) > 2.0f && mismatches++ < 5) {
            ADD_FAILURE() << "picture texel " << i / 3 << " channel " << i % 3 << ": "
                          << int{value} << " expected " << reference[i];
        }
    }
    EXPECT_EQ(mismatches, 0u);
    QuarnThumbnail::SetClock(nullptr);
}

TEST_F(PresenterFlips, BlankAndHdrFramesGiveNoSavePicture) {
    setenv("QUARN_HEADLESS", "1", 1);
    QuarnThumbnail::SetClock([] { return g_picture_time; });
    Start(kWidth, kHeight);
    const u64 address = RegisterLinearBuffer();
    DrawAndFlip(address, 1, 1);
    // From here on this thread presents, as the swap thread would.
    VideoOut::driver.reset();
    Vulkan::Presenter& presenter = Presenter();
    float dx = 0.0f;
    float dy = 0.0f;
    quarngpu_mouse_take_look(&dx, &dy);
    const auto save = std::filesystem::temp_directory_path() /
                      ("quarn-blank-" + std::to_string(::getpid()) + ".png");
    const auto present_blank = [&](bool capture_allowed, bool hdr) {
        Vulkan::Frame* frame = presenter.PrepareBlankFrame(true);
        frame->is_hdr = hdr;
        presenter.Present(frame, false, capture_allowed);
    };
    present_blank(false, false); // the present thread's own blank frame
    present_blank(true, true);   // a frame made for HDR output
    present_blank(false, false);
    g_picture_time += std::chrono::milliseconds{2500};
    EXPECT_EQ(quarngpu_thumbnail_save(save.c_str()), 2) << "no picture was taken";
    EXPECT_FALSE(std::filesystem::exists(save));

    // The same frames with capture allowed give one, delivered a present later.
    present_blank(true, false);
    present_blank(false, false);
    g_picture_time += std::chrono::milliseconds{2500};
    EXPECT_EQ(quarngpu_thumbnail_save(save.c_str()), 1);
    EXPECT_TRUE(std::filesystem::exists(save));
    std::filesystem::remove(save);
    QuarnThumbnail::SetClock(nullptr);
}

// With the draw queue held behind a host-signalled semaphore, a prepared frame
// waits until at most frames_queued frames are in flight (0: never waits).
TEST_F(PresenterFlips, FramesQueuedBoundsHowFarPreparationRunsAhead) {
    setenv("QUARN_HEADLESS", "1", 1);
    Start(kWidth, kHeight);
    const u64 address = RegisterLinearBuffer();
    DrawAndFlip(address, 0, 1);
    // From here on this thread prepares and presents, as the GPU command
    // thread and the swap thread would.
    VideoOut::driver.reset();
    Vulkan::Presenter& presenter = Presenter();
    const VideoOut::BufferAttributeGroup group{
        .is_occupied = true,
        .attrib = {VideoOut::PixelFormat::A8R8G8B8Srgb, 1, 0, kWidth, kHeight, kWidth, 0, 0, 0}};
    struct Case {
        s32 frames_queued;
        u32 prepared_before_the_gate_opens;
    };
    for (const Case& c : std::vector<Case>{{1, 1}, {2, 2}, {0, 3}}) {
        QuarnSettings::Get().frames_queued = c.frames_queued;
        VulkanTest::HostGate gate{presenter.GetInstance().GetDevice()};
        Vulkan::SubmitInfo held{};
        held.AddWait(gate.Handle(), 1);
        presenter.DrawScheduler().Flush(held);

        std::atomic<u32> prepared{0};
        std::vector<Vulkan::Frame*> frames;
        auto preparing = std::async(std::launch::async, [&] {
            for (u32 i = 0; i < 3; ++i) {
                frames.push_back(presenter.PrepareFrame(group, address));
                prepared.fetch_add(1);
                prepared.notify_all();
            }
        });
        u32 seen = 0;
        while (seen < c.prepared_before_the_gate_opens) {
            prepared.wait(seen);
            seen = prepared.load();
        }
        if (c.prepared_before_the_gate_opens < 3) {
            // Held: nothing more is prepared while the queue cannot move.
            EXPECT_EQ(preparing.wait_for(std::chrono::milliseconds{300}),
                      std::future_status::timeout)
                << "frames_queued " << c.frames_queued;
        }
        EXPECT_EQ(prepared.load(), c.prepared_before_the_gate_opens)
            << "frames_queued " << c.frames_queued;
        gate.Open();
        preparing.get();
        for (Vulkan::Frame* frame : frames) {
            presenter.Present(frame, false, false);
        }
    }
}

// A blocking warm-up (the background start switched off) shows a loading
// frame before anything else: the window cleared to opaque black.
TEST_F(PresenterFlips, BlockingWarmUpShowsALoadingFrame) {
    setenv("QUARN_HEADLESS", "1", 1);
    setenv("QUARN_BACKGROUND_WARMUP", "0", 1);
    // The graphics driver alone: video out would present blank frames over it.
    window = std::make_unique<Frontend::WindowSDL>(kWidth, kHeight, "Presenter test");
    g_window = window.get();
    Gnm::SetPresenterFactory(MakePresenter);
    Core::Loader::SymbolsResolver resolver;
    Gnm::RegisterLib(&resolver);
    const std::vector<u8> pixels = ReadPresented();
    u32 not_black = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        if (pixels[i] != 0 || pixels[i + 1] != 0 || pixels[i + 2] != 0 || pixels[i + 3] != 255) {
            ++not_black;
        }
    }
    EXPECT_EQ(not_black, 0u);
    unsetenv("QUARN_BACKGROUND_WARMUP");
}

} // namespace
