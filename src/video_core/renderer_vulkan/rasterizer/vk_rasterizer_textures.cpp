// The images and samplers a shader stage binds, and the texture sets that
// rebind a stage's unchanged images.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <xxhash.h>

#include "common/log.h"
#include "core/host_mask.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/gpu_clock.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_descriptor_faults.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;
using BindingType = VideoCore::TextureCache::BindingType;
using ImageDesc = VideoCore::TextureCache::ImageDesc;

// Garbage T#s whose size check failed, reported per process.
constexpr u32 kMaxGarbageReports = 32;
// Null-image notes per process.
constexpr u32 kMaxNullImageNotes = 200;

// False for an unset variable and for an empty one, so the switches that use it keep their
// defaults in both cases.
bool BeginsWith(const char* name, char first) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == first;
}

// QUARN_CPU_TRIMS: on unless it begins with '0'.
bool CpuTrims() {
    static const bool enabled = !BeginsWith("QUARN_CPU_TRIMS", '0');
    return enabled;
}

// QUARN_WARN_META_TEXTURE set to any value.
bool WarnMetaTexture() {
    static const bool enabled = std::getenv("QUARN_WARN_META_TEXTURE") != nullptr;
    return enabled;
}

// QUARN_DEPTH_FEEDBACK_GENERAL begins with '1'.
bool TexturesDepthFeedbackGeneral() {
    static const bool enabled = BeginsWith("QUARN_DEPTH_FEEDBACK_GENERAL", '1');
    return enabled;
}

// QUARN_TSHARP_GUARD: on unless it begins with '0'. Null descriptors then
// keep the binding's type and descriptor count.
bool TypedNullImages() {
    static const bool on = [] {
        const bool guard = !BeginsWith("QUARN_TSHARP_GUARD", '0');
        if (!guard) {
            std::fprintf(stderr,
                         "GPU: null image descriptors keep the sampled type (QUARN_TSHARP_GUARD=0)\n");
        }
        return guard;
    }();
    return on;
}

bool IsStorage(const Shader::ImageResource& resource) {
    return resource.written != 0;
}

bool IsComputeStage(const Shader::Info& info) {
    return info.sw_stage == Shader::SwStage::Compute;
}

u32 RemappedDataFormat(const AmdGpu::Image& sharp) {
    return static_cast<u32>(AmdGpu::RemapDataFormat(sharp.GetDataFmt()));
}

u32 RemappedNumberFormat(const AmdGpu::Image& sharp) {
    return static_cast<u32>(AmdGpu::RemapNumberFormat(
        static_cast<AmdGpu::NumberFormat>(sharp.num_format),
        AmdGpu::RemapDataFormat(sharp.GetDataFmt())));
}

// Reports a null image of a stage's slot once per (shader, slot) and at most
// 200 times per process.
void NoteNullImage(const Shader::Info& info, const Shader::ImageResource& resource, u32 slot,
                   const AmdGpu::Image& sharp, u32 count, const char* reason) {
    static std::array<std::atomic<u64>, 512> seen{};
    static std::atomic<u32> lines{0};
    // Twice the slot and a hash shifted by eight are both even, so adding one makes every key odd.
    // It can then never be 0, the value that marks a free place in `seen`. Slot 3 puts 6 in the
    // low byte, and the key's low byte is 7.
    const u64 key = ((2ULL * slot) ^ (info.program_hash << 8)) + 1;
    u32 probe = static_cast<u32>((key * 0x9E3779B97F4A7C15ULL) >> 55);
    bool inserted = false;
    for (u32 step = 0; step < 8 && !inserted; ++step, probe = (probe + 2) % 512) {
        for (u32 way = 0; way < 2; ++way) {
            std::atomic<u64>& place = seen[(probe + way) % 512];
            u64 expected = 0;
            // A failed exchange loads the place's value into `expected`: the same key means
            // another call has claimed this slot's note, and a different one sends the search to
            // the next place. Threads can run this at the same time, as only one of them can claim
            // a place.
            if (place.compare_exchange_strong(expected, key)) {
                inserted = true;
                break;
            }
            if (expected == key) {
                return;
            }
        }
    }
    // A key that found no free place is left out before the counter is touched, so it does not use
    // up one of the 200 notes.
    if (!inserted || lines.fetch_add(1, std::memory_order_relaxed) >= kMaxNullImageNotes) {
        return;
    }
    std::fprintf(stderr,
                 "GPU: null image for %s %08llx slot %u (%s, %u descriptor%s, flat dword %u): %s; "
                 "T# %#llx format %u/%u %ux%u levels %u-%u tile %u\n",
                 IsComputeStage(info) ? "cs" : "shader",
                 static_cast<unsigned long long>(info.program_hash), slot,
                 IsStorage(resource) ? "storage" : "sampled", count, count == 1 ? "" : "s",
                 static_cast<u32>(resource.dword_index[0]), reason,
                 static_cast<unsigned long long>(sharp.BaseAddress()),
                 static_cast<u32>(sharp.data_format), static_cast<u32>(sharp.num_format),
                 static_cast<u32>(sharp.width) + 1, static_cast<u32>(sharp.height) + 1,
                 static_cast<u32>(sharp.base_level), static_cast<u32>(sharp.last_level),
                 static_cast<u32>(sharp.tiling_index));
}

// The layout, stages and accesses a sampled or storage image is moved to, and
// whether the whole image moves rather than the view's range.
struct ImageUse {
    vk::ImageLayout layout;
    vk::PipelineStageFlags2 stages;
    vk::AccessFlags2 access;
    bool whole;
};

// Picks the first case that fits, so the order matters: an image with two uses in the draw has to
// be caught before the plain storage, depth and colour cases. Those move only the view's range;
// the earlier ones move the whole image, since its other use may cover other levels or layers. A
// depth attachment that is sampled takes the read-only depth case unless the switch is on.
ImageUse ChooseImageUse(const VideoCore::Image& image, bool storage, bool feedback_loops) {
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    const bool depth = image.info.props.is_depth != 0;
    const bool attachment = image.binding_marks.bound_attachment != 0;
    // PrepareTargets sets the attachment mark and BindTextures the storage mark. BindTextures
    // marks all images of the call before any layout is chosen, so a storage use late in the list
    // also changes the layout of an earlier sampled binding of the same image.
    const bool shared = attachment || image.binding_marks.bound_storage != 0;
    if (TexturesDepthFeedbackGeneral() && attachment && !storage && depth) {
        return {vk::ImageLayout::eGeneral,
                Stage::eAllGraphics | Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                Access::eShaderRead | Access::eDepthStencilAttachmentRead |
                    Access::eDepthStencilAttachmentWrite,
                true};
    }
    if (shared && !depth && feedback_loops && attachment) {
        return {vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT, Stage::eAllGraphics,
                Access::eShaderRead, true};
    }
    if (shared && !depth) {
        return {vk::ImageLayout::eGeneral, Stage::eAllCommands,
                Access::eShaderRead | Access::eShaderWrite, true};
    }
    if (storage) {
        return {vk::ImageLayout::eGeneral, Stage::eAllCommands,
                Access::eShaderRead | Access::eShaderWrite, false};
    }
    if (depth) {
        return {vk::ImageLayout::eDepthStencilReadOnlyOptimal, Stage::eAllCommands,
                Access::eShaderRead, false};
    }
    return {vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eAllCommands, Access::eShaderRead,
            false};
}

vk::ImageLayout BackingLayout(const VideoCore::Image& image, vk::ImageLayout fallback) {
    // The layout last recorded for the backing. Callers ask after runtime.Transit, so the
    // descriptor names the state the image was moved to; `fallback` serves only an image without a
    // backing.
    return image.backing != nullptr ? image.backing->last_state.layout : fallback;
}

} // namespace

// Descriptors of an image binding: one per mip level when the shader picks
// the level itself, as the pipeline's layout counted them.
u32 ImageDescriptorCount(const Shader::ImageResource& resource, const AmdGpu::Image& sharp) {
    if (resource.bind_mode != Shader::kBindMipLevels) {
        return 1;
    }
    // Levels 2 to 5 give four descriptors. A T# whose last level lies below its base counts as
    // one, which also keeps the unsigned subtraction from wrapping.
    const u32 base = static_cast<u32>(sharp.base_level);
    const u32 last = static_cast<u32>(sharp.last_level);
    return last < base ? 1 : last - base + 1;
}

Rasterizer::ImageDescCacheEntry* Rasterizer::CachedImageDescEntry(
    const AmdGpu::Image& sharp, const Shader::ImageResource& resource, u64 hash) {
    return draw->image_memo.Lookup(sharp, resource, hash,
                                   Core::HostMaskSet(TextureMask::kNoImageMemo));
}

bool Rasterizer::UpscalerOwnsImage(Common::SlotId slot) const {
    // While the last frame's UI layer stands in for the UI target, its
    // texture bindings go through the upscaler.
    const TemporalUpscaler::UiState& ui = upscaler->ui_state;
    return ui.display_redirect_open && slot && slot == ui.ui_color;
}

// Appends an entry with no image rather than skipping the slot. One description serves all its
// descriptors, and BindImageDescriptors turns each binding into a descriptor without a view. With
// the guard on, the entry has the resource's type and the full `count`, so later bindings keep
// their numbers; with it off, a default description and one descriptor are used. A null `reason`
// means no note.
void Rasterizer::BindNullImage(const Shader::Info& info, const Shader::ImageResource& resource,
                               u32 slot, const AmdGpu::Image& sharp, u32 count,
                               const char* reason) {
    DrawState& state = *draw;
    ImageDesc& desc = state.call_descriptions[state.num_call_descriptions++];
    desc = ImageDesc{};
    u32 written = 1;
    if (TypedNullImages()) {
        desc.type = IsStorage(resource) ? BindingType::Storage : BindingType::Texture;
        written = count;
    }
    for (u32 i = 0; i < written; ++i) {
        state.call_bindings[state.num_call_bindings++] = {.desc = &desc};
    }
    state.call_counts[state.num_call_counts++] = written;
    if (reason != nullptr) {
        NoteNullImage(info, resource, slot, sharp, written, reason);
    }
}

void Rasterizer::TraceSceneNativeRead(const Shader::Info& info,
                                      const Shader::ImageResource& resource,
                                      const VideoCore::Image& image, u32 count) const {
    if (scene_debug_frame == 0 || scene_targets == nullptr || !scene_targets->Proxied(image)) {
        return;
    }
    std::printf("Scene native read: %s %016llx %s %ux%u needs_native %d written %d bindings %u "
                "mip_fallback %d\n",
                IsComputeStage(info) ? "cs" : "gfx",
                static_cast<unsigned long long>(info.program_hash),
                FormatName(image.info.pixel_format).c_str(), image.info.width, image.info.height,
                resource.usage, resource.written, count, resource.bind_mode);
}

// Works in two passes. The first checks the T#s, finds their images and marks them, filling the
// call_* lists; the second, BindImageDescriptors, picks layouts from the completed marks and fills
// image_infos. The descriptor writes follow, one for each image, then the samplers, so binding
// numbers run through the images first. When the images exceed a limit, the method sets
// textures_refused and returns without adding their writes.
void Rasterizer::BindTextures(const Shader::Info& info, const PreparedStage* stage,
                              Shader::Backend::Bindings& bindings, u32& write_index,
                              bool& barrier_needed, bool on_thread) {
    DrawState& state = *draw;
    if (CpuTrims() && info.images.empty()) {
        BindSamplers(info, stage, bindings, write_index);
        return;
    }
    TextureSet* recording = nullptr;
    // BindTexturesFromSet hashes the T#s the shader declared, before any fault is injected, so a
    // shader named for injected faults must take the full path.
    if (!on_thread && !GarbageSlotNamesShader(info.program_hash)) {
        // Taken before the call, which advances num_image_infos by the number of images: with 6
        // already used and three images, the writes point at infos 6, 7 and 8.
        const u32 first = state.num_image_infos;
        if (BindTexturesFromSet(info, stage, 0, barrier_needed, recording)) {
            for (u32 k = 0; k < info.images.size(); ++k) {
                state.set_writes[write_index++] = vk::WriteDescriptorSet{
                    .dstBinding = bindings.unified++,
                    .dstArrayElement = 0,
                    .descriptorCount = 1,
                    .descriptorType = vk::DescriptorType::eSampledImage,
                    .pImageInfo = &state.image_infos[first + k],
                };
            }
            BindSamplers(info, stage, bindings, write_index);
            return;
        }
    }
    // Only the per-call lists start over. num_image_infos, write_index and bindings.unified
    // continue from the values they had on entry.
    state.num_call_descriptions = 0;
    state.num_call_bindings = 0;
    state.num_call_counts = 0;
    state.image_memo.BeginCall();

    VideoCore::TextureCache& textures = GetTextureCache();
    const bool proxies = !on_thread && !Core::HostMaskSet(TextureMask::kNoSceneProxies);
    const bool trust_slots = !Core::HostMaskSet(TextureMask::kNoRememberedSlots);
    const u32 max_layers = scheduler.GetInstance().GetProperties().limits.maxImageArrayLayers;
    const u64 current_tick = scheduler.CurrentTick();
    const bool compute = IsComputeStage(info);
    // More descriptions than the per-call list holds: the draw is refused.
    const auto refuse = [&](u64 needed) {
        RefuseBinding(compute, "image descriptions in one stage", needed,
                      DrawState::kMaxCallDescriptions);
        state.textures_refused = true;
    };

    bool replaced_sharp = false;
    // A prepared stage read the T#s and hashed them ahead.
    const bool prepared = stage != nullptr && stage->image_count == info.images.size();
    for (u32 i = 0; i < info.images.size(); ++i) {
        const Shader::ImageResource& resource = info.images[i];
        // The pipeline's shader declared this image from the T# in the
        // stage's user data; injected faults may replace what is bound.
        const AmdGpu::Image declared = prepared ? stage->images[i] : resource.GetSharp(info);
        AmdGpu::Image sharp = declared;
        TestGarbageTSharp(sharp);
        if (GarbageSlotEntry* entry = GarbageSlotFire(info, i, false)) {
            BreakImageSlot(*entry, info, i, resource, sharp);
        }
        const bool replaced = std::memcmp(&sharp, &declared, sizeof(sharp)) != 0;
        if (replaced) {
            // What the set would record is not what these T#s bind.
            replaced_sharp = true;
        }
        const u32 count = ImageDescriptorCount(resource, sharp);
        if (state.num_call_descriptions + (resource.bind_mode == Shader::kBindMipLevels ? count : 1) >
            DrawState::kMaxCallDescriptions) {
            refuse(state.num_call_descriptions + count);
            return;
        }
        if (WarnMetaTexture() && textures.FindMetaRecord(sharp.BaseAddress())) {
            LOG_WARNING("Render.Vulkan", "Unexpected metadata read by a shader (texture)");
        }
        SharpCheck check = ValidateSharp(sharp);
        // Only a T# that passed the first check is compared with the declared kind, so a null T#
        // keeps its own path, which reports storage images only.
        if (check == SharpCheck::Valid && !FitsDeclaredImage(resource, declared, sharp)) {
            check = SharpCheck::NotDeclaredKind;
        }
        if (check == SharpCheck::Null) {
            BindNullImage(info, resource, i, sharp, count,
                          IsStorage(resource) ? "no image (null T#)" : nullptr);
            continue;
        }
        if (check != SharpCheck::Valid) {
            LOG_WARNING("Render.Vulkan",
                        "Rejecting invalid T# address={:#x}, pitch={}, width={}, data_format={}, "
                        "num_format={}",
                        sharp.BaseAddress(), static_cast<u32>(sharp.pitch),
                        static_cast<u32>(sharp.width), RemappedDataFormat(sharp),
                        RemappedNumberFormat(sharp));
            if (stage == nullptr && !on_thread && (resource.source_flags & 1) != 0) {
                DescribeSharpSource(info, resource.dword_index[0], "texture");
            }
            BindNullImage(info, resource, i, sharp, count, RejectionReason(check));
            continue;
        }
        const bool candidate = count == 1 && proxies && resource.usage == 0 &&
                               !IsStorage(resource) && resource.bind_mode == 0;
        // The hash read ahead describes the declared T#. Once a fault has changed the T#, it would
        // find the memo entry of another image, so the hash is taken again.
        const u64 hash = prepared && !replaced ? stage->image_hashes[i]
                                               : ImageDescriptorHash(resource, sharp);
        ImageDescCacheEntry* entry = CachedImageDescEntry(sharp, resource, hash);
        if (!ImageSizeFits(entry->desc.info, max_layers)) {
            if (TakeGarbageReport()) {
                LOG_WARNING("Render.Vulkan", "Ignoring a garbage T# for stage {:#x}: {:#x}, {} bytes, {}x{}",
                            info.program_hash, entry->desc.info.guest_address,
                            entry->desc.info.guest_size, entry->desc.info.width,
                            entry->desc.info.height);
            }
            BindNullImage(info, resource, i, sharp, count,
                          "garbage, impossible image size or range");
            continue;
        }
        for (u32 v = 0; v < count; ++v) {
            DrawState::TextureBinding& binding = state.call_bindings[state.num_call_bindings++];
            binding.proxy_candidate = candidate;
            // A remembered image skips FindImage, and its description is used in place, not
            // copied. Only bind mode 0 may do so, as the modes handled below alter the view range
            // for each binding. The serial marks the entry as pointed at by this call.
            if (resource.bind_mode == 0 && trust_slots &&
                entry->Remembers(textures.RegistrationEpoch())) {
                entry->bind_serial = state.image_memo.BindSerial();
                binding.image = entry->image;
                binding.desc = &entry->resolved;
                binding.memo = entry;
                textures.GetImage(binding.image).gpu_use_tick = current_tick;
            } else {
                ImageDesc& copy = state.call_descriptions[state.num_call_descriptions++];
                copy = entry->desc;
                // Mode 2 binds one fixed level: a range starting at level 1 with a key of 2
                // becomes level 3 alone.
                if (resource.bind_mode == 2) {
                    copy.view_info.range.base_level += resource.key;
                    copy.view_info.range.levels = 1;
                } else if (resource.bind_mode == Shader::kBindMipLevels) {
                    // One description per level: a range starting at level 1 with four descriptors
                    // gives levels 1, 2, 3 and 4.
                    copy.view_info.range.base_level += v;
                    copy.view_info.range.levels = 1;
                }
                const u64 generation = textures.RegistrationEpoch();
                binding.image = textures.FindImage(copy, false);
                binding.desc = &copy;
                binding.memo = nullptr;
                // The result is kept only if the epoch did not move during FindImage. An entry
                // already used in this call is left alone as well: an earlier binding points at
                // entry->resolved and entry->view_memo, and writing them would change that binding
                // before its descriptor is made.
                if (resource.bind_mode == 0 && generation == textures.RegistrationEpoch() &&
                    entry->bind_serial != state.image_memo.BindSerial()) {
                    entry->generation = generation;
                    entry->image = binding.image;
                    entry->resolved = copy;
                    entry->view_memo = {};
                }
            }
            VideoCore::Image& image = textures.GetImage(binding.image);
            textures.TouchImage(image);
            if (image.redirect_id) {
                // The redirect is followed only for an image of undefined format or eight bits,
                // and only while its target is still registered and has the uid noted with it; a
                // slot alone could by then hold another image. In any other case the redirect is
                // dropped, so later binds do not test it again.
                const bool narrow = image.info.pixel_format == vk::Format::eUndefined ||
                                    image.info.num_bits == 8;
                if (narrow && textures.HasImage(image.redirect_id) &&
                    (textures.GetImage(image.redirect_id).flags & VideoCore::Registered) != 0 &&
                    textures.GetImage(image.redirect_id).uid == image.redirect_uid) {
                    binding.image = image.redirect_id;
                    textures.TouchImage(textures.GetImage(binding.image));
                } else {
                    image.redirect_id = {};
                    image.redirect_uid = 0;
                }
            }
            VideoCore::Image& bound = textures.GetImage(binding.image);
            if (!candidate && !on_thread) {
                TraceSceneNativeRead(info, resource, bound, count);
            }
            // An image seen earlier as a texture and now bound as storage has two uses, and
            // ChooseImageUse then treats it as shared. A storage image with a descriptor per level
            // gets there by itself: the first level sets bound_texture and the second finds it
            // set. The test has to come before the mark below, or every storage image would count
            // as shared.
            if (bound.binding_marks.bound_texture && IsStorage(resource)) {
                bound.binding_marks.bound_storage = 1;
            }
            bound.binding_marks.bound_texture = 1;
        }
        state.call_counts[state.num_call_counts++] = count;
    }

    // Checked before any descriptor is written: BindImageDescriptors fills image_infos without a
    // test of its own.
    if (state.num_image_infos + state.num_call_bindings > DrawState::kMaxImageInfos) {
        RefuseBinding(compute, "image and sampler descriptors",
                      state.num_image_infos + state.num_call_bindings,
                      DrawState::kMaxImageInfos);
        state.textures_refused = true;
        return;
    }
    // Keys from BindTexturesFromSet have their lowest bit set, so 0 matches none and the set is
    // not served again until it is refilled.
    if (replaced_sharp && recording != nullptr) {
        recording->key = 0;
        recording = nullptr;
    }
    const u32 first_info = state.num_image_infos;
    BindImageDescriptors(info, on_thread, barrier_needed, recording);

    u32 descriptor = 0;
    // `descriptor` walks the flat binding list while `b` walks the images. Counts of 1, 4 and 1
    // start at offsets 0, 1 and 5, and the binding number moves on by the same steps, so an image
    // with four levels takes up four binding numbers.
    for (u32 b = 0; b < state.num_call_counts; ++b) {
        const u32 count = state.call_counts[b];
        const bool storage = state.call_bindings[descriptor].desc->type == BindingType::Storage;
        state.set_writes[write_index++] = vk::WriteDescriptorSet{
            .dstBinding = bindings.unified,
            .dstArrayElement = 0,
            .descriptorCount = count,
            .descriptorType =
                storage ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage,
            .pImageInfo = &state.image_infos[first_info + descriptor],
        };
        bindings.unified += count;
        descriptor += count;
    }
    BindSamplers(info, stage, bindings, write_index);
}

// Turns the call's bindings into image infos in order, finding each view and moving each image to
// the layout its uses ask for. With a `recording`, it also notes what it bound, so that
// BindTexturesFromSet can repeat it.
void Rasterizer::BindImageDescriptors(const Shader::Info& info, bool on_thread,
                                      bool& barrier_needed, TextureSet* recording) {
    DrawState& state = *draw;
    VideoCore::TextureCache& textures = GetTextureCache();
    const bool feedback_loops = scheduler.GetInstance().IsAttachmentFeedbackLoopSupported();
    const bool watching = [] {
        const auto& ranges = QuarnWatchRange::Ranges();
        return !ranges.empty() && ranges.front().end > ranges.front().start;
    }();
    // Goes false at the first binding a set could not repeat and is never turned on again within
    // the call.
    bool recording_on = recording != nullptr;
    std::array<TextureSet::Entry, TextureSet::kMaxImages> scratch{};

    for (u32 j = 0; j < state.num_call_bindings; ++j) {
        DrawState::TextureBinding& binding = state.call_bindings[j];
        vk::DescriptorImageInfo& image_info = state.image_infos[state.num_image_infos++];
        // scratch[j] stays empty for a null image, and BindTexturesFromSet writes the same
        // viewless descriptor for an empty entry, so a null image does not stop a recording.
        if (!binding.image) {
            image_info = {.imageLayout = vk::ImageLayout::eGeneral};
            continue;
        }
        const bool storage = binding.desc->type == BindingType::Storage;
        VideoCore::Image* image = &textures.GetImage(binding.image);
        if (storage && watching) {
            textures.TouchImage(*image);
            QuarnWatchRange::Note("storage image", info.program_hash, j, image->info.guest_address,
                                  image->info.guest_size);
        }
        textures.TouchImage(*image);
        ImageDesc replaced;
        if (image->binding_marks.relocated) {
            image->binding_marks = {};
            replaced = *binding.desc;
            binding.desc = &replaced;
            binding.image = textures.FindImage(replaced, false);
            binding.memo = nullptr;
            image = &textures.GetImage(binding.image);
            recording_on = false;
        }
        if (state.bound_images.size() < DrawState::kMaxBoundImages) {
            state.bound_images.push_back(binding.image);
        }
        textures.TouchImage(*image);
        if (FrameCapture::state.load(std::memory_order_relaxed) != 0) {
            FrameCapture::Sampled(image->info, storage);
        }
        const VideoCore::ImageView& view =
            textures.FindTexture(binding.image, *binding.desc,
                                 binding.memo != nullptr ? &binding.memo->view_memo : nullptr,
                                 !on_thread);
        // Scene proxies are served once the scene targets exist; no image
        // has a proxy to sample until then.
        const ImageUse use = ChooseImageUse(*image, storage, feedback_loops);
        // An empty optional asks for the whole image. The `|=` keeps a barrier asked for by an
        // earlier image and still makes every call to Transit.
        barrier_needed |= runtime.Transit(
            image, use.layout, use.stages, use.access,
            use.whole ? std::nullopt : std::optional{binding.desc->view_info.range});
        if (storage) {
            image->usage.storage = 1;
        } else {
            image->usage.texture = 1;
        }
        image_info = vk::DescriptorImageInfo{.imageView = *view.image_view,
                                             .imageLayout = BackingLayout(*image, use.layout)};
        // The upscaler may stand its output-size UI layer in for the image;
        // a texture set must not remember that view.
        if (!storage && upscaler->enabled &&
            upscaler->RedirectSampled(binding.image, binding.desc->view_info,
                                      image_info.imageView, image_info.imageLayout)) {
            recording_on = false;
        }
        if (recording_on && j < TextureSet::kMaxImages) {
            scratch[j] = {.image = binding.image,
                          .view = *view.image_view,
                          .backing = image->backing,
                          .range = binding.desc->view_info.range,
                          .proxied = 0};
            // BindTexturesFromSet moves images to read-only layouts only, so a stage with a
            // storage image or an image in a second use is not kept.
            if (storage || image->binding_marks.bound_attachment ||
                image->binding_marks.bound_storage) {
                recording_on = false;
            }
        }
    }

    if (recording == nullptr) {
        return;
    }
    const u32 images = static_cast<u32>(info.images.size());
    // The counts are equal when each image took one descriptor, which the set's one entry per
    // image relies on. Setting the generation is what makes the set usable; a stage that could not
    // be recorded gives up the key instead.
    if (recording_on && state.num_call_bindings == images) {
        recording->generation = textures.RegistrationEpoch();
        recording->size_generation = 0;
        recording->image_count = images;
        std::copy_n(scratch.begin(), images, recording->entries.begin());
    } else {
        recording->key = 0;
    }
}

// Returns true when the stage's descriptors were filled from a set. On false nothing has been
// added to image_infos, and `out` tells the caller whether to record: null if the stage cannot use
// sets, else the set to refill.
bool Rasterizer::BindTexturesFromSet(const Shader::Info& info, const PreparedStage* stage, u32,
                                     bool& barrier_needed, TextureSet*& out) {
    out = nullptr;
    const u32 images = static_cast<u32>(info.images.size());
    // A frame capture needs the calls to FrameCapture::Sampled that only BindImageDescriptors
    // makes, so sets are not used while its state is not 0.
    if (stage == nullptr || images == 0 || images > TextureSet::kMaxImages ||
        Core::HostMaskSet(TextureMask::kNoTextureSets) ||
        FrameCapture::state.load(std::memory_order_relaxed) != 0) {
        return false;
    }
    for (const Shader::ImageResource& resource : info.images) {
        if (IsStorage(resource) || resource.bind_mode != 0) {
            return false;
        }
    }
    DrawState& state = *draw;
    if (state.num_image_infos + images > DrawState::kMaxImageInfos) {
        return false;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    // The prepared stage's hashes are those of the T#s it read ahead.
    std::array<u64, TextureSet::kMaxImages> hashes{};
    for (u32 i = 0; i < images; ++i) {
        hashes[i] = stage->image_count == images
                        ? stage->image_hashes[i]
                        : ImageDescriptorHash(info.images[i], info.images[i].GetSharp(info));
    }
    // The stage's address seeds the hash, so the same T#s in another stage hash differently as a
    // rule. Setting the low bit keeps 0 free for dropped sets.
    const u64 key =
        XXH3_64bits_withSeed(hashes.data(), images * sizeof(u64), reinterpret_cast<u64>(&info)) |
        1;
    TextureSet& set = state.texture_sets[key & (TextureSet::kCount - 1)];
    out = &set;
    TextureSetCounters& stats = state.texture_set_stats;
    const u64 generation = textures.RegistrationEpoch();
    const bool other_key = set.key != key;
    // The key alone does not decide: two stages or T# lists could share one, so the stage, the
    // count and each hash are compared too. The generation test drops a set recorded before the
    // registration epoch moved.
    if (other_key || set.stage != &info || set.image_count != images ||
        set.generation != generation || set.size_generation != 0 ||
        !std::equal(hashes.begin(), hashes.begin() + images, set.hashes.begin())) {
        ++stats.misses;
        if (other_key) {
            ++stats.miss_other_key;
        } else if (set.generation != generation) {
            ++stats.miss_generation;
        } else {
            ++stats.miss_other;
        }
        // Claims the set for the caller to refill. The generation is invalid until
        // BindImageDescriptors finishes, so a caller that gives up midway leaves a set that will
        // not be served.
        set.key = key;
        set.stage = &info;
        set.image_count = 0;
        set.generation = kNoImageGeneration;
        set.hashes = hashes;
        return false;
    }
    const bool no_proxies = Core::HostMaskSet(TextureMask::kNoSceneProxies);
    // All entries are checked before the first descriptor is written, so a failure on the last
    // image leaves nothing half done for the full path to undo.
    for (u32 i = 0; i < images; ++i) {
        const TextureSet::Entry& entry = set.entries[i];
        if (!entry.image) {
            continue;
        }
        // The recorded view holds only if the image still exists with the same backing, is up to
        // date, is not an attachment of this draw, and is not taken over by a scene proxy or the
        // upscaler's UI layer.
        const bool live = textures.HasImage(entry.image);
        VideoCore::Image* image = live ? &textures.GetImage(entry.image) : nullptr;
        if (image != nullptr) {
            textures.TouchImage(*image);
        }
        // Proxied entries fail while no scene targets keep their proxies current.
        if (image == nullptr || image->backing != entry.backing ||
            image->binding_marks.bound_attachment || image->binding_marks.relocated ||
            !textures.IsUpToDate(entry.image) || entry.proxied != 0 ||
            (!no_proxies && image->has_scene_proxy) || UpscalerOwnsImage(entry.image)) {
            ++stats.misses;
            ++stats.miss_image_check;
            // The key stays, since the T#s still match; the caller gets this set in `out` and
            // refills it.
            set.generation = kNoImageGeneration;
            return false;
        }
    }
    ++stats.hits;
    out = nullptr;
    const u64 current_tick = scheduler.CurrentTick();
    for (u32 i = 0; i < images; ++i) {
        const TextureSet::Entry& entry = set.entries[i];
        vk::DescriptorImageInfo& image_info = state.image_infos[state.num_image_infos++];
        if (!entry.image) {
            image_info = {.imageLayout = vk::ImageLayout::eGeneral};
            continue;
        }
        VideoCore::Image& image = textures.GetImage(entry.image);
        // A hit skips the full path, so its bookkeeping is repeated here: the use tick, the
        // texture mark that a later storage binding tests, the usage flag and the list of bound
        // images.
        image.gpu_use_tick = current_tick;
        textures.TouchImage(image);
        image.binding_marks.bound_texture = 1;
        image.usage.texture = 1;
        if (state.bound_images.size() < DrawState::kMaxBoundImages) {
            state.bound_images.push_back(entry.image);
        }
        // The same two layouts ChooseImageUse gives a plain sampled image.
        const vk::ImageLayout layout = image.info.props.is_depth != 0
                                           ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                           : vk::ImageLayout::eShaderReadOnlyOptimal;
        barrier_needed |= runtime.Transit(&image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                          vk::AccessFlagBits2::eShaderRead, entry.range);
        image_info = {.imageView = entry.view, .imageLayout = BackingLayout(image, layout)};
    }
    return true;
}

// Samplers share image_infos with the images and continue their binding numbers, so this runs
// after the stage's images.
void Rasterizer::BindSamplers(const Shader::Info& info, const PreparedStage* stage,
                              Shader::Backend::Bindings& bindings, u32& write_index) {
    DrawState& state = *draw;
    const AmdGpu::Regs& regs = GuestRegs();
    // Widened before the shift: a low word of 0x1000 and a high word of 0x2 give 0x200001000.
    const AmdGpu::BorderColorBuffer border_colors =
        u64{regs.reg_array[Reg::TaBcBaseAddr]} | (u64{regs.reg_array[Reg::TaBcBaseAddrHi]} << 32);
    // Tests the whole list before the first write, so a refusal leaves no samplers half bound.
    if (state.num_image_infos + info.samplers.size() > DrawState::kMaxImageInfos) {
        RefuseBinding(IsComputeStage(info), "image and sampler descriptors",
                      state.num_image_infos + info.samplers.size(), DrawState::kMaxImageInfos);
        state.textures_refused = true;
        return;
    }
    const bool prepared = stage != nullptr && stage->sampler_count == info.samplers.size();
    for (u32 s = 0; s < info.samplers.size(); ++s) {
        AmdGpu::Sampler sharp = prepared ? stage->samplers[s] : info.samplers[s].GetSharp(info);
        if (GarbageSlotEntry* entry = GarbageSlotFire(info, s, true)) {
            BreakSamplerSlot(*entry, s, sharp);
        }
        // The scene bias sharpens colour textures; a depth compare takes none.
        const bool compare = info.samplers[s].depth_compare != 0;
        const vk::Sampler sampler = GetTextureCache().GetSampler(
            sharp, border_colors, compare, compare ? 0.0f : state.scene_lod_bias);
        vk::DescriptorImageInfo& image_info = state.image_infos[state.num_image_infos++];
        image_info = {.sampler = sampler, .imageLayout = vk::ImageLayout::eGeneral};
        state.set_writes[write_index++] = vk::WriteDescriptorSet{
            .dstBinding = bindings.unified++,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eSampler,
            .pImageInfo = &image_info,
        };
    }
}

} // namespace Vulkan
