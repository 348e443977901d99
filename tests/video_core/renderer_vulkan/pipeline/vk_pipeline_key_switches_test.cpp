#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "key_refresh_fixture.h"
#include "shader_recompiler/backend/spirv/stage_state.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/switches.h"

// The pipeline cache's key switches away from their defaults. The motion
// switches are read once per process and the split switch when the cache is
// made: all are set before the suite's cache is made, in a process of its
// own.
namespace {

using PipelineCacheFixture::kBufferPositionShader;

class PipelineKeySwitchesTest : public PipelineCacheFixture::KeyRefreshTest {
protected:
    static void SetUpTestSuite() {
        for (const char* name :
             {"QUARN_WORKGROUP_SPLIT", "QUARN_MOTION_SELECT_LOG", "QUARN_OBJECT_MOTION_ALL"}) {
            ASSERT_EQ(setenv(name, "1", 1), 0);
        }
        testing::internal::CaptureStdout();
        KeyRefreshTest::SetUpTestSuite();
        construction = testing::internal::GetCapturedStdout();
    }

    // A draw of the vertex program that reads its position from a 16-byte
    // stride buffer of `records` records, into `targets` float targets and
    // a depth buffer. Returns the motion-select lines the refresh printed
    // (slow compiles are reported among them).
    std::string Refresh(u32 targets, u32 records, u64 hash) {
        for (u32 i = 0; i < targets; ++i) {
            BindFloatTarget(i);
        }
        Set(AmdGpu::Reg::DbZReadBase, 0x2000);
        Set(AmdGpu::Reg::DbZInfo, 1);
        AmdGpu::Buffer buffer{};
        buffer.base_address = positions;
        buffer.stride = 16;
        buffer.num_records = records;
        buffer.data_format = 4;
        buffer.num_format = 7;
        buffer.dst_sel_x = 4;
        buffer.dst_sel_y = 5;
        buffer.dst_sel_z = 6;
        buffer.dst_sel_w = 7;
        SetProgram(1, PlaceShader(kBufferPositionShader, hash), 4);
        std::memcpy(&regs->reg_array[kUserData + kStageStride], &buffer, sizeof(buffer));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(cache->RefreshGraphicsKey(*selection));
        const std::string out = testing::internal::GetCapturedStdout();
        std::string lines;
        for (size_t at = out.find("Motion select:"); at != std::string::npos;
             at = out.find("Motion select:", at + 1)) {
            lines += out.substr(at, out.find('\n', at) + 1 - at);
        }
        return lines;
    }

    static inline std::string construction;
    static inline u64 positions = 0;
};

TEST_F(PipelineKeySwitchesTest, SplitWorkgroupsAndMotionForEveryCandidateWithItsLog) {
    // lavapipe alone would run them whole.
    EXPECT_NE(construction.find("GPU: skinning shaders' 1024-thread workgroups run as 4 "
                                "workgroups of 256 (QUARN_WORKGROUP_SPLIT)\n"),
              std::string::npos)
        << construction;
    EXPECT_TRUE(Shader::WorkgroupSplitOn());
    // The back end then runs a listed skinning shader's 1024-invocation
    // group as four of 256, unless its invocations share data.
    constexpr u32 kSharedDwords = static_cast<u32>(Shader::IR::Type::U32);
    struct SplitCase {
        u64 hash;
        u32 shared_types;
        u32 factor;
        bool kept_whole;
    };
    const SplitCase split_cases[] = {
        {0x8f067540, 0, 4, false},
        {0x7d7e7206, 0, 4, false},
        {0x8f067540, kSharedDwords, 1, true},
        {0x1234, 0, 1, false},
    };
    for (const SplitCase& c : split_cases) {
        Shader::Info info{};
        info.program_hash = c.hash;
        info.workgroup_types = c.shared_types;
        Shader::HwComputeRuntimeInfo compute{};
        compute.workgroup_size = {1024, 1, 1};
        const Shader::Backend::SPIRV::WorkgroupSplit split =
            Shader::Backend::SPIRV::DecideWorkgroupSplit(info, compute);
        EXPECT_EQ(split.factor, c.factor) << std::hex << c.hash;
        EXPECT_EQ(split.shares_data_by_mistake, c.kept_whole) << std::hex << c.hash;
    }

    positions = Host::AllocateGuest(16 * 1024, 0x100);
    Shader::MotionVectors::positions_address = positions;
    // 54 records (864 bytes) are not a position buffer: the vertex stage
    // alone does not select motion, the switch does.
    EXPECT_EQ(Refresh(5, 54, 0x5336),
              "Motion select: vs 0000000000005336 off, buffers (size/stride): 864/16\n");
    EXPECT_TRUE(selection->motion);
    EXPECT_EQ(selection->key.motion_target, 1u);
    EXPECT_EQ(selection->key.num_color_attachments, 8u);
    EXPECT_EQ(selection->key.color_targets[7].DataFormat(), 14u);
    EXPECT_TRUE(selection->runtime_infos[3].hw_info.vertex.extra_flag);

    // The same shader and buffers are logged once; a position buffer is
    // logged as selecting motion.
    SetUp();
    EXPECT_EQ(Refresh(5, 54, 0x5336), "");
    SetUp();
    EXPECT_EQ(Refresh(5, 48, 0x5336),
              "Motion select: vs 0000000000005336 ON , buffers (size/stride): 768/16\n");
    EXPECT_TRUE(selection->motion);

    // A draw of four targets is no candidate: neither log nor motion.
    SetUp();
    EXPECT_EQ(Refresh(4, 54, 0x5337), "");
    EXPECT_FALSE(selection->motion);
    EXPECT_EQ(selection->key.motion_target, 0u);
}

} // namespace
