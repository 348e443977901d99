// The scene targets' proxies over real texture-cache images on lavapipe:
// drawn through Attachment, brought back by the runtime's transitions,
// refilled after native writes, resampled by the depth draws, and dropped by
// size changes and with their guest images.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "core/host_imports.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets_impl.h"
#include "video_core/texture_cache/texture_cache_fixture.h"

namespace TextureCacheTest {
namespace {

using Vulkan::SceneTargets;
using Vulkan::SceneTargetsImpl;

// The depth test sets or clears this environment variable before it calls MakeTargets, so that
// newly built targets pick their stencil mode by it. TearDown unsets it so that no later test
// inherits the value.
constexpr const char* kStencilBits = "QUARN_SCENE_STENCIL_BITS";
// Two thirds of 1920x1080 in each direction, so three guest pixels span two proxy texels.
// DrawCells and ProxyTexels take this as the size of the proxy they are given, so they only suit
// full-size targets at level 0.
constexpr SceneTargets::Extent kRaster{1280, 720};
// Cells of the pattern drawn into proxies: sizes that do not divide the
// scale between proxy and guest image, so that cell edges fall everywhere.
constexpr u32 kCellWidth = 31;
// With these sizes the raster holds 42 columns and 32 rows of cells; the last column is only 9
// pixels wide and the last row 7 high.
constexpr u32 kCellHeight = 23;

// Hashes the cell indices, not the pixel, so all pixels of one cell agree: (0,0) and (30,22) both
// give 0, while (31,0) starts the next cell. Unsigned arithmetic wraps, which the mixing relies
// on. Drawing and checking both call this function, so the expected image never has to be stored.
u32 CellValue(u32 x, u32 y) {
    u32 h = (x / kCellWidth) * 0x9E3779B1u ^ (y / kCellHeight) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}
u32 CellColour(u32 x, u32 y) {
    // Alpha is forced to 255, so the hash only varies the three low bytes; cell (0,0) becomes
    // 0xFF000000.
    return CellValue(x, y) | 0xFF000000u;
}
float CellDepth(u32 x, u32 y) {
    // The low 16 bits divided by 65535 stay within 0 to 1, both ends included, which is the range
    // a depth clear value may have.
    return static_cast<float>(CellValue(x, y) & 0xFFFF) / 65535.0f;
}
// Takes bits 16 to 23, which CellDepth does not use, so a stencil value is not just a copy of part
// of the depth value.
u8 CellStencil(u32 x, u32 y) {
    return static_cast<u8>(CellValue(x, y) >> 16);
}

// The scene targets' lines among the captured output: the scheduler's
// diagnostics (slow submits, long waits) may print from other threads on a
// loaded machine.
std::string SceneLines() {
    const std::string text = ::Test::CapturedStdout();
    std::string lines;
    for (std::size_t at = 0; at < text.size();) {
        // The line end includes its newline. If the last line has none, find returns npos, and the
        // minimum turns that into the last character, so `end` becomes the text size and the loop
        // stops. The loop condition guarantees a non-empty text, so size() - 1 cannot wrap.
        const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        if (text.compare(at, 6, "Scene ") == 0) {
            lines += text.substr(at, end - at);
        }
        at = end;
    }
    return lines;
}

// The source texel whose cell holds the centre of destination pixel `x`.
u32 Nearest(u32 x, u32 destination, u32 source) {
    // The centre (x + 0.5) * source / destination is doubled to stay in integers. From 1920 to
    // 1280, pixel 0 gives 1280 / 3840 = 0, pixel 1 gives exactly 1, pixel 2 gives 6400 / 3840 = 1
    // and pixel 1919 gives 1279. The clamp only matters for an `x` beyond the destination.
    return std::min<u32>(static_cast<u32>((2ULL * x + 1) * source / (2ULL * destination)),
                         source - 1);
}

vk::ClearColorValue ColourOf(u32 value) {
    vk::ClearColorValue colour{};
    for (u32 c = 0; c < 4; ++c) {
        // Byte 0 is red and byte 3 alpha, matching R8G8B8A8 read as a little-endian u32. Dividing
        // by 255 lets the UNORM attachment store the same byte again: 0xFF3366CC becomes 0.8, 0.4,
        // 0.2, 1.0.
        colour.float32[c] = static_cast<float>((value >> (8 * c)) & 0xFF) / 255.0f;
    }
    return colour;
}

ImageInfo Depth(u64 address, u32 width, u32 height, vk::Format format, u32 mips = 1) {
    ImageInfo info = Linear(address, width, height, mips, format);
    info.props.is_depth = 1;
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint;
    // Called after the depth and stencil flags are in place, so that the sizes are worked out from
    // the finished description and not from the colour-like one Linear returned.
    info.UpdateSize();
    return info;
}

// Owns one set of scene targets on top of the base fixture's instance, scheduler, runtime and
// cache. Tests get a proxy from `targets`, draw into it with DrawCells, then compare what
// NativeBytes reads from the guest image or ProxyTexels from the proxy.
class SceneTargetsTest : public TextureCacheFixture {
protected:
    // The base goes first because MakeTargets dereferences the instance, scheduler and runtime it
    // provides.
    void SetUp() override {
        TextureCacheFixture::SetUp();
        MakeTargets();
    }
    void TearDown() override {
        // The targets were built on objects of the base fixture, so they must be destroyed before
        // the base takes those down.
        targets.reset();
        unsetenv(kStencilBits);
        // Shared state that the eligibility test changes; resetting it here also covers a test
        // that returns early.
        runtime_disabled_optimizations = 0;
        TextureCacheFixture::TearDown();
    }

    // Scene targets at the raster size the tests use (the upscaler sets it
    // in the running system).
    void MakeTargets() {
        // Without this reset, the assignment below would construct the new targets while the old
        // ones still exist on the same runtime and cache.
        targets.reset();
        targets = std::make_unique<SceneTargetsImpl>(*instance, *scheduler, *runtime, Cache());
        // A size change prints a resolution line. It is captured and thrown away here, so that the
        // tests' own captures start without it.
        testing::internal::CaptureStdout();
        targets->SetSize(kRaster);
        ::Test::CapturedStdout();
    }

    SlotId Colour(u32 width = 1920, u32 height = 1080, u32 mips = 1) {
        const SlotId id = Find(Linear(FreshGuest(u64{width} * height * 4), width, height, mips));
        Cache().UpdateImage(id);
        return id;
    }
    SlotId DepthTarget(vk::Format format) {
        // Eight bytes per pixel leave room for the four of the depth value plus a stencil byte, so
        // one guest range size serves both depth formats.
        const ImageInfo info = Depth(FreshGuest(1920 * 1080 * 8), 1920, 1080, format);
        return Find(info, BindingType::DepthTarget);
    }
    // Only the format is set and the range keeps its defaults. A test that needs another range,
    // such as two levels, changes the result itself.
    static VideoCore::ImageViewInfo ViewOf(vk::Format format) {
        VideoCore::ImageViewInfo view;
        view.format = format;
        return view;
    }

    // Draws the cell pattern into the aspects of a proxy handed out by
    // Attachment.
    void DrawCells(const SceneTargets::ProxyView& proxy, vk::ImageAspectFlags aspects) {
        const vk::Extent2D extent{kRaster.width, kRaster.height};
        const bool depth = static_cast<bool>(aspects & vk::ImageAspectFlagBits::eDepth);
        const bool stencil = static_cast<bool>(aspects & vk::ImageAspectFlagBits::eStencil);
        // Everything is captured by value, so the recorded commands do not depend on this
        // function's locals still existing when they run.
        scheduler->Record([view = proxy.view, layout = proxy.layout, extent, aspects, depth,
                           stencil](vk::CommandBuffer cmdbuf) {
            // One description serves as the colour attachment or as both depth and stencil, since
            // Vulkan wants the same view for those two when both are bound. The load clear is
            // fully covered by the cells drawn afterwards.
            const vk::RenderingAttachmentInfo attachment{
                .imageView = view,
                .imageLayout = layout,
                .loadOp = vk::AttachmentLoadOp::eClear,
                .storeOp = vk::AttachmentStoreOp::eStore,
            };
            cmdbuf.beginRendering(vk::RenderingInfo{
                .renderArea = {{0, 0}, extent},
                .layerCount = 1,
                .colorAttachmentCount = depth ? 0u : 1u,
                .pColorAttachments = depth ? nullptr : &attachment,
                .pDepthAttachment = depth ? &attachment : nullptr,
                .pStencilAttachment = stencil ? &attachment : nullptr,
            });
            // Each cell is a clear inside the render pass, so the pattern needs no pipeline or
            // shader and its values reach the attachment without interpolation.
            for (u32 y = 0; y < extent.height; y += kCellHeight) {
                for (u32 x = 0; x < extent.width; x += kCellWidth) {
                    vk::ClearAttachment clear{.aspectMask = aspects};
                    if (depth) {
                        // The stencil value is filled in even for a depth-only format; the aspect
                        // mask then leaves it without effect.
                        clear.clearValue.depthStencil = vk::ClearDepthStencilValue{
                            .depth = CellDepth(x, y), .stencil = CellStencil(x, y)};
                    } else {
                        clear.clearValue.color = ColourOf(CellColour(x, y));
                    }
                    // Cells at the right and bottom are cut off, because a clear rectangle must
                    // stay inside the render area: the column at x = 1271 is 9 wide, the row at y
                    // = 713 is 7 high.
                    const vk::Rect2D rect{{static_cast<s32>(x), static_cast<s32>(y)},
                                          {std::min(kCellWidth, extent.width - x),
                                           std::min(kCellHeight, extent.height - y)}};
                    cmdbuf.clearAttachments(clear, vk::ClearRect{rect, 0, 1});
                }
            }
            cmdbuf.endRendering();
        });
    }

    // One aspect of the guest image, read through the runtime as any reader
    // of the native image would.
    std::vector<u8> NativeBytes(SlotId id, vk::ImageAspectFlagBits aspect, u32 texel_size) {
        VideoCore::Image& image = ImageOf(id);
        // Buffer copies handle one aspect at a time and pack it tightly, so even for a combined
        // format `texel_size` is 4 for depth and 1 for stencil.
        const u64 size = u64{image.info.width} * image.info.height * texel_size;
        VideoCore::Buffer host{*instance, 0, size, VideoCore::MemoryType::HostCached};
        const vk::BufferImageCopy copy{0, 0, 0, {aspect, 0, 0, 1}, {0, 0, 0},
                                       {image.info.width, image.info.height, 1}};
        runtime->DownloadImage(&image, &host, {&copy, 1});
        // The copy has only been recorded so far. Waiting here is needed before the bytes can be
        // read, and also keeps the local buffer alive until the device is done with it.
        scheduler->Finish();
        // Cached host memory need not be coherent, so the device's writes are made visible to the
        // CPU before the memcpy.
        host.Invalidate(0, size);
        std::vector<u8> bytes(size);
        std::memcpy(bytes.data(), host.MappedData(), size);
        return bytes;
    }
    // The level-0 colour proxy as the upscaler's passes read it.
    std::vector<u32> ProxyTexels(SlotId id) {
        // The stage and access passed to Read name the copy recorded below, so the proxy is
        // already synchronised for it and the later barriers only have to change the layout.
        const SceneTargets::ProxyView proxy =
            targets->Read(id, ViewOf(vk::Format::eR8G8B8A8Unorm), vk::PipelineStageFlagBits2::eCopy,
                          vk::AccessFlagBits2::eTransferRead);
        const u64 size = u64{kRaster.width} * kRaster.height * 4;
        VideoCore::Buffer host{*instance, 0, size, VideoCore::MemoryType::HostCached};
        const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       {0, 0, 0}, {kRaster.width, kRaster.height, 1}};
        // Copied in the copy layout, and left in the general one as Read left it.
        const auto barrier = [image = proxy.image](vk::ImageLayout from, vk::ImageLayout to) {
            // Both sides name the same copy stage and read access, so this is purely a layout
            // change. Giving the real old layout, not undefined, is what keeps the texels.
            return vk::ImageMemoryBarrier2{
                .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
                .srcAccessMask = vk::AccessFlagBits2::eTransferRead,
                .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
                .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
                .oldLayout = from,
                .newLayout = to,
                .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                .image = image,
                .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
            };
        };
        scheduler->Record([image = proxy.image, buffer = host.Handle(), copy,
                           to_copy = barrier(vk::ImageLayout::eGeneral,
                                             vk::ImageLayout::eTransferSrcOptimal),
                           back = barrier(vk::ImageLayout::eTransferSrcOptimal,
                                          vk::ImageLayout::eGeneral)](vk::CommandBuffer cmdbuf) {
            cmdbuf.pipelineBarrier2(
                vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_copy});
            cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, copy);
            // These barriers are recorded directly, without going through the targets, so the
            // layout has to be put back or the next use of the proxy would start from a wrong one.
            cmdbuf.pipelineBarrier2(
                vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &back});
        });
        scheduler->Finish();
        host.Invalidate(0, size);
        std::vector<u32> texels(size / 4);
        std::memcpy(texels.data(), host.MappedData(), size);
        return texels;
    }

    // Replaced by MakeTargets whenever a test needs a fresh object; proxy views obtained from the
    // previous one must not be used after that.
    std::unique_ptr<SceneTargetsImpl> targets;
};

// How many pixels of a 1920x1080 image differ from the nearest texel of the
// pattern at the raster size, with the first few named. With `ties`, a pixel
// whose centre lies exactly on a texel edge may take either texel: the blit's
// coordinates are rounded as the device rounds them.
template <typename T, typename Expected>
testing::AssertionResult FollowsNearest(const std::vector<T>& pixels, Expected expected,
                                        bool ties = false) {
    const auto tie = [ties](u32 x, u32 destination, u32 source) {
        // From 1920 to 1280, pixel 1 gives 3 * 1280 = 3840, a multiple of 3840, so its centre lies
        // on the edge between texels 0 and 1. The same happens at 4, 7 and so on. Requiring x > 0
        // keeps the step to the lower texel from wrapping below zero.
        return ties && x > 0 && (2ULL * x + 1) * source % (2ULL * destination) == 0;
    };
    u32 wrong = 0;
    std::string first;
    for (u32 y = 0; y < 1080; ++y) {
        const u32 sy = Nearest(y, 1080, kRaster.height);
        const u32 tie_y = tie(y, 1080, kRaster.height) ? 1 : 0;
        for (u32 x = 0; x < 1920; ++x) {
            const u32 sx = Nearest(x, 1920, kRaster.width);
            const u32 tie_x = tie(x, 1920, kRaster.width) ? 1 : 0;
            const T got = pixels[u64{y} * 1920 + x];
            bool found = false;
            for (u32 dy = 0; dy <= tie_y && !found; ++dy) {
                for (u32 dx = 0; dx <= tie_x && !found; ++dx) {
                    // Up to four texels are tried when both axes tie, and just one when neither
                    // does. The comparison is on bytes, so floats must match bit for bit, with no
                    // tolerance.
                    const T want = expected(sx - dx, sy - dy);
                    found = std::memcmp(&got, &want, sizeof(T)) == 0;
                }
            }
            // The increment happens for each wrong pixel, as it is evaluated whenever `found` is
            // false; only the first four add their coordinates to the message.
            if (!found && ++wrong <= 4) {
                first += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
            }
        }
    }
    if (wrong == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << wrong << " pixels differ, first at" << first;
}

TEST_F(SceneTargetsTest, DrawnProxyIsResolvedByNativeReadAndRefilledAfterNativeWrite) {
    const SlotId id = Colour();
    // Copies print their line only while the frame-debug flag is set.
    testing::internal::CaptureStdout();
    const SceneTargets::ProxyView proxy =
        targets->Attachment(id, ViewOf(vk::Format::eR8G8B8A8Unorm));
    EXPECT_EQ(SceneLines(), "");
    EXPECT_EQ(proxy.layout, vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_TRUE(proxy.usage & vk::ImageUsageFlagBits::eColorAttachment);
    EXPECT_TRUE(ImageOf(id).has_scene_proxy);
    EXPECT_TRUE(targets->Proxied(ImageOf(id)));
    // The pattern now exists in the proxy only, so the native read that follows can match it only
    // if the runtime resolves the proxy first.
    DrawCells(proxy, vk::ImageAspectFlagBits::eColor);

    const std::vector<u8> bytes = NativeBytes(id, vk::ImageAspectFlagBits::eColor, 4);
    std::vector<u32> native(bytes.size() / 4);
    std::memcpy(native.data(), bytes.data(), bytes.size());
    // Ties are allowed because a colour target goes through the blit, whose rounding on a texel
    // edge is up to the device.
    EXPECT_TRUE(FollowsNearest(native, CellColour, true));
    // The read left the proxy in sync: a second read copies nothing.
    EXPECT_TRUE(targets->ProxyCurrent(ImageOf(id), 0, 1));
    // Turning the flag on is what gives the empty output below its meaning: with it off, a copy
    // would go unnoticed.
    targets->debug_frame = true;
    testing::internal::CaptureStdout();
    (void)NativeBytes(id, vk::ImageAspectFlagBits::eColor, 4);
    EXPECT_EQ(SceneLines(), "");

    // A native write makes the proxy stale; the next Attachment fills it.
    constexpr u32 kWritten = 0xFF3366CC;
    Fill(id, 0, kWritten);
    EXPECT_FALSE(targets->ProxyCurrent(ImageOf(id), 0, 1));
    testing::internal::CaptureStdout();
    (void)targets->Attachment(id, ViewOf(vk::Format::eR8G8B8A8Unorm));
    EXPECT_EQ(SceneLines(),
              "Scene fill: R8G8B8A8Unorm 1920x1080 level 0\n");
    const std::vector<u32> texels = ProxyTexels(id);
    // The guest image has one colour throughout, so all 921600 proxy texels must equal it whatever
    // filter the fill uses.
    EXPECT_EQ(std::count(texels.begin(), texels.end(), kWritten),
              static_cast<std::ptrdiff_t>(texels.size()));

    // The current proxy is sampled in place of the guest texture, one level
    // at a time.
    const auto sampled = targets->SampleProxy(ImageOf(id), ViewOf(vk::Format::eR8G8B8A8Unorm));
    ASSERT_TRUE(sampled.has_value());
    EXPECT_EQ(sampled->layout, vk::ImageLayout::eShaderReadOnlyOptimal);
    // The same image as before the native write: the stale proxy was refilled in place, not
    // replaced.
    EXPECT_EQ(sampled->image, proxy.image);
    VideoCore::ImageViewInfo two_levels = ViewOf(vk::Format::eR8G8B8A8Unorm);
    two_levels.range.levels = 2;
    EXPECT_FALSE(targets->SampleProxy(ImageOf(id), two_levels).has_value());
    EXPECT_EQ(targets->PrepareSample(ImageOf(id), 0), vk::ImageLayout::eShaderReadOnlyOptimal);
}

TEST_F(SceneTargetsTest, DepthIsResolvedByTheResamplingDraw) {
    const struct {
        const char* name;
        vk::Format format;
        const char* stencil_bits;
        bool bits_mode;
    } cases[] = {
        {"depth alone", vk::Format::eD32Sfloat, nullptr, false},
        {"stencil export", vk::Format::eD32SfloatS8Uint, nullptr, false},
        {"stencil bits", vk::Format::eD32SfloatS8Uint, "1", true},
    };
    // The second case expects bits mode to be off with the variable unset, which relies on the
    // device being able to export stencil from a shader.
    ASSERT_TRUE(instance->IsShaderStencilExportSupported());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stencil_bits != nullptr) {
            setenv(kStencilBits, c.stencil_bits, 1);
        } else {
            unsetenv(kStencilBits);
        }
        // Rebuilt after the variable is changed so that the mode follows it, and so that the
        // pipeline count at the end of the case starts from nothing.
        MakeTargets();
        EXPECT_EQ(targets->StencilBitsMode(), c.bits_mode);
        // The device blits its depth formats; one that cannot takes the draw.
        targets->SetFeatures(c.format, targets->Features(c.format) &
                                           ~(vk::FormatFeatureFlagBits::eBlitSrc |
                                             vk::FormatFeatureFlagBits::eBlitDst));
        const SlotId id = DepthTarget(c.format);
        ASSERT_TRUE(targets->Eligible(ImageOf(id)));
        ASSERT_TRUE(targets->ShaderResampled(ImageOf(id)));
        const SceneTargets::ProxyView proxy = targets->Attachment(id, ViewOf(c.format));
        EXPECT_EQ(proxy.layout, vk::ImageLayout::eDepthStencilAttachmentOptimal);
        DrawCells(proxy, ImageOf(id).aspect_mask);
        // Depth proxies are never sampled in place of the guest image.
        EXPECT_FALSE(targets->SampleProxy(ImageOf(id), ViewOf(c.format)).has_value());

        const std::vector<u8> depth_bytes = NativeBytes(id, vk::ImageAspectFlagBits::eDepth, 4);
        std::vector<float> depth(depth_bytes.size() / 4);
        std::memcpy(depth.data(), depth_bytes.data(), depth_bytes.size());
        // No ties here, unlike the colour test: the draw has to pick exactly the texel Nearest
        // computes, so pixel 1 must come from texel 1 and not from texel 0.
        EXPECT_TRUE(FollowsNearest(depth, CellDepth));
        if (ImageOf(id).aspect_mask & vk::ImageAspectFlagBits::eStencil) {
            const std::vector<u8> stencil = NativeBytes(id, vk::ImageAspectFlagBits::eStencil, 1);
            EXPECT_TRUE(FollowsNearest(stencil, CellStencil));
        }
        // The fill that made the proxy and the resolve share one pipeline.
        EXPECT_EQ(targets->ResamplePipelineCount(), 1u);
    }
}

TEST_F(SceneTargetsTest, EligibilityAndProxySizes) {
    // Setting this bit in runtime_disabled_optimizations turns half-size targets off: a 960x540
    // image is then refused and its proxy size is reported as the whole raster.
    constexpr u64 kNoHalfSize = 1ULL << 50;
    const struct {
        const char* name;
        u32 width;
        u32 height;
        u32 mips;
        bool depth;
        SceneTargets::Extent raster;
        u64 host_mask;
        u32 level;
        bool eligible;
        // The size is checked for refused images too. Half-size targets get half the raster,
        // halved again per level: 640x360, 320x180, 160x90. A raster 1281 wide has no exact half,
        // so there the full raster is expected.
        SceneTargets::Extent proxy;
    } cases[] = {
        {"full-size colour", 1920, 1080, 1, false, {1280, 720}, 0, 0, true, {1280, 720}},
        {"half-size colour", 960, 540, 1, false, {1280, 720}, 0, 0, true, {640, 360}},
        {"half-size, odd raster", 960, 540, 1, false, {1281, 720}, 0, 0, false, {1281, 720}},
        {"half-size, host bit 50", 960, 540, 1, false, {1280, 720}, kNoHalfSize, 0, false,
         {1280, 720}},
        {"half-size mips, level 1", 960, 540, 4, false, {1280, 720}, 0, 1, true, {320, 180}},
        {"half-size mips, level 2", 960, 540, 4, false, {1280, 720}, 0, 2, true, {160, 90}},
        {"full-size mips", 1920, 1080, 2, false, {1280, 720}, 0, 0, false, {1280, 720}},
        {"half-size depth mips", 960, 540, 4, true, {1280, 720}, 0, 0, false, {640, 360}},
        {"full-size depth", 1920, 1080, 1, true, {1280, 720}, 0, 0, true, {1280, 720}},
        {"other size", 1920, 1088, 1, false, {1280, 720}, 0, 0, false, {1280, 720}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        targets->SetSize(c.raster);
        ::Test::CapturedStdout();
        // Set before the image is looked up and judged, and cleared at the end of the round so
        // that the next case starts from a known mask.
        runtime_disabled_optimizations = c.host_mask;
        // A full mip chain adds at most about a third to the base level's four bytes per pixel, so
        // eight bytes per pixel cover all the cases.
        const u64 address = FreshGuest(u64{c.width} * c.height * 8);
        const SlotId id =
            c.depth ? Find(Depth(address, c.width, c.height, vk::Format::eD32Sfloat, c.mips),
                           BindingType::DepthTarget)
                    : Find(Linear(address, c.width, c.height, c.mips));
        EXPECT_EQ(targets->Eligible(ImageOf(id)), c.eligible);
        // Stricter than Eligible: among the accepted images only the full-size ones count as the
        // scene, while half-size ones do not.
        EXPECT_EQ(targets->EligibleScene(ImageOf(id)), c.eligible && c.width == 1920);
        EXPECT_EQ(targets->ProxySize(ImageOf(id), c.level), c.proxy);
        runtime_disabled_optimizations = 0;
    }

    // What the description or the backing rule out at the full size.
    const SlotId id = Colour();
    VideoCore::Image& image = ImageOf(id);
    ASSERT_TRUE(targets->Eligible(image));
    const struct {
        const char* name;
        void (*change)(ImageInfo&);
    } descriptions[] = {
        {"two layers", [](ImageInfo& info) { info.layers = 2; }},
        {"two samples", [](ImageInfo& info) { info.num_samples = 2; }},
        {"block-compressed", [](ImageInfo& info) { info.props.is_block = 1; }},
        {"depth 2", [](ImageInfo& info) { info.depth = 2; }},
        {"seventeen mips", [](ImageInfo& info) { info.mips = 17; }},
    };
    for (const auto& d : descriptions) {
        SCOPED_TRACE(d.name);
        // The description of a live cache image is edited in place, so it is saved and put back
        // each round. The check in between is an EXPECT, which does not return early and so cannot
        // skip the restore.
        const ImageInfo kept = image.info;
        d.change(image.info);
        EXPECT_FALSE(targets->Eligible(image));
        image.info = kept;
    }
    runtime->SetBackingSamples(&image, 4, false);
    EXPECT_FALSE(targets->Eligible(image)) << "multisampled backing";
    runtime->SetBackingSamples(&image, 1, false);
    // Being accepted again with one sample shows that the refusal came from the backing and not
    // from a description left changed by the loop above.
    EXPECT_TRUE(targets->Eligible(image));
}

TEST_F(SceneTargetsTest, SizeChangeResolvesNewerProxiesOnceAndDropsThem) {
    const SlotId id = Colour();
    (void)targets->Attachment(id, ViewOf(vk::Format::eR8G8B8A8Unorm));
    const u64 generation = targets->Generation();
    targets->debug_frame = true;

    testing::internal::CaptureStdout();
    // Setting the size already in use returns false and must leave the proxy, the generation and
    // the output untouched, so callers can repeat the call freely.
    EXPECT_FALSE(targets->SetSize(kRaster));
    EXPECT_EQ(SceneLines(), "");
    EXPECT_EQ(targets->EntryCount(), 1u);
    EXPECT_EQ(targets->Generation(), generation);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(targets->SetSize({1600, 900}));
    // Nothing was drawn, yet a resolve is expected: handing out an attachment already counts as
    // making the proxy newer. The resolve comes before the resolution line, while the old proxy
    // still exists, and appears once.
    EXPECT_EQ(SceneLines(),
              "Scene resolve: R8G8B8A8Unorm 1920x1080 level 0\n"
              "Scene resolution: raster 1600x900, half-resolution targets 800x450, UI 1920x1080 "
              "(live)\n");
    // One step per real size change, so a holder of proxy views can compare generations to notice
    // that its views are gone.
    EXPECT_EQ(targets->Generation(), generation + 1);
    EXPECT_EQ(targets->EntryCount(), 0u);
    EXPECT_FALSE(targets->Proxied(ImageOf(id)));
    EXPECT_EQ(targets->RasterSize(), (SceneTargets::Extent{1600, 900}));
    // The next use makes a proxy of the new size.
    const SceneTargets::ProxyView proxy =
        targets->Attachment(id, ViewOf(vk::Format::eR8G8B8A8Unorm));
    EXPECT_NE(proxy.view, vk::ImageView{});
    EXPECT_EQ(targets->EntryCount(), 1u);
}

// A game that recreates its targets leaves proxies of images that are gone;
// they go with the next proxy made instead of piling up until a size change.
TEST_F(SceneTargetsTest, ProxiesOfGoneImagesAreDropped) {
    for (int round = 0; round < 3; ++round) {
        const SlotId id = Colour();
        // Copied, not referenced, because the unmapping below takes the image away while its
        // address and size are still being used.
        const VideoCore::ImageInfo info = ImageOf(id).info;
        (void)targets->Attachment(id, ViewOf(vk::Format::eR8G8B8A8Unorm));
        // Still one in the second and third rounds: the entry of the image unmapped in the round
        // before is removed when this proxy is made.
        EXPECT_EQ(targets->EntryCount(), 1u) << "round " << round;
        // A newer proxy of a gone image has nowhere to go.
        Cache().UnmapMemory(info.guest_address, info.guest_size);
    }
    // Lets the device finish the recorded work before TearDown destroys the targets and the
    // objects beneath them.
    scheduler->Finish();
}

} // namespace
} // namespace TextureCacheTest
