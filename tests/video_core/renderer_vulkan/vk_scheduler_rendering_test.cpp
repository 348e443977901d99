/*
 * Checks rendering passes through the scheduler by drawing into small images, copying them to host
 * buffers and comparing every pixel. The device tests follow one path: move the image to an
 * attachment layout, begin a pass from a RenderState, end it explicitly or by submission, move the
 * image to the transfer source layout, copy and finish. The host buffer may be read only after
 * Finish. A last test needs no device and checks which pipeline stages two consecutive passes
 * share through their attachments.
 */
#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "test_image.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "vk_test_device.h"

namespace {

using Vulkan::RenderState;
using Vulkan::Scheduler;
using VulkanTest::HostBuffer;

using VulkanTest::kImageSize;
using VulkanTest::TestImage;

class RenderingTest : public testing::Test {
protected:
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Scheduler>(*instance, true);
    }

    // Declared before the scheduler so that it is destroyed after it.
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
};

// The first pass clears the target red; the second loads it and clears a
// square green. The second pass must see the first pass's writes.
TEST_F(RenderingTest, TwoPassFrameRendersBothPasses) {
    // Transition and CopyTo record into the same scheduler as the passes, so their order in the
    // test is the order on the device.
    TestImage target{*instance, vk::Format::eR8G8B8A8Unorm,
                     vk::ImageUsageFlagBits::eColorAttachment, vk::ImageAspectFlagBits::eColor};
    HostBuffer pixels{*instance, kImageSize * kImageSize * 4};
    target.Transition(*scheduler, vk::ImageLayout::eUndefined,
                      vk::ImageLayout::eColorAttachmentOptimal);

    RenderState clear_pass{};
    clear_pass.color_attachments[0] = {
        .image_view = target.View(),
        .image_layout = vk::ImageLayout::eColorAttachmentOptimal,
        .clear_value = vk::ClearColorValue{.float32 = std::array{1.0f, 0.0f, 0.0f, 1.0f}},
        .clear = 1,
    };
    clear_pass.num_color_attachments = 1;
    clear_pass.width = kImageSize;
    clear_pass.height = kImageSize;
    clear_pass.num_layers = 1;
    scheduler->BeginRendering(clear_pass);
    EXPECT_TRUE(scheduler->IsRendering());
    // Beginning a pass with an identical state must record nothing, or the target would be cleared
    // once more.
    const u64 sequence = scheduler->RecordSequence();
    scheduler->BeginRendering(clear_pass);
    EXPECT_EQ(scheduler->RecordSequence(), sequence) << "the identical open pass continues";

    RenderState draw_pass = clear_pass;
    // Only the clear flag differs, which is enough to make this a new pass. It keeps the red
    // pixels instead of clearing them.
    draw_pass.color_attachments[0].clear = 0;
    scheduler->BeginRendering(draw_pass);
    scheduler->Record([](vk::CommandBuffer cmdbuf) {
        const vk::ClearAttachment green{
            .aspectMask = vk::ImageAspectFlagBits::eColor,
            .colorAttachment = 0,
            .clearValue = vk::ClearValue{.color = {.float32 = std::array{0.0f, 1.0f, 0.0f, 1.0f}}},
        };
        // Offset 4 and extent 8 cover pixels 4 to 11 in both directions, which is why the check
        // below uses 12 as its exclusive end.
        const vk::ClearRect rect{.rect = {{4, 4}, {8, 8}}, .baseArrayLayer = 0, .layerCount = 1};
        cmdbuf.clearAttachments(green, rect);
    });
    scheduler->EndRendering();
    EXPECT_FALSE(scheduler->IsRendering());
    target.Transition(*scheduler, vk::ImageLayout::eColorAttachmentOptimal,
                      vk::ImageLayout::eTransferSrcOptimal);
    target.CopyTo(*scheduler, pixels.Handle());
    scheduler->Finish();

    const auto words = pixels.As<u32>();
    for (u32 y = 0; y < kImageSize; ++y) {
        for (u32 x = 0; x < kImageSize; ++x) {
            const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
            // Bytes in memory run R, G, B, A, and a little-endian u32 has R lowest. Opaque red, FF
            // 00 00 FF, reads as 0xFF0000FF and opaque green, 00 FF 00 FF, as 0xFF00FF00.
            ASSERT_EQ(words[y * kImageSize + x], inside ? 0xFF00FF00u : 0xFF0000FFu)
                << "pixel " << x << "," << y;
        }
    }
}

// Nothing is drawn, so the load operation alone has to write the depth value, even in a pass that
// a submission closes.
TEST_F(RenderingTest, DepthOnlyPassClearsDepth) {
    TestImage depth{*instance, vk::Format::eD32Sfloat,
                    vk::ImageUsageFlagBits::eDepthStencilAttachment,
                    vk::ImageAspectFlagBits::eDepth};
    HostBuffer values{*instance, kImageSize * kImageSize * 4};
    depth.Transition(*scheduler, vk::ImageLayout::eUndefined,
                     vk::ImageLayout::eDepthAttachmentOptimal);
    RenderState pass{};
    pass.depth_image_view = depth.View();
    pass.depth_layout = vk::ImageLayout::eDepthAttachmentOptimal;
    pass.depth_clear = 0.25f;
    pass.has_depth = 1;
    pass.depth_load_op = static_cast<u8>(vk::AttachmentLoadOp::eClear);
    pass.width = kImageSize;
    pass.height = kImageSize;
    pass.num_layers = 1;
    scheduler->BeginRendering(pass);
    scheduler->Flush(); // submission ends the open pass
    EXPECT_FALSE(scheduler->IsRendering());
    depth.Transition(*scheduler, vk::ImageLayout::eDepthAttachmentOptimal,
                     vk::ImageLayout::eTransferSrcOptimal);
    depth.CopyTo(*scheduler, values.Handle());
    scheduler->Finish();
    for (const float value : values.As<float>()) {
        // 0.25 has an exact binary form and the format stores 32-bit floats, so exact equality is
        // right here.
        ASSERT_EQ(value, 0.25f);
    }
}

TEST(AttachmentStages, SharedAttachmentsDecideTheBarrier) {
    using Stage = vk::PipelineStageFlagBits2;
    // Makes distinct handle values out of plain numbers. They name no real views and serve only to
    // tell attachments apart.
    const auto view = [](u64 handle) { return vk::ImageView{reinterpret_cast<VkImageView>(handle)}; };
    RenderState previous{};
    previous.num_color_attachments = 2;
    previous.color_attachments[0].image_view = view(0x10);
    previous.color_attachments[1].image_view = view(0x20);
    previous.depth_image_view = view(0x30);
    previous.has_depth = 1;

    // View 0x20 was in colour slot 1 before and is in slot 0 now, so attachments are matched by
    // view and not by slot.
    RenderState shares_color{};
    shares_color.num_color_attachments = 1;
    shares_color.color_attachments[0].image_view = view(0x20);
    EXPECT_EQ(Vulkan::SharedAttachmentStages(previous, shares_color),
              vk::PipelineStageFlags2{Stage::eColorAttachmentOutput});

    // The earlier pass used view 0x30 for depth and this one uses it for stencil. It still counts
    // as shared, and both fragment test stages are returned.
    RenderState shares_depth{};
    shares_depth.depth_image_view = view(0x30);
    shares_depth.has_stencil = 1;
    EXPECT_EQ(Vulkan::SharedAttachmentStages(previous, shares_depth),
              Stage::eEarlyFragmentTests | Stage::eLateFragmentTests);

    RenderState shares_none{};
    shares_none.num_color_attachments = 1;
    shares_none.color_attachments[0].image_view = view(0x40);
    shares_none.depth_image_view = view(0x30); // present but not used for depth or stencil
    EXPECT_EQ(Vulkan::SharedAttachmentStages(previous, shares_none), vk::PipelineStageFlags2{});

    // Only the used colour entries count.
    RenderState unused_entry{};
    // The view matches slot 0 of the earlier pass, but num_color_attachments is still 0, so the
    // entry is ignored.
    unused_entry.color_attachments[0].image_view = view(0x10);
    EXPECT_EQ(Vulkan::SharedAttachmentStages(previous, unused_entry), vk::PipelineStageFlags2{});
}

} // namespace
