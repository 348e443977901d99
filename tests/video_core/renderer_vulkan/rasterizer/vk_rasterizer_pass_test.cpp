// The rendering pass of a draw on lavapipe: the pass memo's hits and misses,
// pending fast clears read back per layer, register depth clears, stencil-only
// targets, render areas, feedback loops, the reduced and redirect decisions
// with scripted scene targets and upscaler, and the GPU profiler's pass marks.

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "common/captured_output.h"
#include "core/memory.h"
#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/texture_cache.h"

// Each fixture test places registers, shaders and fresh guest memory, asks the pipeline cache for
// a pipeline, and drives the rasterizer through the steps of a draw: prepare the targets, change
// the state or the binding marks, begin the pass, reset the bindings. The tests then check the
// returned RenderState, the draw state, the pixels read back, or what a scripted collaborator
// recorded. Register writes reach the next draw because the rasterizer and the pipeline cache
// point at the fixture's one register block. The order of the steps matters: marks need prepared
// targets, and a pass must be ended before its image is copied. The plain tests at the end check
// the helpers for scales, trace lists and labels without a fixture.
extern "C" std::uint64_t runtime_disabled_optimizations;

namespace Vulkan {

using ::PipelineCacheTest::PlaceShader;
namespace GuestReg = ::PipelineCacheTest::Reg;
namespace Reg = AmdGpu::Reg;

namespace {

constexpr u32 kPassTargetSize = 16;
// The bit of runtime_disabled_optimizations that switches the pass memo off. The variable is
// global to the process, so TearDown sets it back to zero even when a test stops halfway.
constexpr u64 kNoPassMemoBit = 1ULL << 44;

// Guest memory in whole 64 KiB windows with room to spare (an image's guest
// size may exceed its rows; a mip chain adds levels), so that no later
// allocation shares a window the caches watch.
u64 AllocateWindows(u64 bytes) {
    // Four times the asked size is rounded up to 64 KiB, and one more window is added. For 0x1000
    // bytes, 0x4000 + 0x1FFFF is 0x23FFF, which masks down to 0x20000, two windows. The alignment
    // argument makes the block start on a window boundary as well.
    const u64 address = Host::AllocateGuest(((bytes * 4) + 0x1FFFF) & ~0xFFFFULL, 0x10000);
    // An EXPECT, because a fatal assertion cannot be used in a function that returns a value.
    // After a failed allocation the test goes on with address zero and is already marked as
    // failed.
    EXPECT_NE(address, 0u);
    return address;
}

// Scene targets that give every image a proxy of one size, except the
// images listed as not eligible or of another size; the proxy views are
// views of real images the test owns.
class ScriptedSceneTargets final : public SceneTargets {
public:
    void NativeAccess(VideoCore::Image&, vk::AccessFlags2) override {}
    Extent RasterSize() const override {
        return raster;
    }
    // Presence of the address as a key is what refuses an image; the bool stored with it is not
    // read. Images are told apart by guest address, so a test must use the address its registers
    // name.
    bool Eligible(const VideoCore::Image& image) const override {
        return !refused.contains(image.info.guest_address);
    }
    bool EligibleScene(const VideoCore::Image& image) const override {
        return Eligible(image);
    }
    // A size listed for the image's address wins over the common raster size. Each level halves it
    // with a floor of 1, so an 8x4 proxy is 2x1 at level 2 and 1x1 at level 3.
    Extent ProxySize(const VideoCore::Image& image, u32 level) const override {
        const auto it = sizes.find(image.info.guest_address);
        const Extent size = it != sizes.end() ? it->second : raster;
        return {std::max<u32>(size.width >> level, 1), std::max<u32>(size.height >> level, 1)};
    }
    // Hands out the same view whatever image is asked for and counts the request. The tests
    // compare the count before and after a pass, which also shows when a full-size pass asked for
    // a proxy it then did not use.
    ProxyView Attachment(Common::SlotId, const VideoCore::ImageViewInfo&) override {
        ++attachments;
        return {.view = proxy_view, .layout = vk::ImageLayout::eGeneral};
    }

    Extent raster{kPassTargetSize, kPassTargetSize};
    std::map<u64, bool> refused;
    std::map<u64, Extent> sizes;
    // Borrowed from the texture cache, which keeps the image and its view; it has to be set before
    // the first reduced pass.
    vk::ImageView proxy_view{};
    u32 attachments = 0;
};

// Keeps what the pass marks hand the profiler.
class RecordingProfiler final : public TimestampProfiler {
public:
    explicit RecordingProfiler(const Scheduler* scheduler_) : profiled{scheduler_} {}
    // The scheduler the profiler measures. Pass marks made on another scheduler are expected to
    // write nothing, which the last test checks with a second scheduler.
    const Scheduler* ProfiledScheduler() const override {
        return profiled;
    }
    bool HasLabel(u64 key) const override {
        return labels.contains(key);
    }
    // The first text given for a key stays, since emplace does not overwrite. A size of one in
    // this map therefore means one distinct key, not one call.
    void AddLabel(u64 key, const char* text) override {
        labels.emplace(key, text);
    }
    // Zero stands for nothing written yet, so a caller comparing it with a new key sees a
    // difference on the first pass.
    u64 LastWrittenKey() const override {
        return written.empty() ? 0 : written.back();
    }
    void WriteTimestamp(u64 key) override {
        written.push_back(key);
    }

    const Scheduler* profiled;
    std::map<u64, std::string> labels;
    std::vector<u64> written;
};

} // namespace

// Builds a drawable state with one 16x16 colour target and a vertex and a pixel shader, and wraps
// the rasterizer's steps so that a test can run a whole draw with Pass or stop between the steps
// with Prepare, Begin, Mark and Reset. A test that uses the separate steps must finish with Reset,
// or the binding marks of one draw would reach the next.
class RasterizerPassTest : public RasterizerTest {
protected:
    void SetUp() override {
        RasterizerTest::SetUp();
        regs = std::make_unique<AmdGpu::Regs>();
        regs->SetDefaults();
        // The stage code and the pipeline cache's selection get the same register block. If they
        // pointed at different ones, a pipeline could be chosen from other registers than those
        // the pass is set up from.
        Rasterizer::stage_regs = regs.get();
        rasterizer->GetPipelineCache().Selection().regs = regs.get();
        ::PipelineCacheTest::SetTarget(*regs, kPassTargetSize, kPassTargetSize);
        // A single layer, so the view starts at layer 0. Tests that need more layers call SetColor
        // again and must store the new address here, because later checks look the target up by
        // it.
        target = SetColor(0, kPassTargetSize, kPassTargetSize, 1);
        regs->reg_array[Reg::CbColorControl] = (1u << 4) | (0xCCu << 16);
        ::PipelineCacheTest::SetProgram(*regs, 1, PlaceShader(::PipelineCacheTest::kVertexShader,
                                                              0x9A55));
        ::PipelineCacheTest::SetProgram(*regs, 0, PlaceShader(::PipelineCacheTest::kPixelShader,
                                                              0x9A56));
    }

    // Undoes what outlives the test object, the process-wide switches and the installed profiler,
    // before the base class takes the rasterizer and scheduler down. It runs after a failed ASSERT
    // too, so the tests need no clean-up of their own for these.
    void TearDown() override {
        runtime_disabled_optimizations = 0;
        rasterizer->ExchangeSceneTargets(nullptr);
        InstallTimestampProfiler(nullptr);
        Rasterizer::depth16_clear_one = false;
        // An open pass has to be ended before the waiting barriers are recorded, because ordinary
        // image barriers are not allowed inside dynamic rendering.
        scheduler->EndRendering();
        runtime->FlushBarriers();
        // The register block is freed with the fixture, after this function; clearing the static
        // pointer keeps it from dangling into the next test.
        Rasterizer::stage_regs = nullptr;
        RasterizerTest::TearDown();
    }

    // An RGBA32F colour target `index` of width x height over `layers`
    // layers of fresh guest memory, filled with 0.5, the view on the last
    // layer; returns its address.
    // Marks colour target 0 fast-cleared to (0.25, 0.75, ...) with a CMASK of
    // its own; returns the CMASK's address.
    u64 FastClearTarget0() {
        // Call this after SetColor, never before: SetColor writes the whole word at offset 4 and
        // would drop the fast clear bit that is added to it here.
        const u64 cmask = AllocateWindows(0x1000);
        // The registers hold addresses in units of 256 bytes, hence the shift by 8 here and in the
        // set-up of the colour and depth targets. AllocateWindows aligns to 64 KiB, so no address
        // bits are lost.
        regs->reg_array[Reg::CbColor0Base + 7] = static_cast<u32>(cmask >> 8);
        regs->reg_array[Reg::CbColor0Base + 4] |= 1u << 13;
        // The two clear words are raw float bits. The tests do not assume how they spread over the
        // four channels; they take the clear colour from the pass that was set up.
        regs->reg_array[Reg::CbColor0Base + 11] = FloatBits(0.25f);
        regs->reg_array[Reg::CbColor0Base + 12] = FloatBits(0.75f);
        return cmask;
    }
    // Width and height must be multiples of 8 and at least 8, since the pitch and slice registers
    // count 8x8 tiles less one. At 16x16 the pitch field is 16 / 8 - 1 = 1 and the slice field 256
    // / 64 - 1 = 3; a width below 8 would wrap around.
    u64 SetColor(u32 index, u32 width, u32 height, u32 layers) {
        const u32 bytes = width * height * 16 * layers;
        const u64 address = AllocateWindows(bytes);
        std::fill_n(reinterpret_cast<f32*>(Host::BackingPointer(address)), bytes / 4, 0.5f);
        // The fill goes through the backing pointer and not through a guest write, so the range is
        // reported as changed for the caches that watch it.
        Core::Memory()->InvalidateMemory(address, bytes);
        // The registers of one colour slot take 15 words, so slot 1 starts 15 words after slot 0.
        const u32 base = Reg::CbColor0Base + index * 15;
        regs->reg_array[base] = static_cast<u32>(address >> 8);
        regs->reg_array[base + 1] = width / 8 - 1;
        regs->reg_array[base + 2] = width * height / 64 - 1;
        // First and last layer of the view are the same, which selects one layer. With 4 layers
        // the word is 3 | (3 << 13) = 0x6003, a view of layer 3 alone while the image still has
        // layers 0 to 2 below it.
        regs->reg_array[base + 3] = (layers - 1) | ((layers - 1) << 13);
        regs->reg_array[base + 4] = (14u << 2) | (7u << 8);
        // Linear, so that every layer is the next 16 bytes per pixel.
        regs->reg_array[base + 5] = 8;
        return address;
    }

    // A depth target of Z format `z_format` (0 none, 1 16-bit, 3 float) and
    // optionally a stencil, with the given DB_DEPTH_CONTROL.
    void SetDepth(u32 z_format, bool stencil, u32 control) {
        const u64 address = AllocateWindows(kPassTargetSize * kPassTargetSize * 8);
        const u64 stencil_address = AllocateWindows(kPassTargetSize * kPassTargetSize);
        regs->reg_array[Reg::DbZInfo] = z_format;
        // An absent depth or stencil gets a zero read base along with its zero format, while the
        // write bases are filled in either way. The format and the read base are therefore what
        // tell the two apart.
        regs->reg_array[Reg::DbZReadBase] = z_format != 0 ? static_cast<u32>(address >> 8) : 0;
        regs->reg_array[Reg::DbZWriteBase] = static_cast<u32>(address >> 8);
        regs->reg_array[Reg::DbStencilInfo] = stencil ? 1 : 0;
        regs->reg_array[Reg::DbStencilReadBase] =
            stencil ? static_cast<u32>(stencil_address >> 8) : 0;
        regs->reg_array[Reg::DbStencilWriteBase] = static_cast<u32>(stencil_address >> 8);
        // Both fields count tiles less one: at 16x16 that is 1 | (1 << 11) = 0x801, with a slice
        // field of 3 for 256 pixels in blocks of 64.
        regs->reg_array[Reg::DbDepthSize] =
            (kPassTargetSize / 8 - 1) | (kPassTargetSize / 8 - 1) << 11;
        regs->reg_array[Reg::DbDepthSlice] = kPassTargetSize * kPassTargetSize / 64 - 1;
        regs->reg_array[Reg::DbDepthControl] = control;
    }

    // The pipeline belongs to the cache; tests keep the plain pointer and pass it to many draws,
    // also after changing target registers. A null result is reported here without stopping, so
    // the callers assert on it before use.
    GraphicsPipeline* Pipeline() {
        GraphicsPipeline* pipeline =
            rasterizer->GetPipelineCache().GetGraphicsPipeline({}, nullptr);
        EXPECT_NE(pipeline, nullptr);
        return pipeline;
    }

    Rasterizer::DrawState& State() {
        return *rasterizer->draw;
    }
    VideoCore::TextureCache& Textures() {
        return rasterizer->GetTextureCache();
    }

    // The pass of one draw as the draw recording sets it up: targets, the
    // pass (begun on the scheduler) and the reset of the bindings. `marks`
    // runs between the target preparation and the pass.
    RenderState Pass(GraphicsPipeline* pipeline, const std::function<void()>& marks = {}) {
        // This fills the draw state's targets from the registers. It comes first because the marks
        // callback looks the target images up through that state.
        rasterizer->PrepareRenderState(rasterizer->GuestRegs(), pipeline);
        if (marks) {
            marks();
        }
        // The marks must be in place by now: this is where a sampled target or a relocated image
        // changes the layout, the attachment or the use of the memo.
        const RenderState state = rasterizer->BeginRendering(rasterizer->GuestRegs(), pipeline);
        if (State().barrier_needed) {
            // Barriers the set-up asked for go out before the scheduler opens the pass, as they
            // could not be recorded inside it. The flag is lowered so that the next draw does not
            // flush again for the same reason.
            runtime->FlushBarriers();
            State().barrier_needed = false;
        }
        scheduler->BeginRendering(state);
        // Ends the draw's hold on its targets, so the marks set by one Pass do not turn the next
        // one into a feedback loop. The pass itself stays open on the scheduler, which later draws
        // and the pass memo rely on.
        rasterizer->ResetBindings(false);
        return state;
    }

    // Layer `layer` of colour target 0's image, RGBA32F.
    std::vector<f32> ReadLayer(u32 layer) {
        // A copy may not be recorded inside a render pass. Ending it also means that a draw after
        // a readback starts a new pass, so tests read after their last Pass.
        scheduler->EndRendering();
        // The image is the one the last prepared draw used, so a Pass or Prepare must have run,
        // and its size must be the 16x16 the buffer and the copy assume.
        VideoCore::Image& image = Textures().GetImage(State().color_targets[0].first);
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        runtime->FlushBarriers();
        VulkanTest::HostBuffer readback{*instance, kPassTargetSize * kPassTargetSize * 16};
        const vk::Buffer destination = readback.Handle();
        const vk::Image source = image.backing->image.image;
        // Handles and the layer are captured by value because the scheduler may run the recorded
        // command after this statement.
        scheduler->Record([source, destination, layer](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImageToBuffer(
                source, vk::ImageLayout::eTransferSrcOptimal, destination,
                vk::BufferImageCopy{
                    .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, layer, 1},
                    .imageExtent = {kPassTargetSize, kPassTargetSize, 1},
                });
            // Makes the copied bytes visible to the host; waiting for the work to finish does not
            // do that by itself.
            cmdbuf.pipelineBarrier(
                vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {},
                vk::MemoryBarrier{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                  .dstAccessMask = vk::AccessFlagBits::eHostRead},
                {}, {});
        });
        // Submits and waits. The buffer may neither be read nor destroyed before this returns. The
        // result is 16 * 16 * 4 = 1024 floats, so value k belongs to channel k % 4.
        scheduler->Finish();
        const std::span<const f32> pixels = readback.As<const f32>();
        return {pixels.begin(), pixels.end()};
    }

    void Prepare(GraphicsPipeline* pipeline) {
        rasterizer->PrepareRenderState(rasterizer->GuestRegs(), pipeline);
    }
    // Sets the pass up without opening it on the scheduler, so tests can examine render areas and
    // targets without recording a pass.
    RenderState Begin(GraphicsPipeline* pipeline) {
        return rasterizer->BeginRendering(rasterizer->GuestRegs(), pipeline);
    }
    void Mark(GraphicsPipeline* pipeline, const RenderState& state) {
        rasterizer->MarkPass(pipeline, state);
    }
    void Reset() {
        rasterizer->ResetBindings(false);
    }

    using Signature = Rasterizer::BeginSignature;
    // Fills a signature from the registers and the prepared targets, so Prepare must have run for
    // the same pipeline.
    void Fill(GraphicsPipeline* pipeline, Signature& signature) {
        rasterizer->FillBeginSignature(rasterizer->GuestRegs(), pipeline, signature);
    }

    // On the heap and never replaced during a test, because the rasterizer and the pipeline cache
    // hold plain pointers to it.
    std::unique_ptr<AmdGpu::Regs> regs;
    u64 target = 0;
};

namespace {

// One sequence in which each step starts from the memo the steps before it left, so steps cannot
// be reordered or removed alone. A reuse must raise the hit counter by one, a counted set-up the
// miss counter by one, and a draw with the memo off neither.
TEST_F(RasterizerPassTest, TheMemoReusesThePassUntilSomethingItDependsOnChanges) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    // Returns a callback for Pass. The flags are copied into it because the parameters are gone
    // when it runs; both marks are written each time, so a step does not depend on older values.
    const auto mark_target = [&](bool texture, bool replaced) {
        return [this, texture, replaced] {
            VideoCore::Image& image = Textures().GetImage(State().color_targets[0].first);
            image.binding_marks.bound_texture = texture ? 1 : 0;
            image.binding_marks.relocated = replaced ? 1 : 0;
        };
    };
    // Where the last column says false it converts to 0, a counted miss. The return from the two
    // clear requests to no clear is expected to hit, so those set-ups must leave a memo that a
    // plain draw can still use. A sampled target is different: the plain draw after it misses once
    // and the one after that hits.
    const struct Step {
        const char* name;
        std::function<void()> before;
        std::function<void()> marks;
        // 1 a reuse, 0 a full set-up, -1 a full set-up the memo does not count.
        int hit;
    } steps[] = {
        {"first draw", {}, {}, 0},
        {"same targets", {}, {}, 1},
        {"again", {}, {}, 1},
        {"pass ended by a transfer", [&] { scheduler->EndRendering(); }, {}, 0},
        {"remembered again", {}, {}, 1},
        {"depth clear requested", [&] { regs->reg_array[Reg::DbRenderControl] = 1; }, {}, 0},
        {"stencil clear requested", [&] { regs->reg_array[Reg::DbRenderControl] = 2; }, {},
         false},
        {"no clear", [&] { regs->reg_array[Reg::DbRenderControl] = 0; }, {}, 1},
        {"depth control changed", [&] { regs->reg_array[Reg::DbDepthControl] = 1u << 4; }, {},
         false},
        {"image registered elsewhere",
         [&] {
             // Copies the target's description and gives it another address, which makes the
             // texture cache register a second image. The draw's own target does not change, yet
             // the memo must miss, since it cannot know that the new image left its target alone.
             VideoCore::TextureCache::ImageDesc desc = State().color_targets[0].second;
             desc.info.guest_address = AllocateWindows(kPassTargetSize * kPassTargetSize * 16);
             desc.info.UpdateSize();
             (void)Textures().FindImage(desc, false);
         },
         {}, 0},
        {"target replaced while marked", {}, mark_target(false, true), 0},
        {"the replacement was remembered", {}, {}, 1},
        {"target sampled by the draw", {}, mark_target(true, false), 0},
        {"a feedback loop is not remembered", {}, {}, 0},
        {"reused", {}, {}, 1},
        {"memo switched off by the host", [] { runtime_disabled_optimizations = kNoPassMemoBit; },
         {}, -1},
        {"still off", {}, {}, -1},
        {"on again: nothing remembered", [] { runtime_disabled_optimizations = 0; }, {}, 0},
        {"remembered", {}, {}, 1},
    };
    for (const Step& step : steps) {
        if (step.before) {
            step.before();
        }
        // The counters run on through the whole sequence, so each step is judged by the
        // difference.
        const u64 hits = State().memo_hits;
        const u64 misses = State().memo_misses;
        Pass(pipeline, step.marks);
        EXPECT_EQ(State().memo_hits - hits, step.hit == 1 ? 1u : 0u) << step.name;
        EXPECT_EQ(State().memo_misses - misses, step.hit == 0 ? 1u : 0u) << step.name;
        if (step.hit < 0) {
            // With the memo off, the remembered pass has to be dropped and not just ignored.
            // Otherwise switching it on again could reuse a pass from before the switch, where the
            // step after it expects a miss.
            EXPECT_FALSE(State().render_memo.valid) << step.name;
        }
    }
}

// The signature decides whether a remembered pass fits a draw. It must differ when a target, the
// view of a used slot or a watched register differs, but not over leftovers in slots without an
// image, which would cost needless misses.
TEST_F(RasterizerPassTest, SignaturesCompareTheViewsOfTheTargetsThatHaveAnImage) {
    Signature base{};
    base.target_ids[0] = Common::SlotId{3};
    // Slot 8 is the depth target, after the colour slots from 0. The slots between them keep their
    // default id, which means no image.
    base.target_ids[8] = Common::SlotId{5};
    base.target_views[0].format = vk::Format::eR16G16B16A16Sfloat;
    base.target_views[8].format = vk::Format::eD32Sfloat;
    base.color_mask = 1;
    const struct Case {
        const char* name;
        void (*change)(Signature&);
        bool equal;
    } cases[] = {
        {"the same", [](Signature&) {}, true},
        {"colour view format",
         [](Signature& s) { s.target_views[0].format = vk::Format::eR8G8B8A8Unorm; }, false},
        {"colour view storage flag", [](Signature& s) { s.target_views[0].is_storage = true; },
         false},
        {"depth view range", [](Signature& s) { s.target_views[8].range.base_layer = 1; }, false},
        {"view left by another draw in a slot without an image",
         [](Signature& s) { s.target_views[1].format = vk::Format::eR32Sfloat; }, true},
        {"a slot gains an image", [](Signature& s) { s.target_ids[1] = Common::SlotId{7}; },
         false},
        {"depth control", [](Signature& s) { s.depth_control = 2; }, false},
        {"image epoch", [](Signature& s) { ++s.image_epoch; }, false},
    };
    for (const Case& c : cases) {
        Signature other = base;
        c.change(other);
        // Compared both ways round, since a comparison that skips slots by looking at one side's
        // ids alone could miss a slot that has an image on the other side.
        EXPECT_EQ(base == other, c.equal) << c.name;
        EXPECT_EQ(other == base, c.equal) << c.name;
    }

    // A signature refilled over another draw's equals one filled afresh.
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    Prepare(pipeline);
    ASSERT_TRUE(State().color_targets[0].first);
    // The worst leftover: every slot claims an image and has a foreign view format. Filling must
    // reset the ids of unused slots, or they would count as used and their old views would make
    // the signatures differ.
    Signature stale = base;
    stale.target_ids.fill(Common::SlotId{9});
    for (VideoCore::ImageViewInfo& view : stale.target_views) {
        view.format = vk::Format::eR32Uint;
    }
    Signature fresh{};
    Fill(pipeline, stale);
    Fill(pipeline, fresh);
    EXPECT_TRUE(stale == fresh);
    // Guards against two signatures that are equal because neither was filled.
    EXPECT_EQ(fresh.target_views[0], State().color_targets[0].second.view_info);
    Reset();
}

// A pass that clears is set up in full every time and never remembered.
TEST_F(RasterizerPassTest, APendingFastClearClearsOnlyTheFirstPassOfItsLayer) {
    constexpr u32 kLayers = 4;
    // The view is on layer 3, the last of four, so a clear that wrongly hits layer 0 or the whole
    // image shows up in the readback.
    target = SetColor(0, kPassTargetSize, kPassTargetSize, kLayers);
    // The target is fast-cleared: its CMASK is registered.
    const u64 cmask = FastClearTarget0();
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);

    // The target's CMASK is registered with every layer's clear pending;
    // the pass on layer 3 takes layer 3's.
    const RenderState first = Pass(pipeline);
    ASSERT_EQ(first.num_color_attachments, 1);
    EXPECT_EQ(first.color_attachments[0].clear, 1u);
    const std::optional<VideoCore::TextureCache::MetaDataInfo> meta =
        Textures().FindMetaRecord(cmask);
    ASSERT_TRUE(meta);
    // Taking a clear lowers that layer's bit and no other: all ones without bit 3 is 0xFFFFFFF7.
    // Layers 0 to 2 keep their clears pending, although their pixels still hold 0.5 when they are
    // read below.
    EXPECT_EQ(meta->clear_mask, ~(1u << 3));
    const vk::ClearColorValue clear = first.color_attachments[0].clear_value;
    const std::array<f32, 4> clear_rgba{clear.float32[0], clear.float32[1], clear.float32[2],
                                        clear.float32[3]};
    // If the clear colour equalled the 0.5 the memory was filled with, the readback could not tell
    // a cleared layer from an untouched one.
    ASSERT_NE(clear_rgba, (std::array<f32, 4>{0.5f, 0.5f, 0.5f, 0.5f}));

    const RenderState second = Pass(pipeline);
    EXPECT_EQ(second.color_attachments[0].clear, 0u);
    // The second draw has the same targets but must be set up in full. Reusing the clearing pass
    // would carry its clear into a draw that has to keep the contents.
    EXPECT_EQ(State().memo_hits, 0u) << "the clearing pass was remembered";

    for (u32 layer = 0; layer < kLayers; ++layer) {
        const std::vector<f32> pixels = ReadLayer(layer);
        for (u32 k = 0; k < pixels.size(); ++k) {
            const f32 expected = layer == 3 ? clear_rgba[k % 4] : 0.5f;
            ASSERT_EQ(pixels[k], expected) << "layer " << layer << " value " << k;
        }
    }
}

// A fast clear filled while the pass that took the previous one is still
// open: the draw after it asks for the same pass, clear and all, and the
// clear must still happen, over what was drawn in between.
TEST_F(RasterizerPassTest, AFastClearWhileTheClearingPassIsOpenClearsAgain) {
    target = SetColor(0, kPassTargetSize, kPassTargetSize, 1);
    const u64 cmask = FastClearTarget0();
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);

    const RenderState first = Pass(pipeline);
    ASSERT_EQ(first.color_attachments[0].clear, 1u);
    // What a draw in the first pass leaves: a square of ones.
    scheduler->Record([](vk::CommandBuffer cmdbuf) {
        // Recorded while the pass is still open, which clearAttachments requires. The ones cover
        // pixels 4 to 11 in both directions, so they stand out both from the clear colour and from
        // the 0.5 fill.
        const vk::ClearAttachment ones{
            .aspectMask = vk::ImageAspectFlagBits::eColor,
            .colorAttachment = 0,
            .clearValue = vk::ClearValue{.color = {.float32 = std::array{1.0f, 1.0f, 1.0f, 1.0f}}},
        };
        const vk::ClearRect rect{.rect = {{4, 4}, {8, 8}}, .baseArrayLayer = 0, .layerCount = 1};
        cmdbuf.clearAttachments(ones, rect);
    });
    // Makes the clear pending again, as a new fast clear would. The assertion also proves that the
    // CMASK was registered by the first pass; without that there would be nothing to mark.
    ASSERT_TRUE(Textures().MarkMetaCleared(cmask));
    const RenderState second = Pass(pipeline);
    // This equality is the heart of the case: a scheduler that continues the open pass whenever
    // the states match would skip the second clear. The square of ones would then survive in the
    // pixels read below.
    ASSERT_TRUE(second == first);

    const vk::ClearColorValue clear = first.color_attachments[0].clear_value;
    const std::vector<f32> pixels = ReadLayer(0);
    for (u32 k = 0; k < pixels.size(); ++k) {
        ASSERT_EQ(pixels[k], clear.float32[k % 4]) << "value " << k;
    }
}

// The clear mask has a bit for each of the first 32 layers only: a pass on a
// later layer has no pending clear and takes no other layer's.
TEST_F(RasterizerPassTest, LayersBeyondTheClearMaskNeitherClearNorTakeAnotherLayersClear) {
    // The view lands on layer 33. Shifting a 32-bit one by 33 is undefined and often acts as a
    // shift by 1, so an unchecked mask access could take the clear of layer 1.
    constexpr u32 kLayers = 34;
    target = SetColor(0, kPassTargetSize, kPassTargetSize, kLayers);
    const u64 cmask = AllocateWindows(0x1000);
    regs->reg_array[Reg::CbColor0Base + 7] = static_cast<u32>(cmask >> 8);
    regs->reg_array[Reg::CbColor0Base + 4] |= 1u << 13;
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    const RenderState state = Pass(pipeline);
    // Confirms that the view really is on layer 33, as the next checks would prove nothing on a
    // layer below 32.
    ASSERT_EQ(State().color_targets[0].second.view_info.range.base_layer, kLayers - 1);
    EXPECT_EQ(state.color_attachments[0].clear, 0u);
    const std::optional<VideoCore::TextureCache::MetaDataInfo> meta =
        Textures().FindMetaRecord(cmask);
    ASSERT_TRUE(meta);
    // All 32 bits are still set, so no other layer lost its clear to this pass.
    EXPECT_EQ(meta->clear_mask, ~0u);
}

// A clear asked for by the render control is honoured when the depth test and depth writes are
// both on. In the other cases the depth target stays attached but is loaded, so an ignored clear
// must not detach it.
TEST_F(RasterizerPassTest, DepthClearsFromTheRegistersNeedDepthTestAndWrite) {
    constexpr u32 kLess = 1u << 4;
    constexpr u32 kZEnable = 1u << 1;
    constexpr u32 kZWrite = 1u << 2;
    constexpr u32 kBounds = 1u << 3;
    const struct {
        const char* name;
        u32 z_format;
        bool stencil;
        u32 control;
        u32 render_control;
        bool depth16_one;
        u8 has_depth;
        // Mind the names: this is the expected load operation of the pass, while clear_value below
        // is what is compared with the state's depth_clear.
        u8 depth_clear;
        f32 clear_value;
        u8 has_stencil;
        u8 stencil_clear;
    } cases[] = {
        {"test and write", 3, false, kZEnable | kZWrite | kLess, 1, false, 1, 1, 0.25f, 0, 0},
        {"no write", 3, false, kZEnable | kLess, 1, false, 1, 0, 0.0f, 0, 0},
        {"no test", 3, false, kZWrite | kBounds, 1, false, 1, 0, 0.0f, 0, 0},
        {"not requested", 3, false, kZEnable | kZWrite | kLess, 0, false, 1, 0, 0.0f, 0, 0},
        {"16-bit cleared to one", 1, false, kZEnable | kZWrite | kLess, 1, true, 1, 1, 1.0f, 0,
         0},
        {"16-bit, the switch off", 1, false, kZEnable | kZWrite | kLess, 1, false, 1, 1, 0.25f,
         0, 0},
        {"float with the switch on", 3, false, kZEnable | kZWrite | kLess, 1, true, 1, 1, 0.25f,
         0, 0},
        {"depth and stencil, stencil cleared", 3, true, kZEnable | kZWrite | kLess, 3, false, 1,
         1, 0.25f, 1, 1},
    };
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    for (const auto& c : cases) {
        SetDepth(c.z_format, c.stencil, c.control);
        regs->reg_array[Reg::DbStencilRefMask] = 0xFF << 16;
        regs->reg_array[Reg::DbStencilControl] = 0x3 << 4;
        regs->reg_array[Reg::DbRenderControl] = c.render_control;
        // All cases ask for 0.25, so a result of 1.0 can come only from the switch for 16-bit
        // depth. The cases with a float format or with the switch off show that both conditions
        // are needed.
        regs->reg_array[Reg::DbDepthClear] = FloatBits(0.25f);
        regs->reg_array[Reg::DbStencilClear] = 0x5A;
        Rasterizer::depth16_clear_one = c.depth16_one;
        const RenderState state = Pass(pipeline);
        ASSERT_TRUE(State().depth_target.first) << c.name;
        EXPECT_TRUE(state.depth_image_view) << c.name;
        EXPECT_EQ(state.has_depth, c.has_depth) << c.name;
        EXPECT_EQ(state.depth_load_op, c.depth_clear) << c.name;
        // Without a clear the expected value is zero and not the register's 0.25, so an unused
        // clear value does not appear in the state. The same holds for the stencil value below.
        EXPECT_EQ(state.depth_clear, c.clear_value) << c.name;
        EXPECT_EQ(state.has_stencil, c.has_stencil) << c.name;
        EXPECT_EQ(state.stencil_load_op, c.stencil_clear) << c.name;
        EXPECT_EQ(state.stencil_clear, c.stencil_clear ? 0x5Au : 0u) << c.name;
        scheduler->EndRendering();
    }
}

// The area is the target's size shifted by the level, at least 1: 1000x600 at level 2 gives
// 250x150, and 4x2 at level 2 gives 1x1 because 2 >> 2 is zero.
TEST_F(RasterizerPassTest, TheRenderAreaIsTheSmallestTargetAtItsLevel) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    const struct {
        const char* name;
        u32 width;
        u32 height;
        u32 mips;
        u32 level;
        u16 area_width;
        u16 area_height;
    } cases[] = {
        {"level 2 of 1000x600", 1000, 600, 3, 2, 250, 150},
        {"level 0", 1000, 600, 1, 0, 1000, 600},
        {"4x2 at level 2 is 1x1", 4, 2, 3, 2, 1, 1},
    };
    for (const auto& c : cases) {
        // Prepares the fixture's own target to obtain a valid description, which is then resized.
        // The replacement has to be stored before Begin, which takes the targets from the draw
        // state.
        Prepare(pipeline);
        VideoCore::TextureCache::ImageDesc desc = State().color_targets[0].second;
        desc.info.width = c.width;
        desc.info.height = c.height;
        desc.info.pitch = std::max<u32>(c.width, 8);
        desc.info.mips = c.mips;
        // The size comes before the address here, because the allocation below needs the guest
        // size of the new dimensions and levels.
        desc.info.UpdateSize();
        desc.info.guest_address = AllocateWindows(desc.info.guest_size);
        desc.view_info.range.base_level = c.level;
        State().color_targets[0] = {Textures().FindImage(desc, false), desc};
        const RenderState state = Begin(pipeline);
        EXPECT_EQ(state.width, c.area_width) << c.name;
        EXPECT_EQ(state.height, c.area_height) << c.name;
        EXPECT_EQ(state.num_layers, 1) << c.name;
        Reset();
    }

    // Without attachments the pass keeps the device's largest framebuffer.
    regs->reg_array[GuestReg::kColorBase] = 0;
    // With the colour base at zero the slot has no image. The area then falls back to the device
    // limits instead of zero, which would not be a valid framebuffer size.
    Prepare(pipeline);
    const RenderState empty = Begin(pipeline);
    const vk::PhysicalDeviceLimits& limits = instance->GetProperties().limits;
    EXPECT_FALSE(empty.color_attachments[0].image_view);
    EXPECT_EQ(empty.width, limits.maxFramebufferWidth);
    EXPECT_EQ(empty.height, limits.maxFramebufferHeight);
    EXPECT_EQ(empty.num_layers, 1);
    Reset();
}

// lavapipe has no feedback-loop layouts: a target the draw samples goes to
// GENERAL, and the pass is not remembered. A target also bound as storage is
// logged once and drawn the same way, never stopping the process.
TEST_F(RasterizerPassTest, ATargetItsOwnDrawSamplesIsGeneralAndNotRemembered) {
    // The layouts expected below hold for a device without feedback-loop layouts, so the test
    // stops where that is not the case.
    ASSERT_FALSE(instance->IsAttachmentFeedbackLoopSupported());
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    const auto sampled = [this](bool storage) {
        return [this, storage] {
            VideoCore::Image& image = Textures().GetImage(State().color_targets[0].first);
            image.binding_marks.bound_texture = 1;
            image.binding_marks.bound_storage = storage ? 1 : 0;
        };
    };
    testing::internal::CaptureStderr();
    // Two storage passes after a plain sampled one: the second must draw like the first but add no
    // message. The search after the loop expects the text exactly once.
    for (const bool storage : {false, true, true}) {
        const RenderState state = Pass(pipeline, sampled(storage));
        EXPECT_EQ(state.color_attachments[0].image_layout, vk::ImageLayout::eGeneral);
        EXPECT_TRUE(State().attachment_feedback_loop);
        EXPECT_FALSE(State().render_memo.valid);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string message = "Having image both as storage and render target is unsupported";
    const std::size_t first = log.find(message);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(message, first + 1), std::string::npos) << log;

    // No marks this time. The target returns to the attachment layout and the pass is remembered,
    // which shows that the feedback state does not stick to the image.
    const RenderState plain = Pass(pipeline);
    EXPECT_EQ(plain.color_attachments[0].image_layout, vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_FALSE(State().attachment_feedback_loop);
    EXPECT_TRUE(State().render_memo.valid);
}

// A depth target its own draw samples keeps its attachment layout; with
// QUARN_DEPTH_FEEDBACK_GENERAL (read once: CTest runs this case a second time
// in a process of its own with the switch on) it goes to GENERAL.
TEST_F(RasterizerPassTest, ADepthTargetItsOwnDrawSamplesIsGeneralWithTheFeedbackSwitch) {
    const char* feedback = std::getenv("QUARN_DEPTH_FEEDBACK_GENERAL");
    const bool general = feedback != nullptr && feedback[0] == '1';
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    SetDepth(3, false, (1u << 1) | (1u << 2) | (1u << 4));
    // The mark goes on the depth image after the targets are prepared. Marking it earlier is not
    // possible, as the depth target's slot is known only then.
    const RenderState state = Pass(pipeline, [this] {
        Textures().GetImage(State().depth_target.first).binding_marks.bound_texture = 1;
    });
    EXPECT_EQ(state.depth_layout, general ? vk::ImageLayout::eGeneral
                                          : vk::ImageLayout::eDepthAttachmentOptimal);
    scheduler->EndRendering();
}

TEST_F(RasterizerPassTest, DepthViewsOfSeveralLevelsAreLoggedOnceAndDrawn) {
    SetDepth(3, false, (1u << 1) | (1u << 2) | (1u << 4));
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    testing::internal::CaptureStderr();
    for (int draw = 0; draw < 2; ++draw) {
        Prepare(pipeline);
        VideoCore::TextureCache::ImageDesc desc = State().depth_target.second;
        // The description is widened to two levels and the view covers both, since the registers
        // set above give a target whose view the test has to change by hand. Both draws must keep
        // their depth attachment.
        desc.info.mips = 2;
        desc.info.UpdateSize();
        desc.view_info.range.levels = 2;
        State().depth_target = {Textures().FindImage(desc, false), desc};
        const RenderState state = Begin(pipeline);
        EXPECT_EQ(state.has_depth, 1);
        Reset();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string message = "more than one mip level";
    const std::size_t first = log.find(message);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(message, first + 1), std::string::npos) << log;
}

// A pass is reduced when the scene pass has been seen, raster scaling is on, the target is
// eligible and the draw does not sample it. The cases after the first take one condition away at a
// time, and the last gives the proxy a size of its own.
TEST_F(RasterizerPassTest, ReducedPassesDrawIntoProxiesOfOneSize) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    // A real view stands for the proxy.
    Prepare(pipeline);
    VideoCore::TextureCache::ImageDesc proxy_desc = State().color_targets[0].second;
    proxy_desc.info.guest_address = AllocateWindows(kPassTargetSize * kPassTargetSize * 16);
    proxy_desc.info.UpdateSize();
    const Common::SlotId proxy_slot = Textures().FindImage(proxy_desc, false);
    auto scripted = std::make_unique<ScriptedSceneTargets>();
    // The reference stays usable after the object moves into the rasterizer, which owns it until
    // TearDown exchanges it for null. Moving the pointer does not move the object.
    ScriptedSceneTargets& scene = *scripted;
    scene.proxy_view = *Textures().FindRenderTarget(proxy_slot, proxy_desc).image_view;
    Reset();
    rasterizer->ExchangeSceneTargets(std::move(scripted));
    TemporalUpscaler& upscaler = rasterizer->GetUpscaler();

    const struct {
        const char* name;
        bool scene_pass;
        bool raster_scaling;
        bool refused;
        bool sampled;
        SceneTargets::Extent size;
        bool reduced;
    } cases[] = {
        {"scene pass, raster scaling", true, true, false, false,
         {kPassTargetSize, kPassTargetSize}, true},
        {"before the scene pass", false, true, false, false,
         {kPassTargetSize, kPassTargetSize}, false},
        {"no raster scaling", true, false, false, false,
         {kPassTargetSize, kPassTargetSize}, false},
        {"target without a proxy", true, true, true, false,
         {kPassTargetSize, kPassTargetSize}, false},
        {"target sampled by the draw", true, true, false, true,
         {kPassTargetSize, kPassTargetSize}, false},
        {"proxy of its own size", true, true, false, false, {8, 4}, true},
    };
    for (const auto& c : cases) {
        // The draw state and the upscaler keep their values between draws, so each case sets both
        // switches and clears the scripted sizes and refusals.
        State().scene_pass_seen = c.scene_pass;
        upscaler.raster_scaling = c.raster_scaling;
        scene.refused.clear();
        scene.sizes.clear();
        if (c.refused) {
            scene.refused[target] = true;
        }
        scene.sizes[target] = c.size;
        const u32 attachments = scene.attachments;
        const RenderState state = Pass(pipeline, [&] {
            Textures().GetImage(State().color_targets[0].first).binding_marks.bound_texture =
                c.sampled ? 1 : 0;
        });
        // Width in the low half and height in the high half: 16 | (16 << 16) is 0x100010. It stays
        // 16x16 even for the 8x4 proxy, while the render area below follows the proxy.
        EXPECT_EQ(State().reduced_extent,
                  c.reduced ? kPassTargetSize | (kPassTargetSize << 16) : 0u)
            << c.name;
        EXPECT_EQ(scene.attachments - attachments, c.reduced ? 1u : 0u) << c.name;
        if (c.reduced) {
            EXPECT_EQ(state.color_attachments[0].image_view, scene.proxy_view) << c.name;
            EXPECT_EQ(state.width, c.size.width) << c.name;
            EXPECT_EQ(state.height, c.size.height) << c.name;
            // The scale relates the 16x16 raster size to 1920x1080. It too ignores the 8x4 size of
            // the last proxy.
            EXPECT_EQ(State().scene_scale,
                      (PixelScale{kPassTargetSize / 1920.0f, kPassTargetSize / 1080.0f}))
                << c.name;
        } else {
            EXPECT_NE(state.color_attachments[0].image_view, scene.proxy_view) << c.name;
            EXPECT_EQ(state.width, kPassTargetSize) << c.name;
            EXPECT_EQ(State().scene_scale, PixelScale{}) << c.name;
        }
        // Ends the pass so that the next case cannot continue this one.
        scheduler->EndRendering();
    }
}

// A redirect replaces the attachment for the whole pass or not at all, since colour and depth of
// different sizes would not line up. The first half redirects a pass with colour alone, the second
// adds a depth target without a redirect.
TEST_F(RasterizerPassTest, UpscalerRedirectsHoldOnlyWhenTheyCoverThePass) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    Prepare(pipeline);
    VideoCore::TextureCache::ImageDesc host_desc = State().color_targets[0].second;
    host_desc.info.guest_address = AllocateWindows(kPassTargetSize * kPassTargetSize * 16);
    host_desc.info.UpdateSize();
    const Common::SlotId host_slot = Textures().FindImage(host_desc, false);
    const vk::ImageView host_view = *Textures().FindRenderTarget(host_slot, host_desc).image_view;
    Reset();
    TemporalUpscaler& upscaler = rasterizer->GetUpscaler();
    upscaler.enabled = true;

    // The host target is half as high as the guest's, so the two axes get different scales: 16 /
    // 16 = 1 and 8 / 16 = 0.5. Mixed-up axes would show.
    upscaler.color_redirect = TemporalUpscaler::Target{
        .view = host_view,
        .layout = vk::ImageLayout::eGeneral,
        .width = kPassTargetSize,
        .height = kPassTargetSize / 2};
    const RenderState redirected = Pass(pipeline);
    EXPECT_EQ(redirected.color_attachments[0].image_view, host_view);
    EXPECT_EQ(redirected.width, kPassTargetSize);
    EXPECT_EQ(redirected.height, kPassTargetSize / 2);
    EXPECT_EQ(State().scene_scale, (PixelScale{1.0f, 0.5f}));

    // A depth target the upscaler does not take undoes the redirect.
    SetDepth(3, false, (1u << 1) | (1u << 2) | (1u << 4));
    testing::internal::CaptureStdout();
    const RenderState undone = Pass(pipeline);
    const std::string out = ::Test::CapturedStdout();
    EXPECT_NE(undone.color_attachments[0].image_view, host_view);
    EXPECT_EQ(undone.width, kPassTargetSize);
    // An undone redirect must also put the scale back to its default. Otherwise viewports would
    // stay squeezed by half on the full-size target.
    EXPECT_EQ(State().scene_scale, PixelScale{});
    EXPECT_NE(out.find(fmt::format("Upscaler: pass not redirected (color yes: {:#x} {}x{} "
                                   "R32G32B32A32Sfloat, depth no: ",
                                   target, kPassTargetSize, kPassTargetSize)),
              std::string::npos)
        << out;
    // The redirect holds a view that belongs to the texture cache, so it is dropped before the
    // fixture is taken down.
    upscaler.enabled = false;
    upscaler.color_redirect.reset();
}

// The scale is normally the redirect's size over the size of the pass, 3840 / 1280 = 3. An
// output-size layer is instead scaled from 1920x1080, giving 2, when its viewport has that size or
// when neither clipping nor a viewport transform ties the draw to its viewport.
TEST(RedirectScale, OutputSizeLayersScaleFrom1920By1080WhenDrawnAtThatSize) {
    constexpr u32 kRectList = 0x11;
    const struct {
        const char* name;
        u8 output_size;
        f32 viewport_half_width;
        f32 viewport_half_height;
        bool clip_disable;
        u32 primitive;
        u32 vte;
        PixelScale scale;
    } cases[] = {
        {"output-size layer at 1920x1080", 1, 960.0f, -540.0f, false, 4, 0x3F, {2.0f, 2.0f}},
        {"at 960x540, clipped triangles", 1, 480.0f, 270.0f, false, 4, 0x3F,
         {3840.0f / 1280.0f, 2160.0f / 720.0f}},
        {"at 960x540, clipping off, no viewport transform", 1, 480.0f, 270.0f, true, 4, 0x0A,
         {2.0f, 2.0f}},
        {"at 960x540, a rect list, no viewport transform", 1, 480.0f, 270.0f, false, kRectList,
         0x0A, {2.0f, 2.0f}},
        {"at 960x540, a rect list with the transform", 1, 480.0f, 270.0f, false, kRectList,
         0x3F, {3840.0f / 1280.0f, 2160.0f / 720.0f}},
        {"display image", 0, 960.0f, 540.0f, true, kRectList, 0x0A,
         {3840.0f / 1280.0f, 2160.0f / 720.0f}},
    };
    for (const auto& c : cases) {
        AmdGpu::Regs regs{};
        // The registers hold half the viewport's size: 960 stands for 1920. The height may be
        // negative for a flipped viewport, so -540 has to count as 1080.
        regs.reg_array[Reg::PaClVportXScale] = FloatBits(c.viewport_half_width);
        regs.reg_array[Reg::PaClVportXScale + 2] = FloatBits(c.viewport_half_height);
        regs.reg_array[Reg::PaClClipCntl] = c.clip_disable ? 1u << 16 : 0;
        regs.reg_array[Reg::VgtPrimitiveType] = c.primitive;
        regs.reg_array[Reg::PaClVteCntl] = c.vte;
        const TemporalUpscaler::Target target{
            .width = 3840, .height = 2160, .output_size = c.output_size};
        const PixelScale scale = RedirectScale(regs, target, 1280, 720);
        EXPECT_FLOAT_EQ(scale.x, c.scale.x) << c.name;
        EXPECT_FLOAT_EQ(scale.y, c.scale.y) << c.name;
    }
}

// Numbers are hexadecimal with or without 0x. What was read before the first bad character is
// kept, so "1f2e;abc" yields one hash, while "zz,10" yields none because it fails at the start. An
// unset variable arrives as null and gives an empty list.
TEST(PassDiagnostics, TraceListsStopAtTheFirstTextThatIsNotACommaAndANumber) {
    const struct {
        const char* value;
        std::vector<u64> hashes;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"1f2e,abc", {0x1f2e, 0xabc}},
        {"1f2e;abc", {0x1f2e}},
        {"0x10,20,", {0x10, 0x20}},
        {"zz,10", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTraceHashes(c.value), c.hashes) << (c.value ? c.value : "unset");
    }
}

TEST(PassLabel, ListsEveryColourSlotAndTheDepthFormat) {
    RenderState state{};
    state.width = 1920;
    state.height = 1080;
    // The gap in the middle is printed as a dash, so the position of a format in the label still
    // tells its slot.
    const std::array colors{vk::Format::eB8G8R8A8Unorm, vk::Format::eUndefined,
                            vk::Format::eR16G16B16A16Sfloat};
    EXPECT_EQ(PassLabel(state, colors, vk::Format::eD32Sfloat, 0x1234, 0xABCD),
              "pass 1920x1080 [B8G8R8A8Unorm - R16G16B16A16Sfloat ] depth D32Sfloat vs "
              "0000000000001234 ps 000000000000abcd");
    EXPECT_EQ(PassLabel(state, {}, std::nullopt, 1, 0),
              "pass 1920x1080 [] depth - vs 0000000000000001 ps 0000000000000000");
    // A value outside the format enum must still give readable text instead of failing; the
    // wording in brackets is what Vulkan-Hpp prints for it.
    EXPECT_EQ(PassLabel(state, std::array{static_cast<vk::Format>(0x7FFF0001)}, std::nullopt, 0,
                        0),
              "pass 1920x1080 [invalid ( 7fff0001 ) ] depth - vs 0000000000000000 ps "
              "0000000000000000");
}

TEST_F(RasterizerPassTest, PassMarksWriteOneTimestampPerPassUnderItsKey) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    // The mark comes before the scheduler opens the pass, while it can still be seen whether this
    // draw continues the pass already open. That is how two marks in a row give one timestamp.
    const auto mark = [&] {
        Prepare(pipeline);
        const RenderState state = Begin(pipeline);
        Mark(pipeline, state);
        scheduler->BeginRendering(state);
        Reset();
    };

    // Profiler off, or profiling another scheduler: nothing.
    mark();
    Scheduler other{*instance, false};
    RecordingProfiler foreign{&other};
    InstallTimestampProfiler(&foreign);
    // Ends the pass left open by the mark before, so that the next one starts a new pass. Without
    // this, an empty record could just mean that the pass was continued.
    scheduler->EndRendering();
    mark();
    EXPECT_TRUE(foreign.written.empty());

    RecordingProfiler profiler{scheduler.get()};
    InstallTimestampProfiler(&profiler);
    scheduler->EndRendering();
    mark();
    mark();
    // The same pass is begun a second time after this, and must be written again under the same
    // key.
    scheduler->EndRendering();
    mark();
    InstallTimestampProfiler(nullptr);

    // Two passes, the second draw continued the first: one key, one label.
    std::array<u64, 14> words{};
    // Rebuilds the key by hand, so its layout must change together with the rasterizer's. The
    // first word is the width with the height in the upper half, 0x1000000010 for 16x16. Words not
    // set here stay zero and are hashed too, all 112 bytes.
    words[0] = kPassTargetSize | (u64{kPassTargetSize} << 32);
    words[1] = pipeline->stages[3]->program_hash;
    words[2] = pipeline->stages[0]->program_hash;
    // The format is stored plus one, so a used slot is never zero, which is what an unused one
    // holds.
    words[4] = static_cast<u64>(vk::Format::eR32G32B32A32Sfloat) + 1;
    const u64 key = XXH3_64bits(words.data(), sizeof(words));
    // Three marks, two entries: the second draw continued the first pass. Both passes share the
    // key, so the label is expected once.
    EXPECT_EQ(profiler.written, (std::vector<u64>{key, key}));
    ASSERT_EQ(profiler.labels.size(), 1u);
    EXPECT_EQ(profiler.labels.at(key),
              fmt::format("pass 16x16 [R32G32B32A32Sfloat ] depth - vs {:016x} ps {:016x}",
                          words[1], words[2]));
}

} // namespace

} // namespace Vulkan
