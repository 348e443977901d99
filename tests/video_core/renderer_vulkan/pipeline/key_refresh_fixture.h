/*
 * Lets tests build register state by hand and resolve it through a pipeline cache with no command
 * processor behind it, hence the null pointer the cache is given. Device, scheduler and cache are
 * static and shared by the tests of a suite, while the registers and the selection are made anew
 * for each test. KeyRefreshTest adds guest memory, a register baseline and helpers that bind
 * programs and colour targets.
 */
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "guest_shaders.h"
#include "shim/quarn_settings.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace PipelineCacheFixture {

namespace Reg = AmdGpu::Reg;

// Word 4 of a colour target's register block; target 1 has its own 15 registers further on, at
// 0xA32B.
inline constexpr u32 kCbColorInfo = 0xA31C;
inline constexpr u32 kColorStride = 15;

// One lavapipe device and a pipeline cache on it for the whole suite.
class PipelineCacheTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        cache = std::make_unique<Vulkan::PipelineCache>(*instance, *scheduler, nullptr, 16);
    }
    static void TearDownTestSuite() {
        // The cache was built on the scheduler and the instance, so it goes first and the instance
        // last.
        cache.reset();
        scheduler->Finish();
        scheduler.reset();
        instance.reset();
    }

    void SetUp() override {
        regs = std::make_unique<AmdGpu::Regs>();
        selection = std::make_unique<Vulkan::PipelineSelection>();
        // A borrowed pointer: regs has to outlive selection, which the member order ensures at
        // destruction.
        selection->regs = regs.get();
    }

    void Set(u32 reg, u32 value) {
        regs->reg_array[reg] = value;
    }

    static inline std::unique_ptr<Vulkan::Instance> instance;
    static inline std::unique_ptr<Vulkan::Scheduler> scheduler;
    static inline std::unique_ptr<Vulkan::PipelineCache> cache;
    std::unique_ptr<AmdGpu::Regs> regs;
    std::unique_ptr<Vulkan::PipelineSelection> selection;
};

class KeyRefreshTest : public PipelineCacheTest {
protected:
    static constexpr u32 kPgmLo = 0x2C08;
    static constexpr u32 kUserData = 0x2C0C;
    static constexpr u32 kStageStride = 0x40;

    static void SetUpTestSuite() {
        // This version hides the base's, so gtest does not run that one by itself and it is called
        // below. A failed mapping returns before a device is made.
        ASSERT_TRUE(Host::MapGuestMemory());
        PipelineCacheTest::SetUpTestSuite();
    }

    void SetUp() override {
        PipelineCacheTest::SetUp();
        // The refreshes here compile the stages they resolve at once.
        async_shaders = QuarnSettings::Get().async_shaders.exchange(false);
        regs->SetDefaults();
        Set(Reg::CbShaderMask, 0xFFF);
        Set(Reg::SpiShaderColFormat, 0x99999);
        Set(Reg::SpiPsInputEna, 2);
        Set(Reg::SpiPsInputAddr, 2);
        Set(Reg::VgtPrimitiveType, 4);
        // Normal colour mode, copy; clipping on, no interpolated inputs.
        Set(Reg::CbColorControl, (1u << 4) | (0xCCu << 16));
        Set(Reg::PaClClipCntl, 0);
        Set(Reg::SpiPsInControl, 0);
    }
    void TearDown() override {
        // This global outlives the fixture, so it is cleared to keep one test's address from
        // reaching the next.
        Shader::MotionVectors::positions_address = 0;
        scheduler->Finish();
        QuarnSettings::Get().async_shaders = async_shaders;
    }

    bool async_shaders = true;

    static u64 PlaceShader(const std::string& source, u64 hash) {
        // The leading :: reaches the namespace; unqualified, the name would find the base class.
        return ::PipelineCacheTest::PlaceShader(source, hash);
    }

    void SetProgram(u32 stage, u64 address, u32 user_sgprs = 0) {
        Set(kPgmLo + kStageStride * stage, static_cast<u32>(address >> 8));
        Set(kPgmLo + kStageStride * stage + 1, static_cast<u32>(address >> 40));
        Set(kPgmLo + kStageStride * stage + 2, 2);
        Set(kPgmLo + kStageStride * stage + 3, user_sgprs << 1);
    }

    // An RGBA32F target of 16 x 16 pixels.
    void BindFloatTarget(u32 target) {
        Set(Reg::CbColor0Base + kColorStride * target, 0x1000 + target);
        Set(Reg::CbColor0Base + kColorStride * target + 1, 1);
        Set(Reg::CbColor0Base + kColorStride * target + 2, 3);
        Set(kCbColorInfo + kColorStride * target, (14u << 2) | (7u << 8));
        // Or-ed in so that targets bound earlier stay enabled: target 0 adds 0xF, target 1 adds
        // 0xF0.
        regs->reg_array[Reg::CbTargetMask] |= 0xFu << (4 * target);
    }
};

// Reads one dword of the buffer whose V# is in s[0:3] into the position.
constexpr const char* kBufferPositionShader = R"(
buffer_load_dword v1, v0, s[0:3], 0 idxen
s_waitcnt vmcnt(0)
v_mov_b32 v2, 1.0
exp pos0 v1, v1, v1, v2 done
s_endpgm
)";

} // namespace PipelineCacheFixture
