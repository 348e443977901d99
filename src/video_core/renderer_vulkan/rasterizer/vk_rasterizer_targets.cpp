// The colour and depth targets of the draw being recorded. Each target's
// lookup is remembered per slot and in a small table shared by all slots,
// keyed by the raw target registers and valid while the texture cache's
// generation stays the same, so that a draw to the same targets as the one
// before costs a key comparison per target.
#include <bit>
#include <cstring>

#include "common/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Host optimisation-mask bit that turns both memos' hits off.
constexpr u64 kNoTargetMemo = 1ULL << 10;

// The kind is a key's first word, so a colour and a depth target never compare equal in the table
// they share.
constexpr u32 kColorKind = 1;
constexpr u32 kDepthKind = 2;
// Both the number of registers copied into a colour key and the distance from one colour target's
// registers to the next: target 2 starts 30 registers after CbColor0Base.
constexpr u32 kColorRegisters = 15;

using TargetKey = RenderTargetKey;

u32 HintWord(AmdGpu::CbDbExtent hint) {
    return std::bit_cast<u32>(hint);
}

// Fills the key's first `count` words and zeroes the word after an odd count,
// so that the key is whole 64-bit words.
template <typename Fill>
void BuildKey(TargetKey& key, u32 count, Fill&& fill) {
    fill(key.words.data());
    // `length` counts bytes without the padding. A colour key of 17 words has length 68 and its
    // word 17 set to zero, because TargetMemoIndex reads nine 64-bit words, one u32 past what
    // `fill` wrote. A depth key of 14 words needs no padding.
    if (count % 2 != 0) {
        key.words[count] = 0;
    }
    key.length = count * sizeof(u32);
}

void ColorKey(TargetKey& key, const AmdGpu::Regs& regs, u32 index, AmdGpu::CbDbExtent hint) {
    BuildKey(key, kColorRegisters + 2, [&](u32* words) {
        words[0] = kColorKind;
        // The target's index only picks the registers and is not part of the key, so the same
        // registers and hint in another colour slot find the same table entry.
        const u32 first = AmdGpu::Reg::CbColor0Base + index * kColorRegisters;
        std::memcpy(words + 1, &regs.reg_array[first], kColorRegisters * sizeof(u32));
        words[kColorRegisters + 1] = HintWord(hint);
    });
}

void DepthKey(TargetKey& key, const AmdGpu::Regs& regs, AmdGpu::CbDbExtent hint) {
    using namespace AmdGpu::Reg;
    BuildKey(key, 14, [&](u32* words) {
        words[0] = kDepthKind;
        // DB_Z_INFO to DB_DEPTH_SLICE are consecutive.
        std::memcpy(words + 1, &regs.reg_array[DbZInfo], 8 * sizeof(u32));
        words[9] = regs.reg_array[DbDepthView];
        words[10] = regs.reg_array[DbDepthControl];
        const u32 htile_base = regs.reg_array[DbHtileDataBase];
        // The same value PrepareTargets passes on as the 64-bit `htile`, split into two words: a
        // register of 0x12345678 gives 0x34567800 here and 0x12 in the next word.
        words[11] = htile_base << 8;
        words[12] = htile_base >> 24;
        words[13] = HintWord(hint);
    });
}

u32 TargetMemoIndex(const TargetKey& key) {
    constexpr u64 kPrime = 0x100000001b3ULL;
    const u32 count = (key.length + 7) / 8;
    const auto word = [&](u32 i) {
        return u64{key.words[2 * i]} | u64{key.words[2 * i + 1]} << 32;
    };
    // A multiplication carries low bits upwards only, so the high bits are folded back down by the
    // shift before the low six are taken. The result is 0 to 63; keys that share an index replace
    // each other, and Holds compares the full key.
    u64 h = (word(0) ^ 0xcbf29ce484222325ULL) * kPrime;
    for (u32 i = 1; i < count; ++i) {
        h = ((h >> 29) ^ word(i) ^ h) * kPrime;
    }
    return static_cast<u32>((h >> 29) ^ h) & 63;
}

// Whether the memo entry holds the key's lookup in this generation.
template <typename Memo>
bool Holds(const Memo& memo, const TargetKey& key, u64 generation) {
    return memo.generation == generation && memo.key == key;
}

} // namespace

// Compares only the first `length` bytes, so words left over from a longer key built earlier in
// the same object do not matter.
bool RenderTargetKey::operator==(const RenderTargetKey& other) const {
    return length == other.length && std::memcmp(words.data(), other.words.data(), length) == 0;
}

void Rasterizer::PrepareRenderState(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline) {
    PrepareTargets(regs, pipeline->key.color_output_mask);
}

// Looks up each colour target in use, then the depth target, and leaves their slots in
// draw->color_targets and draw->depth_target; an unused target gets an empty slot.
// NoteSceneTargets comes last because it reads these slots.
void Rasterizer::PrepareTargets(const AmdGpu::Regs& regs, u32 color_output_mask) {
    VideoCore::TextureCache& textures = GetTextureCache();
    const bool memo_on = !HostMask::IsSet(kNoTargetMemo);

    // The slot of the image the key's target lives in; −1 for an implausible
    // target. `target` receives the description the image was found by.
    const auto lookup = [&](u32 memo_slot, const TargetKey& key, DrawState::Target& target,
                            const auto& describe) -> Common::SlotId {
        DrawState::SlotMemo& last = draw->slot_memo[memo_slot];
        const u64 generation = textures.Generation();
        // A hit here leaves target.second alone: it still holds the description from the lookup
        // that filled `last`. Whatever overwrites target.second therefore has to refill or drop
        // `last` too, as the paths below do. The image's use tick is set by hand because FindImage
        // is skipped.
        if (memo_on && Holds(last, key, generation)) {
            textures.GetImage(last.slot).gpu_use_tick = scheduler.CurrentTick();
            return last.slot;
        }
        DrawState::TargetMemo& recent = draw->target_memo[TargetMemoIndex(key)];
        if (memo_on && Holds(recent, key, generation)) {
            // The slot's own description belongs to another lookup here, so the table's copy
            // replaces it, and `last` is filled so that the next draw with this key stops at the
            // first test.
            target.second = recent.desc;
            textures.GetImage(recent.slot).gpu_use_tick = scheduler.CurrentTick();
            last = {.key = key, .generation = generation, .slot = recent.slot};
            return recent.slot;
        }
        target.second = describe();
        const VideoCore::ImageInfo& info = target.second.info;
        // Read only here: a draw whose targets the memos hold never needs it.
        const u32 max_layers =
            scheduler.GetInstance().GetProperties().limits.maxImageArrayLayers;
        if (!PlausibleTarget(info, max_layers,
                             info.props.is_depth ? "depth buffer" : "render target")) {
            // target.second already holds the implausible description while `last` has an older
            // key; left valid, it would pair that key with the wrong description on a later draw.
            last.generation = DrawState::kNoGeneration;
            return {};
        }
        const Common::SlotId slot = textures.FindImage(target.second, false);
        if (textures.Generation() != generation) {
            // Another lookup or an invalidation came in between: the result
            // serves this draw only.
            last.generation = DrawState::kNoGeneration;
            return slot;
        }
        recent.key = key;
        recent.generation = generation;
        recent.slot = slot;
        recent.desc = target.second;
        last = {.key = key, .generation = generation, .slot = slot};
        return slot;
    };

    const auto bind = [&](DrawState::Target& target, Common::SlotId slot) {
        target.first = slot;
        if (!slot) {
            return;
        }
        if (draw->bound_images.size() < DrawState::kMaxBoundImages) {
            draw->bound_images.push_back(slot);
        }
        VideoCore::Image& image = textures.GetImage(slot);
        textures.TouchImage(image);
        // ChooseImageUse and BindTexturesFromSet read this mark to notice a draw that samples its
        // own target, so targets have to be bound before the stages' textures.
        image.binding_marks.bound_attachment = 1;
    };

    const AmdGpu::ColorControl control = regs.GetColorControl();
    if (control.degamma_enable) {
        LOG_WARNING("Render.Vulkan", "Color buffers require gamma correction");
    }
    // One past the highest set bit: a mask of 0b0101 gives 3, so targets 0 to 2 are examined and
    // target 1 is dropped below by its own mask bit.
    const u32 examined =
        color_output_mask == 0 ? 0 : 32 - static_cast<u32>(std::countl_zero(color_output_mask));
    const u32 target_mask = regs.reg_array[AmdGpu::Reg::CbTargetMask];
    TargetKey& key = draw->target_key;
    for (u32 i = 0; i < AmdGpu::Regs::kNumColorBuffers; ++i) {
        DrawState::Target& target = draw->color_targets[i];
        // Cleared for the unexamined targets too, so no slot of an earlier draw survives. Only the
        // slot goes; the description stays for the slot memo.
        target.first = {};
        if (i >= examined) {
            continue;
        }
        const AmdGpu::ColorBuffer buffer = regs.GetColorBuffer(i);
        // The target mask has four bits per target, so target 2 is tested with bits 8 to 11; one
        // enabled channel is enough to keep the target.
        if (static_cast<u32>(control.mode) == 0 || buffer.base_address == 0 ||
            buffer.info.format == 0 || ((target_mask >> (i * 4)) & 0xF) == 0 ||
            (color_output_mask & (1u << i)) == 0) {
            continue;
        }
        const AmdGpu::CbDbExtent hint = ColorHint(i);
        ColorKey(key, regs, i, hint);
        bind(target, lookup(i, key, target, [&] {
                 return VideoCore::TextureCache::ImageDesc{
                     .info = VideoCore::ImageInfo{buffer, hint},
                     .view_info = VideoCore::ImageViewInfo{buffer},
                     .type = VideoCore::TextureCache::BindingType::RenderTarget,
                 };
             }));
    }

    DrawState::Target& depth = draw->depth_target;
    depth.first = {};
    const AmdGpu::DepthBuffer depth_registers = regs.GetDepthBuffer();
    const bool depth_listed = LiverpoolToVK::IsDepthFormatListed(
        depth_registers.z_info.format, depth_registers.stencil_info.format);
    const bool depth_used = GetEffectiveDepthStencilState(regs).enabled != 0;
    if (depth_used && !depth_listed) {
        // Only a draw whose key has no depth gets here (its pipeline would be
        // refused otherwise): it is drawn without the depth buffer.
        LOG_ERROR("Render.Vulkan", "Depth buffer format {} with stencil format {} has no Vulkan "
                  "format: drawn without it",
                  static_cast<u32>(depth_registers.z_info.format),
                  static_cast<u32>(depth_registers.stencil_info.format));
    } else if (depth_used) {
        const AmdGpu::CbDbExtent hint = DepthHint();
        DepthKey(key, regs, hint);
        bind(depth, lookup(DrawState::kDepthMemoSlot, key, depth, [&] {
                 const AmdGpu::DepthBuffer buffer = regs.GetDepthBuffer();
                 const AmdGpu::DepthView view = regs.GetDepthView();
                 const u64 htile = u64{regs.reg_array[AmdGpu::Reg::DbHtileDataBase]} << 8;
                 return VideoCore::TextureCache::ImageDesc{
                     .info = VideoCore::ImageInfo{buffer, view.slice_max + 1u, htile, hint,
                                                  false},
                     .view_info = VideoCore::ImageViewInfo{buffer, view, regs.GetDepthControl()},
                     .type = VideoCore::TextureCache::BindingType::DepthTarget,
                 };
             }));
    }

    NoteSceneTargets(regs, color_output_mask);
}

// Tells camera motion which depth buffer belongs to the scene, then tells the upscaler about
// colour target 0 and about draws over that scene depth.
void Rasterizer::NoteSceneTargets(const AmdGpu::Regs& regs, u32 color_output_mask) {
    VideoCore::TextureCache& textures = GetTextureCache();
    // Counted only where asked: without -mpopcnt the count is a library call.
    const auto written = [color_output_mask] {
        return static_cast<u32>(std::popcount(color_output_mask));
    };
    const Common::SlotId color0 = draw->color_targets[0].first;
    const Common::SlotId depth = draw->depth_target.first;

    const auto touched = [&](Common::SlotId slot) -> const VideoCore::ImageInfo& {
        const VideoCore::Image& image = textures.GetImage(slot);
        textures.TouchImage(image);
        return image.info;
    };

    draw->gbuffer_pass = false;
    // With camera motion active, five or more colour outputs make a G-buffer pass, provided a
    // depth target is bound. Without one the draw is not passed on, and the velocity-pass test
    // below is not tried either.
    if (camera_motion->active && written() >= 5) {
        draw->gbuffer_pass = static_cast<bool>(depth);
        if (depth) {
            camera_motion->OnGBufferPass(depth);
        }
    } else if (camera_motion->follows_velocity_pass && depth && !camera_motion->scene_depth) {
        const VideoCore::ImageInfo& depth_info = touched(depth);
        const auto scene_sized = [&](const VideoCore::ImageInfo& info) {
            return info.width == camera_motion->scene_width &&
                   info.height == camera_motion->scene_height;
        };
        // A draw without colour target 0 passes this test, so a depth-only pass can supply the
        // scene depth.
        const bool color_fits =
            !color0 || [&] {
                const VideoCore::ImageInfo& info = touched(color0);
                return info.pixel_format == vk::Format::eR16G16B16A16Sfloat && scene_sized(info);
            }();
        const bool depth_fits = scene_sized(depth_info) &&
                                (depth_info.pixel_format == vk::Format::eD32Sfloat ||
                                 depth_info.pixel_format == vk::Format::eD32SfloatS8Uint);
        if (color_fits && depth_fits) {
            camera_motion->OnGBufferPass(depth);
        }
    }

    if (!upscaler->enabled) {
        return;
    }
    if (color0) {
        upscaler->OnColorTarget(color0);
        // Tested again in case OnColorTarget turned the upscaler off.
        if (!upscaler->enabled) {
            return;
        }
    }
    if (!depth || depth != camera_motion->scene_depth || !color0 || written() > 2) {
        return;
    }
    const VideoCore::ImageInfo& depth_info = touched(depth);
    const VideoCore::ImageInfo& color_info = touched(color0);
    if (color_info.pixel_format == vk::Format::eR16G16B16A16Sfloat &&
        color_info.width == depth_info.width && color_info.height == depth_info.height) {
        upscaler->OnSceneColor(color0);
    }
    const bool blending = (regs.reg_array[AmdGpu::Reg::CbBlend0Control] >> 30 & 1) != 0 &&
                          !regs.GetColorBuffer(0).info.blend_bypass;
    const bool depth_write = (regs.reg_array[AmdGpu::Reg::DbDepthControl] >> 2 & 1) != 0;
    const bool small = regs.reg_array[AmdGpu::Reg::VgtNumIndices] <= 6 &&
                       regs.reg_array[AmdGpu::Reg::VgtNumInstances] <= 1;
    // A small draw counts as a composite whether or not it blends. A larger one is reported only
    // if it blends and leaves depth unwritten; other large draws are passed over.
    if (blending && !depth_write && !small) {
        upscaler->OnBlendedSceneDraw();
    } else if (small) {
        upscaler->OnSceneComposite();
    }
}

} // namespace Vulkan
