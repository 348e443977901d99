#pragma once

#include <bit>
#include <memory>

#include "rasterizer_fixture.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// The dynamic state derived from guest registers on the real rasterizer, a
// 64x64 target with one viewport over it to start from.
class RasterizerDynamicTest : public RasterizerTest {
protected:
    using Reg = AmdGpu::Regs;

    void SetUp() override {
        RasterizerTest::SetUp();
        regs = std::make_unique<AmdGpu::Regs>();
        regs->SetDefaults();
        Rasterizer::stage_regs = regs.get();
        namespace R = AmdGpu::Reg;
        // A 64x64 target: wide scissors and one viewport over it.
        Set(R::PaScScreenScissorTl, 0);
        Set(R::PaScScreenScissorBr, Corner(64, 64));
        Set(R::PaScWindowScissorTl, 1u << 31);
        Set(R::PaScWindowScissorBr, Corner(0x4000, 0x4000));
        Set(R::PaScGenericScissorTl, 0);
        Set(R::PaScGenericScissorBr, Corner(0x4000, 0x4000));
        Set(R::PaClVteCntl, 0x3F);
        SetViewport(32, 32, 32, 32);
        Set(R::VgtPrimitiveType, 4);
        Set(R::PaClClipCntl, 0);
        Set(R::PaSuLineCntl, 8);
    }
    void TearDown() override {
        Rasterizer::stage_regs = nullptr;
        RasterizerTest::TearDown();
    }

    static u32 Corner(s32 x, s32 y) {
        return (static_cast<u32>(x) & 0xFFFF) | (static_cast<u32>(y) << 16);
    }
    void Set(u32 reg, u32 value) {
        regs->reg_array[reg] = value;
    }
    void SetFloat(u32 reg, f32 value) {
        regs->reg_array[reg] = std::bit_cast<u32>(value);
    }
    void SetViewport(f32 xscale, f32 xoffset, f32 yscale, f32 yoffset) {
        const u32 first = AmdGpu::Reg::PaClVportXScale;
        SetFloat(first, xscale);
        SetFloat(first + 1, xoffset);
        SetFloat(first + 2, yscale);
        SetFloat(first + 3, yoffset);
        SetFloat(first + 4, 0.5f);
        SetFloat(first + 5, 0.5f);
    }

    const DynamicState& Derive(bool is_indexed = false) {
        rasterizer->UpdateDynamicState(rasterizer->GuestRegs(), nullptr, is_indexed);
        return scheduler->GetDynamicState();
    }
    Rasterizer::DrawState& Draw() {
        return *rasterizer->draw;
    }
    // The viewports and scissors step alone, into the scheduler's state.
    void DeriveViewports() {
        rasterizer->UpdateViewportScissorState(*regs);
    }
    // The camera jitter a draw with the pixel shader gets, in its dynamic state.
    const DynamicState& DeriveJittered(u64 pixel_hash) {
        rasterizer->ApplyCameraJitter(rasterizer->GuestRegs(), pixel_hash, true);
        return Derive();
    }

    std::unique_ptr<AmdGpu::Regs> regs;
};

} // namespace Vulkan
