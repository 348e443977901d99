// The dynamic state of a draw: viewports, scissors, depth, stencil,
// primitive, blend and line state derived from the guest registers.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;
using GuestBits::Bit;
using GuestBits::Bits;
using GuestBits::RegFloat;

// Every dynamic state a graphics pipeline declares, as one draw sets it.
struct DynamicValues {
    // Counts the used entries of both arrays below, since a viewport and its scissor share an
    // index. DeriveViewports leaves at least 1 here.
    u32 num_viewports = 0;
    std::array<vk::Viewport, 16> viewports{};
    std::array<vk::Rect2D, 16> scissors{};
    bool depth_test = false;
    bool depth_write = false;
    vk::CompareOp depth_compare = vk::CompareOp::eAlways;
    bool depth_bounds_test = false;
    f32 depth_bounds_min = 0.0f;
    f32 depth_bounds_max = 1.0f;
    bool depth_bias = false;
    f32 depth_bias_constant = 0.0f;
    f32 depth_bias_clamp = 0.0f;
    f32 depth_bias_slope = 0.0f;
    bool stencil_test = false;
    // Vulkan sets stencil state per face, so each face carries a full set even when the guest uses
    // one for both.
    struct Face {
        vk::StencilOp fail = vk::StencilOp::eKeep;
        vk::StencilOp pass = vk::StencilOp::eKeep;
        vk::StencilOp depth_fail = vk::StencilOp::eKeep;
        vk::CompareOp compare = vk::CompareOp::eAlways;
        u32 reference = 0;
        u32 compare_mask = 0;
        u32 write_mask = 0;
    } front, back;
    bool primitive_restart = false;
    bool rasterizer_discard = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face = vk::FrontFace::eCounterClockwise;
    std::array<f32, 4> blend_constants{};
    std::array<vk::ColorComponentFlags, 8> write_masks{};
    f32 line_width = 1.0f;
    // Which optional items the pipeline declares.
    bool has_depth_bounds = false;
    // Both flags must be set before the values are derived, because DeriveDepthStencil reads
    // has_depth_bounds.
    bool has_write_masks = false;
};

// Edges are signed, with right and bottom exclusive. A box may be negative or inverted until
// DeriveViewports turns it into an offset and extent.
struct ScissorBox {
    s32 left;
    s32 top;
    s32 right;
    s32 bottom;
};

// The cast to s16 extends the sign, so 0xFFF0 becomes -16 rather than 65520.
s32 Low16(u32 value) {
    return static_cast<s16>(value & 0xFFFF);
}
// Takes the sign from bit 31: 0xFFFE0003 gives -2.
s32 High16(u32 value) {
    return static_cast<s16>(value >> 16);
}

// Intersects the screen, window and generic scissors. The window offset moves the last two but not
// the screen scissor, which is also the only one with signed coordinates.
ScissorBox CombinedScissor(const AmdGpu::Regs& regs) {
    const u32 offset = regs.reg_array[Reg::PaScWindowOffset];
    // Bit 31 of the window scissor's top-left register turns the offset off, for the generic
    // scissor as well.
    const bool offset_off = Bit(regs.reg_array[Reg::PaScWindowScissorTl], 31);
    const s32 offset_x = offset_off ? 0 : Low16(offset);
    const s32 offset_y = offset_off ? 0 : High16(offset);
    const auto x15 = [](u32 value) {
        return static_cast<s32>(value & 0x7FFF);
    };
    // The 15-bit mask keeps bit 31, the flag tested above, out of the y coordinate.
    const auto y15 = [](u32 value) {
        return static_cast<s32>((value >> 16) & 0x7FFF);
    };
    const u32 screen_tl = regs.reg_array[Reg::PaScScreenScissorTl];
    const u32 screen_br = regs.reg_array[Reg::PaScScreenScissorBr];
    const u32 window_tl = regs.reg_array[Reg::PaScWindowScissorTl];
    const u32 window_br = regs.reg_array[Reg::PaScWindowScissorBr];
    const u32 generic_tl = regs.reg_array[Reg::PaScGenericScissorTl];
    const u32 generic_br = regs.reg_array[Reg::PaScGenericScissorBr];
    // The largest top-left and the smallest bottom-right win. With screen 0 to 1920, window 100 to
    // 500, generic 0 to 16384 and an x offset of 50, left is max(0, 150, 50) = 150 and right is
    // min(1920, 550, 16434) = 550.
    return ScissorBox{
        .left = std::max({Low16(screen_tl), x15(window_tl) + offset_x, x15(generic_tl) + offset_x}),
        .top = std::max({High16(screen_tl), y15(window_tl) + offset_y, y15(generic_tl) + offset_y}),
        .right =
            std::min({Low16(screen_br), x15(window_br) + offset_x, x15(generic_br) + offset_x}),
        .bottom =
            std::min({High16(screen_br), y15(window_br) + offset_y, y15(generic_br) + offset_y}),
    };
}

// Goes through the 16 guest viewports and packs those in use to the front of the arrays, each with
// its own scissor.
void DeriveViewports(const AmdGpu::Regs& regs, const Instance& instance, u64 jitter,
                     DynamicValues& values) {
    const ScissorBox combined = CombinedScissor(regs);
    const u32 vte = regs.reg_array[Reg::PaClVteCntl];
    const u32 clip = regs.reg_array[Reg::PaClClipCntl];
    // Rect lists, or bit 16 of the clip control, bypass the guest's x and y transform. Such draws
    // get a viewport at the origin as large as allowed, and no jitter.
    const bool full_viewport =
        Bit(clip, 16) ||
        regs.reg_array[Reg::VgtPrimitiveType] == static_cast<u32>(AmdGpu::PrimitiveType::RectList);
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    f32 jitter_x;
    f32 jitter_y;
    // The 64-bit jitter holds two floats, x in its first four bytes and y in the next four.
    // Copying the bytes avoids reading an integer through a float pointer.
    std::memcpy(&jitter_x, &jitter, sizeof(jitter_x));
    std::memcpy(&jitter_y, reinterpret_cast<const u8*>(&jitter) + 4, sizeof(jitter_y));

    for (u32 i = 0; i < 16; ++i) {
        // Each viewport owns six consecutive registers: scale and offset for x, then y, then z.
        const u32 first = Reg::PaClVportXScale + 6 * i;
        // An x scale of 0 marks a viewport as unused. It takes no slot, so the packed index can be
        // lower than i.
        if (RegFloat(regs, first) == 0.0f) {
            continue;
        }
        const f32 zscale = Bit(vte, 4) ? RegFloat(regs, first + 4) : 1.0f;
        const f32 zoffset = Bit(vte, 5) ? RegFloat(regs, first + 5) : 0.0f;
        // Bit 19 selects a clip-space depth of 0 to 1, otherwise it runs from -1 to 1. With scale
        // and offset both 0.5, the second form gives 0.5 - 0.5 = 0 to 0.5 + 0.5 = 1.
        vk::Viewport viewport{.minDepth = Bit(clip, 19) ? zoffset : zoffset - zscale,
                              .maxDepth = zoffset + zscale};
        // Without the unrestricted depth range extension Vulkan accepts only viewport depths
        // between 0 and 1.
        if (!instance.IsDepthRangeUnrestrictedSupported()) {
            viewport.minDepth = std::max(viewport.minDepth, 0.0f);
            viewport.maxDepth = std::min(viewport.maxDepth, 1.0f);
        }
        if (full_viewport) {
            // The device limit still applies where it is below 16384.
            viewport.width =
                static_cast<f32>(std::min<u32>(limits.maxViewportDimensions[0], 16384));
            viewport.height =
                static_cast<f32>(std::min<u32>(limits.maxViewportDimensions[1], 16384));
        } else {
            const f32 xscale = Bit(vte, 0) ? RegFloat(regs, first) : 1.0f;
            const f32 xoffset = Bit(vte, 1) ? RegFloat(regs, first + 1) : 0.0f;
            const f32 yscale = Bit(vte, 2) ? RegFloat(regs, first + 2) : 1.0f;
            const f32 yoffset = Bit(vte, 3) ? RegFloat(regs, first + 3) : 0.0f;
            // The guest gives a center and half extents, Vulkan wants a corner and full extents.
            // Scale 960 and offset 960 become x = 0 and width 1920. A negative y scale flips the
            // image: -540 with offset 540 gives y = 1080 and height -1080.
            viewport.x = xoffset - xscale + jitter_x;
            viewport.y = yoffset - yscale + jitter_y;
            viewport.width = 2.0f * xscale;
            viewport.height = 2.0f * yscale;
        }

        ScissorBox box = combined;
        box.right = std::max(box.right, 0);
        box.bottom = std::max(box.bottom, 0);
        // The per-viewport scissor can only shrink the combined box. Its registers come in pairs
        // chosen by the guest index i, not by the packed index.
        if (Bit(regs.reg_array[Reg::PaScModeCntl0], 1)) {
            const u32 tl = regs.reg_array[Reg::PaScVportScissor0Tl + 2 * i];
            const u32 br = regs.reg_array[Reg::PaScVportScissor0Tl + 2 * i + 1];
            box.left = std::max(box.left, static_cast<s32>(tl & 0x7FFF));
            box.top = std::max(box.top, static_cast<s32>((tl >> 16) & 0x7FFF));
            box.right = std::min(box.right, static_cast<s32>(br & 0x7FFF));
            box.bottom = std::min(box.bottom, static_cast<s32>((br >> 16) & 0x7FFF));
        }
        // Vulkan takes no negative scissor offset: what lies left of or
        // above the origin is not drawn anyway.
        const s32 left = std::max(box.left, 0);
        const s32 top = std::max(box.top, 0);
        values.viewports[values.num_viewports] = viewport;
        // An empty or inverted box must end as a zero extent. With left 300 and right 200 the
        // difference of -100 would otherwise turn into a huge unsigned width.
        values.scissors[values.num_viewports] = vk::Rect2D{
            .offset = {left, top},
            .extent = {static_cast<u32>(std::max(box.right - left, 0)),
                       static_cast<u32>(std::max(box.bottom - top, 0))},
        };
        ++values.num_viewports;
    }
    // Vulkan needs at least one viewport when the count is dynamic. This one spans -1 to 0 on both
    // axes, so it lies outside its 1x1 scissor at the origin.
    if (values.num_viewports == 0) {
        values.viewports[0] = vk::Viewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f};
        values.scissors[0] = vk::Rect2D{{0, 0}, {1, 1}};
        values.num_viewports = 1;
    }
}

// Starts from the effective state rather than the raw enable bits, then applies the render control
// bits on top.
void DeriveDepthStencil(const AmdGpu::Regs& regs, const Instance& instance, DynamicValues& values) {
    const EffectiveDepthStencil effective = GetEffectiveDepthStencilState(regs);
    const u32 control = regs.reg_array[Reg::DbDepthControl];
    const u32 render_control = regs.reg_array[Reg::DbRenderControl];
    values.depth_test = effective.depth_test != 0;
    // Bit 0 of the render control turns depth writes off even when the effective state asks for
    // them. Bit 1 does the same for stencil below, through a write mask of 0.
    values.depth_write = effective.depth_write != 0 && !Bit(render_control, 0);
    values.depth_compare =
        LiverpoolToVK::CompareOp(static_cast<AmdGpu::CompareFunc>(Bits(control, 4, 3)));
    // Enabling the test requires the depthBounds feature, so without it the guest's request is
    // dropped.
    values.depth_bounds_test = values.has_depth_bounds && effective.depth_bounds != 0;
    values.depth_bounds_min = RegFloat(regs, Reg::DbDepthBoundsMin);
    values.depth_bounds_max = RegFloat(regs, Reg::DbDepthBoundsMax);
    // The same 0 to 1 restriction as for viewport depths applies to the bounds.
    if (!instance.IsDepthRangeUnrestrictedSupported()) {
        values.depth_bounds_min = std::clamp(values.depth_bounds_min, 0.0f, 1.0f);
        values.depth_bounds_max = std::clamp(values.depth_bounds_max, 0.0f, 1.0f);
    }

    const u32 mode = regs.reg_array[Reg::PaSuScModeCntl];
    const bool front_bias = Bit(mode, 11);
    // Any of the three enable bits switches the bias on for the whole draw, as Vulkan has no
    // separate switch per face.
    values.depth_bias = front_bias || Bit(mode, 12) || Bit(mode, 13);
    // Clamp, front scale, front offset, back scale, back offset follow the
    // format control register.
    const u32 bias_regs = Reg::PaSuPolyOffsetDbFmtCntl + 1;
    values.depth_bias_clamp = RegFloat(regs, bias_regs);
    // Only one bias can be set, so the front pair is used if front bias is enabled and the back
    // pair otherwise. The guest slope is in sixteenths: a register value of 32.0 becomes 2.0.
    values.depth_bias_slope = RegFloat(regs, bias_regs + (front_bias ? 1 : 3)) / 16.0f;
    values.depth_bias_constant = RegFloat(regs, bias_regs + (front_bias ? 2 : 4));

    values.stencil_test = effective.stencil_test != 0;
    const u32 stencil_control = regs.reg_array[Reg::DbStencilControl];
    const bool back_enable = Bit(control, 7);
    // The shifts locate a face's fields: three 4-bit operations in the stencil control, in the
    // order fail, pass, depth fail, and a 3-bit compare function in the depth control.
    const auto face = [&](u32 ops_shift, u32 func_shift, u32 refmask_reg) {
        const u32 refmask = regs.reg_array[refmask_reg];
        const auto op = [&](u32 shift) {
            return Bits(stencil_control, ops_shift + shift, 4);
        };
        // The guest has two reference values, in the low and high byte of refmask, but Vulkan
        // takes one per face. If any operation is 4 the high byte is used, for the comparison too.
        // For 0x01FFFF80 that gives 0x01, otherwise 0x80.
        const bool replaces = op(0) == 4 || op(4) == 4 || op(8) == 4;
        const auto vk_op = [&](u32 shift) {
            return LiverpoolToVK::StencilOp(static_cast<AmdGpu::StencilFunc>(op(shift)));
        };
        return DynamicValues::Face{
            .fail = vk_op(0),
            .pass = vk_op(4),
            .depth_fail = vk_op(8),
            .compare = LiverpoolToVK::CompareOp(
                static_cast<AmdGpu::CompareFunc>(Bits(control, func_shift, 3))),
            .reference = replaces ? Bits(refmask, 24, 8) : Bits(refmask, 0, 8),
            .compare_mask = Bits(refmask, 8, 8),
            .write_mask = Bit(render_control, 1) ? 0 : Bits(refmask, 16, 8),
        };
    };
    values.front = face(0, 8, Reg::DbStencilRefMask);
    // Without separate back-face state the front values serve both faces, and the back registers
    // are ignored.
    values.back = back_enable ? face(12, 20, Reg::DbStencilRefMaskBf) : values.front;
}

// Restart and culling both depend on the primitive type, so the guest's own bits are not passed on
// unchecked.
void DerivePrimitive(const AmdGpu::Regs& regs, const Instance& instance, DynamicValues& values) {
    const u32 primitive = regs.reg_array[Reg::VgtPrimitiveType];
    using PT = AmdGpu::PrimitiveType;
    const auto type = static_cast<PT>(primitive);
    bool restart = Bit(regs.reg_array[Reg::VgtMultiPrimIbResetEn], 0);
    // These types never restart, whatever the guest enabled.
    if (type == PT::PatchPrimitive || type == PT::RectList || type == PT::QuadList) {
        restart = false;
    } else if (type == PT::PointList || type == PT::LineList || type == PT::TriangleList ||
               type == PT::AdjLineList || type == PT::AdjTriangleList) {
        // Vulkan allows restart on list types only with an extra device feature. Types named in
        // neither branch, such as strips, keep the guest's setting.
        restart = restart && instance.IsListRestartSupported();
    }
    values.primitive_restart = restart;
    const u32 clip = regs.reg_array[Reg::PaClClipCntl];
    values.rasterizer_discard = Bit(clip, 22);
    const u32 mode = regs.reg_array[Reg::PaSuScModeCntl];
    // Types for which IsPrimitiveCulled is false ignore the guest's cull mode.
    values.cull_mode =
        LiverpoolToVK::IsPrimitiveCulled(type)
            ? LiverpoolToVK::CullMode(static_cast<AmdGpu::CullMode>(Bits(mode, 0, 2)))
            : vk::CullModeFlagBits::eNone;
    values.front_face = LiverpoolToVK::FrontFace(static_cast<AmdGpu::FrontFace>(Bit(mode, 2)));
}
} // namespace

// Computes every value on the calling thread first and then records them with a single command.
// The draw's jitter must be set before this call, because the viewports include it.
void Rasterizer::UpdateDynamicState(const GraphicsPipeline* pipeline, bool) const {
    const AmdGpu::Regs& regs = GuestRegs();
    const Instance& instance = scheduler.GetInstance();
    DynamicValues values{};
    // Filled in ahead of the Derive functions, and tested again when the commands are recorded.
    values.has_depth_bounds = instance.GetCoreFeatures().depthBounds;
    values.has_write_masks =
        instance.IsExtendedDynamicState3Supported() &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    DeriveViewports(regs, instance, draw->jitter, values);
    DeriveDepthStencil(regs, instance, values);
    DerivePrimitive(regs, instance, values);
    // The register holds the width in eighths of a pixel, so 8 means 1.0. Without the wideLines
    // feature Vulkan permits only 1.0.
    const f32 line_width = static_cast<f32>(Bits(regs.reg_array[Reg::PaSuLineCntl], 0, 16)) / 8.0f;
    values.line_width = instance.GetCoreFeatures().wideLines ? line_width : 1.0f;
    for (u32 i = 0; i < 4; ++i) {
        // The four constants sit in consecutive registers from CbBlendRed.
        values.blend_constants[i] = RegFloat(regs, Reg::CbBlendRed + i);
    }
    for (u32 i = 0; i < values.write_masks.size(); ++i) {
        // Comes from the pipeline key, not the registers. The mask keeps the four bits that stand
        // for color components.
        values.write_masks[i] = vk::ColorComponentFlags{pipeline->key.write_masks[i] & 0xF};
    }

    // Captures the values by copy, so the command depends neither on this function's locals nor on
    // guest registers that may change before it runs.
    scheduler.Record([values](vk::CommandBuffer cmdbuf) {
        cmdbuf.setViewportWithCount(values.num_viewports, values.viewports.data());
        cmdbuf.setScissorWithCount(values.num_viewports, values.scissors.data());
        cmdbuf.setDepthTestEnable(values.depth_test);
        cmdbuf.setDepthWriteEnable(values.depth_write);
        cmdbuf.setDepthCompareOp(values.depth_compare);
        // Must follow the flag, since without the feature the pipeline does not declare these
        // states.
        if (values.has_depth_bounds) {
            cmdbuf.setDepthBoundsTestEnable(values.depth_bounds_test);
            cmdbuf.setDepthBounds(values.depth_bounds_min, values.depth_bounds_max);
        }
        cmdbuf.setDepthBiasEnable(values.depth_bias);
        cmdbuf.setDepthBias(values.depth_bias_constant, values.depth_bias_clamp,
                            values.depth_bias_slope);
        cmdbuf.setStencilTestEnable(values.stencil_test);
        using Face = vk::StencilFaceFlagBits;
        // Sets each face on its own, even when both hold the same values.
        for (const auto& [face, ops] :
             {std::pair{Face::eFront, values.front}, std::pair{Face::eBack, values.back}}) {
            cmdbuf.setStencilOp(face, ops.fail, ops.pass, ops.depth_fail, ops.compare);
            cmdbuf.setStencilReference(face, ops.reference);
            cmdbuf.setStencilCompareMask(face, ops.compare_mask);
            cmdbuf.setStencilWriteMask(face, ops.write_mask);
        }
        cmdbuf.setPrimitiveRestartEnable(values.primitive_restart);
        cmdbuf.setRasterizerDiscardEnable(values.rasterizer_discard);
        cmdbuf.setCullMode(values.cull_mode);
        cmdbuf.setFrontFace(values.front_face);
        cmdbuf.setBlendConstants(values.blend_constants.data());
        if (values.has_write_masks) {
            // Sets the masks of all eight color attachments, starting at attachment 0.
            cmdbuf.setColorWriteMaskEXT(0, values.write_masks);
        }
        cmdbuf.setLineWidth(values.line_width);
    });
}

} // namespace Vulkan
