// Preparing frames: the game's picture through the presenter's passes into a
// free frame, blank frames and the last frame again.

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/quarn_stats.h"
#include "core/libraries/videoout/video_out_records.h"
#include "shim/quarn_settings.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/presenter/vk_frame_dump.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_image_barrier.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {
namespace {

using Clock = std::chrono::steady_clock;
// The three waits are in nanoseconds: 0.25 ms, 1 s and 1 ms. They bound a single semaphore wait,
// not the whole wait for a frame.
constexpr u64 kShortPollNs = 250'000;
constexpr u64 kSubmissionWaitNs = 1'000'000'000;
constexpr u64 kServicePollNs = 1'000'000;

// On unless the variable begins with '0', so unset and empty both mean on. The value is fixed at
// the first call.
bool PollWhileWaiting() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_POLL_WHILE_WAITING");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

bool PollOnCompletion() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_POLL_ON_COMPLETION");
        // The two test variables switch this off by merely being present, whatever their value.
        // The line below is printed once, because this initialiser runs only on the first call.
        const bool result = !(value != nullptr && value[0] == '0') &&
                            std::getenv("QUARN_TEST_READBACK_HOLD") == nullptr &&
                            std::getenv("QUARN_TEST_READBACK_LAG") == nullptr;
        std::printf("Presenter: frames-ahead wait lands readbacks %s\n",
                    result ? "as each GPU submission finishes (QUARN_POLL_ON_COMPLETION=0: "
                             "every 0.25 ms)"
                           : "every 0.25 ms");
        return result;
    }();
    return on;
}

// Covers every layer from 0 up. Frame images are created with one layer, so for them it names the
// same range as kOneLayer.
constexpr vk::ImageSubresourceRange kAllLayers{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                               .baseMipLevel = 0,
                                               .levelCount = 1,
                                               .baseArrayLayer = 0,
                                               .layerCount = VK_REMAINING_ARRAY_LAYERS};
constexpr vk::ImageSubresourceRange kOneLayer{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                              .baseMipLevel = 0,
                                              .levelCount = 1,
                                              .baseArrayLayer = 0,
                                              .layerCount = 1};

// The caller must name the old layout itself, unlike runtime.Transit, which is given only the new
// one. Naming eUndefined lets the driver discard the contents.
void ImageBarrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::PipelineStageFlags2 src_stage,
                  vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                  vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                  vk::ImageLayout new_layout, const vk::ImageSubresourceRange& range) {
    RecordImageBarrier(cmdbuf, image, src_stage, src_access, dst_stage, dst_access, old_layout,
                       new_layout, range);
}

// A dump of this frame is asked for by creating the trigger file; it is looked
// for at most every 250 ms and removed, so each creation asks once.
bool DumpRequested() {
    static const char* const trigger = std::getenv("QUARN_FRAME_DUMP_TRIGGER");
    static Clock::time_point next_check{};
    if (trigger == nullptr) {
        return false;
    }
    const Clock::time_point now = Clock::now();
    if (now < next_check) {
        return false;
    }
    next_check = now + std::chrono::milliseconds{250};
    std::error_code error;
    // True only if the file was there and has been deleted. A missing file or a failed deletion
    // gives false, and the error_code overload keeps either from throwing.
    return std::filesystem::remove(trigger, error);
}

} // namespace

// Picks the source picture, either the upscaler's or the texture cache's, records the scaling and
// post-processing passes into a free frame, submits them, and then holds the caller back if too
// many frames are queued. The returned frame may still be rendering on the GPU; ready_semaphore
// and ready_tick tell when it is done.
Frame* Presenter::PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                               VAddr address) {
    // Counts dumps rather than frames. It advances only after the output is dumped, so the guest
    // images, display and output of one dump share a number.
    static int frame_dump_index = 0;
    const bool dump = DumpRequested();
    const auto pixel_format = group.attrib.pixel_format;
    const vk::Format view_format = GetFrameViewFormat(pixel_format);

    TemporalUpscaler::Display display{};
    // On true, display describes an image to show in place of the guest buffer. The texture cache
    // is then not consulted and image_id stays unset, so only the other branch below may use it.
    const bool overridden = rasterizer->Upscaler().DisplayOverride(address, display);
    Common::SlotId image_id{};
    if (!overridden) {
        VideoCore::TextureCache::ImageDesc desc{
            .info = VideoCore::ImageInfo{group, address},
            .view_info = {},
            .type = VideoCore::TextureCache::BindingType::VideoOut};
        image_id = texture_cache->FindImage(desc, false);
        // Brings the cached image up to date before it is shown.
        texture_cache->UpdateImage(image_id);
    }

    // May block until a frame is free and its last present is done.
    Frame* frame = GetRenderFrame();
    // Image barriers like the ones below cannot be recorded inside an open rendering scope, so any
    // scope left by the game's draws is closed first.
    draw_scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = draw_scheduler.CommandBuffer();
    if (dump) {
        FrameDump::DumpGuestImages(instance, draw_scheduler, runtime, *texture_cache,
                                   frame_dump_index);
    }
    // The old layout is given as undefined because the frame is drawn anew and its previous
    // picture is not needed. This also suits an image RecreateFrame has just made.
    ImageBarrier(cmdbuf, frame->image, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentRead,
                 vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentWrite, vk::ImageLayout::eUndefined,
                 vk::ImageLayout::eColorAttachmentOptimal, kAllLayers);

    VideoCore::ImageViewInfo view_info{};
    view_info.format = view_format;
    // Alpha always reads as one, so whatever the game left in that channel cannot make the picture
    // translucent.
    view_info.mapping = vk::ComponentMapping{.r = vk::ComponentSwizzle::eIdentity,
                                             .g = vk::ComponentSwizzle::eIdentity,
                                             .b = vk::ComponentSwizzle::eIdentity,
                                             .a = vk::ComponentSwizzle::eOne};
    vk::ImageView source_view{};
    vk::Extent2D source_size{};
    if (overridden) {
        const vk::Device device = instance.GetDevice();
        source_view = Check(device.createImageView(
            vk::ImageViewCreateInfo{.image = display.image,
                                    .viewType = vk::ImageViewType::e2D,
                                    .format = view_format,
                                    .components = view_info.mapping,
                                    .subresourceRange = kOneLayer}));
        // The GPU has yet to run the commands that sample this view, so its destruction is put
        // off. The handles are captured by value because the locals are gone by then.
        draw_scheduler.DeferOperation([device, source_view] { device.destroyImageView(source_view); });
        ImageBarrier(cmdbuf, display.image, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                     vk::AccessFlagBits2::eColorAttachmentWrite,
                     vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                     vk::ImageLayout::eGeneral, vk::ImageLayout::eShaderReadOnlyOptimal,
                     kOneLayer);
        source_size = vk::Extent2D{display.width, display.height};
    } else {
        VideoCore::Image& image = texture_cache->GetImage(image_id);
        texture_cache->TouchImage(image);
        if (dump) {
            // The dump copies from the image, so it needs the transfer layout. The transition
            // further down moves it on to the shader layout in either case.
            runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                            vk::PipelineStageFlagBits2::eAllTransfer,
                            vk::AccessFlagBits2::eTransferRead);
            runtime.FlushBarriers();
            FrameDump::DumpDisplay(instance, draw_scheduler, image.backing->image.Handle(), image.info.width,
                                   image.info.height, frame_dump_index);
        }
        source_view = *image.FindView(view_info, true).image_view;
        source_size = vk::Extent2D{image.info.width, image.info.height};
        // Both shader stages are named as readers. The barrier is flushed here so that it is
        // recorded ahead of the passes that sample the image.
        runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal,
                        vk::PipelineStageFlagBits2::eFragmentShader |
                            vk::PipelineStageFlagBits2::eComputeShader,
                        vk::AccessFlagBits2::eShaderRead);
        runtime.FlushBarriers();
    }

    // Used by the next SetExpectedGameSize. The frame taken above keeps the size it has, so a
    // change of aspect shows in a later frame.
    game_aspect.store(static_cast<float>(source_size.width) /
                          static_cast<float>(source_size.height),
                      std::memory_order_relaxed);

    QuarnSettings::Values& settings = QuarnSettings::Get();
    // Loaded anew for each flip, so a changed setting takes effect with the next prepared frame.
    fsr_settings.enable = settings.fsr1.load();
    fsr_settings.use_rcas = settings.rcas.load();
    fsr_settings.rcas_attenuation = RcasAttenuation(settings.rcas_strength.load());
    const vk::Extent2D frame_extent{frame->width, frame->height};
    settings.published_game_width.exchange(source_size.width);
    settings.published_game_height.exchange(source_size.height);
    settings.published_frame_width.exchange(frame->width);
    settings.published_frame_height.exchange(frame->height);
    // Reports whether sharpening takes effect at these sizes, not just whether it is switched on.
    // It uses the values loaded above, so it matches what this frame is rendered with.
    settings.sharpening_applied.exchange(SharpeningApplies(
        fsr_settings.use_rcas, fsr_settings.enable, source_size, frame_extent));

    const vk::ImageView passed = fsr_pass.Render(cmdbuf, source_view, source_size, frame_extent,
                                                 fsr_settings, frame->is_hdr, {});
    // Of the accepted formats only the 10-bit sRGB one sets srgb_input: its view is plain UNORM,
    // so sampling does not decode it. The 8-bit sRGB formats have sRGB views and are decoded by
    // the sampler.
    const HostPasses::PostProcessingPass::Settings pp_settings{
        .gamma = pp_gamma.load(std::memory_order_relaxed),
        .hdr = pp_hdr.load(std::memory_order_relaxed),
        .srgb_input = pixel_format == Libraries::VideoOut::PixelFormat::A2R10G10B10Srgb ? 1u : 0u,
    };
    pp_pass.Render(cmdbuf, passed, source_size, *frame, pp_settings);
    if (overridden) {
        // Back to the general layout the upscaler keeps its host image in: a
        // later flip of the same buffer, with no composite into it between,
        // reads it from there again.
        ImageBarrier(cmdbuf, display.image,
                     vk::PipelineStageFlagBits2::eFragmentShader |
                         vk::PipelineStageFlagBits2::eComputeShader,
                     vk::AccessFlagBits2::eShaderRead, vk::PipelineStageFlagBits2::eAllCommands,
                     vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                     vk::ImageLayout::eShaderReadOnlyOptimal, vk::ImageLayout::eGeneral,
                     kOneLayer);
    }
    if (dump) {
        // Makes all earlier writes, the passes' output among them, visible to the copy that
        // follows.
        const vk::MemoryBarrier2 written{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                         .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                         .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                         .dstAccessMask = vk::AccessFlagBits2::eTransferRead};
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &written});
        FrameDump::DumpOutput(instance, draw_scheduler, *frame, frame_dump_index);
        ++frame_dump_index;
    }

    // Read before Flush, so the tick belongs to the commands being recorded now. WaitUntilRendered
    // waits for this pair.
    frame->ready_semaphore = draw_scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = draw_scheduler.CurrentTick();
    draw_scheduler.Flush();

    const s32 queued = settings.frames_queued.load();
    // Zero or less means no limit. The history is dropped so that old ticks do not count once a
    // limit is set again.
    if (queued <= 0) {
        pending_ticks.clear();
        return frame;
    }
    pending_ticks.push_back(frame->ready_tick);
    u64 target = 0;
    // With a limit of 2 and ticks 10, 11 and 12 pending, 10 is removed and becomes the target. If
    // the limit falls to 1 while 10 to 13 are pending, 10, 11 and 12 go and only the newest of
    // them, 12, is waited for, since reaching it implies the earlier ones.
    while (pending_ticks.size() > static_cast<std::size_t>(queued)) {
        target = pending_ticks.front();
        pending_ticks.pop_front();
    }
    if (target != 0) {
        WaitFramesAhead(target);
    }
    return frame;
}

// Waits until the GPU reaches target and uses the time to land finished readbacks. There are three
// ways to do so: servicing the command processor meanwhile, waking as each submission completes,
// or polling at a fixed rate. All three end in the scheduler's own Wait.
void Presenter::WaitFramesAhead(u64 target) {
    Semaphore& semaphore = *draw_scheduler.GetMasterSemaphore();
    if (!PollWhileWaiting()) {
        draw_scheduler.Wait(target);
        return;
    }
    VideoCore::BufferCache& buffers = rasterizer->GetBufferCache();
    const Clock::time_point start = Clock::now();
    const auto reached = [&] { return semaphore.KnownTick() >= target; };
    const auto land = [&] { buffers.PollReadbacksNow(); };
    // The null check comes first because a presenter can be built without a command processor.
    const bool service =
        command_processor != nullptr && AmdGpu::Liverpool::WaitServicesFaults();
    if (service) {
        land();
        while (!reached()) {
            command_processor->ServiceQueuedCommands();
            // Servicing may take long enough for the GPU to get there, and this check then saves
            // another wait.
            if (reached()) {
                break;
            }
            const u64 known = semaphore.KnownTick();
            const std::optional<u64> oldest = buffers.OldestReadbackTick();
            // While a readback is still ahead of the GPU, wait for just the next tick, so that it
            // can land as soon as possible. With known 7, oldest 9 and target 10 this waits for 8.
            // With no readback, or the oldest at 7 or below, it waits for 10. The min keeps it
            // from passing the target.
            const u64 wait_tick =
                oldest.has_value() && *oldest > known ? std::min(known + 1, target) : target;
            // The 1 ms limit returns control to the loop so that queued commands are serviced
            // again even when no tick completes.
            if (semaphore.WaitFor(wait_tick, kServicePollNs)) {
                land();
            }
        }
        // One more round for commands that were queued, and readbacks that finished, during the
        // last wait.
        command_processor->ServiceQueuedCommands();
        land();
    } else if (PollOnCompletion()) {
        land();
        bool first_phase = true;
        while (!reached()) {
            // This phase follows the GPU one submission at a time. With known 7, oldest 9 and
            // target 10 it waits for 8, lands, waits for 9 and lands again, with no timed polling
            // in between.
            if (first_phase) {
                const std::optional<u64> oldest = buffers.OldestReadbackTick();
                // Leaves the loop before the target is reached; the Wait at the end of the method
                // covers the rest.
                if (!oldest.has_value() || *oldest == 0) {
                    break;
                }
                const u64 known = semaphore.KnownTick();
                if (*oldest > known) {
                    const u64 next = std::min(known + 1, target);
                    if (semaphore.WaitFor(next, kSubmissionWaitNs)) {
                        land();
                    }
                    continue;
                }
            }
            // Reached when the oldest readback's tick has passed but it is still listed after
            // landing. No further completion is sure to announce it, so the loop changes to 0.25
            // ms polling and stays there until the target.
            if (semaphore.WaitFor(target, kShortPollNs)) {
                break;
            }
            first_phase = false;
            land();
        }
        land();
    } else {
        // Lands before each wait, so a readback that is ready is picked up within about 0.25 ms
        // even if no submission finishes.
        while (!reached()) {
            land();
            if (semaphore.WaitFor(target, kShortPollNs)) {
                break;
            }
        }
        land();
    }
    // Adds the time spent in the branches above; the sample is taken before the final Wait.
    QuarnStats::tick_wait_ns.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(),
        std::memory_order_relaxed);
    // This is what guarantees the target, since the branch without pending readbacks leaves its
    // loop early. If the tick has already been reached, there is nothing left to wait for.
    draw_scheduler.Wait(target);
}

// Clears a free frame to black and submits it at once. Unlike PrepareFrame it does not touch
// pending_ticks, so blank frames do not count towards the queue limit.
Frame* Presenter::PrepareBlankFrame(bool on_present_thread) {
    Frame* frame = GetRenderFrame();
    // Command buffers must not be recorded from two threads at once, so the present thread gets
    // its own scheduler. The semaphore and tick stored in the frame must come from the same
    // scheduler.
    Scheduler& scheduler = on_present_thread ? present_scheduler : draw_scheduler;
    scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    ImageBarrier(cmdbuf, frame->image, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentRead,
                 vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentWrite, vk::ImageLayout::eUndefined,
                 vk::ImageLayout::eColorAttachmentOptimal, kOneLayer);
    const vk::RenderingAttachmentInfo attachment{
        .imageView = frame->image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .resolveMode = vk::ResolveModeFlagBits::eNone,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{.color = vk::ClearColorValue{
                                         .float32 = std::array{0.0f, 0.0f, 0.0f, 0.0f}}}};
    // No draw is needed between begin and end: the clear load operation fills the whole render
    // area, and the store operation keeps the result.
    cmdbuf.beginRendering(vk::RenderingInfo{
        .renderArea = vk::Rect2D{.offset = {0, 0}, .extent = {frame->width, frame->height}},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment});
    cmdbuf.endRendering();
    // Leaves the frame in the general layout, which PrepareLastFrame names as the old layout when
    // it shows a frame again.
    ImageBarrier(cmdbuf, frame->image, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentWrite,
                 vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead,
                 vk::ImageLayout::eColorAttachmentOptimal, vk::ImageLayout::eGeneral, kOneLayer);
    frame->ready_semaphore = scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = scheduler.CurrentTick();
    scheduler.Flush();
    return frame;
}

// Makes the last presented frame ready to be presented again without redrawing it. Returns null
// while last_presented is unset, so the caller must check.
Frame* Presenter::PrepareLastFrame() {
    Frame* frame = last_presented.load(std::memory_order_relaxed);
    if (frame == nullptr) {
        return nullptr;
    }
    // The frame may still be in its previous present. Its semaphore and tick are replaced below,
    // so that use has to end first.
    WaitPresentDone(*frame);
    replay_scheduler.EndRendering();
    const vk::CommandBuffer cmdbuf = replay_scheduler.CommandBuffer();
    // General to general keeps the picture; an undefined old layout, as used for new frames, would
    // allow it to be lost. The barrier only orders access to the image.
    ImageBarrier(cmdbuf, frame->image, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentRead,
                 vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                 vk::AccessFlagBits2::eColorAttachmentWrite, vk::ImageLayout::eGeneral,
                 vk::ImageLayout::eGeneral, kAllLayers);
    // The submission draws nothing but gives the frame a new semaphore and tick, so it can be
    // waited for like any freshly prepared one.
    frame->ready_semaphore = replay_scheduler.GetMasterSemaphore()->Handle();
    frame->ready_tick = replay_scheduler.CurrentTick();
    replay_scheduler.Flush();
    return frame;
}

} // namespace Vulkan
